"""What a reload leaves behind: repeated saves of one module, good ones and
ones that are rolled back, on the real core and its real module updates.

The collector is off while the saves run, so nothing frees a cycle: the
engine's own nodes and actions must go by reference counting alone once
the next reload has begun, and their number must not grow with the number
of saves."""

import gc
import sys

import pytest

from tessaro.reloader.reload_model import object_model

from reload_support import load, save_and_reload

BODY = """\
import functools

LIMIT = {value}


def helper(a, b=2):
    return a + b + LIMIT


@functools.lru_cache(maxsize=None)
def cached(n):
    return n + 1


class Shape:
    sides = 3

    def __init__(self, size):
        self.size = size

    def area(self):
        return self.size * self.sides

    @property
    def double(self):
        return self.size * 2

    class Inner:
        def method(self):
            return LIMIT


def value():
    return LIMIT
"""

RAISES = "\nraise RuntimeError('top level')\n"

ENGINE_TYPES = (object_model.ObjectNode, object_model.ReloadAction)


def engine_objects():
    """The live object-tree nodes and reload actions, by type name."""
    counts = {}
    for found in gc.get_objects():
        # By the real type: isinstance would ask lazy objects of other
        # tests (Django's settings) for their __class__.
        kind = type(found)
        if issubclass(kind, ENGINE_TYPES):
            counts[kind.__qualname__] = counts.get(kind.__qualname__, 0) + 1
    return counts


@pytest.fixture
def collector_off():
    was_enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    yield
    if was_enabled:
        gc.enable()
    gc.collect()


@pytest.mark.parametrize("rolled_back", [False, True], ids=["saves", "saves_and_rollbacks"])
def test_engine_objects_do_not_grow_with_the_number_of_reloads(make_core, project, collector_off, rolled_back):
    core = make_core()
    module, path = load(project, "memory_mod", BODY.format(value=0))
    saves = 0

    def save_round():
        nonlocal saves
        saves += 1
        save_and_reload(core, path, BODY.format(value=saves))
        assert module.value() == saves
        if rolled_back:
            save_and_reload(core, path, BODY.format(value=-1) + RAISES)
            assert module.value() == saves

    try:
        # Until the counts settle (the first reloads build what every later
        # one replaces), then as many rounds again.
        previous = None
        for _ in range(10):
            save_round()
            counts = engine_objects()
            if counts == previous:
                break
            previous = counts
        settled = engine_objects()
        for _ in range(8):
            save_round()
        after = engine_objects()
    finally:
        sys.modules.pop("memory_mod", None)
    assert sum(settled.values()) > 0
    grown = {name: (settled.get(name, 0), count) for name, count in after.items() if count > settled.get(name, 0)}
    assert grown == {}, f"after {saves} saves, (settled, now) by type: {grown}"


def test_a_program_that_freezes_its_heap_keeps_it_frozen(make_core, project):
    # What an update keeps goes to the oldest generation at its end by a
    # freeze and an unfreeze of the whole heap; a program that froze objects
    # itself (a server before it forks) must find them frozen still.
    core = make_core()
    module, path = load(project, "frozen_mod", BODY.format(value=0))
    gc.collect()
    try:
        save_and_reload(core, path, BODY.format(value=1))
        assert module.value() == 1 and gc.get_count()[0] < 700
        kept = [["the program's own"]]
        gc.freeze()
        save_and_reload(core, path, BODY.format(value=2))
        # A frozen object is in no generation the collector walks.
        assert module.value() == 2 and gc.get_freeze_count() > 0
        assert not any(found is kept for found in gc.get_objects())
    finally:
        gc.unfreeze()
        sys.modules.pop("frozen_mod", None)
