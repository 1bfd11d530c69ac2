"""The switch interval's early window: opened by events on a watched
descriptor, closed by itself when nothing takes it over, or taken over by a
busy window that then puts back the program's own interval."""

import os
import sys
import time

import pytest

from tessaro.reloader import _testing

PROGRAM = 0.004


@pytest.fixture
def program_interval():
    previous = sys.getswitchinterval()
    sys.setswitchinterval(PROGRAM)
    yield PROGRAM
    sys.setswitchinterval(previous)


@pytest.fixture
def watched_pipe():
    """A pipe whose read end opens early windows; written to, never read."""
    read, write = os.pipe()
    assert _testing.open_early_on(read)
    yield write
    os.close(read)
    os.close(write)


def wait_until(condition, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.001)


def short():
    return sys.getswitchinterval() < 0.001


def test_an_event_shortens_the_interval_and_nothing_taking_it_over_puts_it_back(program_interval, watched_pipe):
    os.write(watched_pipe, b"x")
    wait_until(short)
    wait_until(lambda: sys.getswitchinterval() == pytest.approx(PROGRAM))
    # Another event opens another window.
    os.write(watched_pipe, b"x")
    wait_until(short)


def test_a_busy_window_takes_the_early_one_over(program_interval, watched_pipe):
    os.write(watched_pipe, b"x")
    wait_until(short)
    assert _testing.in_busy_window(sys.getswitchinterval) < 0.001
    # The program's interval, not the short one the busy window found.
    assert sys.getswitchinterval() == pytest.approx(PROGRAM)
