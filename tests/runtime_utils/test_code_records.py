"""Code records, code-field replacement and the guarded compile and exec."""

import dataclasses
import io
import sys
import textwrap
import types

import pytest

from tessaro.reloader.runtime_utils import code_object_tools as tools

FIXTURE = textwrap.dedent(
    """\
    def top():
        def inner():
            return 1
        squares = [x * x for x in range(3)]
        return lambda: inner() + len(squares)

    class A:
        def m(self):
            pass

        class B:
            def deep(self):
                pass

    def top():
        pass

    @staticmethod
    def decorated():
        pass

    def same_line(): return lambda: 0
    """
)


@pytest.fixture
def record():
    return tools.CodeRecord(compile(FIXTURE, "fixture.py", "exec"))


def test_dotted_names_in_first_line_order(record):
    assert record.dotted_name == "" and record.name == "<module>"
    assert repr(record) == ""
    names = [(child.dotted_name, child.first_line) for child in record.descendants.values()]
    assert names == [
        ("top", 1),
        ("top.inner", 2),
        ("top.<listcomp>", 4),
        ("top.<lambda>", 5),
        ("A", 7),
        ("A.m", 8),
        ("A.B", 11),
        ("A.B.deep", 12),
        ("top", 15),
        ("decorated", 18),
        # A function and the lambda in it on one line: the lambda comes first.
        ("same_line.<lambda>", 22),
        ("same_line", 22),
    ]
    assert repr(record.descendants[record.code.co_consts[0]]) == "top"


def test_tree_links_and_children(record):
    children = list(record.children.values())
    assert [child.name for child in children] == ["top", "A", "top", "decorated", "same_line"]
    for child in record.descendants.values():
        assert child.root is record
    assert record.root is record and record.parent is None
    a = children[1]
    b = next(r for r in a.children.values() if r.name == "B")
    assert b.parent is a and list(b.descendants.values())[0].dotted_name == "A.B.deep"
    # descendants holds the same record objects as the children maps.
    assert record.descendants[b.code] is b
    assert hash(b) == hash(b.code)


def test_record_of_a_function_has_no_prefix():
    def outer():
        def nested():
            pass
        return nested

    record = tools.CodeRecord(outer.__code__)
    assert record.dotted_name == ""
    assert [r.dotted_name for r in record.descendants.values()] == ["nested"]


def test_leaf_code_and_equal_lambdas():
    leaf = compile("x = 1", "leaf.py", "exec")
    record = tools.CodeRecord(leaf)
    assert record.children == {} and record.descendants == {}
    assert list(tools.walk_code_objects(leaf)) == [leaf]
    # 3.11 keeps two identical lambdas on one line as two constants when
    # their columns differ; equal code objects would share one entry.
    pair = compile("f = (lambda: 0, lambda: 0)", "pair.py", "exec")
    lambdas = [c for c in pair.co_consts if isinstance(c, types.CodeType)]
    assert len(tools.CodeRecord(pair).children) == len(set(lambdas))


def test_codes_from_two_files_are_one_key():
    one = compile("def f(): return 1", "one.py", "exec")
    two = compile("def f(): return 1", "two.py", "exec")
    record = tools.CodeRecord(one)
    record_two = tools.CodeRecord(two)
    key = next(iter(record_two.children))
    assert record.children[key].code.co_filename == "one.py"


def test_assigning_code_changes_derived_properties_only(record):
    first = next(iter(record.descendants.values()))
    first.code = compile("def other(): pass", "x.py", "exec").co_consts[0]
    assert first.name == "other" and first.line == 1
    assert first.first_line == 1 and len(first.children) == 3


def test_subclass_replaces_create():
    made = []

    class Traced(tools.CodeRecord):
        @classmethod
        def create(cls, code, *args, **kwargs):
            made.append(code.co_name)
            return Plain(code, *args, **kwargs)

    class Plain(tools.CodeRecord):
        pass

    record = Traced(compile(FIXTURE, "fixture.py", "exec"))
    # Each record creates its children through its own class's create.
    assert made == ["top", "A", "top", "decorated", "same_line"]
    assert type(record) is Traced
    assert {type(r) for r in record.descendants.values()} == {Plain}


def test_dataclass_subclass_keeps_the_completion_step():
    @dataclasses.dataclass
    class Derived(tools.CodeRecord):
        def __hash__(self):
            return hash(self.code)

    record = Derived(compile(FIXTURE, "fixture.py", "exec"))
    assert [f.name for f in dataclasses.fields(Derived)] == [
        "code", "root", "parent", "children", "descendants", "first_line"]
    assert record.root is record and len(record.descendants) == 12
    assert {type(r) for r in record.descendants.values()} == {Derived}


def test_replace_code_fields():
    code = compile("x = 'old'", "c.py", "exec")
    new = tools.replace_code_fields(code, {"co_consts": ("new", None)})
    namespace = {}
    exec(new, namespace)
    assert namespace["x"] == "new" and code.co_consts[0] == "old"
    assert tools.replace_code_fields(code, {}) == code
    assert tools.CODE_FIELD_NAMES[12] == "co_qualname" and len(tools.CODE_FIELD_NAMES) == 18
    assert list(tools.CodeFields.__annotations__) == tools.CODE_FIELD_NAMES


@pytest.mark.parametrize("key", ["co_bogus", "co_lnotab", 3])
def test_replace_code_fields_refuses_unknown_keys(key):
    code = compile("x = 1", "c.py", "exec")
    with pytest.raises(ValueError):
        tools.replace_code_fields(code, {"co_consts": (2, None), key: b""})


def test_line_tables_and_pairs():
    code = compile("x = 1\ny = 2\n", "c.py", "exec")
    assert tools.LINE_TABLE_FIELD == "co_linetable"
    assert tools.line_table_of(code) == code.co_linetable
    changes = tools.line_table_changes(code.co_linetable)
    assert changes == {"co_linetable": code.co_linetable}
    assert tools.replace_code_fields(code, changes) == code
    assert list(tools.byte_pairs(code)) == [(start, line) for start, _, line in code.co_lines()]
    assert list(tools.byte_pairs(b"\x01\x02\x03\x04")) == [(1, 2), (3, 4)]
    assert list(tools.byte_pairs([])) == []
    pairs = tools.byte_pairs([1, 2, 3])
    assert next(pairs) == (1, 2)
    with pytest.raises(IndexError):
        next(pairs)


def test_compile_silently_restores_stderr_after_errors():
    before = sys.stderr
    with pytest.raises(SyntaxError):
        tools.compile_silently("def broken(:\n", filename="bad.py", mode="exec")
    assert sys.stderr is before
    tree = compile("x = 1", "t.py", "exec", 0x400)
    tree.body[0].lineno, tree.body[0].end_lineno = 2, 1
    # 3.11 refuses inconsistent positions with ValueError, not SyntaxError.
    with pytest.raises(ValueError):
        tools.compile_silently(tree, filename="t.py", mode="exec")
    assert sys.stderr is before
    code = tools.compile_silently("from __future__ import annotations\nx = 1", filename="ok.py",
                                  mode="exec")
    assert code.co_filename == "ok.py"


def test_load_module_runs_with_users_stream_and_restores_trace():
    calls = []

    def tracer(frame, event, arg):
        calls.append(event)
        return None

    namespace = {"sys": sys}
    before = sys.stderr
    sys.settrace(tracer)
    try:
        tools.load_module("seen = sys.stderr\ntraced = sys.gettrace()", namespace)
        with pytest.raises(KeyError):
            tools.load_module(compile("partial = 1\nraise KeyError('boom')", "m.py", "exec"),
                              namespace)
        after = sys.gettrace()
    finally:
        sys.settrace(None)
    assert namespace["seen"] is before and namespace["traced"] is None
    assert namespace["partial"] == 1
    assert after is tracer and sys.stderr is before


def test_load_module_keeps_a_stream_the_code_installs():
    replacement = io.StringIO()
    namespace = {"sys": sys, "replacement": replacement}
    before = sys.stderr
    try:
        tools.load_module("sys.stderr = replacement", namespace)
        assert sys.stderr is replacement
    finally:
        sys.stderr = before
