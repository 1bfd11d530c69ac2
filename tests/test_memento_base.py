"""The memento base: three logged moments, subclassed as a dataclass."""

import dataclasses
import importlib
import sys
import types

import pytest

from tessaro.reloader.memento_base import Memento


class RecordingLogger:
    def __init__(self):
        self.lines = []

    def __getattr__(self, level):
        return lambda message, *args, **kwargs: self.lines.append((level, message))


@pytest.fixture
def log(monkeypatch):
    name = "tessaro.reloader.context.logging_facility"
    try:
        module = importlib.import_module(name)
    except ImportError:
        module = types.ModuleType(name)
        monkeypatch.setitem(sys.modules, name, module)
    logger = RecordingLogger()
    monkeypatch.setattr(module, "logger", logger, raising=False)
    return logger.lines


def test_plain_memento_logs_its_three_lines(log):
    memento = Memento()
    assert log == [("info", "Creating memento")]
    assert memento.restore() is None and memento.cleanup() is None
    assert log == [("info", "Creating memento"), ("info", "Restoring memento"), ("info", "Cleaning up memento")]
    assert vars(memento) == {}


def test_record_options(log):
    assert dataclasses.is_dataclass(Memento) and dataclasses.fields(Memento) == ()
    assert Memento.__bases__ == (object,)
    assert Memento.__module__ == "tessaro.reloader.memento_base"
    memento = Memento()
    assert memento == Memento()
    assert repr(memento) == object.__repr__(memento)
    with pytest.raises(TypeError):
        hash(memento)
    with pytest.raises(TypeError):
        Memento(1)


def test_python_subclass_overrides_restore_and_cleanup(log):
    @dataclasses.dataclass(repr=False)
    class Snapshot(Memento):
        target: dict
        saved: dict = dataclasses.field(default_factory=dict)

        def __post_init__(self):
            self.saved = dict(self.target)
            super().__post_init__()

        def restore(self):
            super().restore()
            self.target.clear()
            self.target.update(self.saved)

        def cleanup(self):
            self.saved = {}

    state = {"a": 1}
    snapshot = Snapshot(state)
    state["a"] = 2
    snapshot.restore()
    snapshot.cleanup()
    assert state == {"a": 1} and snapshot.saved == {}
    assert log == [("info", "Creating memento"), ("info", "Restoring memento")]
    assert isinstance(snapshot, Memento)
    assert Snapshot({"x": 1}) == Snapshot({"x": 1}) != Snapshot({"x": 2})
    with pytest.raises(TypeError):
        {snapshot}


def test_subclass_without_post_init_still_logs_creation(log):
    @dataclasses.dataclass(repr=False)
    class Marker(Memento):
        value: int

    assert Marker(7).value == 7
    assert log == [("info", "Creating memento")]
