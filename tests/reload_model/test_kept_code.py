"""A reload compiles the new text with its unchanged definitions' bodies cut
out and the code they compiled to before put back: what the module then
holds must be what a compile of the whole new text makes, position for
position, whatever shape the definitions have and however the edit moved
them."""

import ast
import importlib
import random
import re
import sys
import types
from pathlib import Path

import pytest

BASE = '''\
"""The module's docstring."""
import functools

VALUE = 1


def target():
    return VALUE


@functools.lru_cache(maxsize=None)
def cached(n, scale=[x * 2 for x in range(3)], pick=lambda v: v):
    """Cached."""
    return pick(n) + len(scale)


class Shape:
    sides = 3

    def __init__(self, size):
        self.size = size

    def area(self):
        return super().__repr__() and self.size * self.sides

    @property
    def double(self):
        return self.size * 2

    class Inner:
        def name(self):
            return __class__.__name__


async def waits():
    return 1


def one(): return "one"


def after_backslash():\\
    return "joined"


def tabbed():
\treturn "tab"


def ends_low():
    return (1,
  2)


def ends_in_brackets():
    return [
        1,
    ]


def outer():
    y = "héllo"

    def inner():
        return y  # trailing comment
    return inner


def docstring_only():
    """Nothing but this."""


folder_module = __import__("os")


def uses_a_module():
    return folder_module.getcwd()
'''

# Each edit is applied to the text the one before left.
EDITS = [
    ("a body changed in place", lambda text: text.replace("    return VALUE\n", "    return VALUE + 1\n")),
    ("lines added above the others",
     lambda text: text.replace("    return VALUE + 1\n", "    a = 1\n    b = 2\n    c = 3\n    return VALUE + a\n")),
    ("lines taken out", lambda text: text.replace("    b = 2\n    c = 3\n", "")),
    ("a body's last line longer", lambda text: text.replace("    return VALUE + a\n", "    return VALUE + a * 1\n")),
    ("a method's body one line longer",
     lambda text: text.replace("        return self.size * 2\n", "        twice = self.size * 2\n        return twice\n")),
    # A call on an imported module's attribute compiles otherwise than a
    # method call: the code of a body depends on the module's imports.
    ("a call on an imported module", lambda text: text.replace(
        "    return VALUE + a * 1\n", "    return VALUE + a * 1 + functools.reduce(max, [0])\n")),
    ("a name bound by an import instead",
     lambda text: text.replace('folder_module = __import__("os")', "import os as folder_module")),
    ("a definition added at the top",
     lambda text: text.replace("VALUE = 1\n", "VALUE = 1\n\n\ndef added():\n    return 'added'\n")),
    ("the future flags changed", lambda text: "from __future__ import annotations\n" + text),
]


def fresh_codes(text, filename):
    """Every code object a compile of `text` makes, by (qualname, first line)."""
    found = {}

    def walk(code):
        found[(code.co_qualname, code.co_firstlineno)] = code
        for constant in code.co_consts:
            if isinstance(constant, types.CodeType):
                walk(constant)

    walk(compile(text, filename, "exec", dont_inherit=True))
    return found


def live_functions(module):
    """The module's functions and methods, unwrapped."""
    def from_namespace(namespace):
        for value in list(namespace.values()):
            if isinstance(value, property):
                value = value.fget
            value = getattr(value, "__wrapped__", value)
            if isinstance(value, types.FunctionType) and value.__module__ == module.__name__:
                yield value
            elif isinstance(value, type) and value.__module__ == module.__name__:
                yield from from_namespace(vars(value))

    return list(from_namespace(vars(module)))


def assert_as_compiled(module, text):
    expected = fresh_codes(text, module.__file__)
    functions = live_functions(module)
    assert len(functions) >= 14
    for function in functions:
        code = function.__code__
        assert code == expected[(code.co_qualname, code.co_firstlineno)], code.co_qualname
        assert list(code.co_positions()) == list(expected[(code.co_qualname, code.co_firstlineno)].co_positions())


def executed_codes(path):
    """The module codes run for `path` while the returned list is alive (an audit hook)."""
    codes = []
    wanted = str(path)

    def hook(event, args):
        if event == "exec" and isinstance(args[0], types.CodeType) and args[0].co_filename == wanted:
            codes.append(args[0])

    sys.addaudithook(hook)
    return codes


@pytest.mark.parametrize("newline", ["\n", "\r\n"], ids=["lf", "crlf"])
def test_each_edit_leaves_the_code_a_whole_compile_makes(modules, newline):
    name = f"kept_{len(newline)}"
    text = BASE.replace("\n", newline)
    node = modules.load(name, text)
    live = sys.modules[name]
    executed = executed_codes(node.path)
    for _, edit in EDITS:
        text = edit(text.replace(newline, "\n")).replace("\n", newline)
        modules.write(name, text)
        del executed[:]
        modules.reload(node.path)
        assert_as_compiled(live, text.replace(newline, "\n"))
        # The module code run is the text's, positions and constants alike
        # (the first run: an added function's action runs its own).
        assert executed[0] == compile(text, str(node.path), "exec", dont_inherit=True)
    assert live.target() == 2 and live.added() == "added" and live.outer()() == "héllo"
    assert live.cached(1) == 4 and live.Shape(2).double == 4 and live.Shape.Inner().name() == "Inner"


def compiled_sources(path):
    """The sources compiled for `path` while the returned list is alive (an audit hook)."""
    sources = []
    wanted = str(path)

    def hook(event, args):
        # A text reaches the event as the bytes the compiler reads.
        if event == "compile" and len(args) > 1 and args[1] == wanted and isinstance(args[0], bytes):
            sources.append(args[0].decode())

    sys.addaudithook(hook)
    return sources


def definitions(source):
    """The names of the top-level definitions `source` holds."""
    return re.findall(r"^(?:async def|def|class) (\w+)", source, re.MULTILINE)


def saves(modules, name, *edits):
    """Loads BASE as `name`, saves EDITS[0] and then each of `edits` of the
    text before: (the texts each save after the first compiled, the text
    saved last, the module)."""
    node = modules.load(name, BASE)
    sources = compiled_sources(node.path)
    text = EDITS[0][1](BASE)
    modules.write(name, text)
    modules.reload(node.path)
    compiled = []
    for edit in edits:
        del sources[:]
        text = edit(text)
        modules.write(name, text)
        modules.reload(node.path)
        compiled.append(list(sources))
    return compiled, text, sys.modules[name]


def test_a_later_edit_compiles_only_what_changed(modules):
    # The first reload has no older code to take over. The second compiles
    # the text with every body it can cut blanked, and the changed one
    # alone; those that cannot be cut (a one-line body, one after a
    # backslash, one whose last line starts left of the body) are compiled
    # with the text. From then on a text that cuts to the same one is not
    # compiled again: only the changed definition is.
    compiled, text, live = saves(modules, "kept_cut",
                                 lambda text: text.replace("    return VALUE + 1\n", "    return VALUE + 2\n"),
                                 lambda text: text.replace("    return VALUE + 2\n", "    return VALUE + 3\n"),
                                 lambda text: text.replace("self.size * 2", "self.size * 3"),
                                 lambda text: text.replace("    return VALUE + 3\n", "    three = 3\n    return VALUE + three\n"),
                                 lambda text: text.replace("        return self.size * 3\n", "        return self.size * 3 + 0\n"))
    # (The edit's region is parsed first: a compile event of its own.)
    (cut, changed), again = compiled[0][-2:], compiled[1][-1]
    assert "def target():" in cut and "VALUE + 2" not in cut and '"""Cached."""' not in cut
    assert "self.size * 2" not in cut and "héllo" not in cut and "Nothing but this" not in cut
    assert 'return "one"' in cut and 'return "joined"' in cut and "  2)" in cut
    # The changed definition is compiled with the module's own statements,
    # whose imports its code depends on, and no other definition.
    assert definitions(changed) == ["target"] and "return VALUE + 2" in changed and "import functools" in changed
    assert all(definitions(source) == ["target"] for source in compiled[1]) and "return VALUE + 3" in again
    assert cut.count("\n") == changed.count("\n") == again.count("\n") == EDITS[0][1](BASE).count("\n")
    # A method's edit: the class statement is the changed definition.
    assert all(definitions(source) == ["Shape"] for source in compiled[2]) and "self.size * 3" in compiled[2][-1]
    # A body's lines or its end moved: the module code is moved with them.
    assert all(definitions(source) == ["target"] for source in compiled[3])
    assert "    three = 3\n    return VALUE + three" in compiled[3][-1]
    assert all(definitions(source) == ["Shape"] for source in compiled[4]) and "self.size * 3 + 0" in compiled[4][-1]
    assert_as_compiled(live, text)
    assert live.target() == 4 and live.Shape(2).double == 6


def test_an_edit_of_two_places_keeps_what_lies_between(modules):
    # The text between two edited places is parsed again as one region; its
    # unchanged definitions still take over their code.
    compiled, text, live = saves(modules, "kept_two", lambda text: text.replace(
        "    return VALUE + 1\n", "    return VALUE + 2\n").replace(
        '    """Nothing but this."""', '    """Nothing but this, now."""'))
    changed = compiled[0][-1]
    assert "VALUE + 2" in changed and "Nothing but this, now" in changed
    assert '"""Cached."""' not in changed and "self.size * 2" not in changed and "héllo" not in changed
    assert_as_compiled(live, text)
    assert live.docstring_only.__doc__ == "Nothing but this, now."


def test_a_lone_carriage_return_keeps_the_whole_compile(modules):
    # The compiler counts a lone "\r" as a line break; the cut would count
    # lines otherwise, so the text is compiled as it is.
    text = BASE.replace("VALUE = 1\n", "VALUE = 1  # one\rtwo = 2\n")
    node = modules.load("kept_cr", text)
    live = sys.modules["kept_cr"]
    for edit in (lambda t: t.replace("return VALUE\n", "return VALUE + 1\n"),
                 lambda t: t.replace("return VALUE + 1\n", "return VALUE + two\n")):
        text = edit(text)
        modules.write("kept_cr", text)
        modules.reload(node.path)
    assert live.target() == 3


def test_a_syntax_error_is_the_texts_own(modules):
    from tessaro.reloader.errors.error_guards import UserCodeError

    node = modules.load("kept_error", BASE)
    text = EDITS[0][1](BASE)
    modules.write("kept_error", text)
    modules.reload(node.path)
    broken = text.replace("    return VALUE + 1\n", "    return VALUE +\n")
    modules.write("kept_error", broken)
    with pytest.raises(BaseException) as raised:
        modules.reload(node.path)
    error = raised.value
    while error is not None and not isinstance(error, SyntaxError):
        error = error.__cause__ or error.__context__ or getattr(error, "error", None)
    assert isinstance(error, SyntaxError) and error.lineno == 8 and error.text.strip() == "return VALUE +"
    assert isinstance(raised.value, (SyntaxError, UserCodeError)) or error is not None


def probe_edit(text, rng, step):
    """`text` with one top-level definition's body changed as a user might:
    a line put before its first statement, or its last line lengthened."""
    tree = ast.parse(text)
    target = rng.choice([node for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))])
    lines = text.splitlines(keepends=True)
    first, last = target.body[0], target.body[-1]
    line = lines[last.end_lineno - 1]
    if rng.random() < 0.5 and isinstance(last, ast.Return) and last.value is not None \
            and last.lineno == last.end_lineno and last.end_col_offset == len(line.rstrip("\n")):
        lines[last.end_lineno - 1] = line.rstrip("\n") + " if True else None\n"
    else:
        lines.insert(first.lineno - 1, " " * first.col_offset + f"_probe = {step}\n")
    return "".join(lines)


@pytest.mark.parametrize("source", ["textwrap", "shlex", "fractions"])
def test_edits_of_real_modules_run_the_code_a_whole_compile_makes(modules, source):
    # Real modules hold what the generated ones lack (class bodies calling
    # imported modules' functions, decorators, multi-line headers, module
    # code between the definitions): after each edit the module code run
    # must be a compile of the whole text.
    rng = random.Random(source)
    name = f"kept_{source}"
    text = Path(importlib.import_module(source).__file__).read_text()
    node = modules.load(name, text)
    executed = executed_codes(node.path)
    for step in range(6):
        text = probe_edit(text, rng, step)
        modules.write(name, text)
        del executed[:]
        modules.reload(node.path)
        assert executed[0] == compile(text, str(node.path), "exec", dont_inherit=True), step
