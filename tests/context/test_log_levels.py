"""LogLevel: the library's levels plus MSG at 25, as an (int, Enum)."""

import enum
import logging

import pytest

from tessaro.reloader.context.enums import LogLevel


def test_members_values_and_kind():
    assert [(m.name, m.value) for m in LogLevel] == [
        ("DEBUG", 10), ("INFO", 20), ("MSG", 25), ("WARNING", 30), ("ERROR", 40), ("CRITICAL", 50)]
    assert issubclass(LogLevel, int) and issubclass(LogLevel, enum.Enum)
    assert not issubclass(LogLevel, enum.IntEnum)
    # Shown by name, not as a number, while %d still gives the number.
    assert str(LogLevel.MSG) == f"{LogLevel.MSG}" == "LogLevel.MSG"
    assert "%d" % LogLevel.MSG == "25"


def test_members_behave_as_their_integers():
    assert LogLevel.MSG == 25
    assert LogLevel.INFO < LogLevel.MSG < LogLevel.WARNING
    assert 20 < LogLevel.MSG < 30
    assert {LogLevel.MSG: "m"}[25] == "m"
    assert {25: "m"}[LogLevel.MSG] == "m"
    assert LogLevel(25) is LogLevel.MSG and LogLevel(20) is LogLevel.INFO


@pytest.mark.parametrize("value", [15, 0, 60])
def test_non_member_value_is_refused(value):
    with pytest.raises(ValueError):
        LogLevel(value)


def test_level_25_is_named_msg_once_the_logger_exists():
    import tessaro.reloader.context.logging_facility  # noqa: F401  (registers the name)

    assert logging.getLevelName(25) == "MSG"
    assert logging.getLevelName(LogLevel.MSG) == "MSG"
