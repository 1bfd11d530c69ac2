"""Reload guards: where they go, that guarded code runs as written, and what
a marked frame does at its guard."""

import ast
import builtins
import os
import sys
import traceback

import pytest

from frame_fixtures import Restart, code_objects
from tessaro.reloader.errors.error_guards import StopExecution
from tessaro.reloader.frames import frame_reload

is_injected = frame_reload.CodeInjector.is_injected


@pytest.mark.parametrize(
    "text, guarded, anchored",
    [
        ("x = 1\n", {"<module>"}, set()),
        ("class A:\n    def m(self): pass\n", {"<module>", "A", "A.m"}, {"A.m"}),
        ("class A:\n    class B:\n        def n(self): pass\n", {"<module>", "A", "A.B.n"}, {"A.B.n"}),
        ("def f():\n    class K:\n        def m(self): pass\n    def g(): pass\n    return K, g\n",
         {"<module>", "f", "f.<locals>.K", "f.<locals>.K.m"}, {"f.<locals>.K.m"}),
        ("async def a():\n    def h(): pass\n    return h\n", {"<module>", "a.<locals>.h"}, set()),
        ("if True:\n    def f(): return [lambda: 0 for _ in ()]\n", {"<module>", "f"}, set()),
    ],
    ids=["module", "class", "class-in-class", "class-in-function", "async-def", "compound"],
)
def test_guard_placement(inject, text, guarded, anchored):
    code, _ = inject(text)
    found = {c.co_qualname for c in code_objects(code) if is_injected(c)}
    assert found == guarded
    with_class_cell = {c.co_qualname for c in code_objects(code) if "__class__" in c.co_freevars}
    assert with_class_cell == anchored


def test_each_body_guarded_once(injector):
    tree = ast.parse("class A:\n    def m(self): pass\ndef f(): pass\n")
    injector.inject_guards(tree)
    text = ast.unparse(tree)
    assert text.count("__create_module_mementos__") == 1
    assert text.count("__create_class_mementos__") == 1
    assert text.count("__create_function_mementos__") == 2
    assert injector.inject_guards(ast.parse("")) is not None
    with pytest.raises(TypeError, match="expects an ast.Module"):
        injector.inject_guards(ast.parse("1", mode="eval"))


RUNS_LIKE_PLAIN = '''\
import dataclasses
import enum
import functools
import typing


def deco(function):
    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        return ("wrapped", function(*args, **kwargs))
    return wrapper


class Base:
    def greet(self):
        return "base"


class Child(Base):
    def greet(self):
        return "child+" + super().greet()


@deco
def decorated(a, b=2):
    return a + b


def signature(a, /, b, *args, c, d=4, **kwargs):
    return (a, b, args, c, d, kwargs)


def generator(n):
    for i in range(n):
        yield i * i
    return "done"


def comprehension(scale):
    def inner(items):
        offset = 1
        return [item * scale + offset for item in items]
    local = 2
    return inner([1, 2, 3]), {k: local for k in "ab"}, sum(x * local for x in range(scale))


square = lambda v: v * v


class Colour(enum.Enum):
    RED = 1
    GREEN = 2

    def label(self):
        return self.name.lower()


class Point(typing.NamedTuple):
    x: int
    y: int = 0

    def norm(self):
        return self.x + self.y


class Movie(typing.TypedDict):
    title: str


@dataclasses.dataclass
class Item:
    name: str
    count: int = 1

    def total(self):
        return self.count * 2


@typing.runtime_checkable
class Sized(typing.Protocol):
    def size(self) -> int: ...


counter = 0


def bump():
    global counter
    counter += 1
    return counter


def fails(n):
    if n > 0:
        return fails(n - 1)
    raise ValueError("bottom")
'''

CALLS = [
    "decorated(1)", "signature(1, 2, 3, c=5, e=6)", "list(generator(4))", "comprehension(3)",
    "square(7)", "Child().greet()", "[c.label() for c in Colour]", "Colour(2).name",
    "Point(3, 4).norm()", "Point._fields", "Movie(title='t')", "Item('a')", "Item('a').total()",
    "dataclasses.fields(Item)[1].default", "isinstance(Item('a'), Sized)", "(bump(), bump())",
    "decorated.__wrapped__.__name__", "list(Colour.__members__)", "Point(1)._replace(y=2)",
]


def frames_of(error):
    return [(frame.lineno, frame.name, frame.line) for frame in traceback.extract_tb(error.__traceback__)][1:]


@pytest.mark.parametrize("armed", [False, True], ids=["plain-path", "armed-path"])
def test_guarded_module_runs_like_the_plain_one(load, load_plain, plugins, armed):
    guarded, plain = load(RUNS_LIKE_PLAIN), load_plain(RUNS_LIKE_PLAIN)
    if armed:
        plugins(...)
    assert builtins.__ts_armed__ is armed
    for call in CALLS:
        assert repr(eval(call, vars(guarded))) == repr(eval(call, vars(plain))), call
    errors = []
    for module in (guarded, plain):
        with pytest.raises(ValueError) as caught:
            module.fails(2)
        errors.append(frames_of(caught.value))
    assert errors[0] == errors[1] and len(errors[0]) == 3
    for name in ["decorated", "signature", "generator", "Child", "fails"]:
        guarded_code = getattr(guarded, name)
        plain_code = getattr(plain, name)
        guarded_code = getattr(guarded_code, "__wrapped__", guarded_code)
        plain_code = getattr(plain_code, "__wrapped__", plain_code)
        if isinstance(guarded_code, type):
            guarded_code, plain_code = guarded_code.greet, plain_code.greet
        assert guarded_code.__code__.co_firstlineno == plain_code.__code__.co_firstlineno
        assert guarded_code.__code__.co_filename == str(guarded.__file__)
    assert plain.__file__ != guarded.__file__


def traced_events(file_name, work, module_bodies=False):
    """(code name, event, line) of every trace event of frames from the file
    named `file_name` (module bodies only when asked), as a debugger sees them."""
    seen = []

    def trace(frame, event, arg):
        if os.path.basename(frame.f_code.co_filename) != file_name or (
                frame.f_code.co_name == "<module>" and not module_bodies):
            return None
        seen.append((frame.f_code.co_qualname, event, frame.f_lineno))
        return trace

    sys.settrace(trace)
    try:
        result = work()
    finally:
        sys.settrace(None)
    return result, seen


@pytest.mark.parametrize("armed", [False, True], ids=["plain-path", "armed-path"])
def test_a_debugger_sees_the_line_events_of_the_plain_code(load, load_plain, plugins, armed):
    # The guards carry no line event of their own: no stop on a `def` or
    # `class` line on entry or exit, none on a breakpoint there per call.
    if armed:
        plugins(...)
    runs = []
    for loader, name in ((load, "guarded_mod"), (load_plain, "plain_mod")):
        module, events = traced_events(f"{name}.py", lambda: loader(RUNS_LIKE_PLAIN, name))
        for call in CALLS:
            _, more = traced_events(f"{name}.py", lambda: eval(call, vars(module)))
            events += more
        runs.append(events)
    assert runs[0] == runs[1]


@pytest.mark.parametrize("text", [
    "CONST = 5\n\n\ndef work(x):\n    return x + CONST\n",
    '# the work module\n"""Work."""\nCONST = 5\n',
    '"""Only a docstring."""\n',
    '"""Doc."""\nfrom __future__ import annotations\nx: int = 1\n',
    "\n\n@staticmethod\ndef f():\n    pass\n",
], ids=["statement-on-line-1", "comment-then-docstring", "docstring-only", "future-import", "decorated"])
def test_a_module_body_has_the_line_events_of_the_plain_code(load, load_plain, text):
    # A breakpoint on the first line used to stop again when the body ended
    # (the guard's end ran on line 1), and a docstring's line never stopped.
    runs = [traced_events(f"{name}.py", lambda: loader(text, name), module_bodies=True)[1]
            for loader, name in ((load, "guarded_body"), (load_plain, "plain_body"))]
    assert runs[0] == runs[1]


@pytest.mark.parametrize(
    "text, expected",
    [
        ('"""Module doc."""\nx = 1\n', {"module": "Module doc."}),
        ('class A:\n    """Class doc."""\n    x = 1\n', {"class": "Class doc."}),
        ('def f():\n    """Function doc."""\n', {"function": "Function doc."}),
        ('def f():\n    """Only doc."""\n    global g\n    g = 1\n', {"function": "Only doc."}),
        ("x = 1\n", {"module": None}),
    ],
    ids=["module", "class", "function", "function-global", "none"],
)
def test_docstrings_stay(load, text, expected):
    module = load(text)
    found = {"module": module.__doc__}
    if hasattr(module, "A"):
        found["class"] = module.A.__doc__
    if hasattr(module, "f"):
        found["function"] = module.f.__doc__
        module.f()
    for kind, doc in expected.items():
        assert found[kind] == doc


def test_future_imports_after_a_docstring(load, injector):
    module = load('"""Doc."""\nfrom __future__ import annotations\ndef f(a: Undefined): pass\n')
    assert module.__doc__ == "Doc." and module.f.__annotations__ == {"a": "Undefined"}
    tree = ast.parse("from __future__ import annotations\nfrom __future__ import generator_stop\nx = 1\n")
    injector.inject_module_guard(tree)
    assert [getattr(s, "names", [None])[0] and s.names[0].name for s in tree.body[:2]] == [
        "annotations", "generator_stop"]
    # Each import keeps its line; the guard shares the last one's.
    assert [s.lineno for s in tree.body[:4]] == [1, 2, 2, 2]


def test_global_and_nonlocal_are_hoisted(load, plugins):
    module = load(
        "total = 0\n"
        "def add(n):\n"
        "    if n:\n"
        "        global total\n"
        "    total += n\n"
        "    return total\n"
        "def outer():\n"
        "    value = 0\n"
        "    def bump():\n"
        "        nonlocal value\n"
        "        value += 1\n"
        "        return value\n"
        "    return bump\n"
    )
    assert (module.add(2), module.add(3)) == (2, 5)
    plugins(...)
    assert module.add(1) == 6 and module.outer()() == 1


GENERATED = {"__mementos__", "__ts_mode__", "__ts_result__", "__ts_return__", "__ts_pass__"}


def test_class_namespaces_hold_no_generated_names(load):
    module = load(
        "import dataclasses, enum, typing\n"
        "class Plain:\n    x = 1\n"
        "class Colour(enum.Enum):\n    RED = 1\n"
        "@dataclasses.dataclass\nclass Item:\n    name: str = 'a'\n"
        "@typing.runtime_checkable\nclass Sized(typing.Protocol):\n    def size(self) -> int: ...\n"
        "class Prepared(type):\n"
        "    @classmethod\n"
        "    def __prepare__(meta, name, bases):\n"
        "        import collections\n"
        "        return collections.UserDict()\n"
        "    def __new__(meta, name, bases, namespace):\n"
        "        return super().__new__(meta, name, bases, dict(namespace))\n"
        "class Custom(metaclass=Prepared):\n    y = 2\n"
    )
    assert module.Custom.y == 2
    for cls in (module.Plain, module.Colour, module.Item, module.Sized, module.Custom):
        assert not GENERATED & set(vars(cls)), cls
    assert not GENERATED & set(vars(module))
    assert [member.name for member in module.Colour] == ["RED"]

    class Unguarded:
        def size(self):
            return 1

    assert isinstance(Unguarded(), module.Sized)


# --- marked frames --------------------------------------------------------------

BODIES = {
    "function": ("def target(a):\n    a = a + 1\n    marker = 1\n    return ('body', a)\n", "target", 3),
    "method": ("class C:\n    def target(self, a):\n        marker = 1\n        return ('body', a)\n", "target", 3),
    "class": ("class target:\n    before = 1\n    marker = 1\n    after = 2\n", "target", 3),
    "module": ("before = 1\nmarker = 1\nafter = 2\n", "<module>", 2),
}


class Parked(Exception):
    pass


@pytest.fixture
def stubs(monkeypatch):
    """Stub handlers in builtins that record their arguments and give back
    `result`; a stub __ts_sleep__ that ends the parked loop on its third call."""
    calls = []
    state = {"result": None, "sleeps": 0}

    def handler(kind):
        def stub(*args):
            calls.append((kind, args))
            return state["result"]
        return stub

    def sleep():
        state["sleeps"] += 1
        if state["sleeps"] == 3:
            raise Parked
    for kind, name in [("method", "__method_frame_reload_handler__"),
                       ("class", "__class_frame_reload_handler__"),
                       ("module", "__module_frame_reload_handler__")]:
        monkeypatch.setattr(builtins, name, handler(kind))
    monkeypatch.setattr(builtins, "__ts_sleep__", sleep)
    return calls, state


def run_marked(injector, inject, kind, mode):
    text, code_name, line = BODIES[kind]
    code, parsed = inject(text)
    namespace = {"__name__": "mod"}
    restart = Restart(injector, code_name, line, mode)

    def work():
        exec(code, namespace)
        if kind == "function":
            return namespace["target"](1)
        if kind == "method":
            return namespace["C"]().target(1)
        return None

    try:
        outcome = restart.run(work)
    except (Parked, StopExecution) as error:
        outcome = type(error).__name__
    assert restart.done
    return outcome, namespace


Result = frame_reload.FrameReloadResult


@pytest.mark.parametrize(
    "kind, mode, result, outcome, names",
    [
        ("function", "Restart", Result(ret="new"), "new", None),
        ("function", "Restart", Result(error=ValueError()), "Parked", None),
        ("function", "Drop", None, None, None),
        ("function", "Stale", None, ("body", 3), None),  # the body runs again on its locals
        ("method", "Restart", Result(ret="new"), "new", None),
        ("method", "Restart", Result(error=True), "Parked", None),
        ("method", "Drop", None, None, None),
        ("method", "Stale", None, ("body", 1), None),
        # The frame is marked before its marker line runs.
        ("class", "Restart", Result(ret={"fresh": 3}), None, {"before": 1, "fresh": 3}),
        ("class", "Restart", Result(error=True), "Parked", None),
        ("class", "Drop", None, None, {"before": 1}),
        ("class", "Stale", None, None, {"before": 1}),
        ("module", "Restart", "module", "StopExecution", {"before": 1, "fresh": 3}),
        ("module", "Restart", Result(error=True), "Parked", None),
        ("module", "Drop", None, "StopExecution", {"before": 1}),
        ("module", "Stale", None, None, {"before": 1, "marker": 1, "after": 2}),
    ],
)
def test_marked_frames_at_their_guard(injector, inject, stubs, kind, mode, result, outcome, names):
    calls, state = stubs
    if result == "module":
        import types
        result = Result(ret=types.SimpleNamespace(fresh=3))
    state["result"] = result
    got, namespace = run_marked(injector, inject, kind, mode)
    assert got == outcome
    handler_kind = "method" if kind in ("function", "method") else kind
    assert [c[0] for c in calls] == ([handler_kind] if mode == "Restart" else [])
    if mode == "Restart" and outcome != "Parked":
        assert state["sleeps"] == 0
    if names is not None:
        space = vars(namespace["target"]) if kind == "class" else namespace
        found = {k: v for k, v in space.items() if not k.startswith("__") or k in GENERATED}
        assert found == names


@pytest.mark.parametrize(
    "signature, call, expected",
    [
        ("a, b=1, *rest, c, d=2, **kw", "(0, 5, 6, 7, c=8, e=9)",
         ((0, 5, 6, 7), {"c": 8, "d": 2, "e": 9})),
        ("a, /, b", "(1, 2)", ((1, 2), {})),
        ("*, c", "(c=3)", ((), {"c": 3})),
        ("", "()", ((), {})),
        ("self, x", "(None, 4)", ((None, 4), {})),
    ],
    ids=["every-kind", "positional-only", "keyword-only", "none", "method-like"],
)
def test_restart_passes_every_argument(injector, inject, stubs, signature, call, expected):
    calls, state = stubs
    text = f"def target({signature}):\n    marker = 1\n    return 'old'\n"
    new = {}
    exec(f"def target({signature}):\n    return 'new'\n", new)

    def rerun(positional, keywords, mementos):
        new["target"](*positional, **keywords)  # the new code binds them as the first call
        return Result(ret=(tuple(positional), dict(keywords)))

    builtins.__method_frame_reload_handler__ = rerun
    code, _ = inject(text)
    namespace = {}
    exec(code, namespace)
    restart = Restart(injector, "target", 2, "Restart")
    assert restart.run(lambda: eval("target" + call, namespace)) == expected


def test_restart_passes_a_reassigned_parameter(injector, inject, stubs):
    calls, state = stubs
    state["result"] = Result(ret="new")
    code, _ = inject("def target(a, *rest):\n    a = 10\n    rest = ()\n    marker = 1\n")
    namespace = {}
    exec(code, namespace)
    Restart(injector, "target", 4, "Restart").run(lambda: namespace["target"](1, 2))
    assert calls == [("method", ([10], {}, []))]


def test_restart_of_a_decorated_function_below_line_one(injector, inject, stubs):
    calls, state = stubs
    state["result"] = Result(ret="new")
    code, _ = inject("x = 1\n\n@staticmethod\n@staticmethod\ndef target(a):\n    marker = 1\n    return 'old'\n")
    namespace = {}
    exec(code, namespace)
    function = namespace["target"].__func__.__func__
    assert function.__code__.co_firstlineno == 3
    assert Restart(injector, "target", 6, "Restart").run(lambda: function(5)) == "new"
    assert calls == [("method", ([5], {}, []))]
