"""The code injector: set-up, mementos, module injection and the engine
switch."""

import ast
import builtins
import sys
import threading

import pytest

from tessaro.reloader.errors import crash_reporter
from tessaro.reloader.errors.error_guards import StopExecution, UserCodeError
from tessaro.reloader.frames import frame_reload
from tessaro.reloader.runtime_utils.path_anonymiser import path_anonymiser

CodeInjector = frame_reload.CodeInjector
HANDLERS = {
    "__method_frame_reload_handler__": ("MethodFrameReloadHandler", True),
    "__function_frame_reload_handler__": ("FunctionFrameReloadHandler", True),
    "__module_frame_reload_handler__": ("ModuleFrameReloadHandler", False),
    "__class_frame_reload_handler__": ("ClassFrameReloadHandler", False),
}


def test_import_touches_no_builtins(run_python):
    result = run_python(
        "import builtins, tessaro.reloader\n"
        "before = set(vars(builtins))\n"
        "from tessaro.reloader.frames import frame_reload\n"
        "print(sorted(set(vars(builtins)) - before), frame_reload.__all__)\n"
    )
    assert result.stdout.strip() == "[] ['FrameReloader', 'UpdateFrameAction', 'CodeInjector', 'InjectedCode']"


def test_set_up_installs_builtins(core, engine_on):
    first = CodeInjector(core=core, debugger=None)
    for factory in ["function", "module", "class"]:
        bound = getattr(builtins, f"__create_{factory}_mementos__")
        assert bound.__self__ is first and bound() == []
    assert builtins.__ts_sys__ is sys
    assert builtins.__ReturnFromModule__ is StopExecution and issubclass(StopExecution, Exception)
    assert builtins.__ts_sleep__ is frame_reload.reload_wait_step
    assert builtins.__ts_release__.__self__ is first and builtins.__ts_armed__ is False
    locks = []
    for name, (class_name, has_lock) in HANDLERS.items():
        handler = getattr(builtins, name)
        assert handler is getattr(frame_reload, class_name)
        assert issubclass(handler, frame_reload.ErrorBreakpoints)
        assert isinstance(vars(handler).get("handler_lock"), type(threading.Lock())) is has_lock
        locks.append(vars(handler).get("handler_lock"))
    assert locks[0] is not locks[1]
    second = CodeInjector(core=core, debugger=None)
    assert builtins.__create_class_mementos__.__self__ is second
    assert second == first and CodeInjector.mode_local_name == "__ts_mode__"
    assert (CodeInjector.FrameReloadMode.Restart, CodeInjector.FrameReloadMode.Drop,
            CodeInjector.FrameReloadMode.Stale) == ("Restart", "Drop", "Stale")


@pytest.mark.parametrize("debug", [False, True])
def test_debugger_table_is_left_alone(core, engine_on, switch_profile, debug):
    from _pydevd_bundle import pydevd_dont_trace_files

    switch_profile(force_frame_engine=True, debug=debug)
    before = dict(pydevd_dont_trace_files.DONT_TRACE)
    CodeInjector(core=core, debugger=None)
    assert pydevd_dont_trace_files.DONT_TRACE == before


def test_a_failing_hide_step_leaves_the_builtins_installed(core, engine_on, monkeypatch, records, capsys):
    def broken(self):
        raise OSError("no debugger table")

    monkeypatch.setattr(CodeInjector, "hide_from_debugger", broken)
    injector = CodeInjector(core=core, debugger=None)
    assert builtins.__create_function_mementos__.__self__ is injector
    assert builtins.__ts_end_body__.__self__ is injector
    assert [r.getMessage() for r in records].count("Reloader Error") == 1


def test_results_and_wait_step():
    result = frame_reload.FrameReloadResult
    assert (result().ret, result().error, result(5).ret, result(5).error) == (None, None, 5, None)
    frame_reload.reload_wait_step()


@pytest.mark.parametrize(
    "constants, expected",
    [(("__ts_mode__",), True), (("x", "__ts_mode__", 1), True), (("__ts_mode__ in text",), False),
     ((b"__ts_mode__",), False), ((), False)],
)
def test_is_injected(constants, expected):
    code = compile("pass", "<t>", "exec")
    assert CodeInjector.is_injected(code.replace(co_consts=code.co_consts + constants)) is expected
    assert CodeInjector.is_injected("__ts_mode__") is False


def test_engine_switch(core, switch_profile):
    assert frame_reload.frame_engine_enabled() is False  # no debugger runs the tests
    switch_profile(force_frame_engine=True)
    assert frame_reload.frame_engine_enabled() is True


# --- inject_module ----------------------------------------------------------------


def test_inject_module_logs_the_anonymised_path(inject, debug_records):
    code, parsed = inject("x = 1\n")
    expected = "Injecting " + str(path_anonymiser.anonymise_path(parsed.key.path))
    # Log records keep ASCII only; which word a name gets (some hold other
    # letters, "piñata") depends on how many names the tests before named.
    expected = expected.encode("ascii", "ignore").decode()
    assert [(r.levelname, r.getMessage()) for r in debug_records if r.getMessage().startswith("Injecting")] == [
        ("DEBUG", expected)]
    assert code.co_filename == str(parsed.key.path)


def test_inject_module_takes_the_key_too(parse, injector):
    parsed = parse("def f(): return 1\n")
    code = injector.inject_module(parsed.key, ast.parse(parsed.key.path.read_text()))
    assert frame_reload.FrameMetadata.load(code).full_name == "mod"


def test_injection_failure_switch(parse, injector, switch_profile, debug_records):
    parsed = parse("x = 1\n")
    debug_records.clear()
    switch_profile(force_frame_engine=True, fail_injection=True)
    with pytest.raises(RuntimeError, match="^Injection Error$"):
        injector.inject_module(parsed, ast.parse("x = 1\n"))
    assert debug_records == []


def test_compile_error_is_a_user_error(parse, injector, debug_records, capsys):
    parsed = parse("return 1\n")
    with pytest.raises(UserCodeError) as caught:
        injector.inject_module(parsed, ast.parse("return 1\n"))
    assert isinstance(caught.value.exception, SyntaxError)
    assert ("INFO", "User Error") in [(r.levelname, r.getMessage()) for r in debug_records]


# --- mementos ---------------------------------------------------------------------

MEMENTO_MODULE = """\
class Box:
    made = True

def returns():
    return "value"

def raises():
    raise KeyError("out")

def catches():
    try:
        raise KeyError("in")
    except KeyError:
        pass
    return "caught"
"""


def test_mementos_in_plugin_order_and_cleaned_up_once(load, plugins):
    log = plugins(..., None, False, ...)
    module = load(MEMENTO_MODULE)
    assert log == [("create", "p0", "module"), ("create", "p3", "module"),
                   ("create", "p0", "class"), ("create", "p3", "class"),
                   ("cleanup", "p0"), ("cleanup", "p3"),  # the class body's end
                   ("cleanup", "p0"), ("cleanup", "p3")]  # the module body's end
    assert not {"__mementos__", "__ts_mode__"} & (set(vars(module)) | set(vars(module.Box)))
    for call, outcome in [(module.returns, "value"), (module.raises, KeyError), (module.catches, "caught")]:
        log.clear()
        if outcome is KeyError:
            with pytest.raises(KeyError):
                call()
        else:
            assert call() == outcome
        assert log == [("create", "p0", "function"), ("create", "p3", "function"),
                       ("cleanup", "p0"), ("cleanup", "p3")], call


def test_a_generator_cleans_up_when_it_ends(load, plugins):
    log = plugins(...)
    module = load("def gen():\n    yield 1\n    yield 2\n")
    log.clear()
    generator = module.gen()
    assert next(generator) == 1 and log == [("create", "p0", "function")]
    assert list(generator) == [2] and log[-1] == ("cleanup", "p0")


def test_restart_hands_over_the_first_runs_mementos(load, plugins, injector, monkeypatch):
    from frame_fixtures import Restart

    log = plugins(...)
    module = load("def target():\n    marker = 1\n    return 'old'\n")
    handed = []

    def handler(positional, keywords, mementos):
        handed.extend(mementos)
        for memento in mementos:
            memento.restore()
        return frame_reload.FrameReloadResult(ret="new")

    monkeypatch.setattr(builtins, "__method_frame_reload_handler__", handler)
    log.clear()
    # Past the guard (line 2 is its line too), once the mementos exist.
    assert Restart(injector, "target", 3, "Restart").run(module.target) == "new"
    assert log == [("create", "p0", "function"), ("restore", "p0")]
    assert [m.name for m in handed] == ["p0"]


@pytest.fixture
def reports(monkeypatch):
    sent = []
    monkeypatch.setattr(crash_reporter, "report_exception", sent.append)
    return sent


def test_a_failing_hook_is_reported_once(load, plugins, reports, records, capsys):
    log = plugins(..., RuntimeError("broken hook"))
    module = load("def f():\n    return 'goes on'\n")
    reports.clear(), records.clear(), log.clear()
    assert module.f() == "goes on"
    assert [type(e) for e in reports] == [RuntimeError]
    assert [r.getMessage() for r in records].count("Reloader Error") == 1
    assert log == [("create", "p0", "function"), ("cleanup", "p0")]


def test_release_cleans_up_every_memento(injector, reports, records, capsys):
    done = []

    class Failing:
        def cleanup(self):
            raise OSError("savepoint gone")

    class Recording:
        def cleanup(self):
            done.append("cleaned")

    injector.release_mementos([Failing(), Recording()])
    assert done == ["cleaned"] and [type(e) for e in reports] == [OSError]


def test_no_plugins_no_mementos(load, injector, core, plugins):
    plugins()
    assert builtins.__ts_armed__ is False
    assert injector.create_function_mementos() == []
    module = load("def f():\n    return locals()\n")
    assert module.f() == {}


def test_hooks_see_the_guarded_frame(load, plugins, core):
    seen = []

    class Looking:
        def create_function_memento(self):
            seen.append(frame_reload.guarded_frame.get().f_code.co_name)

    plugins()
    core.plugin_manager.plugins.append(Looking())
    builtins.__ts_armed__ = True
    module = load("def inspected():\n    return 1\n")
    module.inspected()
    assert seen == ["inspected"] and frame_reload.guarded_frame.get() is None


def test_frame_exit_releases_the_frames_mementos(injector, plugins):
    log = plugins(...)
    frames = {}

    def body():
        __mementos__ = injector.create_function_mementos()  # noqa: F841
        frames["f"] = sys._getframe()

    body()
    injector.on_frame_exit(frames["f"])
    assert log == [("create", "p0", "function"), ("cleanup", "p0")]
