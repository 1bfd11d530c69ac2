"""The module kind: identity, members it tracks, and its load, prepare,
execute and process steps."""

import contextlib
import sys
import threading

import pytest

from module_reload_fixtures import RecordingInjector
from tessaro.reloader import public
from tessaro.reloader.errors import crash_reporter, error_guards, test_hooks
from tessaro.reloader.imports.import_hook import MainModuleName
from tessaro.reloader.reload_model import module_reload
from tessaro.reloader.reload_model.module_reload import ModuleObject, ModuleUpdate
from tessaro.reloader.runtime_utils import code_object_tools, speedup_switch

TEXT = '''\
"""The doc."""
import os

__all__ = ["run"]
__version__ = "1.0"
_pydev_marker = 1
open = 1
opened = 2


def run():
    return 1


if __name__ == "__main__":
    def main_only():
        pass
'''


def test_identity_and_public_form(modules, project):
    project("pkg.__init__", "")
    project("pkg.sub.__init__", "")
    node = modules.load("pkg.sub.mod", "X = 1\n")
    live = sys.modules["pkg.sub.mod"]
    assert (node.name, node.full_name, node.fullname) == ("mod", "pkg.sub.mod", "pkg.sub.mod")
    assert node.mod is node and node.par is None and node.py_obj is live
    assert node.registry is modules.core.module_registry and node.source_registry is modules.core.source_registry
    assert node.sym is node.parsed_module and not node.processed
    other = ModuleObject(py_obj=live, obj_name="mod", path=project.folder / "elsewhere.py")
    assert other == node and hash(other) == hash(node) == hash("pkg.sub.mod")
    assert ModuleObject.parent_kind() == [] and not ModuleObject.is_kind_of("mod", node, None)
    shown = node.public_kind()
    assert isinstance(shown, public.Module)
    assert (shown.py_obj, shown.name, shown.fullname, shown.path) == (live, "mod", "pkg.sub.mod", node.path)
    for name in ("pkg.sub.mod", "pkg.sub", "pkg"):
        sys.modules.pop(name, None)


def test_no_core_makes_no_node(monkeypatch):
    from tessaro.reloader.context import constants
    import builtins
    monkeypatch.delattr(builtins, constants.CORE_BUILTIN_NAME, raising=False)
    with pytest.raises(RuntimeError, match="Core not ready"):
        ModuleObject(py_obj=sys, obj_name="sys", path=None)


@pytest.mark.parametrize("name, ignored", [
    ("__all__", False),
    ("__version__", True),
    ("_pydev_marker", True),
    ("main_only", True),  # defined under the main guard
    ("run", False),
    ("open", True),  # shadows a builtin
    ("opened", False),
    ("__builtins__", True),
])
def test_which_members_are_tracked(modules, name, ignored):
    node = modules.load("members", TEXT)
    assert node.is_ignored(name, None) is ignored
    node.process_module()
    assert (name in node.children) is (not ignored and name != "__builtins__" and name != "main_only")


def test_parse_again_replaces_the_source(modules):
    node = modules.load("again", "X = 1\n")
    first = node.sym
    node.processed = True
    node.parse()
    assert node.sym is node.parsed_module is not first and node.sym.key is not None
    assert not node.processed
    node.parse(tree=False)  # the import hook's: one read, no parse
    assert node.sym.key is None and node.sym.source_bytes == b"X = 1\n"
    assert modules.core.source_registry.modules_by_path[node.path] is node.sym


def test_is_in_updates(modules):
    one = modules.load("one", "X = 1\n")
    two = modules.load("two", "Y = 1\n")
    assert not one.is_in_updates([])
    updates = ModuleUpdate.create_for(two.path) + ModuleUpdate.create_for(one.path)
    assert not one.is_in_updates(updates[:1]) and one.is_in_updates(updates)


# --- prepare ----------------------------------------------------------------

def snapshots(core):
    return sorted(core.module_registry.bytecode_cache.folder.glob("*.pkl"))


@pytest.fixture
def compiled(monkeypatch):
    """The file names of every plain compile of the prepare step."""
    seen = []
    real = code_object_tools.compile_silently

    def compile_silently(source, filename, mode, flags=0):
        seen.append(filename)
        return real(source, filename, mode, flags)

    monkeypatch.setattr(code_object_tools, "compile_silently", compile_silently)
    return seen


@pytest.mark.parametrize("case", ["plain miss", "plain hit", "miss", "hit", "unloadable", "other kind"])
def test_prepare_step(modules, compiled, case):
    core = modules.core
    node = modules.load("prepared", "def f():\n    return 1\n\n\nX = f()\n", build=False)
    injector = core.code_injector = None if case.startswith("plain") else RecordingInjector()
    if case in ("plain hit", "hit", "unloadable", "other kind"):
        core.code_injector = None if case == "other kind" else injector
        node.prepare_code()
        core.code_injector = injector
        compiled.clear()
        if injector:
            injector.calls.clear()
    if case == "unloadable":
        snapshots(core)[0].write_bytes(b"not a pickle")
    code = node.prepare_code()
    assert code.co_filename == str(node.path)
    assert code.co_consts[0].co_firstlineno == 1  # f's lines are the file's
    assert len(snapshots(core)) == 1
    if injector is None:
        assert compiled == ([] if case == "plain hit" else [str(node.path)])
        assert node.sym.key is None  # plain code needs no tree: the bytes read are compiled
        return
    assert len(injector.calls) == (0 if case == "hit" else 1)  # a plain snapshot is no injected code
    if injector.calls:
        assert injector.calls[0][1] is not node.sym.ast_node  # a copy: the injector rewrites in place


def test_prepare_user_errors_fail_the_import_only(modules):
    node = modules.load("returning", "X = 1\n")
    modules.write("returning", "X = 2\nreturn X\n")
    node.parse()
    with pytest.raises(error_guards.UserCodeError):
        node.load_module()
    assert node.py_obj.X == 1


def test_an_internal_prepare_error_at_first_import_ends_the_process(run_python, tmp_path):
    (tmp_path / "victim.py").write_text("X = 1\n")
    result = run_python(f'''
import builtins, pathlib, sys
sys.path.insert(0, {str(tmp_path)!r})
from tessaro.reloader import source
from tessaro.reloader.context import constants
from tessaro.reloader.reload_model import module_reload
class Injector:
    def inject_module(self, module, tree):
        raise RuntimeError("injector broke")
class Core:
    root = pathlib.Path({str(tmp_path)!r})
    code_injector = Injector()
    debugger_bridge = None
core = Core()
setattr(builtins, constants.CORE_BUILTIN_NAME, core)
core.source_registry = source.SourceRegistry(core)
core.module_registry = module_reload.ModuleRegistry(core)
import victim
node = core.module_registry.create_for(py_obj=victim, path=pathlib.Path(victim.__file__))
node.parse()
node.load_module()
print("still alive")
''', check=False)
    assert result.returncode == 1
    assert "still alive" not in result.stdout
    assert "critical internal error" in result.stderr


# --- execute ----------------------------------------------------------------

@pytest.fixture
def traced(monkeypatch):
    """The keep_trace of every tracing() the execute step enters, and whether
    it was left."""
    seen = []

    @contextlib.contextmanager
    def tracing(keep_trace):
        seen.append([bool(keep_trace), False])
        try:
            yield
        finally:
            seen[-1][1] = True

    monkeypatch.setattr(speedup_switch.speedups, "tracing", tracing)
    return seen


class Bridge:
    def __init__(self, files):
        self.breakpoint_files = set(files)


@pytest.mark.parametrize("case, kept", [("plain", False), ("breakpoints", True), ("__main__", True),
                                        ("main under its own name", True)])
def test_execute_keeps_tracing_for_the_main_module_and_breakpoint_files(modules, traced, monkeypatch, case,
                                                                        kept):
    node = modules.load("traced_mod", "X = 1\n")
    if case == "breakpoints":
        modules.core.debugger_bridge = Bridge([node.path])
    if case == "__main__":
        node.name = "__main__"
    if case == "main under its own name":
        monkeypatch.setattr(node.py_obj, "__name__", MainModuleName("traced_mod"))
    node.code = compile("X = 2\n", str(node.path), "exec")
    node.execute_module()
    assert traced == [[kept, True]] and node.py_obj.X == 2


def test_execute_ends_quietly_on_stop_and_restores_tracing_after_a_raise(modules, traced):
    node = modules.load("stopping", "X = 1\n")
    node.code = compile("X = 2\nraise __stop__\nX = 3\n", str(node.path), "exec")
    node.py_obj.__stop__ = error_guards.StopExecution
    node.execute_module()
    assert node.py_obj.X == 2
    node.code = compile("raise ValueError('body')\n", str(node.path), "exec")
    trace = sys.gettrace()
    with pytest.raises(ValueError, match="body"):
        node.execute_module()
    assert traced[-1] == [False, True] and sys.gettrace() is trace


# --- process ----------------------------------------------------------------

@pytest.fixture
def failing_kind(modules, monkeypatch):
    """Every member recognised by a kind whose creation fails."""

    class Failing:
        @classmethod
        def is_kind_of(cls, obj_name, py_obj, parent=None):
            return True

        @classmethod
        def kind_rank(cls):
            return 1

        @classmethod
        def create(cls, obj_name, py_obj, parent):
            raise LookupError("kind broke")

    modules.core.class_index.index[ModuleObject] = [Failing]
    reports = []
    monkeypatch.setattr(crash_reporter, "report_exception", reports.append)
    return reports


def test_a_failing_kind_is_reported_and_logged(modules, failing_kind, messages):
    node = modules.load("processed", "X = 1\n")
    node.process_module()
    assert not node.processed and node.children == {}
    assert [type(error) for error in failing_kind] == [LookupError]
    errors = [(text, data) for level, text, data in messages if level == "ERROR"]
    assert errors[0][0].startswith('Error during processing module "')  # the name anonymised
    assert "kind broke" in str(errors[0][1])
    assert node.lock.acquire(blocking=False)
    node.lock.release()


def test_in_integration_runs_a_failing_kind_raises(modules, failing_kind, switch_profile):
    switch_profile(test_kind=test_hooks.TestKind.integr)
    node = modules.load("processed_integr", "X = 1\n")
    with pytest.raises(LookupError, match="kind broke"):
        node.process_module()
    assert failing_kind == [] and node.lock.acquire(blocking=False)


def test_children_are_cleared_under_the_lock(modules):
    node = modules.load("locked", "X = 1\n")
    node.process_module()
    node.lock.acquire()
    worker = threading.Thread(target=node.process_module)
    worker.start()
    worker.join(0.2)
    assert "X" in node.children  # the waiting thread has not cleared them
    node.lock.release()
    worker.join(10)
    assert "X" in node.children and node.processed


def test_module_reload_exports():
    assert module_reload.__all__[:5] == ["ModuleObject", "ModuleKindName", "SandboxModule", "ModuleUpdate",
                                         "ModuleRegistry"]
    assert module_reload.ModuleKindName.SANDBOX.value == "Sandbox"
    assert module_reload.ModuleObject.kind_name is None
