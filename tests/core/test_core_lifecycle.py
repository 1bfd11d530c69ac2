"""Start, run and stop of the real core, and the user configuration file,
each in a fresh interpreter: every path here ends the process."""

import os
import signal
import subprocess
import sys
import time

import pytest

from tessaro.reloader.context import constants

from core_fixtures import HERE


def program(folder, text, config=None):
    (folder / "app.py").write_text(text)
    if config is not None:
        (folder / "tessaro_config.py").write_text(config)
    return folder


@pytest.fixture
def folder(tmp_path):
    made = tmp_path / "app"
    made.mkdir()
    return made


RECORDING_CONFIG = """
from tessaro.reloader.config import BaseConfig
print("config module body")

class Config(BaseConfig):
    verbose = {verbose}
    def on_start(self, argv):
        print("on_start", argv[0].endswith("-c"))
"""


@pytest.mark.parametrize(
    "config, status, expected",
    [
        (None, 0, []),
        ("", 1, ["User Error"]),
        ("x = 1\n", 1, ["User Error"]),
        ("class Config:\n    def __init__(self, needed):\n        pass\n", 1, ["User Error"]),
        ("class Config:\n    def __init__(self):\n        raise ValueError('no')\n", 1, ["User Error", "ValueError"]),
        ("from tessaro.reloader.config import BaseConfig\nclass Config(BaseConfig):\n"
         "    def on_start(self, argv):\n        raise ValueError('start')\n", 1, ["User Error", "start"]),
        (RECORDING_CONFIG.format(verbose="None"), 0, ["config module body", "on_start True"]),
    ],
)
def test_configuration_file(folder, run_program, config, status, expected):
    program(folder, "print('program ran')\n", config)
    result = run_program(folder)
    out = result.stdout + result.stderr
    assert result.returncode == status, out
    for text in expected:
        assert text in out
    assert out.count("config module body") <= 1
    assert ("program ran" in result.stdout) == (status == 0)


@pytest.mark.parametrize("config_value, env_value, expected", [("False", "True", False), ("None", "True", True)])
def test_verbose_from_the_file_or_the_environment(folder, run_program, config_value, env_value, expected):
    program(folder, "from tessaro.reloader.core.core import Core\nprint('verbose', Core.settings.verbose)\n",
            RECORDING_CONFIG.format(verbose=config_value))
    result = run_program(folder, env_extra={"TS_VERBOSE": env_value})
    assert f"verbose {expected}" in result.stdout, result.stdout + result.stderr


def test_importing_the_package_runs_no_configuration(folder, run_program):
    program(folder, "", "print('config module body')\n")
    code = ("import sys, threading, builtins\nimport tessaro.reloader\n"
            "assert threading.active_count() == 1\n"
            "assert not hasattr(builtins, '__ts_core__')\n"
            "assert 'tessaro.reloader.core.core' not in sys.modules\n")
    result = run_program(folder, script=code)
    assert result.returncode == 0 and result.stdout == "" and result.stderr == "", result.stderr


@pytest.mark.parametrize(
    "text, status, expected",
    [
        # returns at once although a non-daemon thread runs
        ("import threading, time\nthreading.Thread(target=time.sleep, args=(60,)).start()\n", 0, []),
        ("raise ValueError('program failed')\n", 1, ["User Error", "program failed"]),
        ("raise KeyboardInterrupt\n", 0, ["run returned"]),
        ("import sys\nsys.exit(4)\n", 4, []),
    ],
)
def test_program_outcomes(folder, run_program, text, status, expected):
    program(folder, text)
    script = ("import core_fixtures\ncore_fixtures.run_program('app.py')\nprint('run returned')\n")
    started = time.monotonic()
    result = run_program(folder, script=script)
    out = result.stdout + result.stderr
    assert result.returncode == status, out
    assert time.monotonic() - started < 20
    for text in expected:
        assert text in out


def test_on_start_and_home_folder(folder, run_program, tmp_path):
    (tmp_path / "home" / constants.HOME_DIR_NAME).mkdir(parents=True)
    program(folder, "print('ran')\n", RECORDING_CONFIG.format(verbose="None"))
    for _ in range(2):
        result = run_program(folder)
        assert result.returncode == 0 and "ran" in result.stdout, result.stderr


def test_sigint_logs_on_exit_and_ends_with_zero(folder, tmp_path):
    program(folder, "import time\nprint('looping', flush=True)\nwhile True:\n    time.sleep(0.05)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")]),
               HOME=str(tmp_path / "home"))
    code = "import core_fixtures; core_fixtures.run_program('app.py')"
    process = subprocess.Popen([sys.executable, "-c", code], cwd=folder, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 10
        line = ""
        while "looping" not in line and time.monotonic() < deadline:
            line = process.stdout.readline()
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=20)
    finally:
        process.kill()
    assert process.returncode == 0, err
    assert "LOG On exit" in err
    assert "KeyboardInterrupt" not in err and "Traceback" not in err


FULL_RELOAD_CONFIG = """
from tessaro.reloader.config import BaseConfig

class Config(BaseConfig):
    full_reload_on_desync = True
    def before_full_reload(self, path):
        print("before_full_reload", [p.name for p in path], flush=True)
        {fail}
"""


@pytest.mark.parametrize("fail", ["", "raise ValueError('hook failed')"])
def test_full_reload_ends_with_status_three(folder, run_program, tmp_path, fail):
    program(folder, "from pathlib import Path\nfrom tessaro.reloader.core.core import Core\n"
                    "Core.current().on_file_deleted(Path('gone.py').absolute())\n",
            FULL_RELOAD_CONFIG.format(fail=fail))
    marker = tmp_path / "marker"
    result = run_program(folder, env_extra={"TS_FULLRELOAD": str(marker)})
    assert result.returncode == 3, result.stderr
    assert "before_full_reload ['gone.py']" in result.stdout
    assert constants.FULL_RELOAD_TEXT in result.stderr
    assert "LOG Exiting with code 3" in result.stderr
    assert marker.exists()
    assert ("User Error" in result.stderr) == bool(fail)
