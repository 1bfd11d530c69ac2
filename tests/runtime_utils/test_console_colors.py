"""colorize, the colour decision and the error printer."""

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
    def __init__(self, terminal=False):
        self.writes, self.flushes, self.terminal = [], 0, terminal

    def write(self, text):
        self.writes.append(text)

    def flush(self):
        self.flushes += 1

    def isatty(self):
        return self.terminal


class Closed:
    def isatty(self):
        raise ValueError("I/O operation on closed file")


@pytest.mark.parametrize("stream, no_color, wanted", [
    (Stream(terminal=True), None, True),
    (Stream(terminal=True), "", True),  # set but empty counts as unset
    (Stream(terminal=True), "1", False),
    (Stream(terminal=True), "0", False),  # any non-empty value
    (Stream(terminal=False), None, False),
    (io.StringIO(), None, False),
    (object(), None, False),  # no isatty at all
    (Closed(), None, False),
    (None, None, False),
], ids=["terminal", "empty-no-color", "no-color", "no-color-0", "pipe", "stringio", "no-isatty", "closed",
        "none"])
def test_colour_only_on_a_terminal_without_no_color(monkeypatch, stream, no_color, wanted):
    if no_color is None:
        monkeypatch.delenv("NO_COLOR", raising=False)
    else:
        monkeypatch.setenv("NO_COLOR", no_color)
    assert colors.wants_color(stream) is wanted
    coloured = colors.colorize_for(stream, "text", (1, 2, 3))
    assert coloured == ("\x1b[38;2;1;2;3mtext\x1b[0m" if wanted else "text")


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


@pytest.mark.parametrize("terminal, line", [
    (True, "\x1b[38;2;255;0;0mReloader Error\x1b[0m\n"),
    (False, "Reloader Error\n"),
], ids=["terminal", "pipe"])
def test_print_error_bypasses_replaced_stderr(monkeypatch, terminal, line):
    monkeypatch.delenv("NO_COLOR", raising=False)
    initial, current = Stream(terminal), Stream(terminal=True)
    monkeypatch.setattr(sys, "__stderr__", initial)
    monkeypatch.setattr(sys, "stderr", current)
    interpreter_glue.print_error("Reloader Error")
    assert initial.writes == [line]
    assert initial.flushes == 1 and current.writes == []


def test_print_error_in_unit_tests_writes_to_current_stderr(monkeypatch, test_kind):
    monkeypatch.delenv("NO_COLOR", raising=False)
    test_kind("unit")
    initial, current = Stream(terminal=True), io.StringIO()
    monkeypatch.setattr(sys, "__stderr__", initial)
    monkeypatch.setattr(sys, "stderr", current)
    interpreter_glue.print_error("boom")
    # The colour is decided by the stream written to: here not a terminal.
    assert current.getvalue() == "boom\n" and initial.writes == []
    test_kind("e2e")
    interpreter_glue.print_error("boom")
    assert initial.writes == ["\x1b[38;2;255;0;0mboom\x1b[0m\n"]
