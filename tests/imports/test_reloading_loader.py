"""ReloadingSourceLoader under the import hook: watched modules are
registered and run from the bytes their source model keeps; their trees are
built later, from those bytes; everything else loads as before."""

import builtins
import importlib
import logging
import os
import pickle
import subprocess
import sys
import textwrap

import pytest

from hook_fixtures import PICKLING_APP, run_as_main
from tessaro.reloader.errors import error_guards
from tessaro.reloader.imports import import_hook
from tessaro.reloader.runtime_utils import path_anonymiser

PACKAGE = {
    "app/__init__.py": "",
    "app/a.py": "from app import b\nfrom app.b import f\n\n\ndef g():\n    return f()\n\n\nclass K:\n    x = 1\n",
    "app/b.py": "import os\n\n\ndef f():\n    return 1\n\n\nLIMIT = 3\n",
}


# A package whose __init__ imports from its submodules, which import each
# other and the package: the submodules' bodies end, and are queued, before
# the package's, and their trees need the package's and each other's.
LINKED = {
    "pkg/__init__.py": "from .a import f\nfrom .b import g\n",
    "pkg/a.py": "from pkg.b import g\n\n\ndef f():\n    return 'old'\n",
    "pkg/b.py": "from . import c\n\n\ndef g():\n    return c.h()\n",
    "pkg/c.py": "import pkg\n\n\ndef h():\n    return 1\n",
}


@pytest.fixture
def pass_now():
    """The background pass starts soon after the last import."""
    delay = import_hook.source_pass.idle_delay
    import_hook.source_pass.idle_delay = 0.05
    yield import_hook.source_pass
    import_hook.source_pass.idle_delay = delay


def parsed(core, relative):
    return core.source_registry.modules_by_path[core.root / relative]


def tree(parsed_module):
    return {name: key.kind for name, key in parsed_module.key.descendants.items()}


def test_a_watched_module_is_registered_and_keeps_its_bytes_without_a_tree(hook, project):
    core = project(PACKAGE)
    import_hook.source_pass.idle_delay = 60
    hook.install_import_hook()
    module = importlib.import_module("app.a")
    assert type(module.__loader__) is import_hook.ReloadingSourceLoader
    assert module.g() == 1 and module.__name__ == "app.a" and type(module.__name__) is str
    path = core.root / "app/a.py"
    assert list(core.module_registry[path]) == ["app.a"]
    kept = parsed(core, "app/a.py")
    assert kept.source_bytes == path.read_bytes() and kept.key is None
    assert [p.dotted_name for p in import_hook.source_pass.pending] == ["app", "app.b", "app.a"]


def test_a_tree_built_after_an_edit_shows_the_executed_version(hook, project):
    core = project(PACKAGE)
    import_hook.source_pass.idle_delay = 60
    hook.install_import_hook()
    importlib.import_module("app.a")
    path = core.root / "app/b.py"
    path.write_text("def renamed():\n    return 2\n")
    os.utime(path, (1, 1))
    import_hook.source_pass.build(parsed(core, "app/b.py"))
    assert set(tree(parsed(core, "app/b.py"))) == {"app.b.os", "app.b.f", "app.b.LIMIT"}
    assert parsed(core, "app/b.py") not in import_hook.source_pass.pending


def test_the_background_pass_builds_what_eager_processing_builds(hook, project, pass_now):
    core = project(PACKAGE)
    hook.install_import_hook()
    importlib.import_module("app.a")
    assert pass_now.wait_idle(10) and pass_now.pending == [] and pass_now.failed == []
    background = {name: tree(parsed(core, name)) for name in PACKAGE}
    for name in PACKAGE:  # eager: each module processed once its body ran
        fresh = core.source_registry.add_module(path=core.root / name, dotted_name=name[:-3].replace(
            "/__init__", "").replace("/", "."))
        fresh.preprocess_module()
        fresh.process_module()
    assert {name: tree(parsed(core, name)) for name in PACKAGE} == background
    assert set(background["app/a.py"]) >= {"app.a.g", "app.a.K", "app.a.K.x", "app.a.f", "app.a.b"}


@pytest.mark.parametrize("when", ["on demand", "in the background"])
def test_the_pass_builds_a_package_whose_modules_import_each_other(hook, project, pass_now, reports, when):
    core = project(LINKED)
    if when == "on demand":
        pass_now.idle_delay = 60
    hook.install_import_hook()
    importlib.import_module("pkg")
    if when == "on demand":
        pass_now.build(parsed(core, "pkg/a.py"))  # what a reload of a asks first
        pass_now.build_all()
    assert pass_now.wait_idle(10) and pass_now.pending == [] and pass_now.failed == [] and reports == []
    assert all(parsed(core, name).fully_processed() for name in LINKED)
    assert tree(parsed(core, "pkg/__init__.py"))["pkg.f"] == "Foreigner"
    assert tree(parsed(core, "pkg/a.py"))["pkg.a.g"] == "Foreigner"
    assert parsed(core, "pkg/b.py").key.find("c").origin_name == "pkg.c"


def test_a_reload_before_the_pass_built_anything_is_applied(hook, project, reports):
    from tessaro.reloader.reload_model.module_reload import ModuleUpdate

    core = project(LINKED)
    import_hook.source_pass.idle_delay = 60
    hook.install_import_hook()
    package = importlib.import_module("pkg")
    held = package.a.f
    path = core.root / "pkg/a.py"
    path.write_text(LINKED["pkg/a.py"].replace("'old'", "'new'"))
    os.utime(path, (1, 1))
    for update in ModuleUpdate.create_for(path):
        update.execute([])
    assert (held(), sys.modules["pkg.a"].f(), package.f()) == ("new", "new", "new") and reports == []


def test_a_module_replaced_in_the_registry_is_not_built(hook, project):
    core = project(PACKAGE)
    import_hook.source_pass.idle_delay = 60
    hook.install_import_hook()
    importlib.import_module("app.b")
    old = parsed(core, "app/b.py")
    newer = core.source_registry.add_module(path=core.root / "app/b.py", dotted_name="app.b")
    import_hook.source_pass.build_all()
    assert old.key is None and parsed(core, "app/b.py") is newer


@pytest.mark.parametrize("files, config, target", [
    ({"skip.py": "RAN = True\n"}, {"ignored": ["**/skip.py"]}, "skip"),
    ({"ok.py": "RAN = True\n"}, {"watched": ["lib/**/*.py"]}, "ok"),
], ids=["ignored", "not-watched"])
def test_unwatched_files_load_as_before(hook, project, files, config, target):
    core = project(files, **config)
    core.config.watched_paths[:] = config.get("watched", ["**/*.py"])
    hook.install_import_hook()
    module = importlib.import_module(target)
    assert module.RAN and type(module.__name__) is str
    assert core.source_registry.modules_by_path == {} and not core.module_registry[core.root / f"{target}.py"]


def test_a_file_outside_the_root_loads_as_before(hook, project, tmp_path):
    core = project({})
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "far.py").write_text("RAN = True\n")
    sys.path.insert(0, str(tmp_path / "outside"))
    hook.install_import_hook()
    assert importlib.import_module("far").RAN
    assert core.source_registry.modules_by_path == {}


def test_a_pyc_file_is_never_watched(project):
    core = project({})
    loader = import_hook.ReloadingSourceLoader("m", str(core.root / "m.py"))
    assert loader.is_watched_path(core.root / "m.py") and not loader.is_watched_path(core.root / "m.pyc")
    assert loader.as_main is False and import_hook.ReloadingSourceLoader("m", "m.py", as_main=True).as_main


def test_without_a_core_the_watched_test_fails(monkeypatch):
    from tessaro.reloader.context import constants

    monkeypatch.setattr(builtins, constants.CORE_BUILTIN_NAME, None, raising=False)
    with pytest.raises(RuntimeError, match="Core not ready"):
        import_hook.ReloadingSourceLoader("m", "m.py").is_watched_path(os.path.abspath("m.py"))


def test_a_failing_registration_fails_the_import_not_the_process(hook, project, monkeypatch):
    core = project({"mod.py": "import builtins\nbuiltins.mod_body_ran = True\n"})
    core.module_registry.create_for = lambda **kwargs: (_ for _ in ()).throw(LookupError("registry broke"))
    hook.install_import_hook()
    monkeypatch.setattr(builtins, "mod_body_ran", False, raising=False)
    with pytest.raises(error_guards.HandledError) as caught:
        importlib.import_module("mod")
    assert isinstance(caught.value.exception, LookupError)
    assert builtins.mod_body_ran is False and "mod" not in sys.modules


MAIN = '''\
import builtins
builtins.main_names = getattr(builtins, "main_names", []) + [__name__]
READY = True
if __name__ == "__main__":
    builtins.main_entered = True
'''


@pytest.mark.parametrize("name, as_main, watched, expected", [
    ("__main__", False, True, "MainModuleAlias"),
    ("pkg.app", True, True, "MainModuleAlias"),
    ("pkg.app", True, False, "MainModuleName"),
    ("__main__", False, False, "str"),
], ids=["file", "module", "module-unwatched", "file-unwatched"])
def test_a_main_module_gets_a_main_name(project, records, monkeypatch, name, as_main, watched, expected):
    core = project({"app.py": MAIN}, **({} if watched else {"ignored": ["app.py"]}))
    monkeypatch.setattr(builtins, "main_names", [], raising=False)
    monkeypatch.setattr(builtins, "main_entered", False, raising=False)
    monkeypatch.setitem(sys.modules, name, None)
    module = run_as_main(core.root / "app.py", name=name, as_main=as_main)
    assert [type(n).__name__ for n in builtins.main_names] == [expected]
    assert builtins.main_entered is (expected != "str" or name == "__main__")
    entering = [r for r in records if r.getMessage() == "Entering __main__"]
    assert len(entering) == (1 if watched else 0)
    if watched:
        assert entering[0].data == {"file": path_anonymiser.path_anonymiser.anonymise_path(core.root / "app.py")}
        assert import_hook.source_pass.pending[0] is parsed(core, "app.py")
        assert module.__name__.entered and module.__name__.module_object.path == core.root / "app.py"




def test_a_module_target_pickles_its_class_and_runs_once(tmp_path, run_python):
    (tmp_path / "app.py").write_text(PICKLING_APP)
    here = os.path.dirname(os.path.abspath(__file__))
    result = run_python(textwrap.dedent(f"""\
        import sys
        sys.path[:0] = [{here!r}, "."]
        sys.dont_write_bytecode = True
        from pathlib import Path
        from hook_fixtures import StandInCore, publish, run_as_main
        from tessaro.reloader.imports import import_hook
        publish(StandInCore(Path.cwd()))
        import_hook.install_import_hook()
        run_as_main(Path("app.py").absolute(), name="app", as_main=True)
        """))
    assert result.stdout.split() == ["runs", "1", "MainModuleAlias"]


def test_a_second_start_compiles_nothing(tmp_path, run_python):
    (tmp_path / "app.py").write_text("import helper\nprint(helper.VALUE)\n")
    (tmp_path / "helper.py").write_text("VALUE = 7\n")
    here = os.path.dirname(os.path.abspath(__file__))
    script = textwrap.dedent(f"""\
        import sys
        sys.path[:0] = [{here!r}, "."]
        sys.dont_write_bytecode = True
        from pathlib import Path
        from hook_fixtures import StandInCore, publish, run_as_main
        from tessaro.reloader.imports import import_hook
        publish(StandInCore(Path.cwd()))
        import_hook.install_import_hook()
        compiled = []
        sys.addaudithook(lambda event, args: event == "compile" and compiled.append(args[1]))
        run_as_main(Path("app.py").absolute())
        print(sorted(str(name) for name in compiled if str(name).endswith(".py")))
        """)
    first = run_python(script).stdout.split("\n")
    second = run_python(script).stdout.split("\n")
    assert first[0] == second[0] == "7"
    assert "app.py" in first[1] and second[1] == "[]"


def test_cached_trees_are_checked_against_the_kept_bytes(hook, project, core):
    files = {"user.py": "from lib import f\n\n\ndef g():\n    return f()\n", "lib.py": "def f():\n    return 1\n"}
    first = project(files)
    hook.install_import_hook()
    importlib.import_module("user")
    import_hook.source_pass.build_all()  # stores both trees
    for name in ("user", "lib"):
        del sys.modules[name]
    again = core()
    assert again.root == first.root
    importlib.import_module("user")
    lib = again.root / "lib.py"
    lib.write_text("def f():\n    return 2\n\n\ndef extra():\n    pass\n")
    os.utime(lib, (1, 1))
    import_hook.source_pass.build_all()
    user, kept_lib = parsed(again, "user.py"), parsed(again, "lib.py")
    assert user.key.from_cache and kept_lib.key.from_cache  # the edit came after the import
    assert "lib.extra" not in tree(kept_lib)


def test_a_reload_builds_the_waiting_trees_first(hook, project):
    from tessaro.reloader.reload_model.module_reload import ModuleUpdate

    core = project(PACKAGE)
    import_hook.source_pass.idle_delay = 60
    hook.install_import_hook()
    module = importlib.import_module("app.a")
    path = core.root / "app/b.py"
    path.write_text("import os\n\n\ndef f():\n    return 2\n\n\nLIMIT = 3\n")
    os.utime(path, (1, 1))
    actions = []
    for update in ModuleUpdate.create_for(path):
        update.execute(actions)
    assert import_hook.source_pass.pending == []
    assert module.g() == 2 and sys.modules["app.b"].f() == 2


HELPER = """\
import functools


def f():
    return 1


@functools.lru_cache(maxsize=None)
def g(n):
    return n * 2


class K:
    def m(self):
        return f() + g(1)
"""


def compiled_definitions(path, skipped):
    """The top-level definitions of each text or tree compiled for `path`
    while the returned list is alive (an audit hook), but of the text
    `skipped`."""
    import ast
    import re

    compiled = []
    wanted = str(path)

    def hook(event, args):
        if event != "compile" or len(args) < 2 or args[1] != wanted:
            return
        source = args[0]
        if isinstance(source, (bytes, str)):
            text = source.decode() if isinstance(source, bytes) else source
            if text != skipped:
                compiled.append(re.findall(r"^(?:async def|def|class) (\w+)", text, re.MULTILINE))
        elif isinstance(source, ast.Module):
            compiled.append([node.name for node in source.body if hasattr(node, "name")])

    sys.addaudithook(hook)
    return compiled


# The first reload of an edit inside one body takes the code the import ran
# over, as later reloads take the last one's: only the changed definition
# is compiled. The import's code must be that of the bytes read: compiled
# from them, or kept bytecode checked against them; bytecode taken on trust
# (an unchecked hash) is not, and the text is compiled whole.
@pytest.mark.parametrize("kept, whole", [(None, False), ("timestamp", False), ("unchecked-hash", True)])
def test_the_first_reload_compiles_only_the_changed_definition(hook, project, kept, whole):
    import py_compile

    from tessaro.reloader.reload_model.module_reload import ModuleUpdate

    core = project({"helper.py": HELPER})
    path = core.root / "helper.py"
    if kept:
        mode = {"timestamp": py_compile.PycInvalidationMode.TIMESTAMP,
                "unchecked-hash": py_compile.PycInvalidationMode.UNCHECKED_HASH}[kept]
        py_compile.compile(str(path), doraise=True, invalidation_mode=mode)
    import_hook.source_pass.idle_delay = 60
    hook.install_import_hook()
    module = importlib.import_module("helper")
    held = module.f
    text = HELPER.replace("    return 1\n", "    one = 1\n    return one + 1\n")
    path.write_text(text)
    os.utime(path, (1, 1))
    # (The live text is parsed for its tree: no compile of the new text.)
    compiled = compiled_definitions(path, HELPER)
    executed = []
    sys.addaudithook(lambda event, args: event == "exec" and getattr(args[0], "co_filename", None) == str(path)
                     and executed.append(args[0]))
    for update in ModuleUpdate.create_for(path):
        update.execute([])
    definitions = [name for names in compiled for name in names]
    assert ("g" in definitions and "K" in definitions) is whole and "f" in definitions
    assert executed[0] == compile(text, str(path), "exec", dont_inherit=True)
    assert held() == 2 and module.K().m() == 4


# Whatever the first save changes, the module code it runs is what a
# compile of the saved text makes, the import's code taken over or not.
@pytest.mark.parametrize("edit", [
    lambda text: text.replace("    return 1\n", "    a = 1\n    b = 2\n    return a + b - 2\n"),
    lambda text: text.replace("    return 1\n", "    return 1 if True else None\n"),
    lambda text: text.replace("\nclass K:", "\ndef added():\n    return 'added'\n\n\nclass K:"),
    lambda text: text.replace("    return n * 2\n", "    return functools.reduce(max, [n * 2])\n"),
    lambda text: text.replace("import functools\n", "import functools\nimport os\n"),
    lambda text: text.replace("@functools.lru_cache(maxsize=None)\n", "@functools.lru_cache(maxsize=4)\n"),
    lambda text: "from __future__ import annotations\n" + text,
], ids=["lines added", "line longer", "definition added", "call on an import", "import added",
        "decorator changed", "future flags"])
def test_the_first_reload_runs_what_a_compile_of_the_text_makes(hook, project, edit):
    from tessaro.reloader.reload_model.module_reload import ModuleUpdate

    core = project({"helper.py": HELPER})
    path = core.root / "helper.py"
    import_hook.source_pass.idle_delay = 60
    hook.install_import_hook()
    module = importlib.import_module("helper")
    text = edit(HELPER)
    path.write_text(text)
    os.utime(path, (1, 1))
    executed = []
    sys.addaudithook(lambda event, args: event == "exec" and getattr(args[0], "co_filename", None) == str(path)
                     and executed.append(args[0]))
    for update in ModuleUpdate.create_for(path):
        update.execute([])
    expected = compile(text, str(path), "exec", dont_inherit=True)
    assert executed[0] == expected and list(executed[0].co_positions()) == list(expected.co_positions())
    assert module.f() == 1 and module.K().m() == 3


def reloading_b(hook, project):
    """The package imported with the background pass waiting; `reload(value)`
    saves app/b.py with f returning `value` and reloads it: its new tree."""
    from tessaro.reloader.reload_model.module_reload import ModuleUpdate

    core = project(PACKAGE)
    import_hook.source_pass.idle_delay = 60
    hook.install_import_hook()
    importlib.import_module("app.a")
    path = core.root / "app/b.py"

    def reload(value):
        path.write_text(f"import os\n\n\ndef f():\n    return {value}\n\n\nLIMIT = 3\n")
        stamp = path.stat().st_mtime + 1
        os.utime(path, (stamp, stamp))
        for update in ModuleUpdate.create_for(path):
            update.execute([])
        return parsed(core, "app/b.py")

    return core, path, reload


def test_a_reloads_key_entry_is_written_once_imports_are_idle(hook, project):
    core, path, reload = reloading_b(hook, project)
    source_pass = import_hook.source_pass
    cache = core.source_registry.disk_cache
    first = reload(2)
    second = reload(3)
    # Not on the reload's path: both new trees wait, the file's entry is stale.
    assert first.entry_waiting and second.entry_waiting and cache.load(path) is None
    source_pass.idle_delay = 0.0
    assert source_pass.wait_idle(10)
    # The current tree's entry is written; the replaced one's never is.
    assert not second.entry_waiting and first.entry_waiting
    assert cache.load(path).content_hash == second.key.content_hash


def test_no_tree_is_started_while_paused(hook, project, pass_now):
    core = project(PACKAGE)
    hook.install_import_hook()
    with pass_now.paused():
        importlib.import_module("app.a")
        queued = list(pass_now.pending)
        assert not pass_now.wait_idle(0.3) and pass_now.pending == queued
    assert pass_now.wait_idle(10) and all(p.key is not None for p in queued)


def test_the_pass_runs_while_the_main_module_still_runs(hook, project, pass_now, monkeypatch):
    core = project(dict(PACKAGE, **{"main.py": (
        "import builtins\nimport app.a\nfrom tessaro.reloader.imports import import_hook\n"
        "builtins.built_meanwhile = import_hook.source_pass.wait_idle(10)\n")}))
    monkeypatch.setattr(builtins, "built_meanwhile", None, raising=False)
    monkeypatch.setitem(sys.modules, "__main__", sys.modules["__main__"])
    hook.install_import_hook()
    run_as_main(core.root / "main.py")
    assert builtins.built_meanwhile is True
    assert parsed(core, "app/a.py").key is not None


# A start under the stand-in core that prints helper's value, then which
# .py files were compiled and whether helper was read from the engine's own
# snapshot.
KEPT_BYTECODE_START = textwrap.dedent("""\
    import sys
    sys.path[:0] = [{here!r}, "."]
    sys.dont_write_bytecode = {dont_write!r}
    from pathlib import Path
    from hook_fixtures import StandInCore, publish, run_as_main
    from tessaro.reloader.imports import import_hook
    publish(StandInCore(Path.cwd()))
    import_hook.install_import_hook()
    compiled = []
    sys.addaudithook(lambda event, args: event == "compile" and compiled.append(str(args[1])))
    run_as_main(Path("app.py").absolute())
    print(sorted(Path(name).name for name in compiled if name.endswith(".py")))
    """)


def kept_bytecode_start(run_python, dont_write=True):
    here = os.path.dirname(os.path.abspath(__file__))
    lines = run_python(KEPT_BYTECODE_START.format(here=here, dont_write=dont_write)).stdout.split("\n")
    return lines[0], lines[1]


def age(path, seconds=3600):
    stamp = os.stat(path).st_mtime - seconds
    os.utime(path, (stamp, stamp))


# What the interpreter kept in __pycache__ for helper.py, and what helper.py
# holds by the time the engine starts: the kept code runs only when it is the
# code of those very bytes (the same stamp of time and size, or the same
# hash where the file is checked by hash).
@pytest.mark.parametrize("kept, edit, used", [
    ("timestamp", None, True),
    ("checked-hash", None, True),
    ("timestamp", "other size", False),
    ("checked-hash", "same size and time", False),
])
def test_an_imported_module_runs_the_interpreters_kept_code_of_its_bytes(tmp_path, run_python, kept, edit, used):
    import py_compile

    (tmp_path / "app.py").write_text("import helper\nprint(helper.VALUE)\n")
    helper = tmp_path / "helper.py"
    helper.write_text("VALUE = 7\n")
    age(helper)
    mode = {"timestamp": py_compile.PycInvalidationMode.TIMESTAMP,
            "checked-hash": py_compile.PycInvalidationMode.CHECKED_HASH}[kept]
    py_compile.compile(str(helper), doraise=True, invalidation_mode=mode)
    if edit:
        stat = os.stat(helper)
        helper.write_text("VALUE = 88888\n" if edit == "other size" else "VALUE = 8\n")
        os.utime(helper, ns=(stat.st_atime_ns, stat.st_mtime_ns))
    value, compiled = kept_bytecode_start(run_python)
    assert value == ("7" if not edit else helper.read_text().split()[-1])
    assert ("helper.py" not in compiled) is used
    assert "app.py" in compiled  # the script keeps no interpreter bytecode


# The engine keeps an imported module's code where the interpreter keeps it,
# so that the next start (the engine's or the plain interpreter's) compiles
# nothing; never under dont_write_bytecode, never for the script, and never
# for a file modified so recently that a same-size edit within its second
# would pass the timestamp check.
@pytest.mark.parametrize("dont_write, settled, kept", [(False, True, True), (True, True, False), (False, False, False)])
def test_an_imported_modules_code_is_kept_for_the_interpreter(tmp_path, run_python, dont_write, settled, kept):
    (tmp_path / "app.py").write_text("import helper\nprint(helper.VALUE)\n")
    helper = tmp_path / "helper.py"
    helper.write_text("VALUE = 7\n")
    if settled:
        age(helper)
    assert kept_bytecode_start(run_python, dont_write=dont_write)[0] == "7"
    cache = tmp_path / "__pycache__"
    assert sorted(path.name.split(".")[0] for path in cache.glob("*.pyc")) == (["helper"] if kept else [])
    if kept:
        plain = run_python(textwrap.dedent("""\
            import sys
            compiled = []
            sys.addaudithook(lambda event, args: event == "compile" and compiled.append(str(args[1])))
            import helper
            print(helper.VALUE, [name for name in compiled if name.endswith("helper.py")])
            """), env={"PYTHONDONTWRITEBYTECODE": ""})
        assert plain.stdout.split() == ["7", "[]"]


@pytest.mark.parametrize("debug", [True, False])
def test_the_executing_line_is_made_only_for_a_debug_log(hook, project, records, monkeypatch, debug):
    # The line names the module anonymised, which costs more than the record
    # for every module a program imports; nobody reads it below debug.
    from tessaro.reloader.context import logging_facility

    project(PACKAGE)
    facade = logging_facility.logger
    monkeypatch.setattr(facade, "level", logging.DEBUG if debug else logging.INFO)
    base = facade.base_logger
    monkeypatch.setattr(base, "level", logging.DEBUG)
    named = []
    real = path_anonymiser.path_anonymiser.anonymise_dotted_name
    monkeypatch.setattr(path_anonymiser.path_anonymiser, "anonymise_dotted_name",
                        lambda name: named.append(name) or real(name))
    hook.install_import_hook()
    importlib.import_module("app.b")
    lines = [r.getMessage() for r in records if r.getMessage().startswith("Executing module")]
    # Anonymised: the lines show the names' stand-in words, not app, app.b.
    assert len(lines) == (2 if debug else 0)
    assert {"app", "app.b"} <= set(named) if debug else named == []


def test_a_reloads_snapshot_is_written_once_imports_are_idle(hook, project):
    core, path, reload = reloading_b(hook, project)
    source_pass = import_hook.source_pass
    snapshots = core.module_registry.bytecode_cache

    def stored_f():
        entry = snapshots.load(path)
        if entry is None:
            return None
        namespace = {}
        exec(entry.load_code(), namespace)
        return namespace["f"]()

    first = reload(2)
    second = reload(3)
    # Not on the reload's path; meanwhile no snapshot passes for the new bytes.
    assert sys.modules["app.b"].f() == 3 and stored_f() is None
    source_pass.idle_delay = 0.0
    assert source_pass.wait_idle(10)
    # The current text's snapshot is written; the replaced one's never is.
    assert stored_f() == 3 and not second.entry_waiting and first.entry_waiting


# Waits for its helper to change, then ends at once, long before the program
# has been idle for the source pass.
ENDS_AFTER_A_RELOAD = """\
import time, helper
print("ready", flush=True)
while helper.f() != 2:
    time.sleep(0.01)
print("reloaded", flush=True)
"""


def test_a_snapshot_still_waiting_at_the_exit_is_written(tmp_path):
    from tessaro.reloader.reload_model.module_reload import ModuleBytecode

    (tmp_path / "app.py").write_text(ENDS_AFTER_A_RELOAD)
    helper = tmp_path / "helper.py"
    helper.write_text("def f():\n    return 1\n")
    env = dict(os.environ, HOME=str(tmp_path / "home"))
    process = subprocess.Popen([sys.executable, "-m", "tessaro", "run", "--file", "app.py"], cwd=tmp_path,
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        for line in process.stdout:
            if line.strip() == "ready":
                break
        temporary = helper.with_suffix(".tmp")
        temporary.write_text("def f():\n    return 2\n")
        os.replace(temporary, helper)
        output = process.communicate(timeout=60)[0]
    finally:
        process.kill()
        process.wait()
    assert process.returncode == 0 and "reloaded" in output
    stored = tmp_path / ".tessaro" / "bytecode" / f"{ModuleBytecode.key_for(helper)}.pkl"
    entry = pickle.loads(stored.read_bytes())
    assert entry.content_hash == ModuleBytecode.md5_hex(helper.read_bytes())
