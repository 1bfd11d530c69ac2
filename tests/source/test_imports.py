"""Import statements and the names they bind in the key tree."""

import pytest

from tessaro.reloader import source as model


def bound(key):
    return {name: (child.dotted_name, child.kind, child.origin_name) for name, child in key.children.items()}


@pytest.mark.parametrize("statement, expected", [
    ("import os", {"os": ("os", "Import", "os")}),
    # `import a.b.c` binds `a`.
    ("import os.path", {"os": ("os", "Import", "os")}),
    ("import os.path as osp", {"osp": ("os.path", "Import", "os.path")}),
    ("import a, b as c", {"a": ("a", "Import", "a"), "c": ("b", "Import", "b")}),
    ("from m import n", {"n": ("m.n", "Foreigner", "m.n")}),
    ("from m import n as a", {"a": ("pkg.mod.a", "Foreigner", "m.n")}),
    ("from m import n as a, n as b", {"a": ("pkg.mod.a", "Foreigner", "m.n"),
                                      "b": ("pkg.mod.b", "Foreigner", "m.n")}),
    ("from m import *", {}),
    ("from . import x", {"x": ("pkg.x", "Foreigner", "pkg.x")}),
    ("from .sub import x", {"x": ("pkg.sub.x", "Foreigner", "pkg.sub.x")}),
    ("def f():\n    import os\n    from m import n", {"f": ("pkg.mod.f", "Function", "pkg.mod.f")}),
])
def test_unregistered_imports(parse, statement, expected):
    module = parse(statement + "\n")
    assert bound(module.key) == expected
    for child in module.key.children.values():
        assert child.span.lineno == 1 and child.span.source_lines is module.source_lines


@pytest.mark.parametrize("name, statement, from_module", [
    ("pkg.sub.mod", "from . import x", "pkg.sub"),
    ("pkg.sub.mod", "from ..other import x", "pkg.other"),
    ("pkg.sub.mod", "from pkg import x", "pkg"),
    ("mod", "from . import x", ""),
])
def test_relative_from_module(wrap, name, statement, from_module):
    statement_node = wrap(statement + "\n", name=name).top()
    assert statement_node.from_module == from_module


def test_relative_import_without_a_package(parse):
    assert bound(parse("from . import x\n", name="mod").key) == {"x": (".x", "Foreigner", ".x")}


@pytest.fixture
def util(parse):
    """A registered module pkg.util with an __all__-like export list."""
    module = parse("def run(): pass\nLIMIT = 3\nclass Tool: pass\n", name="pkg.util")
    module.key.exported_names = {"run": module.key.find("run"), "LIMIT": module.key.find("LIMIT")}
    return module


def test_registered_imports(parse, util):
    module = parse("""\
        import pkg.util as u
        from pkg.util import run as go, Tool, missing
        from pkg.util import *
    """, registry=util.registry)
    assert bound(module.key) == {
        "u": ("pkg.mod.u", "Import", "pkg.util"),
        "go": ("pkg.mod.go", "Foreigner", "pkg.util.run"),
        "Tool": ("pkg.mod.Tool", "Foreigner", "pkg.util.Tool"),
        "run": ("pkg.mod.run", "Foreigner", "pkg.util.run"),
        "LIMIT": ("pkg.mod.LIMIT", "Foreigner", "pkg.util.LIMIT"),
    }
    assert module.key.star_imported_modules == {"pkg.util"}
    assert module.key.used_names == {"pkg.util.run", "pkg.util.Tool", "pkg.util.LIMIT"}
    assert all(child.parent is module.key for child in module.key.children.values())
    names = module.top(1).children
    assert [type(name).__name__ for name in names] == ["ImportedName"] * 3
    assert [name.line_number for name in names] == [2, 2, 2] and names[0].from_module == "pkg.util"
    assert names[0] == names[0] and names[0] != names[1] and hash(names[0]) == hash(("pkg.util", names[0].name))


# A from-import uses what it copies by its origin and by the name it reads:
# a reload of pkg that rebinds its re-export `go` looks for the users of
# pkg.go, and found none when only pkg.util.run was recorded.
@pytest.mark.parametrize("statement, used", [
    ("from pkg import go", {"pkg.util.run", "pkg.go"}),
    ("from pkg import go as again", {"pkg.util.run", "pkg.go"}),
    ("from pkg import own", {"pkg.own"}),
    ("from pkg import *", {"pkg.util.run", "pkg.go", "pkg.own"}),
    ("from pkg.util import run", {"pkg.util.run"}),
], ids=["re_export", "re_export_aliased", "own_name", "star", "origin_itself"])
def test_a_from_import_uses_the_name_it_reads(parse, util, statement, used):
    parse("from pkg.util import run as go\nown = 1\n", name="pkg", registry=util.registry)
    assert parse(statement + "\n", name="app", registry=util.registry).key.used_names == used


def test_import_in_a_class_body_binds_a_class_attribute(parse, util):
    module = parse("""\
        value = 1
        class Box:
            import value
            from pkg.util import run
    """, registry=util.registry)
    assert module.key.find("value").kind == "Constant"
    assert bound(module.key.find("Box")) == {
        "value": ("value", "Import", "value"),
        "run": ("pkg.mod.Box.run", "Foreigner", "pkg.util.run"),
    }


def test_importing_from_a_module_being_processed(wrap, util):
    util.processing = True
    module = wrap("from pkg.util import run\n", registry=util.registry)
    with pytest.raises(model.SourceProcessError):
        module.top().process()


def binding(key):
    other = key.other_binding
    return key.dotted_name, key.kind, other and (other.dotted_name, other.kind)


# A block binds the name both by an import and by the module's own statement:
# the stored key keeps the other; which ran is for the live value to tell.
# Later top-level statements certainly run last, and keep no other binding.
@pytest.mark.parametrize("text, expected", [
    ("try:\n    from m import f\nexcept ImportError:\n    def f(): pass\n",
     ("m.f", "Foreigner", ("pkg.mod.f", "Function"))),
    ("try:\n    from m import f\nexcept ImportError:\n    async def f(): pass\n",
     ("m.f", "Foreigner", ("pkg.mod.f", "Function"))),
    ("try:\n    from m import C\nexcept ImportError:\n    class C: pass\n",
     ("m.C", "Foreigner", ("pkg.mod.C", "Class"))),
    ("if HAVE:\n    from m import f\nelse:\n    def f(): pass\n",
     ("pkg.mod.f", "Function", ("m.f", "Foreigner"))),
    ("if HAVE:\n    pass\nelif OTHER:\n    from m import f\nelse:\n    def f(): pass\n",
     ("pkg.mod.f", "Function", ("m.f", "Foreigner"))),
    ("from m import f\nif not HAVE:\n    def f(): pass\n",
     ("pkg.mod.f", "Function", ("m.f", "Foreigner"))),
    ("try:\n    from a import f\nexcept ImportError:\n"
     "    try:\n        from b import f\n    except ImportError:\n        def f(): pass\n",
     ("a.f", "Foreigner", ("pkg.mod.f", "Function"))),
    ("if HAVE:\n    pass\nelse:\n    def f(): pass\n", ("pkg.mod.f", "Function", None)),
    ("try:\n    from m import f\nexcept ImportError:\n    f = None\n", ("m.f", "Foreigner", None)),
    ("def f(): pass\nfrom m import f\n", ("m.f", "Foreigner", None)),
    ("from m import f\ndef f(): pass\n", ("pkg.mod.f", "Function", None)),
])
def test_a_block_binding_a_name_both_ways_keeps_both_keys(parse, text, expected):
    assert binding(parse(text).key.find("C" if "class C" in text else "f")) == expected


def test_both_bindings_of_a_registered_module_name(parse, util):
    # The clone of util's key has the dotted name of the module's own def.
    module = parse("try:\n    from pkg.util import run\nexcept ImportError:\n    def run(): pass\n",
                   registry=util.registry)
    assert binding(module.key.find("run")) == ("pkg.mod.run", "Function", ("pkg.mod.run", "Foreigner"))
    assert module.key.find("run").other_binding.origin_name == "pkg.util.run"
