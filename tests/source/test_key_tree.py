"""The key tree: identity by dotted name, children by own name, storage."""

import copy
import gc
import io
import pickle
import pickletools
import weakref

import pytest

from tessaro.reloader import source as model

LINES = ["a = 1\n", "def f(): pass\n", "class C:\n", "    x = 1\n"]


def key(dotted, line=1, kind="Function", cls=model.NamedNode):
    span = model.PicklableMixin(LINES)
    span.lineno = line
    return cls(name=dotted.rpartition(".")[2], dotted_name=dotted, span=span, kind=kind)


def names(node):
    return list(node.children)


def test_identity_is_the_dotted_name():
    a, b = key("m.f", kind="Function"), key("m.f", line=3, kind="Class", cls=model.FunctionNode.NodeKey)
    assert a == b and hash(a) == hash(b) == hash("m.f")
    assert a != "m.f" and repr(a) == str(a) == "m.f"
    assert len({a, b, key("m.g")}) == 2
    assert a.origin_name == "m.f" and a.parent is None and a.children == {}


def test_add_child_order_duplicates_and_parent():
    root = key("m")
    a, b = key("m.a"), key("m.b")
    root.add_child(a)
    root.add_child(b)
    first = key("m.k")
    root.add_child(first, first=True)
    assert names(root) == ["k", "a", "b"] and first.parent is root
    root.add_child(key("m.z"))
    assert names(root) == ["k", "a", "b", "z"]

    # An equal key is ignored, even as another object; its parent stays unset.
    again = key("m.a", line=9)
    root.add_child(again)
    assert root.children["a"] is a and again.parent is None

    # Same name, other dotted name: replaces the child in place.
    alias = key("other.a")
    root.add_child(alias)
    assert names(root) == ["k", "a", "b", "z"] and root.children["a"] is alias
    # ...and the replaced one may come back.
    root.add_child(a)
    assert root.children["a"] is a


def test_add_child_first_keeps_a_child_of_the_same_name():
    root = key("m")
    old = key("m.a")
    root.add_child(key("m.b"))
    root.add_child(old)
    refused = key("elsewhere.a")
    root.add_child(refused, first=True)
    assert names(root) == ["a", "b"] and root.children["a"] is old
    # Only a stored key is given a parent: the refused one is in no tree.
    assert refused.parent is None and refused.root is refused


def test_duplicate_test_follows_a_replaced_mapping():
    root = key("m")
    root.add_child(key("m.a"))
    root.children = {}
    root.add_child(key("m.a"))
    assert names(root) == ["a"]
    root.children["b"] = key("m.b")
    root.add_child(key("m.b"))
    assert len(root.children) == 2


def test_sort_children_is_stable_and_recursive():
    root = key("m")
    late, early, also_early = key("m.late", 30), key("m.early", 10), key("m.also", 10)
    for child in (late, early, also_early):
        root.add_child(child)
    late.add_child(key("m.late.y", 32))
    late.add_child(key("m.late.x", 31))
    held = root.children
    root.sort_children()
    assert names(root) == ["early", "also", "late"] and names(late) == ["x", "y"]
    assert list(held) == ["late", "early", "also"]  # the old mapping is left alone


def test_sort_children_needs_line_numbers():
    root = key("m")
    root.add_child(model.NamedNode(name="n", dotted_name="m.n", span=model.PicklableMixin([]), kind="x"))
    with pytest.raises(AttributeError):
        root.sort_children()


def test_find_walks_dotted_names():
    root = key("m")
    cls = key("m.C")
    root.add_child(cls)
    cls.add_child(key("m.C.f"))
    assert root.find("C") is cls and root.find("C.f") is cls.children["f"]
    assert root.find("") is None and root.find("C.g") is None and root.find("D.f") is None


def test_clone_under():
    source = key("pkg.a.f", line=4)
    target = key("other.mod")
    clone = source.clone_under(target, 7, model.FOREIGNER_KIND)
    assert type(clone) is model.NamedNode
    assert (clone.name, clone.dotted_name, clone.origin_name, clone.kind) == (
        "f", "other.mod.f", "pkg.a.f", "Foreigner")
    assert clone.parent is target and target.children == {} and clone.is_foreigner()
    assert clone.span.lineno == 7 and clone.span.source_lines is source.span.source_lines


def test_qualified_name_root_descendants():
    root = key("pkg.mod")
    box = key("pkg.mod.Box")
    root.add_child(box)
    area = key("pkg.mod.Box.area")
    box.add_child(area)
    imported = key("os.path")
    root.add_child(imported)
    assert root.qualified_name == "" and area.qualified_name == "Box.area" and area.root is root
    # A key from elsewhere keeps its whole name (the cut used to leave "ath").
    assert imported.qualified_name == "os.path"
    assert list(root.descendants) == ["pkg.mod.Box", "pkg.mod.Box.area", "pkg.mod.path"]
    assert list(root.relative_descendants) == ["Box", "Box.area", "path"]
    assert list(box.collect_descendants("x")) == ["x.area"]


def build_tree():
    lines = ["def f(a, *, b, **c): return lambda: a\n", "class C:\n", "    x = 1\n"]
    module_span = model.BlockNode.SourceSpan(lines)
    module_span.lineno = 1
    root = model.BlockNode.NodeKey(name="mod", dotted_name="mod", span=module_span, kind="Module")
    f_span = model.FunctionNode.SourceSpan(lines)
    f_span.lineno = f_span.header_line = f_span.first_line = f_span.end_line = 1
    f_span.is_one_liner = True
    f_span.char_line_map = {(0, 38): 1}
    f_span.positional_params = ["a"]
    f_span.keyword_only_params = ["b"]
    f_span.var_keyword_param = "c"
    f = model.FunctionNode.NodeKey(name="f", dotted_name="mod.f", span=f_span, kind="Function")
    f.in_main_guard = True
    root.add_child(f)
    cls = model.ClassNode.NodeKey(name="C", dotted_name="mod.C", span=key("x", 2).span, kind="Class")
    root.add_child(cls)
    lambda_span = model.LambdaNode.SourceSpan(lines)
    lambda_span.lineno = 3
    lambda_span.full_text, lambda_span.text = "lambda: a", "a"
    cls.add_child(model.SymbolNode.NodeKey(name="x", dotted_name="mod.C.x", span=lambda_span, kind="Lambda"))
    return lines, root


class OnlyTheModel(pickle.Unpickler):
    def find_class(self, module, name):
        if module != "tessaro.reloader.source":
            raise pickle.UnpicklingError(f"refused {module}.{name}")
        return super().find_class(module, name)


def test_tree_round_trips_without_its_lines():
    lines, root = build_tree()
    data = pickle.dumps(root, protocol=pickle.HIGHEST_PROTOCOL)
    assert b"def f" not in data
    loaded = OnlyTheModel(io.BytesIO(data)).load()

    f, x = loaded.find("f"), loaded.find("C.x")
    assert type(f) is model.FunctionNode.NodeKey and type(x.span) is model.LambdaNode.SourceSpan
    assert x.parent is loaded.find("C") and loaded.find("C").parent is loaded and loaded.parent is None
    assert f.span.source_lines == [] and f.span.lineno == 1
    assert (f.span.positional_params, f.span.keyword_only_params, f.span.var_keyword_param) == (
        ["a"], ["b"], "c")
    assert f.span.char_line_map == {(0, 38): 1} and f.in_main_guard and f.origin_name == "mod.f"
    assert (x.span.full_text, x.span.text) == ("lambda: a", "a")

    loaded.set_source_lines(lines)
    assert f.span.source_lines is lines and x.span.source_lines is lines
    assert f.span.full_text == lines[0].rstrip() and f.span == root.find("f").span


def test_stream_names_only_model_classes():
    _, root = build_tree()
    data = pickle.dumps(root, protocol=pickle.HIGHEST_PROTOCOL)
    strings = [arg for op, arg, _ in pickletools.genops(data) if op.name in ("SHORT_BINUNICODE", "BINUNICODE")]
    assert "copyreg" not in " ".join(strings) and "pybind11" not in " ".join(strings)


class Rooted(model.BlockNode.NodeKey):
    """A key class of the next layer, with fields of its own."""


def test_python_subclass_fields_survive_and_copies_keep_parents():
    root = Rooted(name="m", dotted_name="m", span=model.PicklableMixin([]), kind="Module")
    root.exported_names = {"f": 1}
    child = key("m.f")
    root.add_child(child)
    loaded = pickle.loads(pickle.dumps(root))
    assert loaded.exported_names == {"f": 1} and loaded.find("f").parent is loaded
    shallow = copy.copy(root)
    assert shallow.children is root.children and child.parent is root
    deep = copy.deepcopy(root)
    assert deep.find("f").parent is deep and deep.find("f") is not child


def test_span_state_drops_only_the_lines():
    span = model.BlockNode.SourceSpan(LINES)
    span.lineno, span.end_line = 2, 4
    state = span.__getstate__()
    assert state["source_lines"] == [] and state["lineno"] == 2 and state["end_line"] == 4
    assert span.source_lines is LINES
    loaded = pickle.loads(pickle.dumps(span))
    assert loaded.source_lines == [] and loaded.lineno == 2
    with pytest.raises(AttributeError):
        loaded.first_line
    with pytest.raises(TypeError):
        hash(span)


def test_cyclic_trees_are_collected(parse):
    module = parse("class C:\n    def f(self): pass\n")
    probes = [weakref.ref(module.key), weakref.ref(module.top()), weakref.ref(module.key.find("C.f"))]
    del module
    gc.collect()
    assert [probe() for probe in probes] == [None, None, None]
