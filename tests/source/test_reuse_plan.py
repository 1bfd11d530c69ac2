"""The plan of a tree built from the old one: which top-level statements of a
2,000-line module an edit keeps, checked against a full processing of the new
text (kept key subtrees equal once moved, the region's tree equal to the
statements it stands for)."""

import ast
import textwrap

import pytest

from source_index_fixtures import core, load, project, records  # noqa: F401
from tessaro.reloader import source

# A function reads LIMIT; another declares VALUE global and binds it; a
# default binds SCALE in the module.
HEADER = ("import functools\nimport os\n\nVALUE = 0\nLIMIT = 10\n\n\n"
          "def limit():\n    return LIMIT\n\n\n"
          "def reset():\n    global VALUE\n    VALUE = 0\n\n\n"
          "def scaled(x=(SCALE := 2)):\n    return x * SCALE\n\n\n")


def block(index):
    return textwrap.dedent(f"""\
        @functools.lru_cache(maxsize=None)
        def cached_{index}(n):
            return n + {index}


        def helper_{index}(a, b=2):
            return (a + b + {index}) * 2


        class Shape{index}:
            sides = {index % 7}

            def area(self):
                return self.size * self.sides


        """)


TEXT = HEADER + "".join(block(index) for index in range(125))
assert TEXT.count("\n") >= 2000

BODY = ("    return n + 50\n", "    return n - 50\n")
# The end of Shape99 and the start of the next block.
ANCHOR = "\n\n@functools.lru_cache(maxsize=None)\ndef cached_100("
EDITS = {
    "unchanged": [],
    "a body": [BODY],
    "a longer body": [(BODY[0], "    n += 1\n" + BODY[0])],
    "a function added": [("class Shape50:\n", "def added(x):\n    return x\n\n\nclass Shape50:\n")],
    "a method changed": [("class Shape50:\n    sides = 1\n", "class Shape50:\n    sides = 9\n")],
    "an async function added": [("class Shape50:\n", "async def fetched(x):\n    return x\n\n\nclass Shape50:\n")],
    "a function made async": [("def helper_50(", "async def helper_50(")],
    "two bodies apart": [BODY, ("    return n + 90\n", "    return n + 91\n")],
    "one renamed": [("def cached_50(", "def renamed_50(")],
    "one removed": [("def helper_50(a, b=2):\n    return (a + b + 50) * 2\n", "")],
    "a constant": [("VALUE = 0\n", "VALUE = 1\n")],
    "a constant read by a function": [("LIMIT = 10\n", "LIMIT = (10, -1, 'ten', [2 ** 3])\n")],
    "a constant added": [("class Shape50:\n", "ADDED = -1\n\n\nclass Shape50:\n")],
    "a constant made a name": [("LIMIT = 10\n", "LIMIT = os.sep\n")],
    "a constant bound again": [("class Shape50:\n", "LIMIT = 2\n\n\nclass Shape50:\n")],
    "a constant a default binds": [("class Shape50:\n", "SCALE = 3\n\n\nclass Shape50:\n")],
    "a dunder constant added": [("LIMIT = 10\n", "LIMIT = 10\n__version__ = '1'\n")],
    "an import": [("import os\n", "import os\nimport json\n")],
    "a statement added": [("class Shape50:\n", "print(1)\n\n\nclass Shape50:\n")],
    "a body line appended": [(ANCHOR, "        pass\n" + ANCHOR)],
    "a comment appended to a body": [(ANCHOR, "    # done\n" + ANCHOR)],
    "a name taken again": [("class Shape50:\n", "def helper_3():\n    pass\n\n\nclass Shape50:\n")],
    # Part of kept names only ("helper_", "sides"): no kept statement binds it.
    "a function added under a part of other names": [
        ("class Shape50:\n", "def helper(x):\n    return x\n\n\ndef side(x):\n    return x\n\n\nclass Shape50:\n")],
    # More new names than are searched for one by one: each kept line's words
    # are read instead.
    "many functions added": [("class Shape50:\n", "".join(
        f"def added_{index}(x):\n    return x\n\n\n" for index in range(6)) + "class Shape50:\n")],
    "many functions added, one under a name taken": [("class Shape50:\n", "".join(
        f"def added_{index}(x):\n    return x\n\n\n" for index in range(5)) + "def helper_3():\n    pass\n\n\n"
        "class Shape50:\n")],
    "an imported name defined": [("class Shape50:\n", "def functools():\n    pass\n\n\nclass Shape50:\n")],
    "a syntax error": [(BODY[0], "        return n +\n")],
}
# Edits whose changed top-level statements are all definitions or constant
# assignments under their own names can be built from the old tree ("a
# constant" cannot: a function declares VALUE global and may bind it).
INCREMENTAL = {"unchanged", "a body", "a longer body", "a function added", "a method changed",
               "an async function added", "a function made async", "two bodies apart", "a body line appended",
               "a comment appended to a body", "a function added under a part of other names",
               "a constant read by a function", "a constant added", "many functions added"}


def edited(replacements, text=TEXT):
    for old, new in replacements:
        assert old in text
        text = text.replace(old, new, 1)
    return text


def moved(state, shift):
    state = dict(state)
    for field in ("lineno", "first_line", "header_line", "end_line"):
        if field in state and isinstance(state[field], int):
            state[field] += shift
    if isinstance(state.get("char_line_map"), dict):
        state["char_line_map"] = {span: line + shift for span, line in state["char_line_map"].items()}
    return state


def described(key, shift=0):
    return (key.dotted_name, key.kind, key.in_main_guard, moved(key.span.__getstate__(), shift),
            [described(child, shift) for child in key.children.values()])


def top_key(module, statement):
    """The key of a top-level definition or import statement."""
    if isinstance(statement, (ast.FunctionDef, ast.ClassDef)):
        return module.key.children[statement.name]
    names = [alias.asname or alias.name.split(".")[0] for alias in getattr(statement, "names", [])]
    targets = [target.id for target in getattr(statement, "targets", []) if isinstance(target, ast.Name)]
    found = [module.key.children[name] for name in names + targets]
    assert len(found) == 1
    return found[0]


@pytest.mark.parametrize("edit", list(EDITS))
def test_plan_keeps_what_full_processing_rebuilds_alike(core, project, edit):
    path = project("big.py", TEXT, raw=False)
    old = load(core.source_registry, path, "big")
    old.process_module()
    new_text = edited(EDITS[edit])
    project("big.py", new_text)
    new = source.ParsedModule(path=path, module_name="big")
    plan = new.reuse_plan(old)
    assert (plan is not None) == (edit in INCREMENTAL)
    if plan is None:
        return
    # The full processing of the new text, for comparison (not the stored
    # tree of an unchanged text).
    for stored in (core.root / ".tessaro" / "sources").glob("*.pkl"):
        stored.unlink()
    new.preprocess_module()
    new.process_module()
    old_body, new_body = old.ast_node.body, new.ast_node.body
    first, last = plan["region"]
    region = [statement for statement in new_body if first <= statement.lineno <= last]
    assert ast.dump(plan["tree"], include_attributes=True) == ast.dump(
        ast.Module(body=region, type_ignores=[]), include_attributes=True)
    kept = [old_body[index] for index, _ in plan["kept"]]
    assert len(kept) + len(region) == len(new_body)
    rebuilt = iter(new_body)
    for (index, shift), statement in zip(plan["kept"], kept):
        now = next(s for s in rebuilt if not first <= s.lineno <= last)
        assert ast.dump(statement) == ast.dump(now) and now.lineno == statement.lineno + shift
        assert described(top_key(old, statement), shift) == described(top_key(new, now))


def test_plan_needs_a_parsed_old_tree(core, project):
    path = project("small.py", "def f():\n    return 1\n")
    old = source.ParsedModule(path=path, module_name="small")
    project("small.py", "def f():\n    return 2\n")
    new = source.ParsedModule(path=path, module_name="small")
    assert new.reuse_plan(old) is None  # never parsed
    old.preprocess_module()
    plan = new.reuse_plan(old)
    assert plan["kept"] == [] and plan["region"] == (1, 2)
    assert new.reuse_plan(new) is None
