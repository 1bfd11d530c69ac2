"""Program constants and the start banner."""

from pathlib import Path

import pytest

from tessaro.reloader.context import constants

TEXTS = ["INTERNAL_ERROR_TEXT", "CRITICAL_ERROR_TEXT", "FULL_RELOAD_TEXT", "ROLLBACK_TEXT",
         "FRAME_CODE_ERROR_TEXT", "GUARDED_ERROR_TEXT", "LAUNCH_FAILURE_TEXT", "EXE_INTERPRETER_TEXT",
         "ERROR_REPORTED_TEXT", "ERROR_LOG_TEXT", "ERROR_LOG_FAILED_TEXT", "MULTI_EDIT_TEXT"]


def test_exports_exactly_in_order():
    assert constants.__all__ == [
        "SUPPORTED_PYTHON_VERSIONS", "CRASH_REPORT_DSN", "INTERNAL_ERROR_TEXT", "CRITICAL_ERROR_TEXT",
        "FULL_RELOAD_TEXT", "FRAME_CODE_ERROR_TEXT", "GUARDED_ERROR_TEXT", "ROLLBACK_TEXT",
        "USER_CONFIG_FILE", "CORE_BUILTIN_NAME", "HOME_DIR_NAME"]
    namespace = {}
    exec("from tessaro.reloader.context.constants import *", namespace)
    assert sorted(set(namespace) - {"__builtins__"}) == sorted(constants.__all__)


def test_values():
    assert constants.SUPPORTED_PYTHON_VERSIONS == ["3.11"]
    assert constants.CRASH_REPORT_ENVIRONMENT == "prod"
    assert constants.RUN_ENV_VAR == "TS_RUN"
    assert constants.CORE_BUILTIN_NAME == "__ts_core__"
    assert constants.HOME_DIR_NAME == ".tessaro"
    assert constants.HOME_DIR == Path.home() / ".tessaro"
    assert constants.USER_CONFIG_FILE == Path("tessaro_config.py")
    assert not constants.USER_CONFIG_FILE.is_absolute()
    assert constants.ORANGE == (255, 114, 0)
    assert constants.version == __import__("tessaro.__version__").__version__.version
    assert all(isinstance(getattr(constants, name), str) and getattr(constants, name) for name in TEXTS)


def test_crash_report_endpoint_comes_from_the_environment(run_python):
    code = "import tessaro.reloader.context.constants as c; print(repr(c.CRASH_REPORT_DSN))"
    assert run_python(code, env={"TS_CRASHREPORTDSN": ""}).stdout == "''\n"
    given = "https://0123456789abcdef0123456789abcdef@reports.example/7"
    assert run_python(code, env={"TS_CRASHREPORTDSN": given}).stdout == repr(given) + "\n"


def test_home_dir_is_none_without_a_home(run_python):
    code = (
        "import pathlib\n"
        "def no_home(cls): raise RuntimeError('Could not determine home directory.')\n"
        "pathlib.Path.home = classmethod(no_home)\n"
        "import tessaro.reloader.context.constants as c\n"
        "print(c.HOME_DIR, c.HOME_DIR_NAME)\n")
    assert run_python(code).stdout == "None .tessaro\n"


BAR = "\u25a0"


@pytest.mark.parametrize("version, margin, expected", [
    ("1.2.3", 0, BAR * 13 + "\nTessaro 1.2.3\n" + BAR * 13),
    ("", 0, BAR * 8 + "\nTessaro \n" + BAR * 8),
    ("1.2.3", 2, BAR * 17 + "\n  Tessaro 1.2.3\n" + BAR * 17),
])
def test_banner_text_reads_version_and_margin_when_called(monkeypatch, version, margin, expected):
    monkeypatch.setattr(constants, "version", version)
    monkeypatch.setattr(constants, "BANNER_MARGIN", margin)
    assert constants.make_banner() == expected


def test_banner_is_the_coloured_text_of_this_version():
    plain = constants.make_banner()
    assert plain.split("\n")[1] == "Tessaro " + constants.version
    assert constants.BANNER == "\x1b[38;2;255;114;0m" + plain + "\x1b[0m"
    assert constants.BANNER_MARGIN == 0
