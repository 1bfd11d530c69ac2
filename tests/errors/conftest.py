import logging
import os
import types

import pytest
import sentry_sdk
import sentry_sdk.transport

from tessaro.reloader.context import constants, logging_facility, run_profile
from tessaro.reloader.errors import crash_reporter
from tessaro.reloader.runtime_utils import interpreter_glue

# An endpoint in the library's form on a host that cannot resolve; reports
# never reach it, since every test that sets it also sets a local transport.
DSN = "https://0123456789abcdef0123456789abcdef@reports.invalid/1"


class RecordingTransport(sentry_sdk.transport.Transport):
    """Stands for the crash-report service: keeps what would be sent."""

    def __init__(self):
        super().__init__()
        self.events = []
        self.flushes = 0

    def capture_event(self, event):
        self.events.append(event)

    def capture_envelope(self, envelope):
        pass

    def flush(self, timeout, callback=None):
        self.flushes += 1

    def kill(self):
        pass


@pytest.fixture
def reports(monkeypatch):
    """An endpoint and a local transport; the private client is closed after."""
    transport = RecordingTransport()
    monkeypatch.setattr(constants, "CRASH_REPORT_DSN", DSN)
    monkeypatch.setattr(crash_reporter, "transport", transport)
    yield transport
    crash_reporter.disable_crash_reporting.__wrapped__()


@pytest.fixture
def exits(monkeypatch):
    """exit_with_code that returns (as if os._exit were replaced) and an
    os._exit that raises Exited, so a critical path can run in-process."""

    class Exited(BaseException):
        pass

    calls = []
    monkeypatch.setattr(interpreter_glue, "exit_with_code", lambda code: calls.append(("exit_with_code", code)))

    def fake_exit(code):
        calls.append(("_exit", code))
        raise Exited(code)

    monkeypatch.setattr(os, "_exit", fake_exit)
    return types.SimpleNamespace(calls=calls, Exited=Exited)


@pytest.fixture
def user_client():
    """A user's own client on the global hub, as a program that sets the
    library up for itself has; put back afterwards."""
    hub = sentry_sdk.Hub.current
    previous = hub.client
    transport = RecordingTransport()
    client = sentry_sdk.Client("https://ffffffffffffffffffffffffffffffff@user.invalid/2", transport=transport,
                               default_integrations=False, auto_enabling_integrations=False,
                               release="user")
    hub.bind_client(client)
    yield transport
    hub.bind_client(previous)
    client.close()
