import logging
import os
import types

import pytest
import sentry_sdk

from crash_recording import RecordingTransport
from tessaro.reloader.context import logging_facility, run_profile
from tessaro.reloader.runtime_utils import interpreter_glue


@pytest.fixture
def reports(crash_reports):
    """An endpoint and a local transport; the private client is closed after."""
    return crash_reports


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
