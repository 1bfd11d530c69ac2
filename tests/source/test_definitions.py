"""Functions, methods, property accessors and classes, with their keys."""

import pytest

from tessaro.reloader import source as model
from tessaro.reloader.runtime_utils.path_anonymiser import path_anonymiser


@pytest.mark.parametrize("signature, positional, keyword_only, var_keyword", [
    ("a, b, *rest, c, d=1, **extra", ["*rest", "a", "b"], ["c", "d"], "extra"),
    ("x, /, y", ["y"], [], None),
    ("a, /, b, *, c", ["b"], ["c"], None),
    ("*, opt", [], ["opt"], None),
    ("*args, **kwargs", ["*args"], [], "kwargs"),
    ("", [], [], None),
    ("a: int = 1, b: 'x' = lambda: 0", ["a", "b"], [], None),
])
def test_parameters(parse, signature, positional, keyword_only, var_keyword):
    span = parse(f"def f({signature}):\n    pass\n").key.find("f").span
    assert (span.positional_params, span.keyword_only_params, span.var_keyword_param) == (
        positional, keyword_only, var_keyword)


def test_property_accessors_share_one_property_key(parse):
    module = parse("""\
        class Box:
            @property
            def size(self): return 1
            @size.setter
            def size(self, value): pass
            @size.deleter
            def size(self): pass
            @staticmethod
            def make(): pass
        class Jar:
            @property
            def my_property(self): return 1
            @my_property.setter
            def my_property(self, value): pass
    """)
    box = module.key.find("Box")
    size = box.children["size"]
    assert type(size) is model.NamedNode and size.kind == "Property" and size.dotted_name == "pkg.mod.Box.size"
    assert {name: (child.dotted_name, child.kind, type(child)) for name, child in size.children.items()} == {
        accessor: (f"pkg.mod.Box.size.{accessor}", "Function", model.FunctionNode.NodeKey)
        for accessor in ("fget", "fset", "fdel")}
    assert size.span.lineno == 2 and size.children["fset"].span.header_line == 5
    assert box.children["make"].kind == "Function" and list(box.children) == ["size", "make"]
    # A setter of a property named with "property" does not replace its getter.
    assert list(module.key.find("Jar.my_property").children) == ["fget", "fset"]


@pytest.mark.parametrize("decorator, accessor", [
    ("cached_property", "fget"),
    ("functools.cached_property", "fget"),
    ("abc.abstractproperty", "fget"),
    # Decided by the last part: a setter of a property named with "property".
    ("my_property.setter", "fset"),
    ("my_property.deleter", "fdel"),
    ("setter", None),
    ("classmethod", None),
])
def test_accessor_decided_by_decorator(parse, decorator, accessor):
    box = parse(f"class Box:\n    @{decorator}\n    def my_property(self): pass\n").key.find("Box")
    if accessor is None:
        assert box.children["my_property"].kind == "Function" and box.children["my_property"].children == {}
    else:
        assert box.children["my_property"].kind == "Property"
        assert list(box.children["my_property"].children) == [accessor]


def test_accessor_in_a_block_of_its_class_body(parse, wrap):
    module = parse("class Box:\n    if TYPE_CHECKING:\n        @property\n        def size(self): pass\n")
    size = module.key.find("Box.size")
    assert size.kind == "Property" and list(size.children) == ["fget"]
    # A scope without a key yet is a broken invariant.
    box = wrap("class Box:\n    def size(self): pass\n").top()
    accessor = model.FunctionNode(module=box.module, parent=box, ast_node=box.ast_node.body[0])
    with pytest.raises(AssertionError):
        accessor.build_accessor_key("fget")


def test_nested_functions_are_keyed_one_level_deep(parse):
    module = parse("""\
        def f():
            def g():
                def h(): pass
            class Inner: pass
            async def a(): pass
            x = 1
    """)
    f = module.top()
    assert [type(node).__name__ for node in f.child_ast_nodes] == ["FunctionDef", "AsyncFunctionDef"]
    assert list(module.key.descendants) == ["pkg.mod.f", "pkg.mod.f.g", "pkg.mod.f.a"]
    g = f.children[0]
    assert g.is_in_function() and g.processed and g.children == [] and g.fully_processed()


@pytest.mark.parametrize("text, dotted", [
    ("async def fetch(x): return x\n", "pkg.mod.fetch"),
    ("async def stream():\n    yield 1\n", "pkg.mod.stream"),
    ("@deco\nasync def fetch(x): return x\n", "pkg.mod.fetch"),
    ("if True:\n    async def fetch(): pass\n", "pkg.mod.fetch"),
    ("class C:\n    async def m(self): pass\n", "pkg.mod.C.m"),
    ("class C:\n    @classmethod\n    async def m(cls): pass\n", "pkg.mod.C.m"),
])
def test_an_async_definition_is_a_function(parse, text, dotted):
    module = parse(text)
    key = module.key.descendants[dotted]
    assert type(key) is model.FunctionNode.NodeKey and key.kind == "Function"
    assert "async def" in key.span.full_text


def test_class_key_and_children(parse):
    module = parse("""\
        @dataclass
        class Box(Base, metaclass=Meta):
            size = 3
            def area(self): pass
            class Inner:
                pass
    """)
    box = module.key.find("Box")
    assert type(box) is model.ClassNode.NodeKey and box.kind == "Class"
    assert list(box.children) == ["size", "area", "Inner"]
    node = module.top()
    assert isinstance(node, model.ClassNode) and isinstance(node, model.BlockNode)
    assert [type(child).__name__ for child in node.children] == ["AssignNode", "FunctionNode", "ClassNode"]
    assert [repr(d) for d in node.decorators] == ["dataclass"] and node.decorators[0].parent is node
    assert node.key is box and box.span is node.span and node.dotted_name == "pkg.mod.Box"


def test_anonymised_info(parse):
    path_anonymiser.reset()
    module = parse("def f(): pass\n", name="myapp.models", path="/srv/myapp/models.py")
    info = module.key.find("f").anonymised_info()
    assert list(info) == ["fullname", "file"]
    assert info["fullname"] == path_anonymiser.anonymise_dotted_name("myapp.models.f") != "myapp.models.f"
    # The file has its known folders masked, nothing else replaced.
    assert info["file"] == "/srv/myapp/models.py"
