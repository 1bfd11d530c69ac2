"""Incremental trees: the tree a reload builds from the old one equals the full
processing of the new text, for every edit of the reuse-plan table, and the
old tree is left as it was."""

import ast
import gc
import pickle
import types

import pytest

from source_index_fixtures import core, load, project  # noqa: F401
from tessaro.reloader import source
from test_reuse_plan import EDITS, INCREMENTAL, TEXT, edited

HELPERS = "def shared():\n    return 1\n\n\nclass Tool:\n    pass\n"
# Beside the generated module: a star import, attribute chains at module and
# class level (used names), and an `__all__`.
BIG = TEXT.replace("import os\n", "import os\nfrom helpers import *\n", 1) + (
    "class Paths:\n    join = os.path.join\n\n\n"
    "ROOT = os.sep\n"
    '__all__ = ["helper_3", "Shape4", "Paths", "shared", "missing"]\n')


def described(key):
    state = key.span.__getstate__()
    state.pop("char_line_map", None)
    return (key.name, key.dotted_name, key.origin_name, key.kind, key.in_main_guard, type(key.span).__name__,
            state, key.span.source_lines is not None and len(key.span.source_lines),
            [(name, described(child)) for name, child in key.children.items()])


def summary(module):
    key = module.key
    return {
        "tree": described(key),
        "used": sorted(key.used_names),
        "exports": {name: found.dotted_name for name, found in key.exported_names.items()},
        "star": sorted(key.star_imported_modules),
        "dependencies": sorted(key.source_dependencies),
        "syntax": ast.dump(module.ast_node, include_attributes=True),
        "full_processed": module.fully_processed(),
    }


def linked(key):
    """Whether every key below `key` has its holder for parent."""
    return all(child.parent is key and linked(child) for child in key.children.values())


def line_maps(key):
    """Each block's line map, read (built on first read) through its lines."""
    found = {}
    for name, child in key.children.items():
        span = child.span
        if hasattr(span, "char_line_map"):
            found[child.dotted_name] = span.char_line_map
        found.update(line_maps(child))
    return found


@pytest.fixture
def big(core, project):
    load(core.source_registry, project("helpers.py", HELPERS, raw=False), "helpers").process_module()
    path = project("big.py", BIG, raw=False)
    old = load(core.source_registry, path, "big")
    old.process_module()
    return path, old


def fresh_full(core, path):
    for stored in (core.root / ".tessaro" / "sources").glob("*.pkl"):
        stored.unlink()
    full = source.ParsedModule(path=path, module_name="big")
    full.preprocess_module()
    full.process_module()
    return full


@pytest.mark.parametrize("edit", list(EDITS))
def test_a_tree_built_from_the_old_one_equals_full_processing(core, project, big, edit):
    path, old = big
    before = pickle.dumps(summary(old))
    old_children = dict(old.key.children)
    project("big.py", edited(EDITS[edit], BIG))
    built = source.ParsedModule(path=path, module_name="big")
    assert built.build_from(old) == (edit in INCREMENTAL)
    if edit not in INCREMENTAL:
        assert built.key is None  # nothing done: the sandbox processes it whole
        return
    assert built.tree_deferred and core.source_registry.modules_by_path[path] is built
    mine = summary(built)
    maps = line_maps(built.key)
    full = fresh_full(core, path)
    assert mine == summary(full)
    assert maps == line_maps(full.key)
    # Lookups by name, and the texts function comparison reads.
    for name in ("helper_40", "Shape50.area", "cached_100", "Paths.join", "os"):
        mine_key, full_key = built.key.find(name), full.key.find(name)
        assert mine_key.span.source_lines is built.span.source_lines
        assert (mine_key.span.lineno, getattr(mine_key.span, "full_text", None)) == (
            full_key.span.lineno, getattr(full_key.span, "full_text", None))
    # The old tree, its keys and spans, as they were: undo puts it back.
    assert pickle.dumps(summary(old)) == before
    assert all(old.key.children[name] is key for name, key in old_children.items())
    assert linked(old.key) and linked(built.key)


def test_the_next_edit_plans_from_a_built_tree(core, project, big):
    path, old = big
    project("big.py", edited(EDITS["a body"], BIG))
    first = source.ParsedModule(path=path, module_name="big")
    assert first.build_from(old)
    second_text = edited(EDITS["a body"] + EDITS["a function added"], BIG)
    project("big.py", second_text)
    second = source.ParsedModule(path=path, module_name="big")
    assert second.build_from(first) and first.tree_deferred
    assert summary(second) == summary(fresh_full(core, path))


def compiled(code):
    """What a compile decides of a code object and of those nested in it."""
    nested = [compiled(const) if isinstance(const, types.CodeType) else (type(const), const)
              for const in code.co_consts]
    return (code.co_name, code.co_qualname, code.co_firstlineno, code.co_code, code.co_names, code.co_varnames,
            code.co_exceptiontable, list(code.co_positions()), nested)


# Edits made in turn, each tree built from the one before. The statements'
# nodes make the text's tree only while no kept statement has moved since
# its node was parsed: a function added moves every statement after it, and
# an edit after that one still keeps their nodes of the older lines.
@pytest.mark.parametrize("steps, whole", [
    (["a body"], True),
    (["unchanged"], True),
    (["a method changed", "a body"], True),
    (["a function added"], False),
    (["a function added", "a body"], False),
])
def test_the_statements_tree_compiles_as_the_text(core, project, big, steps, whole):
    path, built = big
    replacements = []
    for step in steps:
        replacements += EDITS[step]
        text = edited(replacements, BIG)
        project("big.py", text)
        older, built = built, source.ParsedModule(path=path, module_name="big")
        assert built.build_from(older)
    tree = built.statements_tree()
    assert (tree is not None) == whole
    if whole:
        assert compiled(compile(tree, str(path), "exec", dont_inherit=True)) == compiled(
            compile(text, str(path), "exec", dont_inherit=True))
    # A tree parsed whole compiles itself.
    built.ast_node
    assert built.statements_tree() is None


def parameter_lists(key):
    lists = []
    for child in key.children.values():
        if hasattr(child.span, "positional_params"):
            lists += [child.span.positional_params, child.span.keyword_only_params]
        lists += parameter_lists(child)
    return lists


# The lists of parameter names can be in no cycle: however the tree is made,
# the collector does not walk them.
@pytest.mark.parametrize("made", ["processed", "built from the old tree", "from the key cache"])
def test_parameter_lists_are_left_to_reference_counting(core, project, big, made):
    path, tree = big
    if made == "built from the old tree":
        project("big.py", edited(EDITS["a function added"], BIG))
        tree, old = source.ParsedModule(path=path, module_name="big"), tree
        assert tree.build_from(old)
    elif made == "from the key cache":
        tree = source.ParsedModule(path=path, module_name="big")
        tree.preprocess_module()
        assert tree.key.from_cache
    lists = parameter_lists(tree.key)
    assert len(lists) > 200 and any(lists)
    assert not any(gc.is_tracked(names) for names in lists)


FALLBACK = ("import os\n\n\ntry:\n    from fastlib import f\nexcept ImportError:\n    def f():\n        return 1\n"
            "\n\ndef g():\n    return 2\n")


def test_the_other_binding_of_a_name_is_stored_and_copied(core, project):
    path = project("fallback.py", FALLBACK, raw=False)
    old = load(core.source_registry, path, "fallback")
    old.process_module()
    key = old.key.find("f")
    assert (key.kind, key.other_binding.kind) == ("Foreigner", "Function")
    cache = core.source_registry.disk_cache
    stored = cache.dump_entry(old.key)
    assert stored.startswith(b"TSKEYS")  # the key store's own form, not the generic pickle
    for again in (cache.load_entry(stored), pickle.loads(pickle.dumps(old.key))):
        other = again.find("f").other_binding
        assert (other.dotted_name, other.kind, other.span.lineno) == ("fallback.f", "Function", 7)
    project("fallback.py", FALLBACK.replace("return 2", "return 3"), raw=False)
    built = source.ParsedModule(path=path, module_name="fallback")
    assert built.build_from(old)
    copied = built.key.find("f").other_binding
    assert copied is not key.other_binding and copied.span.source_lines is built.span.source_lines
    assert copied.span.full_text == "    def f():\n        return 1"


PAIR = "pair = (1, 2)\na, b = pair\n\n\ndef g():\n    return 2\n"


def test_keys_sharing_a_span_share_its_copy(core, project):
    # The targets of one assignment share their value's span. A tree built
    # from a built one holds such a span in its keys alone.
    path = project("pair.py", PAIR, raw=False)
    tree = load(core.source_registry, path, "pair")
    tree.process_module()
    for value in (3, 4):
        project("pair.py", PAIR.replace("return 2", f"return {value}"), raw=False)
        tree, old = source.ParsedModule(path=path, module_name="pair"), tree
        assert tree.build_from(old)
        a, b = tree.key.find("a"), tree.key.find("b")
        assert a.span is b.span and a.span is not old.key.find("a").span
        assert a.span.source_lines is tree.span.source_lines and a.span.lineno == 2
