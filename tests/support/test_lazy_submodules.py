"""Submodules are built on first use: by import, or as an attribute of their
package. Every check that needs a process where nothing is built yet runs in a
fresh interpreter."""

import json
import sys

import pytest

import tessaro.reloader


def finder():
    return next(f for f in sys.meta_path if type(f).__name__ == "_SubmoduleFinder")


def registered_names():
    return sorted(finder().builds())


# One interpreter for the whole table: it imports nothing of the engine and
# forks a child per name, so each child starts with nothing built.
EACH_ALONE = r"""
import json, os, sys
failures = {}
for name in json.loads(sys.argv[1]):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            import importlib
            module = importlib.import_module(name)
            assert sys.modules[name] is module
            missing = [n for n in getattr(module, "__all__", ()) if not hasattr(module, n)]
            assert not missing, f"__all__ names that do not resolve: {missing}"
            exec(f"from {name} import *", {})
            message = ""
        except BaseException as error:
            message = f"{type(error).__name__}: {error}"
        os.write(write, message.encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        message = pipe.read().decode()
    os.waitpid(pid, 0)
    if message:
        failures[name] = message
print(json.dumps(failures))
"""


def test_every_submodule_imports_alone(run_python):
    names = registered_names()
    assert "tessaro.reloader.source" in names and "tessaro.reloader.context.run_profile" in names
    result = run_python(EACH_ALONE.replace("sys.argv[1]", repr(json.dumps(names))))
    assert json.loads(result.stdout) == {}


def test_import_of_the_extension_builds_nothing(run_python):
    code = (
        "import sys\n"
        "import tessaro.reloader as r\n"
        "print(sorted(m for m in sys.modules if m.startswith('tessaro')))\n"
        "print(r.source.SourceRegistry.__module__)\n"
        "print('tessaro.reloader.source' in sys.modules, r.source is sys.modules['tessaro.reloader.source'])\n")
    lines = run_python(code).stdout.splitlines()
    assert lines == ["['tessaro', 'tessaro.__version__', 'tessaro.reloader']" if "__version__" in lines[0]
                     else "['tessaro', 'tessaro.reloader']", "tessaro.reloader.source", "True True"]


def test_unknown_attribute_is_an_attribute_error():
    import pytest

    with pytest.raises(AttributeError, match="no attribute 'nothing_here'"):
        tessaro.reloader.nothing_here
    with pytest.raises(ModuleNotFoundError):
        __import__("tessaro.reloader.nothing_here")


# A package's __getattr__: a listed child (or, on the extension, a name of the
# command line) resolves, anything else is an AttributeError naming the
# package, and hasattr() sees no attribute where there is none.
@pytest.mark.parametrize("package, child", [
    ("tessaro.reloader", "context"),
    ("tessaro.reloader", "shell_start"),
    ("tessaro.reloader.context", "constants"),
    ("tessaro.reloader.runtime_utils", "colors"),
])
def test_package_getattr_resolves_children_and_refuses_the_rest(package, child):
    import importlib

    module = importlib.import_module(package)
    assert module.__getattr__(child) is getattr(module, child)
    assert not hasattr(module, "nothing_here")
    with pytest.raises(AttributeError, match=f"^module '{package}' has no attribute 'nothing_here'$"):
        module.__getattr__("nothing_here")
    with pytest.raises(TypeError):
        module.__getattr__(3)


def test_pickles_load_where_only_the_extension_is_imported(run_python, tmp_path):
    import pickle


    from tessaro.reloader import public
    from tessaro.reloader import source

    span = source.PicklableMixin(["def f():\n", "    return 1\n"])
    tree = source.BlockNode.NodeKey(name="mod", dotted_name="mod", span=span, kind="Module")
    for name in ("f", "K"):
        tree.add_child(source.SymbolNode.NodeKey(name=name, dotted_name="mod." + name, span=span,
                                                 kind="Function"))
    record = public.Update(obj=public.Function(py_obj=None, module="mod", name="f", fullname="mod.f",
                                               namespace="mod"))
    (tmp_path / "saved.pickle").write_bytes(pickle.dumps((tree, record)))
    code = (
        "import pickle\n"
        "import tessaro.reloader\n"
        "tree, record = pickle.loads(open('saved.pickle', 'rb').read())\n"
        "print(type(tree).__module__, sorted(tree.children))\n"
        "print(type(record).__qualname__, record.obj.fullname)\n")
    assert run_python(code).stdout.splitlines() == ["tessaro.reloader.source ['K', 'f']", "Update mod.f"]


def test_two_threads_get_one_module_built_once(run_python):
    code = (
        "import sys, threading\n"
        "import tessaro.reloader\n"
        "finder = next(f for f in sys.meta_path if type(f).__name__ == '_SubmoduleFinder')\n"
        "barrier = threading.Barrier(2)\n"
        "got = []\n"
        "def work():\n"
        "    barrier.wait()\n"
        "    import tessaro.reloader.source as source\n"
        "    got.append((source, source.SourceRegistry))\n"
        "threads = [threading.Thread(target=work) for _ in range(2)]\n"
        "[t.start() for t in threads]\n"
        "[t.join() for t in threads]\n"
        "assert got[0][0] is got[1][0] and got[0][1] is got[1][1]\n"
        "print(finder.builds()['tessaro.reloader.source'])\n")
    assert run_python(code).stdout.strip() == "1"


def test_failed_build_raises_again_and_leaves_nothing_behind(run_python):
    # The enumerations need the enum module while they are built; with the
    # import refused, their build fails.
    code = (
        "import sys\n"
        "import tessaro.reloader.context as context\n"
        "sys.modules['enum'] = None\n"
        "errors = []\n"
        "for _ in range(2):\n"
        "    try:\n"
        "        import tessaro.reloader.context.enums\n"
        "    except ImportError as error:\n"
        "        errors.append(error)\n"
        "    assert 'tessaro.reloader.context.enums' not in sys.modules\n"
        "    assert 'enums' not in vars(context)\n"
        "assert len(errors) == 2 and errors[0] is errors[1], errors\n"
        "print(errors[0].name)\n")
    assert run_python(code).stdout.strip() == "enum"
