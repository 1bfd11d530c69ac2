"""Settings the run cannot use, under `python -m tessaro run`: an environment
value out of its type or range is refused with one warning line and its
default, and the program runs; a value of tessaro_config.py is refused with
one line and status 1. Never a traceback."""

import re

import pytest

from cli_fixtures import have_core

pytestmark = pytest.mark.skipif(not have_core(), reason="this build has no reload core")

SETTINGS = ["TS_VERBOSE", "TS_DEBUGGERSPEEDUPS", "TS_CACHING", "TESSARO_PATH", "TS_EVENTSGRACEPERIOD",
            "TS_MERGEEVENTSPERIOD", "TS_FULLRELOADONDESYNC", "TS_PAGERELOADONSTART", "TS_PRINTLOGO"]
COLOUR = re.compile(r"\x1b\[[0-9;]*m")

BASE = "from tessaro.reloader.config import BaseConfig\n\nclass Config(BaseConfig):\n    {}\n"
CONFIG = 'Setting "Config.{}" in tessaro_config.py holds {}, which is not {}'
ENV = 'Setting "{}" holds "{}", which is not {}; using the default {}'
PERIOD = "a number of seconds from 0 to 3600"

# (environment, tessaro_config.py or None, the one line on stderr, status)
CASES = [
    ({"TS_MERGEEVENTSPERIOD": "1e10"}, None, ENV.format("TS_MERGEEVENTSPERIOD", "1e10", PERIOD, 0.1), 0),
    ({"TS_MERGEEVENTSPERIOD": "1e308"}, None, ENV.format("TS_MERGEEVENTSPERIOD", "1e308", PERIOD, 0.1), 0),
    ({"TS_EVENTSGRACEPERIOD": "-1"}, None, ENV.format("TS_EVENTSGRACEPERIOD", "-1", PERIOD, 0.7), 0),
    ({"TS_EVENTSGRACEPERIOD": "soon"}, None, ENV.format("TS_EVENTSGRACEPERIOD", "soon", PERIOD, 0.7), 0),
    ({"TS_VERBOSE": "yes"}, None, ENV.format("TS_VERBOSE", "yes", "True or False", True), 0),
    ({"TS_DEBUGGERSPEEDUPS": "0"}, None, ENV.format("TS_DEBUGGERSPEEDUPS", "0", "True or False", True), 0),
    ({"TS_CACHING": "off"}, None, ENV.format("TS_CACHING", "off", "True or False", True), 0),
    ({"TS_PAGERELOADONSTART": "1"}, None, ENV.format("TS_PAGERELOADONSTART", "1", "True or False", True), 0),
    ({"TS_PRINTLOGO": "true"}, None, ENV.format("TS_PRINTLOGO", "true", "True or False", True), 0),
    ({"TS_FULLRELOADONDESYNC": "yes"}, None, ENV.format("TS_FULLRELOADONDESYNC", "yes", "True or False", False), 0),
    # A supervised run: said by the process the user started, not again by its child.
    ({"TS_FULLRELOADONDESYNC": "True", "TS_VERBOSE": "on"}, None,
     ENV.format("TS_VERBOSE", "on", "True or False", True), 0),
    ({"TESSARO_PATH": "missing_folder"}, None,
     'Setting "TESSARO_PATH" holds "missing_folder", which is not an existing path; it is left out', 0),
    ({}, BASE.format("watched_paths = 'abc'"), CONFIG.format("watched_paths", "'abc'", "a list of glob texts"), 1),
    ({}, BASE.format("watched_paths = None"), CONFIG.format("watched_paths", "None", "a list of glob texts"), 1),
    ({}, BASE.format("watched_paths = ['src/*.py', 5]"),
     CONFIG.format("watched_paths", "['src/*.py', 5]", "a list of glob texts"), 1),
    ({}, BASE.format("ignored_paths = 5"), CONFIG.format("ignored_paths", "5", "a list of glob texts"), 1),
    ({}, BASE.format("verbose = 'yes'"), CONFIG.format("verbose", "'yes'", "True, False or None"), 1),
    ({}, BASE.format("full_reload_on_desync = 3"),
     CONFIG.format("full_reload_on_desync", "3", "True, False or None"), 1),
    ({}, "class Config:\n    pass\n",
     'Setting "Config" in tessaro_config.py holds <class \'tessaro_config.Config\'>, which is not a class '
     'derived from tessaro.reloader.config.BaseConfig', 1),
]


@pytest.mark.parametrize("env, config, line, status", CASES)
def test_a_bad_setting_is_one_line(tessaro, env, config, line, status):
    (tessaro.cwd / "app.py").write_text("print('program ran')\n")
    if config is not None:
        (tessaro.cwd / "tessaro_config.py").write_text(config)
    others = {name: "" for name in SETTINGS}
    result = tessaro("run", "--file", "app.py", env={**others, "TS_PRINTLOGO": "False", **env},
                     standins=False)
    assert result.returncode == status, result.stderr
    assert COLOUR.sub("", result.stderr).splitlines() == [line]
    assert ("program ran" in result.stdout) == (status == 0)
