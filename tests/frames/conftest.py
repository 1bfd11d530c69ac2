"""Fixtures of the frame reload tests: a stand-in core at builtins.__ts_core__
with a real source registry, recording plug-ins, an injector made with the
engine forced on, and modules written to files, parsed, injected and run."""

import ast
import builtins
import importlib.util
import threading
import logging
import os
import sys
import textwrap
import types

import pytest

from frame_fixtures import INSTALLED, RecordingPlugin, StandInCore
from tessaro.reloader.context import logging_facility
from tessaro.reloader.frames import frame_reload

sys.dont_write_bytecode = True


@pytest.fixture
def installed(monkeypatch):
    """Puts back what set-up installs in builtins when the test ends."""
    for name in INSTALLED:
        if hasattr(builtins, name):
            monkeypatch.setattr(builtins, name, getattr(builtins, name))
        else:
            monkeypatch.setattr(builtins, name, None, raising=False)
            monkeypatch.delattr(builtins, name)


@pytest.fixture
def core(stand_in_core, installed):
    made = stand_in_core(StandInCore)
    return made


@pytest.fixture
def engine_on(switch_profile):
    switch_profile(force_frame_engine=True)


@pytest.fixture
def injector(core, engine_on):
    assert frame_reload.frame_engine_enabled()
    return frame_reload.CodeInjector(core=core, debugger=None)


@pytest.fixture
def plugins(core, injector):
    """plugins(*results) makes recording plug-ins in order (`...` for one that
    gives a memento) and returns the shared log."""
    log = []

    def make(*results):
        core.plugin_manager.plugins[:] = [
            RecordingPlugin(f"p{index}", log, result) for index, result in enumerate(results)]
        injector.refresh_guards()
        return log

    return make


@pytest.fixture
def write(tmp_path):
    folder = tmp_path / "src"
    folder.mkdir()
    stamp = [1_700_000_000]

    def write_file(name, text):
        path = folder / name
        temporary = path.with_name(path.name + ".tmp")
        temporary.write_text(textwrap.dedent(text))
        os.replace(temporary, path)
        stamp[0] += 1
        os.utime(path, (stamp[0], stamp[0]))
        return path

    return write_file


def new_module(name, path):
    module = types.ModuleType(name)
    module.__file__ = str(path)
    return module


@pytest.fixture
def parse(core, write):
    """parse(text, name) writes <name>.py and gives its parsed module."""

    def parse_text(text, name="mod"):
        parsed = core.source_registry.add_module(path=write(f"{name}.py", text), dotted_name=name)
        parsed.preprocess_module()
        parsed.process_module()
        return parsed

    return parse_text


@pytest.fixture
def inject(parse, injector):
    """inject(text, name) gives the injected code of a module file and its
    parsed module."""

    def inject_text(text, name="mod"):
        parsed = parse(text, name)
        tree = ast.parse(parsed.key.path.read_text(), str(parsed.key.path))
        return injector.inject_module(parsed, tree), parsed

    return inject_text


@pytest.fixture
def load(inject):
    """load(text, name) injects a module file and runs it in a new module."""

    def load_text(text, name="mod"):
        code, parsed = inject(text, name)
        module = new_module(name, parsed.key.path)
        exec(code, module.__dict__)
        return module

    return load_text


@pytest.fixture
def load_plain(write):
    """The same file compiled and run plainly."""

    def load_text(text, name="plain"):
        path = write(f"{name}.py", text)
        module = new_module(name, path)
        exec(compile(path.read_text(), str(path), "exec", dont_inherit=True), module.__dict__)
        return module

    return load_text


@pytest.fixture
def debug_records(records):
    """(level name, message) of the shared logger's records, debug level
    included."""
    facade = logging_facility.logger
    base = facade.base_logger
    levels = facade.level, base.level
    facade.level = logging.DEBUG
    base.setLevel(logging.DEBUG)
    yield records
    facade.level, _ = levels
    base.setLevel(levels[1])




# --- restarting stopped frames ------------------------------------------------------

from restart_fixtures import Reloads, StandInBridge, Worker, bridge_module, equip  # noqa: E402


@pytest.fixture
def bridge(monkeypatch):
    made = StandInBridge()
    monkeypatch.setitem(sys.modules, "tessaro.reloader.debugger_bridge", bridge_module())
    return made


@pytest.fixture
def restart_core(core, engine_on, bridge, monkeypatch):
    from tessaro.reloader.runtime_utils import speedup_switch

    monkeypatch.setattr(speedup_switch.speedups, "stored_trace", None)
    return equip(core, bridge)


@pytest.fixture
def reloads(restart_core, write):
    return Reloads(restart_core, write)


@pytest.fixture
def workers(bridge):
    """worker(target, path, stops) starts a traced worker; every one left is
    released and joined at the end."""
    started = []

    def start(target, path, stops=(), inside=None):
        worker = Worker(target, path, stops, bridge, inside)
        started.append(worker)
        return worker

    yield start
    for worker in started:
        worker.release()
        worker.thread.join(5)


class Unparked(BaseException):
    """Ends a frame parked in its guard when the test is over."""


@pytest.fixture
def parking(restart_core, monkeypatch):
    """Parked frames wait in short steps; at the end of the test they leave
    their guard with Unparked."""
    over = threading.Event()
    steps = []

    def step():
        steps.append(threading.get_ident())
        if over.wait(0.02):
            raise Unparked

    monkeypatch.setattr(builtins, "__ts_sleep__", step)
    yield steps
    over.set()
