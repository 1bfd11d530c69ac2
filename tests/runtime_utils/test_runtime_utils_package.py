"""The utility package binds its modules in a fixed order."""

import sys

import tessaro.reloader.runtime_utils as runtime_utils

ORDER = ["ast_utils", "code_object_tools", "platform_signals", "speedup_switch", "trace_control",
         "source_text_utils", "frame_utils", "interpreter_glue"]


def test_modules_bound_in_order():
    bound = [name for name in vars(runtime_utils) if name in ORDER]
    assert bound == ORDER
    for name in ORDER:
        module = getattr(runtime_utils, name)
        assert sys.modules["tessaro.reloader.runtime_utils." + name] is module


def test_interpreter_glue_exports():
    glue = runtime_utils.interpreter_glue
    assert glue.__all__ == ["exit_with_code", "sleep_for", "print_error"]
    assert runtime_utils.frame_utils.__all__ == [
        "walk_frames", "get_main_frame", "is_debugger_suspend_frame", "is_debugger_frame",
        "write_back_locals"]
