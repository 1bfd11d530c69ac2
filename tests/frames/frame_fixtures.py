"""Helpers of the frame reload tests: recording plug-ins and mementos, the
stand-in core, a walk over nested code and a trace callback that marks and
moves a frame as the frame reloader will."""

import dis
import sys
import types
from dataclasses import dataclass

from tessaro.reloader import memento_base

# Every builtins name that an injector's set-up installs.
INSTALLED = [
    "__create_function_mementos__", "__create_module_mementos__", "__create_class_mementos__",
    "__ts_sys__", "__function_frame_reload_handler__", "__method_frame_reload_handler__",
    "__module_frame_reload_handler__", "__class_frame_reload_handler__", "__ReturnFromModule__",
    "__ts_sleep__", "__ts_release__", "__ts_end_body__", "__ts_armed__",
]


@dataclass(repr=False)
class RecordingMemento(memento_base.Memento):
    name: str
    log: list

    def restore(self):
        self.log.append(("restore", self.name))

    def cleanup(self):
        self.log.append(("cleanup", self.name))


class RecordingPlugin:
    """Gives a RecordingMemento, or `result` when it is set (a false value, or
    an exception to raise), for each of the three hooks."""

    def __init__(self, name, log, result=...):
        self.name, self.log, self.result = name, log, result

    def _make(self, kind):
        if isinstance(self.result, BaseException):
            raise self.result
        if self.result is not ...:
            return self.result
        self.log.append(("create", self.name, kind))
        return RecordingMemento(self.name, self.log)

    def create_function_memento(self):
        return self._make("function")

    def create_module_memento(self):
        return self._make("module")

    def create_class_memento(self):
        return self._make("class")


class PluginManager:
    def __init__(self):
        self.plugins = []

    def collect_object_kinds(self):
        return []


class StandInCore:
    """What the engine needs of the reload core: its root, its source
    registry and its plug-in manager."""

    def __init__(self, root):
        self.root = root
        self.plugin_manager = PluginManager()
        self.source_registry = None


def code_objects(code):
    """Every code object nested in `code`, `code` first, depth first."""
    found = [code]
    for constant in code.co_consts:
        if isinstance(constant, types.CodeType):
            found.extend(code_objects(constant))
    return found


def guard_line(code):
    """The line of the first instruction after RESUME: the guard's."""
    instructions = list(dis.get_instructions(code))
    at = next(i for i, instruction in enumerate(instructions) if instruction.opname == "RESUME")
    return instructions[at + 1].positions.lineno


class Restart:
    """A line-trace callback that, the first time a frame of code named
    `code_name` reaches the line holding `marker`, marks the frame as
    jump_to_handler will and moves it to its guard's line."""

    def __init__(self, injector, code_name, marker_line, mode):
        self.injector, self.code_name, self.marker_line, self.mode = injector, code_name, marker_line, mode
        self.done = False

    def __call__(self, frame, event, arg):
        if frame.f_code.co_name != self.code_name:
            return None
        return self.local

    def local(self, frame, event, arg):
        if event == "line" and not self.done and frame.f_lineno == self.marker_line:
            self.done = True
            self.injector.mark_frame(frame, self.mode)
            frame.f_lineno = guard_line(frame.f_code)
        return self.local

    def run(self, work):
        sys.settrace(self)
        try:
            return work()
        finally:
            sys.settrace(None)
