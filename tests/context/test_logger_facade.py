"""The logger facade: threshold, routing to console and file, message text."""

import logging
import os
import re

import pytest

from tessaro.reloader.context import logging_facility
from tessaro.reloader.context.enums import LogLevel
from tessaro.reloader.context.logging_facility import PrefixedLogger, logger


def heads(text):
    """The first line of each record, without its elapsed time."""
    return [re.sub(r"\(-?\d+\.\d{4}\)", "", line) for line in text.splitlines() if line.startswith("[")]


def test_delivered_facade_is_quiet_at_info():
    assert logger.level == logging.INFO
    assert logger.base_logger.level == logging.INFO
    assert logger.console_handler.level == logging.CRITICAL + 10
    assert logger.base_logger.handlers == [logger.console_handler]  # no log file
    assert isinstance(logger.base_logger, logging_facility.CallerAwareLogger)


def test_below_threshold_nothing_is_recorded_or_touched(records):
    extra = {"a": 1}
    logger.debug("hidden", extra)
    logger.log(5, "hidden too", extra, with_traceback=True)
    assert records == [] and extra == {"a": 1}


def test_console_off_with_log_file_writes_the_file_only(switch_profile, new_logger, tmp_path, capsys):
    log_file = tmp_path / "tessaro.log"
    log_file.write_text("earlier run\n")
    switch_profile(log_file=str(log_file))
    facade = new_logger()
    facade.info("info line")
    facade.warning("warning line")
    facade.error("error line")
    facade.critical("critical line")
    facade.message("shown to the user")
    captured = capsys.readouterr()
    assert captured.err == ""
    assert captured.out == "shown to the user\n"
    text = log_file.read_text()
    assert text.startswith("earlier run\n")  # appended, not truncated
    assert heads(text) == ["[INFO]:info line", "[WARNING]:warning line", "[ERROR]:error line",
                           "[CRITICAL]:critical line", "[MSG]:shown to the user"]


def test_console_log_and_debug_logging_switch_the_console_on(switch_profile, new_logger, capsys):
    switch_profile(console_log=True, debug_logging=True)
    facade = new_logger()
    assert facade.level == logging.DEBUG
    assert facade.console_handler.level == logging.DEBUG
    facade.debug("a detail", {"n": 1})
    facade.message("hello")
    captured = capsys.readouterr()
    assert captured.out == "hello\n"  # printed once plainly, and once as a record on stderr
    assert heads(captured.err) == ["[DEBUG]:a detail", "[MSG]:hello"]
    assert "{'n': 1}" in captured.err.splitlines()


def test_set_level_moves_threshold_and_library_level(new_logger):
    facade = new_logger()
    seen = []
    collect = logging.Handler()
    collect.emit = seen.append
    facade.base_logger.addHandler(collect)
    facade.debug("dropped")
    assert not facade.base_logger.isEnabledFor(logging.DEBUG)  # the library caches this answer
    facade.set_level(logging.DEBUG)
    facade.debug("kept")
    assert [r.getMessage() for r in seen] == ["kept"]
    assert (facade.level, facade.base_logger.level) == (logging.DEBUG, logging.DEBUG)
    assert facade.console_handler.level == logging.CRITICAL + 10  # console_log is off


def test_message_prints_full_text_and_records_ascii(records, capsys):
    logger.message("reload 日本 done, café")
    assert capsys.readouterr().out == "reload 日本 done, café\n"
    record = records[-1]
    assert (record.levelno, record.levelname) == (25, "MSG")
    assert record.getMessage() == "reload  done, caf"


def test_message_to_the_error_printer(switch_profile, records, capsys):
    pytest.importorskip("tessaro.reloader.runtime_utils.interpreter_glue")
    from tessaro.reloader.errors.test_hooks import TestKind

    switch_profile(test_kind=TestKind.unit)  # the printer then writes to the current stderr
    logger.message("red alert", print_error=True)
    captured = capsys.readouterr()
    assert captured.out == "" and "red alert" in captured.err
    assert records[-1].getMessage() == "red alert"


def test_percent_signs_are_kept(records):
    logger.info("100% of %s done %d")
    record = records[-1]
    assert record.args is None or record.args == ()
    assert record.getMessage() == "100% of %s done %d"
    assert logging_facility.ConsoleFormatter().format(record).split("\n")[0].endswith(")100% of %s done %d")


def test_records_carry_their_data_and_skip_root_handlers(records):
    seen_by_root = []
    root_handler = logging.Handler()
    root_handler.emit = seen_by_root.append
    logging.getLogger().addHandler(root_handler)
    try:
        logger.warning("with data", {"file": "a.py"})
        logger.info("without data")
    finally:
        logging.getLogger().removeHandler(root_handler)
    assert [r.data for r in records] == [{"file": "a.py"}, {}]
    assert seen_by_root == []


def raise_quoted():
    raise ValueError('bad "quoted" value')


def test_traceback_data_is_quoted_and_masked(records, monkeypatch):
    pytest.importorskip("tessaro.reloader.runtime_utils.path_anonymiser")
    monkeypatch.chdir(os.path.dirname(__file__))
    try:
        raise_quoted()
    except ValueError:
        logger.error("failed", with_traceback=True)
    text = records[-1].data["traceback"]
    assert '"' not in text
    assert "ValueError: bad 'quoted' value" in text
    assert "File '<cwd>" + os.sep + os.path.basename(__file__) + "'" in text
    assert os.path.dirname(__file__) not in text
    logger.warning("no exception", with_traceback=True)
    assert records[-1].data["traceback"] == "NoneType: None\n"


def test_traceback_leaves_callers_mapping_alone(records):
    pytest.importorskip("tessaro.reloader.runtime_utils.path_anonymiser")
    extra = {"file": "a.py"}
    try:
        raise KeyError("x")
    except KeyError:
        logger.error("first", extra, with_traceback=True)
    logger.error("second", extra)
    assert extra == {"file": "a.py"}
    assert "traceback" in records[0].data
    assert records[1].data == {"file": "a.py"}


@pytest.mark.parametrize("name, text", [("cache", "(cache) miss"), (42, "(42) miss")])
def test_prefixed_view(records, name, text):
    view = logger.prefixed(name)
    assert view == PrefixedLogger(name=name, parent=logger)
    assert view.add_prefix("miss") == text
    view.warning("miss", {"k": 1})
    view.info("miss")
    assert [(r.levelno, r.getMessage(), r.data) for r in records] == [
        (LogLevel.WARNING, text, {"k": 1}), (LogLevel.INFO, text, {})]
    assert not hasattr(view, "critical") and not hasattr(view, "message")


def test_flushing_and_signals_leave_the_facade_recording(records):
    logger.flush_and_stop()
    logger.on_signal(15, None)
    logger.flush(wait=True)
    logger.info("still here")
    assert records[-1].getMessage() == "still here"


def test_signal_callback_is_registered_with_priority_10():
    glue = pytest.importorskip("tessaro.reloader.runtime_utils.interpreter_glue")
    platform = pytest.importorskip("tessaro.reloader.runtime_utils.platform_signals")
    ours = [h for h in glue.SignalHandlerRegistry.handlers if h.callback == logger.on_signal]
    assert len(ours) == 1
    assert ours[0].priority == 10 and ours[0].signals is platform.handled_signals


def test_info_records_are_made_only_for_a_handler_that_takes_them(new_logger, monkeypatch):
    facade = new_logger()
    made = []
    monkeypatch.setattr(logging.Logger, "handle", lambda self, record: made.append(record.levelname))
    facade.info("no handler takes info: no record")
    facade.warning("warnings are always made")
    assert made == ["WARNING"] and not facade.is_enabled_for(logging.INFO)

    listener = logging.NullHandler()
    facade.base_logger.addHandler(listener)
    facade.info("taken")
    assert made[-1] == "INFO" and facade.is_enabled_for(logging.INFO)

    listener.setLevel(logging.WARNING)
    assert not facade.is_enabled_for(logging.INFO)
    facade.base_logger.addFilter(lambda record: True)  # filters see every record
    assert facade.is_enabled_for(logging.INFO)
    assert not facade.is_enabled_for(logging.DEBUG)  # below the threshold
    logging.disable(logging.INFO)
    try:
        assert not facade.is_enabled_for(logging.INFO)
    finally:
        logging.disable(logging.NOTSET)
