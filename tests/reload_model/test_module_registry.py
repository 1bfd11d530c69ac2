"""The module registry: the loaded modules of each file, by full name, and
the bytecode cache of their snapshots."""

import pathlib
import types

import pytest

from module_reload_fixtures import RecordingInjector
from tessaro.reloader.reload_model.module_reload import BytecodeCache, ModuleObject


def node_for(name, path):
    return ModuleObject(py_obj=types.ModuleType(name), obj_name=name.rpartition(".")[2], path=path)


@pytest.mark.parametrize("case", ["unknown path", "two names", "same name", "three parts", "clear", "relative"])
def test_registry(reload_core, modules, tmp_path, monkeypatch, case):
    registry = reload_core.module_registry
    assert isinstance(registry.bytecode_cache, BytecodeCache) and registry.bytecode_cache.name == "bytecode"
    path = tmp_path / "file.py"
    if case == "unknown path":
        assert registry[path] == {} and path in registry.modules  # kept, as a defaultdict
    elif case == "two names":
        first, second = node_for("a", path), node_for("b", path)
        registry.add(first)
        registry.add(second)
        assert registry[path] == {"a": first, "b": second}
    elif case == "same name":
        first, second = node_for("a", path), node_for("a", path)
        registry.add(first)
        registry.add(second)
        assert registry[path]["a"] is second and len(registry[path]) == 1
    elif case == "three parts":
        live = types.ModuleType("pkg.sub.leaf")
        node = registry.create_for(py_obj=live, path=path)
        assert node.name == "leaf" and registry[path] == {"pkg.sub.leaf": node}
    elif case == "clear":
        reload_core.code_injector = RecordingInjector()
        node = modules.load("cached_mod", "X = 1\n")
        node.load_module()
        stored = list(registry.bytecode_cache.folder.glob("*.pkl"))
        registry.clear()
        assert registry[node.path] == {} and list(registry.bytecode_cache.folder.glob("*.pkl")) == stored != []
    elif case == "relative":
        monkeypatch.chdir(tmp_path)
        node = registry.create_for(py_obj=types.ModuleType("rel_mod"), path=pathlib.Path("rel_mod.py"))
        assert node.path == path.with_name("rel_mod.py") and node.path.is_absolute()
        assert registry[path.with_name("rel_mod.py")] == {"rel_mod": node} == registry["rel_mod.py"]
