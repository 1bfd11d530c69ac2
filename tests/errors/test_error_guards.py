"""The error guards, in both forms: Python context managers and the C++ calls
that take the guarded work as a callable."""

import io
import sys
import textwrap

import pytest

from tessaro.reloader import _testing
from tessaro.reloader.context import constants
from tessaro.reloader.errors import crash_reporter
from tessaro.reloader.errors import error_guards as g
from tessaro.reloader.runtime_utils import interpreter_glue

DSN = "https://0123456789abcdef0123456789abcdef@reports.invalid/1"


@pytest.fixture(params=["with", "callable"])
def guard(request):
    def run(kind, block, **options):
        if request.param == "with":
            with getattr(g, kind)(**options):
                block()
        else:
            getattr(_testing, f"run_{kind}ed")(block, **options)

    return run


def failing(error):
    def block():
        raise error

    return block


def messages(records, level=None):
    return [r.getMessage() for r in records if level is None or r.levelname == level]


def test_error_records_and_module_surface():
    assert g.__all__ == ["DetailedError", "AbortSignal", "error_guard", "UserCodeError",
                         "logged_error_guard", "clean_traceback"]
    assert issubclass(g.UserCodeError, BaseException) and not issubclass(g.UserCodeError, Exception)
    assert issubclass(g.DetailedError, g.KnownError) and issubclass(g.KnownError, Exception)
    fields = {"reason": "Function deleted", "function": "m.f"}
    by_position, by_name = g.DetailedError(fields), g.DetailedError(fields=dict(fields))
    assert by_position == by_name and by_position.fields == fields
    assert str(by_position) == str(fields) and str(by_name) == ""
    assert g.AbortSignal("stop") != g.AbortSignal("go")
    with pytest.raises(TypeError):
        hash(g.HandledError(ValueError()))
    with pytest.raises(TypeError):
        g.HandledError()


def test_error_guard_reports_logs_announces_and_raises_handled(guard, reports, records, capfd, error_log):
    error = ValueError("boom")
    with pytest.raises(g.HandledError) as caught:
        guard("error_guard", failing(error))
    handled = caught.value
    assert handled.exception is error
    assert handled.__context__ is error and handled.__cause__ is None
    assert str(handled) == "boom"
    [event] = reports.events
    assert event["exception"]["values"][-1]["type"] == "ValueError"
    [record] = [r for r in records if r.levelname == "ERROR"]
    assert record.getMessage() == "Reloader Error"
    assert "ValueError: boom" in record.data["traceback"]
    err = capfd.readouterr().err
    notice = (f"{constants.INTERNAL_ERROR_TEXT} {constants.ERROR_REPORTED_TEXT} "
              f"{constants.ERROR_LOG_TEXT.format(error_log)}")
    assert err == notice + "\n"  # the full traceback on the console only with the debug switch
    assert "ValueError: boom" in error_log.read_text()


@pytest.mark.parametrize("make", [
    KeyboardInterrupt,
    SystemExit,
    lambda: g.UserCodeError(ValueError("user")),
    # An inner guard's failure is reported once, not again by each outer guard.
    lambda: g.HandledError(ValueError("inner")),
    g.StopExecution,
    lambda: g.AbortSignal("Nothing to run"),
], ids=["interrupt", "exit", "user", "handled", "stop", "abort"])
def test_error_guard_lets_other_failures_through(guard, reports, records, make):
    error, calls = make(), []
    with pytest.raises(BaseException) as caught:
        guard("error_guard", failing(error), on_error=lambda: calls.append(1))
    assert caught.value is error
    assert not calls and not reports.events and not records


def test_on_error_runs_once_before_the_report(guard, reports):
    reports_seen = []
    with pytest.raises(g.HandledError):
        guard("error_guard", failing(RuntimeError()), on_error=lambda: reports_seen.append(len(reports.events)))
    assert reports_seen == [0] and len(reports.events) == 1


def test_a_critical_flag_whose_truth_test_fails_raises_that_failure(reports):
    class Unsure:
        def __bool__(self):
            raise LookupError("no truth value")

    with pytest.raises(LookupError, match="no truth value"):
        with g.ErrorGuard(critical=Unsure()):
            raise RuntimeError("inner")
    assert not reports.events


def test_failing_step_leaves_the_guard_with_the_failure_as_context(guard, monkeypatch, records):
    def unreachable(exception):
        raise OSError("service down")

    monkeypatch.setattr(crash_reporter, "report_exception", unreachable)
    error = ValueError("x")
    with pytest.raises(OSError) as caught:
        guard("error_guard", failing(error))
    assert caught.value.__context__ is error
    assert not messages(records)  # the steps after the failing one did not run


def test_critical_error_runs_every_step_then_ends_the_process(guard, reports, records, exits, capfd, error_log):
    with pytest.raises(exits.Exited):
        guard("error_guard", failing(ValueError("x")), critical=True, on_error=lambda: None)
    assert exits.calls == [("exit_with_code", 1), ("_exit", 1)]
    assert messages(records, "CRITICAL") == ["Critical reloader Error"]
    assert len(reports.events) == 1 and reports.flushes == 1
    notice = (f"{constants.CRITICAL_ERROR_TEXT} {constants.ERROR_REPORTED_TEXT} "
              f"{constants.ERROR_LOG_TEXT.format(error_log)}")
    assert notice + "\n" in capfd.readouterr().err
    assert ": Critical reloader Error\n" in error_log.read_text()


def test_critical_path_goes_on_past_failing_steps(reports, records, exits, monkeypatch):
    def broken(*args):
        raise RuntimeError("step failed")

    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    monkeypatch.setattr(crash_reporter, "report_exception", broken)
    with pytest.raises(exits.Exited):
        with g.error_guard(critical=True, on_error=broken):
            raise ValueError("x")
    assert [type(u.exc_value) for u in unraisable] == [RuntimeError, RuntimeError]
    assert messages(records, "CRITICAL") == ["Critical reloader Error"]
    assert exits.calls[-1] == ("_exit", 1)


def test_critical_guard_ends_the_process_for_an_inner_handled_error(guard, reports, records, exits):
    calls = []

    def inner_guarded_step():
        with g.error_guard():
            raise ValueError("inner")

    with pytest.raises(exits.Exited):
        guard("error_guard", inner_guarded_step, critical=True, on_error=lambda: calls.append("on_error"))
    assert calls == ["on_error"] and exits.calls[-1] == ("_exit", 1)
    assert len(reports.events) == 1  # reported by the inner guard only
    assert messages(records, "ERROR") == ["Reloader Error"]
    assert messages(records, "CRITICAL") == ["Critical reloader Error"]


def test_critical_core_guard_ends_the_process_when_printing_fails(guard, exits, monkeypatch):
    def broken(*args, **kwargs):
        raise OSError("stderr closed")

    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    monkeypatch.setattr(interpreter_glue, "print_error", broken)
    with pytest.raises(exits.Exited):
        guard("core_error_guard", failing(ValueError("config broken")), critical=True)
    assert exits.calls[-1] == ("_exit", 1)
    assert unraisable and all(isinstance(u.exc_value, OSError) for u in unraisable)


SCRIPT = textwrap.dedent("""
    import logging, sentry_sdk.transport
    from tessaro.reloader.context import logging_facility
    from tessaro.reloader.errors import crash_reporter, error_guards

    def say(text):
        print(text, flush=True)

    class Show(logging.Handler):
        def emit(self, record):
            say("record " + record.levelname + " " + record.getMessage())

    class Transport(sentry_sdk.transport.Transport):
        def capture_event(self, event):
            say("report " + event["exception"]["values"][-1]["type"])
        def capture_envelope(self, envelope):
            pass
        def flush(self, timeout, callback=None):
            say("flush")

    logging_facility.logger.base_logger.addHandler(Show())
    crash_reporter.transport = Transport()

    def on_error():
        say("on_error")
        if {fail!r}:
            raise RuntimeError("on_error failed")

    with error_guards.error_guard(critical=True, on_error=on_error):
        raise ValueError("boom")
    say("still running")
""")


@pytest.mark.parametrize("fail", [False, True], ids=["steps-succeed", "on_error-fails"])
def test_critical_error_in_a_process(run_python, fail):
    result = run_python(SCRIPT.format(fail=fail), env={"TS_CRASHREPORTDSN": DSN}, check=False)
    lines = result.stdout.splitlines()
    assert result.returncode == 1, result.stderr
    steps = ["on_error", "report ValueError", "record CRITICAL Critical reloader Error", "flush"]
    # The exit path flushes the client again; the order of first occurrences counts.
    assert [line for line in dict.fromkeys(lines) if line in steps] == steps
    assert "still running" not in lines
    assert constants.CRITICAL_ERROR_TEXT in result.stderr


def test_logged_error_guard_turns_a_failure_into_user_code_error(guard, reports, records, capfd):
    error = ZeroDivisionError("division by zero")
    with pytest.raises(g.UserCodeError) as caught:
        guard("logged_error_guard", failing(error))
    assert caught.value.exception is error
    assert caught.value.__context__ is error and caught.value.__cause__ is None
    assert [(r.levelname, r.getMessage()) for r in records] == [("INFO", "User Error")]
    err = capfd.readouterr().err
    assert err.startswith("Traceback (most recent call last):")
    assert "in block" in err and "ZeroDivisionError: division by zero" in err
    assert not reports.events


@pytest.mark.parametrize("kind", ["logged_error_guard", "core_error_guard"])
@pytest.mark.parametrize("make", [
    lambda: g.DetailedError({"reason": "Changed base class", "class": "m.C"}),
    KeyboardInterrupt,
], ids=["detailed", "interrupt"])
def test_known_errors_pass_silently(guard, kind, make, records, capfd):
    error = make()
    options = {"critical": False} if kind == "core_error_guard" else {}
    with pytest.raises(BaseException) as caught:
        guard(kind, failing(error), **options)
    assert caught.value is error
    assert not records and capfd.readouterr().err == ""


def test_logged_error_guard_lets_an_inner_user_code_error_pass(guard, records):
    error = g.UserCodeError(ValueError())
    with pytest.raises(g.UserCodeError) as caught:
        guard("logged_error_guard", failing(error))
    assert caught.value is error and not records


def test_core_error_guard_ends_a_user_error_with_the_notice(guard, reports, records, capfd):
    after = []
    guard("core_error_guard", failing(KeyError("k")), critical=False)
    after.append("ran")
    assert after == ["ran"]
    assert messages(records) == ["User Error", constants.GUARDED_ERROR_TEXT]
    err = capfd.readouterr().err
    assert err.index("KeyError: 'k'") < err.index(constants.GUARDED_ERROR_TEXT)
    assert not reports.events


def test_core_error_guard_shows_only_the_notice_for_a_raised_user_code_error(guard, records, capfd):
    guard("core_error_guard", failing(g.UserCodeError(ValueError("shown before"))), critical=False)
    assert messages(records) == [constants.GUARDED_ERROR_TEXT]
    assert "Traceback" not in capfd.readouterr().err


def test_critical_core_error_guard_ends_the_process(guard, records, exits):
    with pytest.raises(exits.Exited):
        guard("core_error_guard", failing(ValueError("config broken")), critical=True)
    assert exits.calls == [("exit_with_code", 1), ("_exit", 1)]
    assert messages(records) == ["User Error", constants.GUARDED_ERROR_TEXT]


def test_handle_exception_raises_a_user_code_error_again_untouched(reports, records):
    error = g.UserCodeError(ValueError())
    try:
        raise error
    except g.UserCodeError as handled:
        with pytest.raises(g.UserCodeError) as caught:
            g.handle_exception(handled)
    assert caught.value is error and not reports.events and not records


def test_debug_prints_the_full_traceback_on_the_initial_stream(switch_profile, reports, capfd, monkeypatch):
    switch_profile(debug=True)
    replaced = io.StringIO()
    monkeypatch.setattr(sys, "stderr", replaced)
    with pytest.raises(g.HandledError):
        with g.error_guard():
            raise ValueError("deep")
    err = capfd.readouterr().err
    assert "ValueError: deep" in err
    assert err.index("Traceback") < err.index(constants.INTERNAL_ERROR_TEXT)
    assert replaced.getvalue() == "" and sys.stderr is replaced
