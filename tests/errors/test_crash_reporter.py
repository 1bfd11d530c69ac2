"""The crash-report client: a private hub and client, local transport in tests."""

import os

import pytest
import sentry_sdk

import tessaro.__version__
from tessaro.reloader.context import constants
from tessaro.reloader.errors import crash_reporter as cr
from tessaro.reloader.errors import test_hooks as hooks_module
from tessaro.reloader.runtime_utils import path_anonymiser as anonymiser_module

Kind = hooks_module.TestKind


def raised(error):
    try:
        raise error
    except BaseException as caught:
        return caught


def frames_of(event):
    return [frame for value in event["exception"]["values"]
            for frame in value.get("stacktrace", {}).get("frames", [])]


def test_report_goes_to_the_private_client_only(reports, user_client, monkeypatch):
    monkeypatch.chdir(os.path.dirname(__file__))
    users = sentry_sdk.Hub.current.client
    cr.report_exception(raised(ValueError(f"bad file {os.getcwd()}/settings.py")))
    sentry_sdk.capture_message("the user's own event")
    assert sentry_sdk.Hub.current.client is users

    [event] = reports.events
    assert [e.get("message") for e in user_client.events] == ["the user's own event"]
    assert event["environment"] == "prod"
    assert event["release"] == tessaro.__version__.version
    assert not event.get("breadcrumbs", {}).get("values")
    assert all("vars" not in frame for frame in frames_of(event))
    value = event["exception"]["values"][-1]["value"]
    assert os.getcwd() not in value and "<cwd>/settings.py" in value
    assert all(frame["abs_path"].startswith("<cwd>") for frame in frames_of(event))


def test_one_client_serves_every_report(reports, monkeypatch):
    built = []

    class CountingClient(sentry_sdk.Client):
        def __init__(self, *args, **kwargs):
            built.append(kwargs)
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(sentry_sdk, "Client", CountingClient)
    cr.report_exception(raised(KeyError("a")))
    cr.report_message("second")
    assert len(built) == 1 and len(reports.events) == 2
    options = built[0]
    assert options["default_integrations"] is False and options["auto_enabling_integrations"] is False
    assert options["with_locals"] is False and options["max_breadcrumbs"] == 0
    assert "traces_sample_rate" not in options


@pytest.mark.parametrize("kind, sent", [
    (None, 1), (Kind.unit, 0), (Kind.integr, 0), (Kind.e2e, 0), (Kind.cluster, 1),
])
def test_test_kinds_silence_reports_except_cluster(reports, switch_profile, kind, sent):
    switch_profile(test_kind=kind)
    # The result says whether a report went out: the guards' notice claims
    # one only then.
    assert bool(cr.report_exception(raised(RuntimeError()))) is bool(sent)
    cr.report_message("hello")
    assert len(reports.events) == 2 * sent


def test_an_empty_endpoint_sends_nothing(reports, monkeypatch):
    monkeypatch.setattr(constants, "CRASH_REPORT_DSN", "")
    assert cr.report_exception(raised(RuntimeError())) is False
    assert reports.events == []


def test_an_event_that_cannot_be_masked_is_dropped(reports, monkeypatch):
    def broken(text):
        raise RuntimeError("anonymiser down")

    monkeypatch.setattr(anonymiser_module.path_anonymiser, "mask_known_folders", broken)
    assert cr.report_exception(raised(RuntimeError())) is False
    assert reports.events == []


def test_skip_in_tests_wraps_like_functools_wraps(switch_profile):
    calls = []

    def operation(value, *, twice=False):
        """Doubles."""
        calls.append(value)
        return value * (2 if twice else 1)

    wrapped = cr.skip_in_tests(operation)
    assert (wrapped.__name__, wrapped.__qualname__, wrapped.__module__, wrapped.__doc__) == (
        operation.__name__, operation.__qualname__, operation.__module__, operation.__doc__)
    assert wrapped(3, twice=True) == 6
    switch_profile(test_kind=Kind.cluster)
    assert wrapped(4) == 4
    switch_profile(test_kind=Kind.integr)
    assert wrapped(5) is None
    assert calls == [3, 4]
