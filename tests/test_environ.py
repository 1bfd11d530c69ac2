"""The user's environment settings `env`, read when the package is imported."""

import math
import os
import subprocess
import sys
import types

import pytest

from tessaro.reloader import environ as settings
from tessaro.reloader import varbank

DEFAULTS = {
    "verbose": True,
    "debugger_speedups": True,
    "caching": True,
    "tessaro_path": "",
    "events_grace_period": 0.7,
    "merge_events_period": 0.1,
    "full_reload_on_desync": False,
    "page_reload_on_start": True,
    "print_logo": True,
}
VARIABLES = ["TS_VERBOSE", "TS_DEBUGGERSPEEDUPS", "TS_CACHING", "TESSARO_PATH", "TS_EVENTSGRACEPERIOD",
             "TS_MERGEEVENTSPERIOD", "TS_FULLRELOADONDESYNC", "TS_PAGERELOADONSTART", "TS_PRINTLOGO"]

# Records every log record before any handler sees it, whichever logger the
# warning goes through.
PROBE = """
import json, logging
records = []
original = logging.Logger.handle
def handle(self, record):
    records.append([record.levelname, record.getMessage()])
    return original(self, record)
logging.Logger.handle = handle
from tessaro.reloader.environ import env
names = %r
print(json.dumps({"values": {name: getattr(env, name) for name in names}, "records": records}))
"""


def run_env(**variables):
    environment = {key: value for key, value in os.environ.items() if key not in VARIABLES}
    environment.update(variables)
    result = subprocess.run([sys.executable, "-c", PROBE % list(DEFAULTS)], env=environment,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    import json

    return json.loads(result.stdout.splitlines()[-1])


def test_defaults_in_a_fresh_process():
    outcome = run_env()
    assert outcome["values"] == DEFAULTS
    assert outcome["records"] == []


@pytest.mark.parametrize("variables, expected", [
    ({"TS_PRINTLOGO": "False", "TS_CACHING": "False"}, {"print_logo": False, "caching": False}),
    ({"TS_VERBOSE": "False", "TS_FULLRELOADONDESYNC": "True"}, {"verbose": False, "full_reload_on_desync": True}),
    ({"TS_VERBOSE": "None", "TS_CACHING": ""}, {}),
    ({"TS_EVENTSGRACEPERIOD": "1.5", "TS_MERGEEVENTSPERIOD": "0"}, {"events_grace_period": 1.5,
                                                                     "merge_events_period": 0.0}),
    ({"TESSARO_PATH": os.pathsep.join(["/a/b", "/c_d"])}, {"tessaro_path": os.pathsep.join(["/a/b", "/c_d"])}),
])
def test_settings_read_from_the_environment(variables, expected):
    assert run_env(**variables)["values"] == {**DEFAULTS, **expected}


def test_bad_periods_warn_and_keep_the_defaults():
    outcome = run_env(TS_EVENTSGRACEPERIOD="abc", TS_MERGEEVENTSPERIOD="nan")
    assert outcome["values"] == DEFAULTS
    assert outcome["records"] == [
        ["WARNING", 'Setting "TS_EVENTSGRACEPERIOD" holds "abc", which is not a number of seconds from 0 '
                    'to 3600; using the default 0.7'],
        ["WARNING", 'Setting "TS_MERGEEVENTSPERIOD" holds "nan", which is not a number of seconds from 0 '
                    'to 3600; using the default 0.1'],
    ]


@pytest.fixture
def recorded(monkeypatch):
    """A stand-in logging facility, found where the settings look it up."""
    calls = []

    class Recorder:
        def warning(self, msg, extra=None, with_traceback=False):
            calls.append((msg, extra))

    facility = types.ModuleType("tessaro.reloader.context.logging_facility")
    facility.logger = Recorder()
    monkeypatch.setitem(sys.modules, facility.__name__, facility)
    environment = dict(os.environ)
    monkeypatch.setattr(os, "environ", environment)
    for name in VARIABLES:
        environment.pop(name, None)
    return calls, environment


@pytest.mark.parametrize("text", ["abc", "", "nan", "inf", "-inf", "-0.5", "1e999", "0x10", "1e10", "3600.5"])
def test_period_texts_that_fall_back(recorded, text):
    calls, environment = recorded
    environment["TS_EVENTSGRACEPERIOD"] = text
    env = settings.PubEnv(name="ts", load=True)
    assert env.events_grace_period == 0.7
    if text:
        assert calls == [(calls[0][0], {"variable": "TS_EVENTSGRACEPERIOD", "text": text})]
        assert f'"{text}"' in calls[0][0]
    else:
        assert calls == []


@pytest.mark.parametrize("text", ["yes", "true", "1", "0", "false", "True "])
def test_flag_texts_that_fall_back(recorded, text):
    calls, environment = recorded
    environment["TS_PRINTLOGO"] = text
    environment["TS_FULLRELOADONDESYNC"] = text
    env = settings.PubEnv(name="ts", load=True)
    assert (env.print_logo, env.full_reload_on_desync) == (True, False)
    assert [extra for _, extra in calls] == [{"variable": name, "text": text}
                                             for name in ("TS_FULLRELOADONDESYNC", "TS_PRINTLOGO")]
    assert calls[1][0] == f'Setting "TS_PRINTLOGO" holds "{text}", which is not True or False; using the default True'


def test_package_path_entries_that_name_nothing(recorded, tmp_path):
    calls, environment = recorded
    text = os.pathsep.join([str(tmp_path), "", str(tmp_path / "gone")])
    environment["TESSARO_PATH"] = text
    assert settings.PubEnv(name="ts", load=True).tessaro_path == text
    assert calls == [(f'Setting "TESSARO_PATH" holds "{tmp_path / "gone"}", which is not an existing path; '
                      'it is left out', {"variable": "TESSARO_PATH", "text": str(tmp_path / "gone")})]


@pytest.mark.parametrize("text, value", [("2", 2.0), (" 0.25 ", 0.25), ("1_000", 1000.0), ("0", 0.0), ("3600", 3600.0)])
def test_period_texts_that_parse(recorded, text, value):
    calls, environment = recorded
    environment["TS_MERGEEVENTSPERIOD"] = text
    assert settings.PubEnv(name="ts", load=True).merge_events_period == value
    assert calls == [] and math.isfinite(value)


def test_module_shape():
    assert settings.__all__ == ["PubEnv", "env"]
    assert isinstance(settings.env, settings.PubEnv)
    assert issubclass(settings.PubEnv, varbank.Environ)
    assert settings.env._fullname == "ts"
    assert list(settings.PubEnv.__annotations__) == list(DEFAULTS)
    members = [name for name in vars(settings.PubEnv) if not name.startswith("_")]
    assert members == list(DEFAULTS)
    caching = [child for child in settings.env._children if child._name == "caching"][0]
    assert caching._optional and caching._type_ is bool
    names = {child._name: child._get_env_name() for child in settings.env._children}
    assert sorted(names.values()) == sorted(VARIABLES)
    assert names["tessaro_path"] == "TESSARO_PATH"
    assert settings.env.errors == []
