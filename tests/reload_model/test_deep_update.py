"""The deep update of references: every holder of a replaced object is
redirected to the new one and put back on undo, with real threads and
generators."""

import dataclasses
import gc
import threading

import pytest

from object_model_fixtures import Variable
from tessaro.reloader.reload_model import object_model as om
from tessaro.reloader.runtime_utils import interpreter_glue

A_TEXT = """\
def f(*args):
    return "old"

class K:
    pass
"""


def new_f(*args):
    return "new"


class Holder:
    pass


class Blocked:
    """A thread that holds `value` in a local, reports what calling it gives
    each time it is released, and may rebind the local in between."""

    def __init__(self, value, rebind_to=None):
        self.reports = []
        self.ready = [threading.Event() for _ in range(3)]
        self.release = [threading.Event() for _ in range(2)]
        self.thread = threading.Thread(target=self.run, args=(value, rebind_to), daemon=True)
        self.thread.start()
        assert self.ready[0].wait(10)

    def run(self, value, rebind_to):
        held = value
        self.ready[0].set()
        self.release[0].wait()
        self.reports.append(held())
        if rebind_to is not None:
            held = rebind_to
        self.ready[1].set()
        self.release[1].wait()
        self.reports.append(held())
        self.ready[2].set()

    def step(self, index):
        self.release[index].set()
        assert self.ready[index + 1].wait(10)
        return self.reports[index]


def holding(fn):
    held = fn
    while True:
        yield held()


def holding_cell(fn):
    held = fn
    yield lambda: held()
    while True:
        yield held()


@pytest.fixture
def trees(tree):
    a = tree("mod_a", A_TEXT)
    b = tree("mod_b", "from mod_a import f\n")
    return a, b


def deep_update(a, value=None):
    old = a.children["f"]
    new = Variable(mod=a, py_obj=value or new_f, obj_name="f", par=a)
    return Variable.DeepUpdate(obj=old, new=new)


def test_holders_follow_and_come_back(trees):
    a, b = trees
    old_f = a.py_obj.f
    b_module = b.py_obj
    two = {"one": old_f, "two": old_f}
    a.py_obj.K.m = old_f
    instance = a.py_obj.K()
    attributes = Holder()
    attributes.attr = old_f
    generator = holding(old_f)
    cell_generator = holding_cell(old_f)
    closure = next(cell_generator)

    def call_method(k):
        return k.m()

    # Warm-up: the method call and the class attribute specialise.
    for _ in range(100):
        assert call_method(instance) == "old" and a.py_obj.K.m is old_f
    assert next(generator) == "old"
    blocked = Blocked(old_f)

    action = deep_update(a)
    executed = []
    action.execute(executed)
    assert executed == [action]

    assert b_module.f is new_f and a.py_obj.f is new_f
    assert two == {"one": new_f, "two": new_f}
    assert [patch.key for patch in action.patches if patch.mapping is two] == ["one", "two"]
    assert a.py_obj.K.m is new_f and call_method(instance) == "new"
    assert attributes.attr is new_f
    assert next(generator) == "new" and closure() == "new"
    assert blocked.step(0) == "new"
    assert a.children["f"].py_obj is new_f and b.children["f"].py_obj is new_f

    action.undo()
    assert b_module.f is old_f and a.py_obj.f is old_f
    assert two == {"one": old_f, "two": old_f}
    assert a.py_obj.K.m is old_f and call_method(instance) == "old"
    assert attributes.attr is old_f
    assert next(generator) == "old" and closure() == "old"
    assert blocked.step(1) == "old"
    assert a.children["f"].py_obj is old_f and b.children["f"].py_obj is old_f


class Token:
    """Equal to every other token."""

    def __eq__(self, other):
        return isinstance(other, Token)

    def __hash__(self):
        return 0

    def __call__(self):
        return self


def own_folder_generator(value):
    namespace = {}
    filename = str(interpreter_glue.package_folder() / "engine_code.py")
    exec(compile("def hold(x):\n    y = x\n    while True:\n        yield y\n", filename, "exec"), namespace)
    generator = namespace["hold"](value)
    next(generator)
    return generator


@pytest.mark.parametrize(
    "make, still_old",
    [
        (lambda old: [old], lambda held, old: held[0] is old),
        (lambda old: (old,), lambda held, old: held[0] is old),
        (lambda old: {old}, lambda held, old: next(iter(held)) is old),
        (lambda old: {old: 1}, lambda held, old: next(iter(held)) is old),
        (lambda old: {"x": Token()}, lambda held, old: held["x"] is not old and type(held["x"]) is Token),
        (own_folder_generator, lambda held, old: next(held) is old),
    ],
    ids=["list", "tuple", "set", "dict-key", "equal-not-identical", "engine-code"],
)
def test_left_alone(tree, make, still_old):
    a = tree("mod_a", "t = None\n")
    old = Token()
    a.py_obj.t = old
    node = Variable(mod=a, py_obj=old, obj_name="t", par=a)
    held = make(old)
    mine = old  # a local of the reloading thread
    action = Variable.DeepUpdate(obj=node, new=Variable(mod=a, py_obj=Token(), obj_name="t", par=a))
    action.execute([])
    assert a.py_obj.t is not old  # the module global did follow
    assert still_old(held, old) and mine is old


def test_undo_keeps_what_changed_since(trees):
    a, b = trees
    old_f = a.py_obj.f
    replacement = lambda *args: "replacement"  # noqa: E731
    blocked = Blocked(old_f, rebind_to=replacement)
    action = deep_update(a)
    action.execute([])
    assert blocked.step(0) == "new"  # and the thread rebinds its local
    b.py_obj.f = replacement
    action.undo()
    assert blocked.step(1) == "replacement"
    assert b.py_obj.f is replacement and a.py_obj.f is old_f


def test_same_object_patches_nothing(trees, monkeypatch):
    a, _ = trees
    calls = []
    monkeypatch.setattr(gc, "get_referrers", lambda *objects: calls.append(objects) or [])
    old = a.children["f"]
    action = Variable.DeepUpdate(obj=old, new=old)
    executed = []
    action.execute(executed)
    assert executed == [action] and action.patches == [] and calls == []


def test_a_subclass_chooses_the_referrers(trees):
    a, b = trees
    old_f = a.py_obj.f

    class OnlyImporters(Variable.DeepUpdate):
        def find_referrer_frames(self, obj):
            return [b.py_obj.__dict__]

    action = OnlyImporters(obj=a.children["f"], new=Variable(mod=a, py_obj=new_f, obj_name="f", par=a))
    action.execute([])
    assert b.py_obj.f is new_f and a.py_obj.f is old_f
    assert [(patch.referrer, patch.key) for patch in action.patches] == [(b.py_obj.__dict__, "f")]
    action.undo()
    assert b.py_obj.f is old_f


def test_find_referrer_frames_lists_patchable_holders(trees):
    a, _ = trees
    old_f = a.py_obj.f
    generator = holding(old_f)
    next(generator)
    found = deep_update(a).find_referrer_frames(old_f)
    frames = [item for item in found if type(item).__name__ == "frame"]
    assert generator.gi_frame in frames
    assert a.py_obj.__dict__ in found


def test_a_running_generator_is_patched_once(trees):
    a, _ = trees
    old_f = a.py_obj.f
    inside = threading.Event()
    release = threading.Event()
    results = []

    def body(fn):
        held = fn
        inside.set()
        release.wait()
        yield held()

    generator = body(old_f)
    thread = threading.Thread(target=lambda: results.append(next(generator)), daemon=True)
    thread.start()
    assert inside.wait(10)
    action = deep_update(a)
    action.execute([])
    frame_patches = [patch for patch in action.patches if patch.referrer is generator.gi_frame]
    assert sorted(patch.key for patch in frame_patches) == ["fn", "held"]
    release.set()
    thread.join(10)
    assert results == ["new"]


def test_records_compare_without_recursion(trees):
    a, _ = trees
    first = deep_update(a)
    first.execute([])
    first.undo()
    # Equal records whose patches point back at their own action.
    twin = Variable.DeepUpdate(obj=first.obj, new=first.new)
    twin.patches = [dataclasses.replace(patch, action=twin) for patch in first.patches]
    assert len(first.patches) > 0 and first == twin
    assert "ReferrerPatcher(referrer=" in repr(first.patches[0])
