import os
import threading
from pathlib import Path

import pytest

from tessaro.reloader import debugger_bridge
from tessaro.reloader.debugger_bridge import BreakpointSpec

from debugger_fixtures import LineBreakpoint

BreakpointNotFound = debugger_bridge.BreakpointNotFound


@pytest.mark.parametrize("other, equal", [
    (BreakpointSpec(Path("/p/a.py"), 12, "g", condition="x", suspend_policy="ALL"), True),
    (BreakpointSpec("/p/a.py", 12, "f"), True),
    (BreakpointSpec(Path("/p//a.py"), 12, "f"), True),  # the same path, spelled otherwise
    (BreakpointSpec(Path("/p/../p/a.py"), 12, "f"), False),  # not equal as paths
    (BreakpointSpec(Path("/p/a.py"), 13, "f"), False),
    (("/p/a.py", 12), False),
    (None, False),
])
def test_record_equality(other, equal):
    record = BreakpointSpec(Path("/p/a.py"), 12, "f")
    assert (record == other) is equal
    assert (record != other) is not equal


def test_record_surface():
    record = BreakpointSpec("/p/a.py", 12, "pkg.mod.f")
    assert record.file == Path("/p/a.py")
    assert (record.condition, record.expression, record.hit_condition) == (None, None, None)
    assert (record.is_logpoint, record.suspend_policy) == (False, "THREAD")
    with pytest.raises(TypeError):
        hash(record)
    fields = record.to_log_dict()
    assert list(fields) == ["file", "line", "func_name"]
    assert fields["line"] == 12
    assert fields["file"] != "/p/a.py" and fields["file"].endswith(".py")
    assert fields["func_name"].count(".") == 2 and "mod" not in fields["func_name"].split(".")
    assert issubclass(BreakpointNotFound, Exception)


def test_lookup_failure_message(fake_pydevd):
    record = BreakpointSpec("/p/a.py", 12, "f")
    with pytest.raises(BreakpointNotFound) as caught:
        record.find_pydevd_breakpoint(debugger=fake_pydevd.db)
    assert str(caught.value) == "Can't find breakpoint (file:/p/a.py, line:12)"


def test_a_record_under_a_symbolic_link_is_found(tmp_path, fake_pydevd):
    real = tmp_path / "real"
    real.mkdir()
    (real / "m.py").write_text("x = 1\n")
    (tmp_path / "link").symlink_to(real)
    found = LineBreakpoint(3, 3, "f")
    fake_pydevd.db.put(str(real / "m.py"), found)
    record = BreakpointSpec(tmp_path / "link" / "m.py", 3, "f")
    assert record.find_pydevd_breakpoint(debugger=fake_pydevd.db) is found


def test_reading_the_table(bridge, fake_pydevd):
    db = fake_pydevd.db
    db.put("/p/a.py", LineBreakpoint(1, 5, "f", condition="", expression="e", hit_condition=None))
    db.breakpoints["/p/a.py"][99] = LineBreakpoint(2, 7, "g")  # the line comes from the object
    db.breakpoints["/p/empty.py"] = {}
    records = bridge.get_breakpoints()
    assert [(r.file, r.line, r.func_name, r.expression) for r in records] == [
        (Path("/p/a.py"), 5, "f", "e"), (Path("/p/a.py"), 7, "g", None)]
    assert bridge.get_breakpoint_files() == {Path("/p/a.py"), Path("/p/empty.py")}
    copy = bridge.breakpoints_copy()
    assert copy == db.breakpoints and copy is not db.breakpoints
    assert copy["/p/a.py"] is db.breakpoints["/p/a.py"]
    (described,) = [v for v in bridge.describe_breakpoints().values() if v]
    assert described[5] == {"func_name": described[5]["func_name"], "condition": False,
                            "expression": True, "hit_condition": False}


def test_no_debugger(bridge, fake_pydevd):
    fake_pydevd.db = None
    assert bridge.py_db is None
    assert bridge.get_breakpoint_files() == set()
    bridge.log_initial_breakpoints()


SET, REMOVE = 111, 112


@pytest.mark.parametrize("with_ids, record, set_text", [
    (False, BreakpointSpec("/p/a.py", 12, "f", condition="True", expression=""),
     "python-line\t/p/a.py\t12\tf\tTHREAD\tTrue\t"),
    (False, BreakpointSpec("/p/a.py", 12, "f"), "python-line\t/p/a.py\t12\tf\tTHREAD\tNone\tNone"),
    (True, BreakpointSpec("/p/a.py", 12, "f", condition="True", expression="", hit_condition="True"),
     "-1\tpython-line\t/p/a.py\t12\tf\tTrue\t\tTrue\tFalse\tTHREAD"),
    (True, BreakpointSpec("/p/a.py", 12, "f"), "-1\tpython-line\t/p/a.py\t12\tf\tNone\tNone\tNone\tFalse\tTHREAD"),
])
def test_set_and_remove_texts(bridge, fake_pydevd, with_ids, record, set_text):
    fake_pydevd.db._set_breakpoints_with_id = with_ids
    bridge.add_breakpoint(record)
    found = record.find_pydevd_breakpoint(debugger=fake_pydevd.db)
    # The record's values are stored as they are, None included.
    assert (found.condition, found.hit_condition) == (record.condition, record.hit_condition)
    bridge.remove_breakpoint(record)
    remove_id = "-1" if with_ids else "12"
    assert fake_pydevd.commands == [(SET, "", set_text), (REMOVE, "", "python-line\t/p/a.py\t" + remove_id)]
    assert bridge.get_breakpoints() == []


def test_private_ids_count_down(bridge, fake_pydevd):
    fake_pydevd.db._set_breakpoints_with_id = True
    bridge.add_breakpoints([BreakpointSpec("/p/a.py", 1, "f"), BreakpointSpec("/p/a.py", 2, "f")])
    bridge.add_breakpoint(BreakpointSpec("/p/a.py", 1, "f"))  # its own again: the same id
    assert [text.split("\t")[0] for _, _, text in fake_pydevd.commands] == ["-1", "-2", "-1"]


def test_pydevd_output_is_dropped(bridge, fake_pydevd, capfd):
    bridge.add_breakpoint(BreakpointSpec("/p/a.py", 12, "f"))
    assert "pydevd says" not in capfd.readouterr().err


@pytest.mark.parametrize("record", [
    BreakpointSpec("/p/a\tb.py", 3, "f"),
    BreakpointSpec("/p/a.py", 3, "f\nimport os"),
    BreakpointSpec("/p/a.py", 3, "f", hit_condition="1\t2"),
])
def test_a_separator_in_a_field_is_refused_before_sending(bridge, fake_pydevd, record):
    with pytest.raises(BreakpointNotFound):
        bridge.add_breakpoint(record)
    assert fake_pydevd.commands == []


def test_condition_and_expression_travel_escaped(bridge, fake_pydevd):
    bridge.add_breakpoint(BreakpointSpec("/p/a.py", 3, "f", condition="a\tb", expression="x\ny"))
    (_, _, text), = fake_pydevd.commands
    assert text.split("\t")[5:] == ["a@_@TAB_CHAR@_@b", "x@_@NEW_LINE_CHAR@_@y"]


def test_set_failures(bridge, fake_pydevd):
    fake_pydevd.db.refuse = True
    with pytest.raises(BreakpointNotFound):
        bridge.add_breakpoint(BreakpointSpec("/p/a.py", 3, "f"))
    assert len(fake_pydevd.commands) == 1  # sent, then not found
    fake_pydevd.db.refuse = False
    fake_pydevd.process_error = KeyError("inside pydevd")
    import sys
    stderr = sys.stderr
    with pytest.raises(KeyError):
        bridge.add_breakpoint(BreakpointSpec("/p/a.py", 4, "f"))
    assert sys.stderr is stderr


def test_error_breakpoint_leaves_the_users_alone(bridge, fake_pydevd):
    users = LineBreakpoint(30, 30, "f", condition="x > 1")
    fake_pydevd.db.put("/p/a.py", users)
    record = BreakpointSpec("/p/a.py", 30, "f", condition="True", hit_condition="True")
    bridge.add_breakpoint(record)
    bridge.remove_breakpoint(record)
    assert fake_pydevd.commands == []
    assert fake_pydevd.db.breakpoints["/p/a.py"][30] is users and users.condition == "x > 1"
    bridge.remove_breakpoint(BreakpointSpec("/p/b.py", 1, "f"))  # not in the table: nothing
    assert fake_pydevd.commands == []


def test_remove_all(bridge, fake_pydevd):
    assert bridge.remove_all_breakpoints() == []
    for line in (1, 2, 3):
        fake_pydevd.db.put("/p/a.py", LineBreakpoint(line, line, "f"))
    removed = bridge.remove_all_breakpoints()
    assert [r.line for r in removed] == [1, 2, 3]
    assert bridge.get_breakpoints() == []


def test_remove_all_ends_when_pydevd_keeps_them(bridge, fake_pydevd, monkeypatch):
    import sys

    for line in (1, 2):
        fake_pydevd.db.put("/p/a.py", LineBreakpoint(line, line, "f"))
    monkeypatch.setattr(sys.modules["_pydevd_bundle.pydevd_process_net_command"], "process_net_command",
                        lambda **command: fake_pydevd.commands.append(command))
    removed = bridge.remove_all_breakpoints()
    assert [r.line for r in removed] == [1, 1]  # bounded by the starting count
    assert len(fake_pydevd.commands) == 2 and len(bridge.get_breakpoints()) == 2


# --- waiting for a hit ---------------------------------------------------

def flags(bridge):
    return bridge.waiting_for_hit, bridge.stop_waiting


def test_wait_already_hit(bridge, fake_pydevd, sleeps):
    hit = LineBreakpoint(3, 3, "f")
    hit._hit_count = 1
    fake_pydevd.db.put("/p/a.py", hit)
    bridge.wait_for_hit(BreakpointSpec("/p/a.py", 3, "f"))
    assert sleeps == [] and flags(bridge) == (False, False)


def test_wait_never_hit(bridge, fake_pydevd, sleeps):
    fake_pydevd.db.put("/p/a.py", LineBreakpoint(3, 3, "f"))
    bridge.stop_waiting = True  # a request before the start has no effect
    bridge.wait_for_hit(BreakpointSpec("/p/a.py", 3, "f"))
    assert sleeps == [0.1] * 51 and flags(bridge) == (False, False)


def test_wait_for_a_missing_breakpoint_sleeps_not(bridge, sleeps):
    bridge.wait_for_hit(BreakpointSpec("/p/other.py", 3, "f"))
    assert sleeps == [] and flags(bridge) == (False, False)


def test_wait_error(bridge, fake_pydevd, sleeps):
    class Broken(LineBreakpoint):
        @property
        def _hit_count(self):
            raise ValueError("broken")

        @_hit_count.setter
        def _hit_count(self, value):
            pass

    fake_pydevd.db.put("/p/a.py", Broken(3, 3, "f"))
    with pytest.raises(ValueError):
        bridge.wait_for_hit(BreakpointSpec("/p/a.py", 3, "f"))
    assert flags(bridge) == (False, False)


def test_cancel_from_another_thread(bridge, fake_pydevd, monkeypatch):
    from tessaro.reloader.runtime_utils import interpreter_glue

    fake_pydevd.db.put("/p/a.py", LineBreakpoint(3, 3, "f"))
    waiter_sleeps = []
    cancelled = threading.Event()
    seen = {}

    def sleep_for(seconds):
        if seconds == 0.01:  # the canceller's step
            seen.setdefault("stop_while_waiting", flags(bridge))
            return
        waiter_sleeps.append(seconds)
        if len(waiter_sleeps) == 3:
            canceller = threading.Thread(target=lambda: (bridge.cancel_hit_wait(), cancelled.set()))
            canceller.start()
            while not bridge.stop_waiting:
                pass
            seen["canceller_done_early"] = cancelled.is_set()

    monkeypatch.setattr(interpreter_glue, "sleep_for", sleep_for)
    bridge.cancel_hit_wait()  # no wait running: returns at once
    assert flags(bridge) == (False, False)
    bridge.wait_for_hit(BreakpointSpec("/p/a.py", 3, "f"))
    assert cancelled.wait(5)
    assert len(waiter_sleeps) == 3  # ended at its next poll
    assert seen["canceller_done_early"] is False
    assert flags(bridge) == (False, False)


# --- change logging -------------------------------------------------------

def change_records(records):
    return [r for r in records if r.getMessage() in ("Breakpoints changed", "Initial breakpoints")]


def test_change_logging(bridge, fake_pydevd, records):
    db = fake_pydevd.db
    bridge.log_initial_breakpoints()
    assert [r.getMessage() for r in change_records(records)] == ["Initial breakpoints"]
    assert change_records(records)[0].data == {}
    assert db.on_breakpoints_changed(removed=True) == ("changed", True)
    assert len(change_records(records)) == 1  # unchanged table: nothing
    db.put("/p/a.py", LineBreakpoint(3, 3, "f", condition="secret()"))
    assert db.on_breakpoints_changed() == ("changed", False)
    last = change_records(records)[-1]
    assert last.getMessage() == "Breakpoints changed"
    (lines,) = last.data.values()
    assert lines[3]["condition"] is True and "secret" not in repr(last.data)
    assert bridge.last_breakpoints == db.breakpoints
    db.on_breakpoints_changed()
    assert len(change_records(records)) == 2
    bridge.log_initial_breakpoints()  # after a change: nothing
    assert len(change_records(records)) == 2


def test_initial_breakpoints_listed(bridge, fake_pydevd, records):
    fake_pydevd.db.put("/p/a.py", LineBreakpoint(3, 3, "f"))
    fake_pydevd.db.put("/p/b.py", LineBreakpoint(4, 4, "g"))
    bridge.log_initial_breakpoints()
    (line,) = change_records(records)
    assert sorted(len(v) for v in line.data.values()) == [1, 1]


def test_change_wrapper_passes_errors(bridge, fake_pydevd, monkeypatch, records):
    # The wrapper stands on the class; the original it holds raises.
    def failing(self, removed=False):
        raise OSError("pydevd failed")

    wrapped = type(fake_pydevd.db).__dict__["on_breakpoints_changed"]
    monkeypatch.setattr(type(fake_pydevd.db), "on_breakpoints_changed", failing)
    bridge.patch_breakpoints_changed()
    fake_pydevd.db.put("/p/a.py", LineBreakpoint(3, 3, "f"))
    with pytest.raises(OSError):
        fake_pydevd.db.on_breakpoints_changed()
    assert change_records(records) == []
    assert wrapped is not failing
