"""wait_until: bounded polling with a pause after each false value."""

import time

import pytest

from tessaro.reloader import polling
from tessaro.reloader.polling import poll


@pytest.fixture
def trace(monkeypatch):
    """Records the calls of before_attempt, condition, the pause and on_timeout."""
    events = []
    monkeypatch.setattr(time, "sleep", lambda seconds: events.append(("sleep", seconds)))
    return events


def condition_from(events, outcomes):
    outcomes = list(outcomes)

    def condition():
        events.append("condition")
        outcome = outcomes.pop(0)
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome

    return condition


def run(events, outcomes, attempts, **extra):
    return polling.wait_until(
        attempts=attempts, interval=0.5, condition=condition_from(events, outcomes),
        before_attempt=lambda: events.append("before"), on_timeout=lambda: events.append("timeout"),
        **extra)


def test_package_reexports_poll():
    assert poll.__all__ == ["wait_until"]
    assert polling.wait_until is poll.wait_until


def test_defaults_return_true_without_pausing(trace):
    assert polling.wait_until(attempts=3, interval=1) is True
    assert trace == []


@pytest.mark.parametrize("attempts", [0, -2])
def test_no_attempts(trace, attempts):
    assert run(trace, [], attempts) is None
    assert trace == ["timeout"]
    with pytest.raises(RuntimeError, match="^Timeout waiting for condition$"):
        run(trace, [], attempts, raise_on_timeout=True)


def test_false_values_pause_each_time_and_last_value_returned(trace):
    assert run(trace, [0, None, ""], 3) == ""
    assert trace == ["before", "condition", ("sleep", 0.5)] * 3 + ["timeout"]


def test_first_true_value_itself_is_returned(trace):
    assert run(trace, ["", "text", "never"], 3) == "text"
    assert trace == ["before", "condition", ("sleep", 0.5), "before", "condition"]


def test_errors_of_early_attempts_retried_at_once(trace):
    assert run(trace, [OSError("busy"), ValueError("again"), [1]], 3) == [1]
    assert trace == ["before", "condition"] * 3


def test_error_of_last_attempt_reaches_caller(trace):
    error = OSError("gone")
    with pytest.raises(OSError) as raised:
        run(trace, [0, error], 2)
    assert raised.value is error
    assert "timeout" not in trace


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit])
def test_interrupt_of_early_attempt_is_not_swallowed(trace, stop):
    with pytest.raises(stop):
        run(trace, [stop(), True], 3)
    assert trace == ["before", "condition"]


def test_before_attempt_errors_count_as_failed_attempts(trace):
    failures = [RuntimeError("x")]

    def before():
        if failures:
            raise failures.pop()

    assert polling.wait_until(attempts=2, interval=0, before_attempt=before) is True


def test_non_integer_attempts_fail_before_any_attempt(trace):
    with pytest.raises(TypeError):
        run(trace, [], 2.0)
    assert trace == []
