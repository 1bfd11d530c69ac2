"""The project's error log: every internal error appends its full traceback
to `.tessaro/errors.log`, and the notice names that file and claims a report
only when one was sent."""

import os
import stat
import traceback

import pytest

from tessaro.reloader.context import constants
from tessaro.reloader.errors import error_guards as g
from tessaro.reloader.runtime_utils import interpreter_glue

MARK = "==== "
CAP = 1 << 20


def fail_in_own_code():
    """Raises from a function whose file is one of the system's own, as a
    failure deep in the system would."""
    own_file = os.path.join(str(interpreter_glue.package_folder()), "reloader", "own_step.py")
    namespace = {}
    exec(compile("def own_step():\n    raise ValueError('lost in the system')\n", own_file, "exec"), namespace)
    namespace["own_step"]()


def guarded_failure():
    with pytest.raises(g.HandledError) as caught:
        with g.error_guard():
            fail_in_own_code()
    return caught.value.exception


def mode(path):
    return stat.S_IMODE(path.stat().st_mode)


@pytest.mark.parametrize("endpoint", [False, True], ids=["no-endpoint", "endpoint"])
def test_the_notice_names_the_log_and_claims_a_report_only_when_sent(request, endpoint, error_log, capfd):
    if endpoint:
        request.getfixturevalue("crash_reports")
    error = guarded_failure()
    reported = f" {constants.ERROR_REPORTED_TEXT}" if endpoint else ""
    assert capfd.readouterr().err == (
        f"{constants.INTERNAL_ERROR_TEXT}{reported} {constants.ERROR_LOG_TEXT.format(error_log)}\n")
    # The whole traceback, the system's own frames included (the console's
    # cleaned form leaves them out), after a header line.
    full = "".join(traceback.format_exception(error))
    assert 'own_step.py", line 2, in own_step' in full
    assert 'own_step.py' not in g.clean_traceback(full)
    text = error_log.read_text()
    header, _, rest = text.partition("\n")
    assert header.startswith(MARK) and header.endswith(f"process {os.getpid()}: Reloader Error")
    assert rest.startswith(full)
    assert "Met in thread 'MainThread', whose stack was:" in rest and "guarded_failure" in rest
    assert mode(error_log) == 0o600


def test_entries_are_appended_and_the_mode_is_put_back(error_log):
    error_log.parent.mkdir(parents=True)
    error_log.write_text(f"{MARK}an entry of an earlier run\n")
    error_log.chmod(0o644)
    guarded_failure()
    guarded_failure()
    text = error_log.read_text()
    assert text.startswith(f"{MARK}an entry of an earlier run\n")
    assert text.count("ValueError: lost in the system") == 2 and mode(error_log) == 0o600


# A log grown by this version stays just under the cap until an entry would
# pass it; one grown elsewhere may be over it already.
@pytest.mark.parametrize("entry_size", [340 * 1024, 400 * 1024], ids=["filling-up", "over-already"])
def test_the_log_stays_under_one_mib_by_dropping_the_oldest_entries(error_log, entry_size):
    error_log.parent.mkdir(parents=True)
    old = [f"{MARK}old entry {n}\n" + f"{n}" * entry_size + "\n" for n in range(3)]
    error_log.write_text("".join(old))
    guarded_failure()
    text = error_log.read_text()
    assert len(text.encode()) <= CAP
    assert text.startswith(old[1] + old[2] + MARK)  # whole entries, the oldest gone
    assert "ValueError: lost in the system" in text.split("\n" + MARK)[-1]


@pytest.mark.parametrize("blocker", ["file-as-folder", "link"])
def test_an_unwritable_log_is_said_and_the_guard_goes_on(error_log, tmp_path, capfd, blocker):
    if blocker == "file-as-folder":
        error_log.parent.parent.mkdir()
        error_log.parent.write_text("not a folder")
    else:
        # A link planted where the log goes is not followed.
        error_log.parent.mkdir(parents=True)
        target = tmp_path / "elsewhere.txt"
        target.write_text("kept\n")
        error_log.symlink_to(target)
    guarded_failure()
    err = capfd.readouterr().err
    assert err.startswith(f"{constants.INTERNAL_ERROR_TEXT} Its traceback could not be written to {error_log}: ")
    if blocker == "link":
        assert (tmp_path / "elsewhere.txt").read_text() == "kept\n"
