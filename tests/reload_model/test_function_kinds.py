"""Functions: patched in place, moved, replaced when decorators change,
added in the live module, refused when deleted."""

import __future__
import asyncio
import builtins
import functools
import inspect
import sys
import traceback

import pytest

from object_kinds_fixtures import names
from tessaro.reloader.errors.error_guards import DetailedError
from tessaro.reloader.runtime_utils.path_anonymiser import path_anonymiser

BASE = '''\
import functools


def deco(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return ("deco", fn(*args, **kwargs))
    return wrapper


def other(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return ("other", fn(*args, **kwargs))
    return wrapper


def f(x=1, *, y=2):
    """old doc"""
    return x + y
'''


@pytest.fixture
def loaded(kinds):
    node = kinds.load("m", BASE)
    importer = kinds.importer("imp", "from m import f\n")
    return node, sys.modules["m"], importer


@pytest.mark.parametrize("edit, action, result", [
    (("return x + y", "return x * y"), "FunctionObject.Update", 2),
    (("def f(x=1", "def f(x=5"), "FunctionObject.Update", 7),
    (("*, y=2", "*, y=7"), "FunctionObject.Update", 8),
    (('"""old doc"""', '"""old doc"""\n    # a comment'), "FunctionObject.Update", 3),
    (("import functools\n", "import functools\n\n\n# pushed\n\n"), "FunctionObject.Move", 3),
])
def test_an_edited_function_is_patched_in_place(kinds, loaded, edit, action, result):
    node, live, importer = loaded
    f = live.f
    code, defaults, kwdefaults = f.__code__, f.__defaults__, f.__kwdefaults__
    actions = kinds.reload(node, BASE.replace(*edit))
    assert names(a for a in actions if a.obj.name == "f") == [action]
    assert live.f is f and importer.f is f
    assert f() == result
    kinds.undo()
    assert (f.__code__, f.__defaults__, f.__kwdefaults__) == (code, defaults, kwdefaults)
    assert f() == 3


def test_a_moved_function_reports_the_file_line(kinds, loaded):
    node, live, _ = loaded
    text = BASE.replace("import functools\n", "import functools\n\n\n\n") + "    raise ValueError(x)\n"
    kinds.reload(node, text.replace("return x + y\n", "x = x + y\n"))
    raising = kinds.refreshed(node)
    text = text.replace("import functools\n", "import functools\n# one more\n").replace("return x + y\n", "x = x + y\n")
    assert names(a for a in kinds.reload(raising, text) if a.obj.name == "f") == ["FunctionObject.Move"]
    with pytest.raises(ValueError) as caught:
        live.f()
    line = traceback.extract_tb(caught.tb)[-1].lineno
    assert text.splitlines()[line - 1].strip() == "raise ValueError(x)"


def test_the_docstring_follows(kinds, loaded):
    node, live, _ = loaded
    assert names(kinds.reload(node, BASE.replace("old doc", "new doc"))) == ["FunctionObject.Update"]
    assert live.f.__doc__ == "new doc"
    kinds.undo()
    assert live.f.__doc__ == "old doc"


ANNOTATED = BASE + '''

class Box:
    pass


def a(x: int, box: Box) -> int:
    return x


@deco
def d(x: int) -> int:
    return x
'''


# Annotations used to stay the old ones after an edit of them alone. The
# entries the edit left keep their live values: the live Box, never the
# sandbox's.
@pytest.mark.parametrize("edit, name, key, now", [
    (("def a(x: int", "def a(x: str"), "a", "x", str),
    ((") -> int:\n    return x\n\n\n@deco", ") -> str:\n    return x\n\n\n@deco"), "a", "return", str),
    (("def d(x: int)", "def d(x: str)"), "d", "x", str),
])
def test_annotations_follow_and_roll_back(kinds, edit, name, key, now):
    node = kinds.load("m", ANNOTATED)
    live = sys.modules["m"]
    shown = getattr(live, name)
    before = shown.__annotations__
    assert names(a for a in kinds.reload(node, ANNOTATED.replace(*edit)) if a.obj.name == name) == [
        "FunctionObject.Update"]
    assert shown.__annotations__[key] is now
    assert inspect.unwrap(shown).__annotations__ is shown.__annotations__
    assert live.a.__annotations__["box"] is live.Box
    kinds.undo()
    assert shown.__annotations__ is before and inspect.unwrap(shown).__annotations__ is before


def test_a_body_edit_keeps_the_live_annotations(kinds):
    node = kinds.load("m", ANNOTATED)
    live = sys.modules["m"]
    before = live.a.__annotations__
    kinds.reload(node, ANNOTATED.replace("    return x\n\n\n@deco", "    return -x\n\n\n@deco"))
    assert live.a(1, None) == -1 and live.a.__annotations__ is before


def test_an_unchanged_function_gives_nothing(kinds, loaded):
    node, _, _ = loaded
    assert kinds.compare(node, BASE) == []


@pytest.mark.parametrize("before, after", [
    ("def f(", "@deco\ndef f("),
    ("@deco\ndef f(", "def f("),
    ("@deco\ndef f(", "@other\ndef f("),
])
def test_a_decorator_change_replaces_the_function_built_in_the_live_module(kinds, before, after):
    text = BASE.replace("def f(", before)
    node = kinds.load("m", text)
    importer = kinds.importer("imp", "from m import f\n")
    live = sys.modules["m"]
    old = live.f
    actions = kinds.reload(node, text.replace(before, after))
    assert names(actions) == ["FunctionObject.DeepUpdate"]
    assert importer.f is live.f and live.f is not old
    assert live.f.__globals__ is live.__dict__
    assert live.f() == {"def f(": 3, "@deco\ndef f(": ("deco", 3), "@other\ndef f(": ("other", 3)}[after]
    kinds.undo()
    assert live.f is old and importer.f is old


def test_a_closure_that_grew_rolls_back(kinds):
    text = '''\
def make():
    a = 1
    def f():
        return a
    return f

f = make()
'''
    node = kinds.load("m", text)
    live = sys.modules["m"]
    code = live.f.__code__
    with pytest.raises(ValueError):
        kinds.reload(node, text.replace("a = 1", "a = 1\n    b = 2").replace("return a", "return a + b"))
    kinds.undo()
    assert live.f.__code__ is code and live.f() == 1


def test_a_deleted_function_is_refused_before_anything_runs(kinds, loaded):
    node, live, _ = loaded
    with pytest.raises(DetailedError) as caught:
        kinds.compare(node, BASE.replace("def f(", "def renamed("))
    assert caught.value.fields == {"reason": "Function deleted",
                                   "function": path_anonymiser.anonymise_dotted_name("m.f")}
    assert kinds.executed == [] and live.f() == 3


# The text of an added function; its code starts on the line marked "# first".
ADDED = {
    "plain": "def g():  # first\n    return 'g'\n",
    "under an if": "if True:\n    def g():  # first\n        return 'g'\n",
    "decorated": "@deco  # first\ndef g():\n    return 'g'\n",
    "lambda": "g = lambda: 'g'  # first\n",
}


@pytest.mark.parametrize("added", ADDED.values(), ids=ADDED.keys())
def test_an_added_function_is_bound_in_the_live_module(kinds, loaded, added):
    node, live, _ = loaded
    text = BASE + "\n\n" + added
    assert names(kinds.reload(node, text))[0] == "FunctionObject.Add"
    g = live.g
    assert g.__globals__ is live.__dict__
    assert g() in ("g", ("deco", "g"))
    inner = getattr(g, "__wrapped__", g)
    first = next(number for number, line in enumerate(text.splitlines(), 1) if line.endswith("# first"))
    assert inner.__code__.co_firstlineno == first
    assert inner.__code__.co_filename == str(node.path)
    # Compiled as the sandbox compiles it: the next reload of the same text
    # finds nothing to do, not a move.
    assert kinds.compare(kinds.refreshed(node), text) == []
    kinds.undo()
    assert not hasattr(live, "g")


def test_an_add_whose_decorator_raised_undoes_quietly(kinds, loaded):
    node, live, _ = loaded
    live.boom = None  # not in the tree: the decorator looks it up in the live module
    text = BASE + "\n\ndef boom(fn):\n    raise RuntimeError('no')\n\n@boom\ndef g():\n    pass\n"
    with pytest.raises(RuntimeError):
        kinds.run([a for a in kinds.compare(node, text) if a.obj.name == "g"])
    kinds.undo()
    assert not hasattr(live, "g")


def test_an_add_undo_keeps_a_binding_made_since(kinds, loaded):
    node, live, _ = loaded
    kinds.reload(node, BASE + "\n\ndef g():\n    pass\n")
    live.g = replacement = object()
    kinds.undo()
    assert live.g is replacement


def test_a_list_of_functions_holds_an_added_function(kinds):
    text = "def f():\n    return 1\n\nHANDLERS = [f]\n"
    node = kinds.load("m", text)
    live = sys.modules["m"]
    handlers = live.HANDLERS
    kinds.reload(node, "def f():\n    return 1\n\ndef g():\n    return 2\n\nHANDLERS = [f, g]\n")
    assert live.HANDLERS is handlers
    assert handlers[0] is live.f and handlers[1] is live.g
    assert live.g.__globals__ is live.__dict__


def test_a_function_that_became_an_alias_is_replaced_by_the_live_function(kinds):
    text = "def g():\n    return 'g'\n\ndef f():\n    return 'f'\n"
    node = kinds.load("m", text)
    importer = kinds.importer("imp", "from m import f\n")
    live = sys.modules["m"]
    assert names(kinds.reload(node, "def g():\n    return 'g'\n\nf = g\n")) == ["FunctionObject.DeepUpdate"]
    assert live.f is live.g and importer.f is live.g


# The module's own def in a block that also imports the name, where the
# import failed: the live function is the module's, patched in place, and a
# `from m import f` made before the edit runs the new code.
OWN_IN_BLOCKS = {
    "except fallback": "try:\n    from not_installed import f\nexcept ImportError:\n    def f():\n        return 'old'\n",
    "second fallback": "try:\n    from not_installed import f\nexcept ImportError:\n    try:\n"
                       "        from not_installed_either import f\n    except ImportError:\n"
                       "        def f():\n            return 'old'\n",
    "else branch": "if False:\n    from not_installed import f\nelse:\n"
                   "    def f():\n        return 'old'\n",
    "else alone": "if False:\n    pass\nelse:\n    def f():\n        return 'old'\n",
    "cached fallback": "import functools\ntry:\n    from not_installed import f\nexcept ImportError:\n"
                       "    @functools.lru_cache\n    def f():\n        return 'old'\n",
}


@pytest.mark.parametrize("text", OWN_IN_BLOCKS.values(), ids=OWN_IN_BLOCKS.keys())
def test_an_own_function_in_a_block_is_patched_in_place(kinds, text):
    node = kinds.load("m", text)
    importer = kinds.importer("imp", "from m import f\n")
    live = sys.modules["m"]
    f = live.f
    actions = kinds.reload(node, text.replace("'old'", "'new'"))
    assert [a.obj.type_name for a in actions if a.obj.name == "f"] != ["Foreigner"]
    assert live.f is f and importer.f is f and f() == "new"
    kinds.undo()
    assert f() == "old"


# The import ran: the name holds another module's function, a foreigner
# whatever the fallback's text. It used to be taken for the module's own (the
# key of its def had won), and dropping the fallback was refused as
# "Function deleted". `fast` is a project module the reloader has parsed, or
# one it has not.
@pytest.mark.parametrize("text, parsed", [
    ("try:\n    from fast import f\nexcept ImportError:\n    def f():\n        return 'old'\n", True),
    ("from fast import f\nif False:\n    def f():\n        return 'old'\n", False),
])
def test_an_imported_function_beside_a_fallback_stays_foreign(kinds, text, parsed):
    (kinds.load if parsed else kinds.importer)("fast", "def f():\n    return 'fast'\n")
    node = kinds.load("m", text)
    live = sys.modules["m"]
    f = live.f
    assert f.__module__ == "fast"
    assert kinds.reload(node, text.replace("'old'", "'new'")) == []
    assert kinds.reload(kinds.refreshed(node), "from fast import f\n") == []
    assert live.f is f and f() == "fast"


def test_the_helpers_the_frame_engine_reads(kinds):
    from tessaro.reloader.reload_model import object_kinds

    node = kinds.load("m", BASE + "\n\n@deco\ndef h(a, b=1):\n    pass\n")
    live = sys.modules["m"]
    f, h = node.children["f"], node.children["h"]
    assert f.function_id() == id(live.f) and h.function_id() == id(live.h.__wrapped__)
    assert h.parameter_names() == ["a", "b"]
    assert h.first_line() == live.h.__wrapped__.__code__.co_firstlineno
    assert object_kinds.FunctionObject.find_by_code(node, live.h.__wrapped__.__code__) is h
    assert object_kinds.FunctionObject.find_by_code(node, (lambda: 0).__code__) is None
    assert h.denotes_same_function("h", live.h) and not h.denotes_same_function("h", live.f)
    assert f.patched_attributes() == ["__code__", "__defaults__", "__kwdefaults__", "__annotations__", "__doc__"]
    assert f.patched_attributes() is not f.patched_attributes()


def test_an_added_function_after_a_disk_cache_hit(kinds):
    from tessaro.reloader import source

    node = kinds.load("m", BASE)
    live = sys.modules["m"]
    new_text = BASE + "\n\ndef g():  # first\n    return 'g'\n"
    path = kinds.project("m", new_text)
    first = source.SourceRegistry(kinds.core).add_module(path=path, dotted_name="m")
    first.preprocess_module()
    first.process_module()  # stores the entry the next parse finds
    fresh = type(sys)("m")
    exec(compile(new_text, str(path), "exec", dont_inherit=True), fresh.__dict__)
    new = kinds.node(fresh, path)
    assert new.sym.key.from_cache is True
    kinds.run(node.compare(new=new))
    assert live.g() == "g"
    assert live.g.__code__.co_firstlineno == new_text.splitlines().index("def g():  # first") + 1


def test_a_kind_that_patches_fewer_attributes(kinds, loaded):
    node, live, _ = loaded
    f = live.f
    node.children["f"].patched_attributes = lambda: ["__code__"]
    kinds.reload(node, BASE.replace("return x + y", "return x * y").replace("old doc", "new doc"))
    assert f() == 2 and f.__doc__ == "old doc"
    kinds.undo()
    assert f() == 3


def test_a_callable_object_that_became_a_made_function_is_replaced(kinds):
    text = ("class Stored:\n    def __init__(self, fn):\n        self.fn = fn\n\n"
            "    def __call__(self):\n        return self.fn()\n\n"
            "def make():\n    def f():\n        return 'made'\n    return f\n\n")
    node = kinds.load("m", text + "@Stored\ndef f():\n    return 'stored'\n")
    live = sys.modules["m"]
    assert names(kinds.reload(node, text + "f = make()\n")) == ["FunctionObject.DeepUpdate"]
    assert live.f() == "made"


ASYNC = '''\
async def fetch(x):
    return ("old", x)


async def stream():
    yield "old"
'''


def collected(stream):
    async def collect():
        return [item async for item in stream()]
    return asyncio.run(collect())


@pytest.mark.parametrize("name, run", [
    ("fetch", lambda fetch: asyncio.run(fetch(1))[0]),
    ("stream", lambda stream: collected(stream)[0]),
])
def test_an_edited_async_function_is_patched_in_place(kinds, name, run):
    node = kinds.load("m", ASYNC)
    importer = kinds.importer("imp", "from m import fetch, stream\n")
    live = sys.modules["m"]
    held = getattr(live, name)
    code = held.__code__
    actions = kinds.reload(node, ASYNC.replace('"old"', '"new"'))
    assert names(a for a in actions if a.obj.name == name) == ["FunctionObject.Update"]
    assert getattr(live, name) is held and getattr(importer, name) is held
    assert run(held) == "new"
    kinds.undo()
    assert held.__code__ is code and run(held) == "old"


def test_async_functions_are_added_and_refused_when_deleted_as_functions(kinds):
    node = kinds.load("m", ASYNC)
    live = sys.modules["m"]
    added = ASYNC + "\n\nasync def more():\n    return 'more'\n"
    assert names(kinds.reload(node, added)) == ["FunctionObject.Add"]
    assert asyncio.run(live.more()) == "more" and live.more.__globals__ is live.__dict__
    node = kinds.refreshed(node)
    with pytest.raises(DetailedError) as caught:
        kinds.compare(node, added.replace("async def fetch(", "async def renamed("))
    assert caught.value.fields["reason"] == "Function deleted"


FUTURE = '''\
from __future__ import annotations

import functools


def deco(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)
    return wrapper


def f(x: Later) -> Later:
    return x


class C:
    def m(self, x: Later) -> Later:
        return x


class Later:
    pass
'''

METHOD = "    def n(self, y: Later) -> Later:\n        return y\n\n"

# Each a definition that the reload compiles on its own: the edit of FUTURE,
# and the dotted name of the function it makes.
COMPILED_ALONE = {
    "added function": (("class C:", "def g(y: Later) -> Later:\n    return y\n\n\nclass C:"), "g"),
    "added async function": (("class C:", "async def g(y: Later) -> Later:\n    return y\n\n\nclass C:"), "g"),
    "added lambda": (("class C:", "g = lambda: Later\n\n\nclass C:"), "g"),
    "changed decorator": (("def f(", "@deco\ndef f("), "f"),
    "added method": (("class C:\n", "class C:\n" + METHOD), "C.n"),
    "added class": (("class Later:", "class D:\n" + METHOD + "\nclass Later:"), "D.n"),
}


@pytest.mark.parametrize("edit, dotted", COMPILED_ALONE.values(), ids=COMPILED_ALONE.keys())
def test_a_definition_compiled_alone_keeps_the_future_imports_of_its_module(kinds, edit, dotted):
    node = kinds.load("m", FUTURE)
    text = FUTURE.replace(*edit)
    kinds.reload(node, text)
    fresh = {}
    exec(compile(text, "fresh.py", "exec", dont_inherit=True), fresh)

    def function(namespace):
        found = functools.reduce(getattr, dotted.split(".")[1:], namespace[dotted.split(".")[0]])
        return getattr(found, "__wrapped__", found)

    reloaded, imported = function(vars(sys.modules["m"])), function(fresh)
    assert reloaded.__code__.co_flags == imported.__code__.co_flags
    assert reloaded.__code__.co_flags & __future__.annotations.compiler_flag
    assert reloaded.__annotations__ == imported.__annotations__


@pytest.fixture
def frame_engine(core, switch_profile, monkeypatch):
    """The real code injector on the core; the builtins its set-up installs
    go when the test ends."""
    from tessaro.reloader.frames import frame_reload

    saved = dict(vars(builtins))
    switch_profile(force_frame_engine=True)
    monkeypatch.setattr(core, "code_injector", frame_reload.CodeInjector(core=core, debugger=None), raising=False)
    yield
    for name in set(vars(builtins)) - set(saved):
        delattr(builtins, name)
    vars(builtins).update(saved)


def test_an_async_function_compiled_alone_keeps_the_guard_rules(kinds, frame_engine):
    node = kinds.load("m", FUTURE)
    added = "async def g(y: Later) -> Later:\n    def inner():\n        return y\n    return inner()\n\n\n"
    kinds.reload(node, FUTURE.replace("class C:", added + "class C:"))
    g = sys.modules["m"].g
    inner = next(const for const in g.__code__.co_consts if inspect.iscode(const))
    # No guard in a coroutine's body (its frames keep their code); the plain
    # function inside it is guarded.
    assert "__ts_armed__" not in g.__code__.co_names and "__ts_armed__" in inner.co_names
    assert g.__code__.co_flags & inner.co_flags & __future__.annotations.compiler_flag
    assert asyncio.run(g(3)) == 3 and g.__annotations__ == {"y": "Later", "return": "Later"}
