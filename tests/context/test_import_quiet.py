"""Importing the package starts nothing, installs nothing and prints nothing."""


def test_import_has_no_side_effects(run_python):
    code = (
        "import signal, threading\n"
        "before = {s: signal.getsignal(s) for s in signal.valid_signals()}\n"
        "import tessaro.reloader\n"
        "import tessaro.reloader.context.logging_facility as facility\n"
        "facility.logger.info('recorded, not shown')\n"
        "assert {s: signal.getsignal(s) for s in signal.valid_signals()} == before\n"
        "assert threading.active_count() == 1, threading.enumerate()\n")
    result = run_python(code)
    assert (result.stdout, result.stderr) == ("", "")
