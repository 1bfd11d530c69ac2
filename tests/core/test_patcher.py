"""The patcher registry with stand-in module updates: the order of a run,
the queue of undone modules, undo, and the lock of a path."""

import threading
import time
from pathlib import Path

import pytest

from tessaro.reloader.core.patcher import PatcherRegistry
from tessaro.reloader.errors.error_guards import HandledError
from tessaro.reloader.reload_model import module_reload


class Module:
    def __init__(self, name, path):
        self.full_name = name
        self.path = Path(path)

    def is_in_updates(self, actions):
        return any(isinstance(a, Update) and a.module.path == self.path for a in actions)

    def __repr__(self):
        return self.full_name


class Child:
    def __init__(self, name, log, fail_undo=False):
        self.name, self.log, self.fail_undo = name, log, fail_undo

    def execute(self, actions):
        actions.append(self)

    def before_undo(self):
        self.log.append(("before_undo", self.name))

    def undo(self):
        self.log.append(("undo", self.name))
        if self.fail_undo:
            raise ValueError(f"undo of {self.name} failed")


class Update:
    """Updates `module`; its children come from the table, and `fail` makes
    the work raise after the children ran."""

    table = {}
    log = []

    def __init__(self, module):
        self.module = module
        self.name = module.full_name

    @classmethod
    def create_for(cls, path):
        return [cls(m) for m in cls.table.get(Path(path), [])]

    def execute(self, actions):
        actions.append(self)
        Update.log.append(("execute", self.name))
        for child in getattr(self.module, "children", []):
            child.execute(actions)
        if getattr(self.module, "fail", False):
            raise ValueError(f"update of {self.name} failed")

    def before_undo(self):
        Update.log.append(("before_undo", self.name))

    def undo(self):
        Update.log.append(("undo", self.name))


@pytest.fixture
def registry(monkeypatch):
    Update.table = {}
    Update.log = []
    monkeypatch.setattr(module_reload, "ModuleUpdate", Update, raising=False)
    return PatcherRegistry(core=None)


def modules(*specs):
    made = []
    for spec in specs:
        name, path = spec.split("@")
        module = Module(name, path)
        Update.table.setdefault(Path(path), []).append(module)
        made.append(module)
    return made


def executed():
    return [name for step, name in Update.log if step == "execute"]


def test_unloaded_path_gives_an_empty_run(registry):
    assert registry.reload(Path("none.py")) == []
    registry.undo()
    assert Update.log == []


def test_two_modules_of_one_file_in_registry_order(registry):
    modules("app@a.py", "__main__@a.py")
    actions = registry.reload(Path("a.py"))
    assert [a.name for a in actions] == ["app", "__main__"]
    assert actions is registry.applied_actions


def test_undo_reverses_and_queues_the_modules(registry):
    m1, m2, m3 = modules("m1@a.py", "m2@a.py", "m3@a.py")
    m3.children = [Child("c", Update.log)]
    registry.reload(Path("a.py"))
    Update.log.clear()
    registry.undo()
    assert Update.log == [("before_undo", "m1"), ("before_undo", "m2"), ("before_undo", "m3"), ("before_undo", "c"),
                          ("undo", "c"), ("undo", "m3"), ("undo", "m2"), ("undo", "m1")]
    assert registry.pending_modules == [m3, m2, m1]
    Update.log.clear()
    registry.undo()  # a second undo of the same run does nothing
    assert Update.log == []


@pytest.mark.parametrize(
    "pending, changed, expected",
    [
        # a pending module of the file being reloaded is not patched twice
        (["x@a.py"], "a.py", ["x"]),
        # two pending modules of one other file: that file once, all its modules
        (["p@b.py", "q@b.py"], "a.py", ["x", "p", "q"]),
        # re-applied after the changed file, the last undone first
        (["q@c.py", "p@b.py"], "a.py", ["x", "q", "p"]),
    ],
)
def test_pending_modules_are_re_applied(registry, pending, changed, expected):
    (own,) = modules("x@a.py")
    others = [m for m in pending if not m.startswith("x@")]
    made = iter(modules(*others))
    registry.pending_modules.extend(own if spec.startswith("x@") else next(made) for spec in pending)
    registry.reload(Path(changed))
    assert executed() == expected
    assert registry.pending_modules == []


def test_failed_changed_file_keeps_the_queue(registry):
    (changed,) = modules("x@a.py")
    (waiting,) = modules("p@b.py")
    changed.fail = True
    registry.pending_modules.append(waiting)
    with pytest.raises(ValueError):
        registry.reload(Path("a.py"))
    assert registry.pending_modules == [waiting]
    assert [a.name for a in registry.applied_actions] == ["x"]
    assert registry.file_locks[Path("a.py")].acquire(blocking=False)


def test_a_later_run_works_on_a_new_list(registry):
    modules("x@a.py")
    first = registry.reload(Path("a.py"))
    second = registry.reload(Path("a.py"))
    assert first is not second and len(first) == 1


def test_a_failing_undo_still_undoes_the_rest(registry, records):
    (module,) = modules("x@a.py")
    module.children = [Child("c1", Update.log, fail_undo=True), Child("c2", Update.log, fail_undo=True)]
    registry.reload(Path("a.py"))
    Update.log.clear()
    with pytest.raises(HandledError):
        registry.undo()
    assert [s for s in Update.log if s[0] == "undo"] == [("undo", "c2"), ("undo", "c1"), ("undo", "x")]
    assert registry.pending_modules == [module]
    assert len([r for r in records if r.getMessage() == "Reloader Error"]) == 1


def test_two_threads_reloading_one_path_are_serialised(registry):
    (module,) = modules("x@a.py")
    inside = []
    overlap = []

    class Slow(Child):
        def execute(self, actions):
            actions.append(self)
            if inside:
                overlap.append(True)
            inside.append(True)
            time.sleep(0.05)
            inside.pop()

    module.children = [Slow("slow", Update.log)]
    threads = [threading.Thread(target=registry.reload, args=(Path("a.py"),)) for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(5)
    assert executed() == ["x", "x", "x"] and overlap == []
