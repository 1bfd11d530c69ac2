"""The line format of records and the lookup of the code that logged."""

import inspect
import logging
import time

import pytest

from tessaro.reloader.context.enums import LogLevel
from tessaro.reloader.context.logging_facility import ConsoleFormatter, logger


def make_record(msg="Created Core", level=25, **attributes):
    record = logging.LogRecord("tessaro", level, __file__, 1, msg, None, None)
    record.__dict__.update(attributes)
    return record


@pytest.fixture
def clock(monkeypatch):
    """Sets the formatter's start and the wall clock."""

    def set_clock(start, now):
        monkeypatch.setattr(ConsoleFormatter, "start_time", start)
        monkeypatch.setattr(time, "time", lambda: now)

    return set_clock


@pytest.mark.parametrize("attributes, expected", [
    ({"data": {}}, "[MSG]:(2.5000)Created Core\n{}"),
    ({"data": {"path": "<cwd>/a.py", "count": 2}}, "[MSG]:(2.5000)Created Core\n{'count': 2, 'path': '<cwd>/a.py'}"),
    ({"data": None}, "[MSG]:(2.5000)Created Core\nNone"),
    ({}, "[MSG]:(2.5000)Created Core"),
])
def test_line_format(clock, attributes, expected):
    clock(100.0, 102.5)
    assert ConsoleFormatter().format(make_record(**attributes)) == expected


@pytest.mark.parametrize("start, now, stamp", [(50.0, 50.0, "(0.0000)"), (50.0, 49.0, "(-1.0000)")])
def test_elapsed_time_follows_the_wall_clock_at_formatting(clock, start, now, stamp):
    clock(start, now)
    assert ConsoleFormatter().format(make_record(level=LogLevel.INFO, data={})).startswith("[INFO]:" + stamp)


def test_start_time_is_one_class_value():
    assert isinstance(ConsoleFormatter.start_time, float)
    assert "start_time" not in vars(ConsoleFormatter())
    assert issubclass(ConsoleFormatter, logging.Formatter)


def _log_from_helper(operation):
    operation("from a helper")


def test_helper_function_is_named(records):
    line = inspect.getsourcelines(_log_from_helper)[1] + 1
    _log_from_helper(logger.info)
    assert (records[-1].pathname, records[-1].lineno, records[-1].funcName) == (__file__, line, "_log_from_helper")


@pytest.mark.parametrize("operation", [
    lambda: logger.info("x"),
    lambda: logger.warning("x", {"k": 1}),
    lambda: logger.log(LogLevel.ERROR, "x"),
    lambda: logger.prefixed("cache").error("x"),
    lambda: logger.base_logger.info("x"),  # straight into the library logger
], ids=["info", "warning", "log", "prefixed-view", "library-logger"])
def test_record_names_the_calling_code(records, operation):
    line = inspect.getsourcelines(operation)[1]
    operation()
    record = records[-1]
    assert (record.pathname, record.lineno, record.funcName) == (__file__, line, "<lambda>")
    assert record.stack_info is None


def test_stack_text_and_ignored_arguments(records):
    logger.base_logger.info("with stack", stack_info=True)
    stack = records[-1].stack_info
    assert stack.startswith("Stack (most recent call last):\n")
    assert not stack.endswith("\n")
    assert "test_stack_text_and_ignored_arguments" in stack.splitlines()[-2]
    here = logger.base_logger.findCaller()
    assert here[0] == __file__ and here[2] == "test_stack_text_and_ignored_arguments"
    assert logger.base_logger.findCaller(False, 5, "more", extra=1)[::2] == here[::2]


def test_library_logger_is_private_and_named_tessaro():
    base = logger.base_logger
    assert base.name == "tessaro"
    assert logging.getLogger("tessaro") is not base
    assert base.propagate is False
