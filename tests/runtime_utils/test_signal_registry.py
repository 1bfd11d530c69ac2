"""The process-wide signal dispatcher and its records."""

import dataclasses
import signal
import textwrap

import pytest

from tessaro.reloader.runtime_utils.interpreter_glue import SignalHandler, SignalHandlerRegistry


@pytest.fixture
def registry(monkeypatch):
    monkeypatch.setattr(SignalHandlerRegistry, "handlers", [])
    return SignalHandlerRegistry


def test_signal_handler_is_a_plain_record():
    assert [f.name for f in dataclasses.fields(SignalHandler)] == ["callback", "signals", "priority"]
    record = SignalHandler(callback=print, signals=[2], priority=1)
    assert record == SignalHandler(print, [2], 1) and record != SignalHandler(print, [2], 2)
    record.priority = 5
    assert record.priority == 5
    with pytest.raises(TypeError):
        SignalHandler(print, [2])


def test_dispatch_by_priority_then_registration_order(registry):
    calls = []

    def record(label, priority, signals=(signal.SIGINT,)):
        registry.register(SignalHandler(lambda s, f: calls.append((label, s, f)), list(signals), priority))

    record("core", 0)
    record("logger", 10)
    record("other signal", 20, [signal.SIGTERM])
    record("second logger", 10)
    before = signal.getsignal(signal.SIGINT)
    assert signal.getsignal(signal.SIGINT) is before  # registering installs nothing
    # Every callback returned, so SIGINT's own action follows: KeyboardInterrupt.
    with pytest.raises(KeyboardInterrupt):
        registry.on_signal(signal.SIGINT, "frame")
    assert calls == [("logger", signal.SIGINT, "frame"), ("second logger", signal.SIGINT, "frame"),
                     ("core", signal.SIGINT, "frame")]


def test_raising_callback_stops_dispatch(registry):
    calls = []

    def fail(signum, frame):
        raise ValueError("handler failed")

    registry.register(SignalHandler(fail, [signal.SIGINT], 5))
    registry.register(SignalHandler(lambda s, f: calls.append(s), [signal.SIGINT], 1))
    with pytest.raises(ValueError, match="handler failed"):
        registry.on_signal(signal.SIGINT, None)
    assert calls == []


def test_signal_that_does_not_end_a_process_is_consumed(registry):
    calls = []
    registry.register(SignalHandler(lambda s, f: calls.append(s), [signal.SIGWINCH], 0))
    assert registry.on_signal(signal.SIGWINCH, None) is None
    assert registry.on_signal(signal.SIGCHLD, None) is None
    assert calls == [signal.SIGWINCH]


PRELUDE = """
import faulthandler, os, signal, sys
from tessaro.reloader.runtime_utils.interpreter_glue import SignalHandler, SignalHandlerRegistry as R
calls = []
R.register(SignalHandler(lambda s, f: calls.append(int(s)), [signal.SIGINT], 0))
"""


def run_script(run_python, body):
    return run_python(PRELUDE + textwrap.dedent(body), check=False)


def test_install_sets_dispatcher_but_never_for_faults(run_python):
    result = run_script(run_python, """
        R.install()
        for name in ["SIGTERM", "SIGINT", "SIGHUP", "SIGRTMIN", "SIGUSR1"]:
            assert signal.getsignal(getattr(signal, name)) == R.on_signal, name
        for name in ["SIGSEGV", "SIGBUS", "SIGILL", "SIGFPE"]:
            assert signal.getsignal(getattr(signal, name)) == signal.SIG_DFL, name
        assert signal.getsignal(signal.SIGPIPE) == signal.SIG_IGN
        assert faulthandler.is_enabled()
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


def test_unasked_sigterm_still_ends_the_process(run_python):
    result = run_script(run_python, """
        R.install()
        os.kill(os.getpid(), signal.SIGTERM)
        print("survived", calls)
    """)
    assert result.returncode == -signal.SIGTERM
    assert "survived" not in result.stdout


def test_delivered_sigint_reaches_records_then_user_code(run_python):
    # A test run started in the background inherits an ignored SIGINT, which
    # the registry rightly keeps ignored: start from the interpreter's default.
    result = run_script(run_python, """
        signal.signal(signal.SIGINT, signal.default_int_handler)
        R.install()
        for _ in range(2):
            try:
                os.kill(os.getpid(), signal.SIGINT)
                for _ in range(10**6):
                    pass
            except KeyboardInterrupt:
                print("interrupted", calls)
        assert signal.getsignal(signal.SIGINT) == R.on_signal
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "interrupted [2]\ninterrupted [2, 2]\n"


def test_signal_ignored_before_install_stays_harmless(run_python):
    result = run_script(run_python, """
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
        R.register(SignalHandler(lambda s, f: calls.append(int(s)), [signal.SIGHUP], 0))
        R.install()
        R.install()  # a second install keeps what the first one found
        os.kill(os.getpid(), signal.SIGHUP)
        for _ in range(10**6):
            pass
        print("survived", calls)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"survived [{int(signal.SIGHUP)}]\n"
