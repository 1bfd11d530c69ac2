import builtins
import logging
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture
def run_python(tmp_path):
    """Runs a snippet in a fresh interpreter that sees the built package."""

    def run(code, env=None, check=True, timeout=60):
        full_env = dict(os.environ)
        full_env.update(env or {})
        result = subprocess.run(
            [sys.executable, "-c", code],
            cwd=tmp_path,
            env=full_env,
            capture_output=True,
            text=True,
            timeout=timeout,
        )
        if check and result.returncode != 0:
            raise AssertionError(f"exit {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}")
        return result

    return run


@pytest.fixture
def records():
    """Records that reach the shared logger's library logger during a test."""
    from tessaro.reloader.context import logging_facility

    collected = []

    class Collect(logging.Handler):
        def emit(self, record):
            collected.append(record)

    handler = Collect()
    base = logging_facility.logger.base_logger
    base.addHandler(handler)
    yield collected
    base.removeHandler(handler)


@pytest.fixture
def switch_profile(monkeypatch):
    """Makes current_profile return profiles with the given fields set
    (DevSwitches fields go to the shared `dev` record)."""
    from tessaro.reloader.context import run_profile

    real = run_profile.current_profile
    dev_fields = run_profile.DevSwitches.__annotations__

    def switch(**fields):
        def profile_with_switches():
            profile = real()
            for name, value in fields.items():
                setattr(profile.dev if name in dev_fields else profile, name, value)
            return profile

        monkeypatch.setattr(run_profile, "current_profile", profile_with_switches)

    return switch


@pytest.fixture
def stand_in_core(tmp_path, monkeypatch):
    """Publishes a stand-in core where the access point looks: `make(cls)`
    builds one on a fresh project root, gives it the real source registry and
    returns it."""
    from tessaro.reloader import source
    from tessaro.reloader.context import constants

    def make(cls):
        root = tmp_path / "root"
        root.mkdir()
        made = cls(root)
        monkeypatch.setattr(builtins, constants.CORE_BUILTIN_NAME, made, raising=False)
        made.source_registry = source.SourceRegistry(made)
        return made

    return make


@pytest.fixture
def reports(monkeypatch):
    """The internal errors the guards report, as exception objects."""
    from tessaro.reloader.errors import crash_reporter

    seen = []
    real = crash_reporter.report_exception

    def record(exception):
        seen.append(exception)
        return real(exception)

    monkeypatch.setattr(crash_reporter, "report_exception", record)
    return seen


@pytest.fixture
def crash_reports(monkeypatch):
    """What the crash-report client would send, kept by a local transport
    (crash_recording.RecordingTransport); the private client is closed after."""
    from crash_recording import DSN, RecordingTransport
    from tessaro.reloader.context import constants
    from tessaro.reloader.errors import crash_reporter

    transport = RecordingTransport()
    monkeypatch.setattr(constants, "CRASH_REPORT_DSN", DSN)
    monkeypatch.setattr(crash_reporter, "transport", transport)
    yield transport
    crash_reporter.disable_crash_reporting.__wrapped__()


@pytest.fixture(autouse=True, scope="session")
def errors_log_of_the_session(tmp_path_factory):
    """Internal errors met in this process keep their tracebacks in a folder
    of the session: without a core the error log would be the working
    folder's, the source tree."""
    from tessaro.reloader.errors import error_guards

    path = tmp_path_factory.mktemp("session") / ".tessaro" / "errors.log"
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(error_guards, "error_log_path", lambda: path)
        yield path


@pytest.fixture
def error_log(tmp_path, monkeypatch):
    """The error log of one test: the file that internal errors append their
    tracebacks to, not made yet."""
    from tessaro.reloader.errors import error_guards

    path = tmp_path / "project" / ".tessaro" / "errors.log"
    monkeypatch.setattr(error_guards, "error_log_path", lambda: path)
    return path
