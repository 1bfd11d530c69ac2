"""Parsing to syntax trees and stamping line numbers."""

import __future__
import ast
import functools
import operator
import textwrap

import pytest

from tessaro.reloader.runtime_utils import ast_utils

GUARD = textwrap.dedent("""\
    if __ts_mode__ == "reload":
        __ts_frame__ = __ts_core__.frame_reloader.enter(
            locals(), "module.function", [1,
        2])
        del __ts_frame__
    """)


def test_parse_statements_and_compile_to_ast():
    assert ast_utils.parse_statements("") == []
    statements = ast_utils.parse_statements("a = 1\nb = 2\n")
    assert [type(s) for s in statements] == [ast.Assign, ast.Assign]
    assert [s.targets[0].id for s in statements] == ["a", "b"]
    tree = ast_utils.compile_to_ast("x = 1")
    assert isinstance(tree, ast.Module) and tree.body[0].lineno == 1
    assert isinstance(ast_utils.compile_to_ast("x + 1", mode="eval"), ast.Expression)
    with pytest.raises(SyntaxError) as caught:
        ast_utils.compile_to_ast("def broken(:")
    assert caught.value.filename == "<unknown>"


@pytest.mark.parametrize("line", [40, 1, 0])
def test_stamped_guard_compiles(line):
    statements = ast_utils.parse_statements(GUARD)
    tree = ast.Module(body=statements, type_ignores=[])
    assert ast_utils.set_line_numbers(tree, line) is tree
    for node in ast.walk(tree):
        assert node.lineno == line and node.end_lineno == line, node
        if getattr(node, "end_col_offset", None) is not None:
            assert node.end_col_offset >= node.col_offset
    code = compile(tree, "guarded.py", "exec")
    # The module code's RESUME sits on line 0 on 3.11.
    assert {number for _, _, number in code.co_lines()} <= {line, 0, None}


def test_stamping_reaches_context_nodes_and_keeps_columns():
    tree = ast_utils.compile_to_ast("value = other")
    assign = tree.body[0]
    columns = [(n.col_offset, n.end_col_offset) for n in (assign, assign.value)]
    ast_utils.set_line_numbers(tree, 40)
    assert tree.lineno == 40
    assert assign.targets[0].ctx.lineno == 40 and assign.value.ctx.lineno == 40
    assert [(n.col_offset, n.end_col_offset) for n in (assign, assign.value)] == columns


ANNOTATIONS = __future__.annotations.compiler_flag
FEATURES = functools.reduce(operator.or_, (getattr(__future__, name).compiler_flag
                                           for name in __future__.all_feature_names))


# The flags of the future imports that open a module; the compiler refuses the
# texts whose imports come late.
@pytest.mark.parametrize("text, flags", [
    ("from __future__ import annotations\ndef f(): pass\n", ANNOTATIONS),
    ('"""doc"""\nfrom __future__ import annotations, barry_as_FLUFL\n',
     ANNOTATIONS | __future__.barry_as_FLUFL.compiler_flag),
    # Mandatory features set nothing: passing their flags would mark every code object.
    ("from __future__ import generator_stop\nfrom __future__ import annotations\n", ANNOTATIONS),
    ("from __future__ import generator_stop, division\n", 0),
    ("x = 1\n", 0),
    ("import os\nfrom __future__ import annotations\n", 0),
    ('"""doc"""\n"""another"""\nfrom __future__ import annotations\n', 0),
    ("def f():\n    from __future__ import annotations\n", 0),
    ("from __future__ import annotations, braces\n", 0),
])
def test_future_flags_are_those_the_compiler_sets(text, flags):
    assert ast_utils.future_flags(ast.parse(text)) == flags
    try:
        code = compile(text, "<test>", "exec", dont_inherit=True)
    except SyntaxError:
        return
    assert code.co_flags & FEATURES == flags


def test_future_flags_of_what_is_no_module():
    assert ast_utils.future_flags(ast.parse("x", mode="eval")) == 0
    assert ast_utils.future_flags(b"from __future__ import annotations\n") == 0
