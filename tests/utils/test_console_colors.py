"""colorize and the error printer."""

import importlib
import io
import sys
import types

import pytest

from tessaro.reloader.runtime_utils import colors, interpreter_glue

PROFILE_MODULE = "tessaro.reloader.context.run_profile"


@pytest.mark.parametrize(
    "text, color, expected",
    [
        ("error", (255, 0, 0), "\x1b[38;2;255;0;0merror\x1b[0m"),
        ("", (0, 225, 225), "\x1b[38;2;0;225;225m\x1b[0m"),
        (42, [1, 2, 3, 4], "\x1b[38;2;1;2;3m42\x1b[0m"),
        ("\x1b[1m{}", (7, 8, 9), "\x1b[38;2;7;8;9m\x1b[1m{}\x1b[0m"),
    ],
)
def test_colorize(text, color, expected):
    assert colors.colorize(text, color) == expected


def test_colorize_needs_three_components():
    assert colors.__all__ == ["colorize"]
    with pytest.raises(IndexError):
        colors.colorize("x", (1, 2))


class Stream:
    def __init__(self):
        self.writes, self.flushes = [], 0

    def write(self, text):
        self.writes.append(text)

    def flush(self):
        self.flushes += 1


@pytest.fixture
def test_kind(monkeypatch):
    """Sets the run profile's test_kind through a stand-in accessor."""
    try:
        target = importlib.import_module(PROFILE_MODULE)
    except ImportError:
        target = types.ModuleType(PROFILE_MODULE)
        monkeypatch.setitem(sys.modules, PROFILE_MODULE, target)

    def set_kind(kind):
        monkeypatch.setattr(target, "current_profile",
                            lambda: types.SimpleNamespace(test_kind=kind, raw_paths=None), raising=False)

    return set_kind


def test_print_error_bypasses_replaced_stderr(monkeypatch):
    initial, current = Stream(), Stream()
    monkeypatch.setattr(sys, "__stderr__", initial)
    monkeypatch.setattr(sys, "stderr", current)
    interpreter_glue.print_error("Reloader Error")
    assert initial.writes == ["\x1b[38;2;255;0;0mReloader Error\x1b[0m\n"]
    assert initial.flushes == 1 and current.writes == []


def test_print_error_in_unit_tests_writes_to_current_stderr(monkeypatch, test_kind):
    test_kind("unit")
    initial, current = Stream(), io.StringIO()
    monkeypatch.setattr(sys, "__stderr__", initial)
    monkeypatch.setattr(sys, "stderr", current)
    interpreter_glue.print_error("boom")
    assert current.getvalue() == "\x1b[38;2;255;0;0mboom\x1b[0m\n" and initial.writes == []
    test_kind("e2e")
    interpreter_glue.print_error("boom")
    assert len(initial.writes) == 1
