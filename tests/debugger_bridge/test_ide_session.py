"""Debug sessions as an IDE sees them: Debian's pydevd 2.9.5 under
`python -m tessaro pydev_proxy`, driven by the IDE-side peer over loopback.

The behaviour a user can compare is compared with the same session under
plain pydevd (the program started by pydevd itself, without the engine)."""

import os

import pytest

from ide_peer import CMD_THREAD_RUN, REASON_BREAKPOINT, REASON_STEP_INTO, IdeSession

DEBIAN_PYDEVD = "/usr/lib/python3/dist-packages/pydevd.py"

pytestmark = pytest.mark.skipif(not os.path.exists(DEBIAN_PYDEVD), reason="needs Debian's python3-pydevd")

WORK = """\
def work(x):
    y = x + 1
    return y
"""
BODY_LINE = 2

APP = """\
import work


def main():
    value = work.work(1)
    print("VALUE", value, flush=True)
    value = work.work(2)
    print("VALUE", value, flush=True)


main()
"""
CALL_LINE = 5


@pytest.fixture
def project(tmp_path):
    pytest.importorskip("tessaro.reloader.core")
    (tmp_path / "work.py").write_text(WORK)
    (tmp_path / "app.py").write_text(APP)
    return tmp_path


@pytest.fixture
def session(project):
    """Starts a session; `plain=True` runs the program under pydevd alone."""
    made = []

    def start(plain=False, file="app.py"):
        made.append(IdeSession(project, DEBIAN_PYDEVD, file=file, plain=plain))
        return made[-1]

    yield start
    for one in made:
        one.close()


def save(path, text):
    """Saves as editors do: a new file moved over the old, newer mtime."""
    scratch = path.with_name(path.name + ".tmp")
    scratch.write_text(text)
    stat = path.stat()
    os.utime(scratch, (stat.st_atime + 2, stat.st_mtime + 2))
    os.replace(scratch, path)


def edited(body_line):
    return WORK.replace("    y = x + 1\n", body_line)


def first_stop(ide, file, line):
    ide.set_break(file, line)
    ide.run()
    stop = ide.next_stop()
    assert (stop.reason, stop.top[1:]) == (REASON_BREAKPOINT, (os.path.basename(str(file)), line)), ide.log()
    return stop


@pytest.mark.parametrize("line, text, new_line, values", [
    (BODY_LINE, edited("    y = x + 10\n"), BODY_LINE, ("11", "12")),
    # Moved two lines down: the breakpoint's line (3) is now the `def` line;
    # the frame stops once, at the statement the breakpoint was on.
    (3, "\n\n" + edited("    y = x + 20\n"), 5, ("21", "22")),
], ids=["in_place", "moved_down"])
def test_an_edit_restarts_the_frame_with_one_stop(project, session, line, text, new_line, values):
    ide = session()
    first_stop(ide, project / "work.py", line)
    save(project / "work.py", text)
    stop = ide.next_stop()
    # The one stop of the restart, at the breakpoint, in a frame the IDE can
    # inspect: no "set next statement" stop on the old frame before it.
    assert (stop.reason, stop.top) == (REASON_BREAKPOINT, ("work", "work.py", new_line)), ide.stops()
    variables = ide.get_frame(stop)
    assert isinstance(variables, dict) and "x" in variables, variables
    ide.resume(stop)
    assert ide.output_line("VALUE") == values[0]
    if line == BODY_LINE:  # the second call stops at the user's breakpoint
        ide.resume(ide.next_stop())
    assert ide.output_line("VALUE") == values[1], ide.stops()
    assert ide.process.wait(30) == 0, ide.log()


@pytest.mark.parametrize("resumed, line", [
    (False, BODY_LINE),
    (True, BODY_LINE + 1),
    # The parked frame waits on the body's first line: it must not stop at
    # the user's breakpoint there again and again once the IDE resumed it.
    (True, BODY_LINE),
], ids=["kept_suspended", "resumed", "resumed_breakpoint_on_first_line"])
def test_a_fix_after_new_code_raised_restarts_the_frame(project, session, resumed, line):
    ide = session()
    first_stop(ide, project / "work.py", line)
    save(project / "work.py", edited("    y = x + int('boom')\n"))
    if line == BODY_LINE:  # the restarted frame stops at the breakpoint before it raises
        ide.resume(ide.next_stop())
    error_stop = ide.next_stop()
    assert error_stop.top == ("work", "work.py", BODY_LINE), ide.stops()
    # The parked frame's engine locals are not the user's variables.
    variables = ide.get_frame(error_stop)
    assert "x" in variables and not [name for name in variables if name.startswith("__ts_")], variables
    if resumed:  # the IDE lets the parked thread go on, and pydevd says it runs
        ide.resume(error_stop)
        ide.next_message(CMD_THREAD_RUN)
    save(project / "work.py", edited("    y = x + 100\n"))
    stop = ide.next_stop()
    assert (stop.reason, stop.top) == (REASON_BREAKPOINT, ("work", "work.py", line)), ide.stops()
    assert "x" in ide.get_frame(stop)
    ide.resume(stop)
    assert ide.output_line("VALUE") == "101"
    ide.resume(ide.next_stop())
    assert ide.output_line("VALUE") == "102"
    assert ide.process.wait(30) == 0, ide.log()
    # The first stop, the raising frame's (at a breakpoint it passes), the
    # error stop, the fixed frame's, the second call's; none in the park.
    assert len(ide.stops()) == (5 if line == BODY_LINE else 4), ide.stops()


def stops_until_exit(ide, act):
    """(reason, top frame) of every stop until the program ends; `act`
    answers each stop."""
    seen = []
    while True:
        try:
            stop = ide.next_stop(timeout=20)
        except AssertionError:
            ide.process.wait(30)  # pydevd closes the connection as the program ends
            return seen
        seen.append((stop.reason, stop.top))
        act(ide, stop)


@pytest.mark.parametrize("file, line, act", [
    # Step-into from a call: the body's first line, its next, then back in
    # the caller, never the `def` line.
    ("app.py", CALL_LINE, lambda ide, stop: (ide.step_into if len(ide.stops()) < 5 else ide.resume)(stop)),
    # A breakpoint on a `def` line stops when the `def` statement runs, not
    # on every call.
    ("work.py", 1, lambda ide, stop: ide.resume(stop)),
], ids=["step_into", "def_line_breakpoint"])
def test_stops_are_those_of_plain_pydevd(project, session, file, line, act):
    runs = []
    for plain in (True, False):
        ide = session(plain=plain)
        ide.set_break(project / file, line)
        ide.run()
        runs.append(stops_until_exit(ide, act))
        assert ide.process.wait(30) == 0, ide.log()
    plain_stops, engine_stops = runs
    assert plain_stops and engine_stops == plain_stops
    if file == "app.py":
        assert [top for _, top in plain_stops[:4]] == [
            ("main", "app.py", CALL_LINE), ("work", "work.py", 2), ("work", "work.py", 3),
            ("main", "app.py", CALL_LINE)]
        assert {reason for reason, _ in plain_stops[1:4]} == {REASON_STEP_INTO}


def test_the_debuggers_own_imports_arm_nothing(project, session):
    # Asked for a frame's variables, pydevd imports django.forms for its
    # variables view; only the program's own imports start a plug-in.
    pytest.importorskip("django")
    ide = session()
    stop = first_stop(ide, project / "work.py", BODY_LINE + 1)
    assert "y" in ide.get_frame(stop)
    ide.resume(stop)
    assert ide.output_line("VALUE") == "2"
    stop = ide.next_stop()  # the second call: its guard took the plain path
    variables = ide.get_frame(stop)
    assert "y" in variables and "__mementos__" not in variables, variables
    ide.resume(stop)
    assert ide.output_line("VALUE") == "3"


def test_a_frame_that_keeps_its_old_code_is_told_once(project, session):
    (project / "work.py").write_text(
        "import threading\nlock = threading.Lock()\n\n\ndef work(x):\n    with lock:\n        y = x + 1\n"
        "    return y\n")
    ide = session()
    stop = first_stop(ide, project / "work.py", 7)
    save(project / "work.py", (project / "work.py").read_text().replace("x + 1", "x + 5"))
    assert ide.output_line("Keep Frame:") == "work (inside a with, try or except block)"
    ide.resume(stop)
    assert ide.output_line("VALUE") == "2"  # the old code went on
    ide.resume(ide.next_stop())
    assert ide.output_line("VALUE") == "7"
    assert ide.process.wait(30) == 0, ide.log()
    assert sum(line.startswith("Keep Frame:") for line in ide.stdout) == 1


MODULE_STARTS = {
    "lead.py": "CONST = 5\n\n\ndef work(x):\n    return x + CONST\n",
    "docmod.py": '# the work module\n"""Work."""\nCONST = 5\n\n\ndef work(x):\n    return x + CONST\n',
}


@pytest.mark.parametrize("file, line", [
    ("app.py", 1), ("lead.py", 1),
    # A comment, then the docstring: plain pydevd never stops on the first,
    # once on the second.
    ("docmod.py", 1), ("docmod.py", 2),
], ids=["main_script_line_1", "module_line_1", "comment_line", "docstring_line"])
def test_a_modules_first_lines_stop_as_under_plain_pydevd(project, session, file, line):
    # The module's reload guard ran its end on line 1 (a second stop there as
    # the body ended) and moved the docstring onto line 1.
    for name, text in MODULE_STARTS.items():
        (project / name).write_text(text)
    (project / "app.py").write_text("import lead\nimport docmod\n\nprint('VALUE', lead.work(1), docmod.work(1))\n")
    runs = []
    for plain in (True, False):
        ide = session(plain=plain)
        ide.set_break(project / file, line)
        ide.run()
        runs.append(stops_until_exit(ide, lambda ide, stop: ide.resume(stop)))
        assert ide.process.wait(30) == 0, ide.log()
    assert runs[1] == runs[0]


def test_a_restarted_frame_that_returns_early_leaves_no_breakpoint(project, session):
    # Stopped in work(1) by a step (no breakpoint of the user's in work.py),
    # the edit returns before the line the frame stood on. The restart's
    # temporary breakpoint there used to stay for its wait and stop the next
    # call, work(2), a stop nobody asked for.
    ide = session()
    ide.step_into(first_stop(ide, project / "app.py", CALL_LINE))
    assert ide.next_stop().top == ("work", "work.py", BODY_LINE)
    save(project / "work.py", "def work(x):\n    if x == 1:\n        return -1\n    y = x + 1\n    return y\n")
    assert ide.output_line("VALUE") == "-1"
    assert stops_until_exit(ide, lambda ide, stop: ide.resume(stop)) == []
    assert ide.process.wait(30) == 0, ide.log()
    assert [line.split()[1] for line in ide.stdout if line.startswith("VALUE")] == ["-1", "3"]


MAIN_BLOCK_APP = """\
import time


def f(i):
    return i * 1


if __name__ == "__main__":
    print("START", flush=True)
    for i in range(4):
        print("VALUE", i, f(i), flush=True)
        time.sleep(0)
    print("DONE", flush=True)
"""


def test_an_edit_while_stopped_in_the_main_block_does_not_run_it_again(project, session):
    # As without the debugger: the main script's body goes on where it
    # stood, and its calls reach the new f. It used to restart from the
    # top, main block and loop included.
    (project / "app.py").write_text(MAIN_BLOCK_APP)
    ide = session()
    ide.resume(first_stop(ide, project / "app.py", 12))
    stop = ide.next_stop()  # i == 1
    save(project / "app.py", MAIN_BLOCK_APP.replace("i * 1", "i * 100"))
    assert ide.output_line("Update ") == "Module: __main__"
    ide.resume(stop)
    stops_until_exit(ide, lambda ide, stop: ide.resume(stop))
    assert ide.process.wait(30) == 0, ide.log()
    shown = [line.strip() for line in ide.stdout if line.startswith(("START", "VALUE", "DONE"))]
    assert shown == ["START", "VALUE 0 0", "VALUE 1 1", "VALUE 2 200", "VALUE 3 300", "DONE"]
    assert [line.strip() for line in ide.stdout if line.startswith("Keep Frame:")] == [
        "Keep Frame: <module> (the main script's body)"]


CMD_THREAD_CREATE, CMD_REMOVE_BREAK, CMD_ADD_EXCEPTION_BREAK = 103, 112, 122


def test_an_edit_while_every_thread_is_paused_restarts_the_frame(project, session):
    # A breakpoint that suspends all threads (the IDE's default) held the
    # engine's watcher and reload threads too: the edit was applied only
    # after Resume, the IDE listed them as stopped threads, and one stopped
    # again in watchdog's queue after the resumes, so the process never ended.
    ide = session()
    work = project / "work.py"
    ide.send(111, "\t".join(["2", "python-line", str(work), str(BODY_LINE), "None", "None", "None", "None",
                             "False", "ALL"]))
    ide.run()
    stop = ide.next_stop()
    assert stop.top == ("work", "work.py", BODY_LINE), ide.log()
    ide.send(CMD_REMOVE_BREAK, f"python-line\t{work}\t{BODY_LINE}")
    save(work, edited("    y = x + 10\n"))
    restarted = ide.next_stop()  # while the IDE still holds the program
    assert (restarted.thread, restarted.top) == (stop.thread, ("work", "work.py", BODY_LINE)), ide.stops()
    ide.send(CMD_THREAD_RUN, "*")
    assert ide.output_line("VALUE") == "11"
    assert ide.output_line("VALUE") == "12"
    assert ide.process.wait(30) == 0, ide.log()
    assert {s.thread for s in ide.stops()} == {stop.thread}, ide.stops()
    created = [text for cmd_id, _, text in ide.messages if cmd_id == CMD_THREAD_CREATE]
    assert all('name="MainThread"' in text for text in created), created


RAISING = """\
def boom(x):
    raise ValueError("x is " + str(x))


boom(2)
"""

HANDLING = """\
def boom(x):
    raise ValueError("x is " + str(x))


try:
    boom(2)
except ValueError:
    print("HANDLED", flush=True)
"""


@pytest.mark.parametrize("text, breakpoint, status, tops", [
    # "On termination": the engine prints the program's exception itself,
    # so pydevd never saw it leave the program and did not stop.
    (RAISING, "python-BaseException\tNone\tNone\t0\t1\t0", 1, [("boom", "program.py", 2)]),
    # "On raise": the engine's start-up and exit ran traced on the main
    # thread, and every error that the standard library handled for it
    # (pathlib, os.environ, enum, typing...) was a stop, some two hundred.
    (HANDLING, "python-Exception\tNone\tNone\t1\t0\t0", 0,
     [("boom", "program.py", 2), ("&lt;module&gt;", "program.py", 6)]),
], ids=["uncaught", "on_raise"])
def test_exception_breakpoints_stop_as_under_plain_pydevd(project, session, text, breakpoint, status, tops):
    (project / "program.py").write_text(text)
    runs = []
    for plain in (True, False):
        ide = session(plain=plain, file="program.py")
        ide.send(CMD_ADD_EXCEPTION_BREAK, breakpoint)
        ide.run()
        runs.append(stops_until_exit(ide, lambda ide, stop: ide.resume(stop)))
        assert ide.process.wait(30) == status, ide.log()
    plain_stops, engine_stops = runs
    assert [top for _, top in plain_stops] == tops
    assert engine_stops == plain_stops


WAITING = """\
import time

import work

print("READY", flush=True)
while work.work(1) == 2:
    time.sleep(0.05)
print("VALUE", work.work(1), flush=True)


def own():
    try:
        raise KeyError("the program's own")
    except KeyError:
        pass


own()
"""


def test_an_exception_breakpoint_on_raise_stops_in_no_reload(project, session):
    # The reload's own handled errors (pathlib, copy, tokenize...) were stops
    # of an "on raise" breakpoint, dozens for each save, and so were the
    # loader's for the program's import of a module.
    (project / "waiting.py").write_text(WAITING)
    ide = session(file="waiting.py")
    ide.send(CMD_ADD_EXCEPTION_BREAK, "python-Exception\tNone\tNone\t1\t0\t0")
    ide.run()
    assert ide.output_line("READY") == "", ide.stops()  # a stop before it would hold the program
    save(project / "work.py", edited("    y = x + 5\n"))
    assert ide.output_line("VALUE") == "6", ide.stops()
    stop = ide.next_stop()
    assert stop.top == ("own", "waiting.py", 13), ide.stops()
    ide.resume(stop)
    assert ide.process.wait(30) == 0, ide.log()
    assert len(ide.stops()) == 1, ide.stops()
