"""The platform name, path separator and handled signals."""

import signal

import pytest

from tessaro.reloader.runtime_utils import platform_signals

POSIX = [
    "SIGRTMIN", "SIGHUP", "SIGQUIT", "SIGILL", "SIGINT", "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE", "SIGUSR1", "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM",
]


def test_values_fixed_on_linux():
    assert platform_signals.__platform__ == platform_signals.PLATFORM_LINUX == "linux"
    assert platform_signals.is_linux()
    assert not (platform_signals.is_bsd() or platform_signals.is_darwin() or platform_signals.is_windows())
    assert platform_signals.path_separator == "/"
    handled = platform_signals.handled_signals
    assert [member.name for member in handled] == POSIX
    assert all(type(member) is signal.Signals for member in handled)
    assert handled[0] is signal.SIGRTMIN and handled[-1] is signal.SIGTERM


@pytest.mark.parametrize(
    "platform, separator, names",
    [
        ("linux", "/", POSIX),
        ("darwin", "/", POSIX[1:]),
        ("windows", "\\", ["SIGILL", "SIGINT", "SIGABRT", "SIGFPE", "SIGSEGV", "SIGTERM"]),
        ("bsd", "/", []),
        ("unknown", "/", []),
    ],
)
def test_tables_by_platform(platform, separator, names):
    assert platform_signals.separator_for_platform(platform) == separator
    signals = platform_signals.signals_for_platform(platform)
    assert [member.name for member in signals] == names
    assert len(set(signals)) == len(signals)


@pytest.mark.parametrize(
    "identifier, name",
    [("linux", "linux"), ("darwin", "darwin"), ("win32", "windows"), ("cygwin", "windows"),
     ("freebsd13", "bsd"), ("openbsd7", "bsd"), ("sunos5", "unknown"), ("", "unknown")],
)
def test_platform_name_from_identifier(identifier, name):
    assert platform_signals.detect_platform_name(identifier) == name


def test_platform_tests_read_the_module_value(monkeypatch):
    monkeypatch.setattr(platform_signals, "__platform__", "windows")
    assert platform_signals.is_windows() and not platform_signals.is_linux()
