"""Dispatch, help and the checks of the words, as a user sees them."""

import pytest

from tessaro.reloader import cli

ACCENT = "\x1b[38;2;255;114;0m"
TITLE = "\x1b[38;2;0;225;225m"
RESET = "\x1b[0m"
RED = "\x1b[38;2;255;0;0m"

# In a pipe (as these runs are) the texts carry no colour.
LISTING = [
    "INFO",
    "  version      0.1.0",
    "",
    "COMMANDS",
    "  help/-h      Shows this help",
    "  run          Runs a python file. Add -m to run a module.",
    "  pydev_proxy  Runs a python file under pydevd: <pydevd.py> --client HOST --port PORT --file app.py",
]

# On a terminal the same texts, coloured.
COLOURED_LISTING = [
    f"{TITLE}INFO{RESET}",
    f"{ACCENT}  version     {RESET} 0.1.0",
    "",
    f"{TITLE}COMMANDS{RESET}",
    f"{ACCENT}  help/-h{RESET}      Shows this help",
    f"{ACCENT}  run{RESET}          Runs a python file. Add -m to run a module.",
    f"{ACCENT}  pydev_proxy{RESET}  Runs a python file under pydevd: <pydevd.py> --client HOST --port PORT --file app.py",
]


def error_lines(*lines):
    return "".join(f"{line}\n" for line in lines)


@pytest.mark.parametrize("words, stdout, stderr, status", [
    (["help"], LISTING, "", 0),
    (["-h"], LISTING, "", 0),
    ([], LISTING, "", 1),
    (["help", "-h"], ["Shows this help"], "", 0),
    (["help", "-h", "x", "-y"], ["Shows this help"], "", 0),
    (["pydev_proxy", "-h"], ["Runs a python file under pydevd: <pydevd.py> --client HOST --port PORT --file app.py"], "", 0),
    (["run", "-h", "x", "y"], ["Runs a python file. Add -m to run a module."], "", 0),
    (["Help"], [], error_lines("Invalid command Help"), 1),
    (["RUN", "app.py"], [], error_lines("Invalid command RUN"), 1),
    ([""], [], error_lines("Invalid command "), 1),
    (["nope", "run"], [], error_lines("Invalid command nope"), 1),
    (["help", "x", "-y"], [], error_lines("Expected exactly 0 arguments", 'Unexpected flag "-y"'), 1),
    (["help", "-x", "-y"], [], error_lines('Unexpected flag "-x"', 'Unexpected flag "-y"'), 1),
    (["help", "x", "-h"], [], error_lines("Expected exactly 0 arguments", 'Unexpected flag "-h"'), 1),
    (["run"], [], error_lines("Expected a file or module"), 1),
    (["run", "-u"], [], error_lines("Expected a file or module"), 1),
    (["run", "-x", "missing.py"], [], error_lines('Unexpected flag "-x"'), 1),
])
def test_dispatch(tessaro, words, stdout, stderr, status):
    result = tessaro(*words)
    assert (result.stdout.splitlines(), result.stderr, result.returncode) == (stdout, stderr, status)
    # Nothing past the checks ran: no core was made.
    assert tessaro.events("core") == []


@pytest.mark.parametrize("listing", [LISTING, COLOURED_LISTING], ids=["plain", "coloured"])
def test_help_pads_labels_to_the_version_column(listing):
    # 14 visible characters before the space, escape sequences left aside.
    version_line, help_line = listing[1], listing[4]
    visible = lambda text: text.replace(ACCENT, "").replace(RESET, "")
    assert visible(version_line).index("0.1.0") == visible(help_line).index("Shows") == 15


@pytest.mark.parametrize("env, coloured", [({}, True), ({"NO_COLOR": "1"}, False), ({"NO_COLOR": ""}, True)],
                         ids=["terminal", "no-color", "empty-no-color"])
def test_colour_only_on_a_terminal_without_no_color(tessaro, env, coloured):
    help_text = tessaro.in_terminal("help", env=env).decode().splitlines()
    assert help_text == (COLOURED_LISTING if coloured else LISTING)
    error = tessaro.in_terminal("Help", env=env).decode()
    assert error == (f"{RED}Invalid command Help{RESET}\r\n" if coloured else "Invalid command Help\r\n")


@pytest.mark.parametrize("words, flags, positional", [
    (["app.py", "a", "-x"], [], ["app.py", "a", "-x"]),
    (["-u", "-m", "pkg.tool", "a"], ["-u", "-m"], ["pkg.tool", "a"]),
    (["--file", "app.py", "a"], ["--file"], ["app.py", "a"]),
    (["--module", "pkg.tool"], ["--module"], ["pkg.tool"]),
    (["-x", "missing.py"], ["-x"], ["missing.py"]),
    (["app.py", "--file", "-m"], [], ["app.py", "--file", "-m"]),
])
def test_run_takes_flags_only_before_the_target(words, flags, positional):
    command = cli.RunCommand(cli.CommandLine(), list(words))
    assert (command.flags, command.positional_args) == (flags, positional)


def test_base_split_takes_flags_anywhere():
    command = cli.HelpCommand(cli.CommandLine(), ["first", "-b", "second", "-"])
    assert (command.flags, command.positional_args) == (["-b", "-"], ["first", "second"])


def test_command_table_and_messages():
    assert cli.__all__ == ["shell_start", "CommandLine", "Command", "RunCommand", "HelpCommand",
                           "PydevProxyCommand"]
    assert [c.name for c in cli.CommandLine.commands] == ["help", "run", "pydev_proxy"]
    assert cli.Command.name is NotImplemented and cli.Command.alias is None
    assert cli.RunCommand.allowed_flags == ["-m", "-u", "--file", "--module"]
    assert not cli.PydevProxyCommand.hidden and cli.PydevProxyCommand.allowed_flags == ["-u"]
    assert cli.Command.wrong_arg_count_message(2) == "Expected exactly 2 arguments"
    assert cli.RunCommand.unexpected_flag_message("-q") == 'Unexpected flag "-q"'
    assert cli.RunCommand.module_not_found_message("a.b") == 'Module "a.b" not found'
    assert cli.CommandLine.invalid_command_message(3) == "Invalid command 3"


def test_subclassed_command_is_dispatched(capsys):
    # IDE integrations subclass the commands; the table is read when parsing.
    class Greet(cli.Command):
        name = "greet"
        arg_count = None

        def execute(self):
            if super().execute():
                print("hello", *self.positional_args)
            return True

    line = cli.CommandLine()
    line.commands = [Greet]
    line.parse(["tessaro", "greet", "a", "b"])
    assert capsys.readouterr().out == "hello a b\n"


def test_package_names_the_command_line_without_loading_it(run_python):
    result = run_python(
        "import sys, tessaro.reloader as r\n"
        "print('tessaro.reloader.cli' in sys.modules)\n"
        "print(r.shell_start is sys.modules['tessaro.reloader.cli'].shell_start, r.RunCommand.name)\n")
    assert result.stdout == "False\nTrue run\n"


def test_import_hub_binds_the_command_line(run_python):
    run_python(
        "import tessaro.reloader.package_imports as hub, tessaro.reloader.cli as cli\n"
        "for name in cli.__all__ + ['CoreRunner', 'ChildProcessLauncher', 'PathScriptTarget', 'FileTarget',\n"
        "                           'PythonTarget', 'ModuleTarget']:\n"
        "    assert getattr(hub, name) is getattr(cli, name), name\n")
