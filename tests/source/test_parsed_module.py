"""The parsed module: the record, reading and parsing a file, processing."""

import ast
import builtins
import hashlib
import logging
import os
import pickle
import shutil
import sys
import threading

import pytest

from source_index_fixtures import cache_files, core, load, new_registry, project, records  # noqa: F401
from tessaro.reloader import source
from tessaro.reloader.context import constants
from tessaro.reloader.errors.error_guards import UserCodeError

ParsedModule = source.ParsedModule


# --- the record -----------------------------------------------------------------


@pytest.mark.parametrize(
    "text, lines, end_line, full_text",
    [
        ("x = 1", ["x = 1"], 1, "x = 1"),
        ("", [], 0, ""),
        ("    a = 1\n    \n    b = 2\n", ["    a = 1\n", "    \n", "    b = 2\n"], 3, "a = 1\n\nb = 2\n"),
    ],
)
def test_span_of_a_file(core, project, text, lines, end_line, full_text):
    module = core.source_registry.add_module(path=project("m.py", text.encode(), raw=True), dotted_name="m")
    span = module.span
    assert type(span) is ParsedModule.SourceSpan
    assert span.source_lines == lines and span.full_lines == lines
    assert (span.lineno, span.first_line, span.header_line, span.end_line) == (1, 1, 1, end_line)
    assert span.full_text == full_text
    assert module.key is None
    with pytest.raises(AttributeError):
        module.ast_node


def test_record_identity(core, project):
    path = project("m.py", "x = 1\n")
    first = ParsedModule(path=path, module_name="pkg.sub.mod")
    second = ParsedModule(path, "pkg.sub.mod")
    assert (first.name, first.dotted_name, repr(first)) == ("mod", "pkg.sub.mod", "pkg.sub.mod")
    assert ParsedModule(path=path, module_name="mod").name == "mod"
    assert first == second and first is not second
    # Equal records are one entry of a set (they hash by name).
    assert len({first, second}) == 1
    assert first != "pkg.sub.mod"
    first.preprocess_module()
    assert first != first.key and first.registry is core.source_registry and first.module is first
    key = first.make_key(name="n", dotted_name="pkg.sub.mod.n", span=first.span, kind="Variable")
    assert type(key) is source.SymbolNode.NodeKey and key.in_main_guard is False
    # A module key made from Python is a cache entry of the file as it is.
    made = ParsedModule.NodeKey(path=path, name="mod", dotted_name="pkg.sub.mod", span=first.span, kind="Module")
    assert made == first.key and hash(made) == hash("pkg.sub.mod") and repr(made) == "pkg.sub.mod"
    assert made.content_hash == hashlib.md5(path.read_bytes()).hexdigest() and made.from_cache is False
    assert (made.exported_names, made.used_names, made.star_imported_modules) == ({}, set(), set())


def test_construction_failures(project, monkeypatch):
    monkeypatch.delattr(builtins, constants.CORE_BUILTIN_NAME, raising=False)
    with pytest.raises(RuntimeError, match="Core not ready"):
        ParsedModule(path=project("m.py", "x = 1\n"), module_name="m")
    with pytest.raises(FileNotFoundError):
        ParsedModule(path=project.folder / "missing.py", module_name="missing")


# --- preprocessing ---------------------------------------------------------------------


def test_preprocess_builds_the_top_level(core, project, records, monkeypatch):
    monkeypatch.chdir(project.folder)
    path = project(
        "mod.py",
        """\
        import os
        x = 1
        def f(a):
            return a
        class C:
            def m(self):
                pass
        """,
    )
    module = load(core.source_registry, path, "mod")
    assert [type(child).__name__ for child in module.children] == [
        "ImportNode", "AssignNode", "FunctionNode", "ClassNode"]
    assert [child.processed for child in module.children] == [False, True, True, True]
    assert list(module.key.children) == ["x", "f", "C"]
    assert list(module.key.children["C"].children) == ["m"]
    assert type(module.key) is ParsedModule.NodeKey and module.key.kind == "Module"
    assert module.key.span is module.span and module.key.from_cache is False
    assert core.source_registry.find(path) is module.key
    assert ("DEBUG", 'Preprocessing source "<cwd>/mod.py"') in records

    module.process_module()
    assert list(module.key.children) == ["os", "x", "f", "C"]
    assert ("DEBUG", 'Processing source "<cwd>/mod.py"') in records


@pytest.mark.parametrize("text", ["def f(:\n    pass\n", "x = 1\x00\n"], ids=["syntax", "nul byte"])
def test_failed_parse_is_a_user_error_and_processes_as_empty(core, project, records, new_registry, text):
    broken = project("broken.py", text.encode(), raw=True)
    importer = project("importer.py", "from broken import f\nfrom broken import *\ny = 2\n")
    module = core.source_registry.add_module(path=broken, dotted_name="broken")
    with pytest.raises(UserCodeError):
        module.preprocess_module()
    assert ("INFO", "User Error") in records
    assert core.source_registry.get_module_key("broken") is module.key
    assert module.children == [] and module.processed is False

    using = load(core.source_registry, importer, "importer")
    using.process_module()  # processes the broken module on demand, as empty
    assert list(using.key.children) == ["y"]
    module.process_module()
    assert module.key.children == {} and module.processing is False
    # A failed parse is never stored: the next run parses (and reports) again.
    assert ParsedModule.NodeKey.key_for(broken) + ".pkl" not in cache_files(core)
    again = new_registry().add_module(path=broken, dotted_name="broken")
    with pytest.raises(UserCodeError):
        again.preprocess_module()


@pytest.mark.parametrize(
    "data, expected",
    [
        (b"\xef\xbb\xbfname = 'caf\xc3\xa9'\n", "café"),
        (b"# -*- coding: latin-1 -*-\nname = 'caf\xe9'\n", "café"),
        (b"name = 'a'\r\nother = 'b'\r\n", "a"),
    ],
    ids=["bom", "coding line", "crlf"],
)
def test_files_decode_as_python_reads_them(core, project, new_registry, data, expected):
    path = project("m.py", data, raw=True)
    module = load(core.source_registry, path, "m")
    assert module.ast_node.body[0].value.value == expected
    assert all(line.endswith("\n") and "\r" not in line for line in module.span.source_lines)
    assert module.key.children["name"].span.lineno == 1 + data.startswith(b"#")
    module.process_module()
    # The next run takes the tree from the cache, with the lines decoded alike.
    again = load(new_registry(), path, "m")
    assert again.key.from_cache is True and again.span.source_lines == module.span.source_lines
    assert expected in again.key.children["name"].span.source_lines[data.startswith(b"#")]


def test_undecodable_file_names_the_file(core, project):
    path = project("m.py", b"x = '\xff'\n", raw=True)
    module = core.source_registry.add_module(path=path, dotted_name="m")
    with pytest.raises(UserCodeError) as caught:
        module.preprocess_module()
    error = caught.value.exception
    assert isinstance(error, SyntaxError) and str(path) in str(error) and error.lineno == 1


def test_lines_split_on_newlines_only(core, project):
    # A form feed and a line separator inside a string are no line ends for
    # the syntax tree; the span's lines must agree with its line numbers.
    path = project("m.py", "a = 'x\x0cy\u2028z'\nb = 2\n")
    module = load(core.source_registry, path, "m")
    assert len(module.span.source_lines) == 2
    assert module.key.children["b"].span.lineno == 2
    assert module.key.children["b"].span.source_lines[1] == "b = 2\n"


def test_parse_keeps_the_text_as_read(core, project):
    # Dedenting the whole file would also empty the blank line inside the
    # string; the tree must hold the file's own constant.
    path = project("m.py", b'text = """a\n    \nb"""\n', raw=True)
    module = load(core.source_registry, path, "m")
    assert module.ast_node.body[0].value.value == "a\n    \nb"


def test_walk_with_parents():
    tree = ast.parse("x = f(1)\n")
    assert list(source.walk_with_parents(tree.body[0].value.args[0])) == []
    seen = []
    for node in source.walk_with_parents(tree):
        seen.append((type(node).__name__, type(getattr(node, "par", None)).__name__))
    assert seen == [("Assign", "Module"), ("Name", "Assign"), ("Store", "NoneType"), ("Call", "Assign"),
                    ("Name", "Call"), ("Load", "NoneType"), ("Constant", "Call")]
    assert not hasattr(tree, "par")


# --- the disk cache across runs ------------------------------------------------------


def described(key):
    """Everything a key tree holds but the lines, child by child."""
    return (key.dotted_name, key.kind, key.origin_name, key.in_main_guard, key.span.__getstate__(),
            [described(child) for child in key.children.values()])


def test_cache_hit_reuses_the_key_tree(core, project, new_registry, records):
    path = project(
        "mod.py",
        """\
        import os
        from json import dumps as to_text
        square = lambda x: x * x

        def f():
            return 1

        @decorate(1)
        class C:
            "Doc."
            @property
            def size(self):
                def inner():
                    pass
                return 2

            def method(self, a, *rest, b=1, **named):
                pass
        """,
    )
    first = load(core.source_registry, path, "mod")
    first.process_module()
    stored = cache_files(core)
    assert len(stored) == 1
    entry_file = core.root / ".tessaro" / "sources" / stored[0]
    written = entry_file.stat().st_mtime_ns

    again = load(new_registry(), path, "mod")
    key = again.key
    assert key.from_cache is True and again.processed is True and again.children == []
    with pytest.raises(AttributeError):
        again.ast_node
    assert key == first.key and key is not first.key
    assert described(key) == described(first.key)
    assert (key.exported_names, key.used_names, key.path) == (first.key.exported_names, first.key.used_names, path)
    assert key.children["f"].span.source_lines is again.span.source_lines
    assert key.children["f"].span.text == "    return 1"
    records.clear()
    again.process_module()
    again.store_entry()
    assert not [message for _, message in records if message.startswith("Processing")]
    assert again.processing is False and entry_file.stat().st_mtime_ns == written


def test_foreign_cache_data_is_refused(core, project, new_registry):
    path = project("mod.py", "a = 1\n")
    load(core.source_registry, path, "mod").process_module()
    entry_file = core.root / ".tessaro" / "sources" / cache_files(core)[0]
    data = entry_file.read_bytes()
    assert data.startswith(b"TSKEYS1\n")
    # The same form naming a class: loading admits none.
    entry_file.write_bytes(b"TSKEYS1\n" + pickle.dumps((1, (), [], [os.system])))
    again = load(new_registry(), path, "mod")
    assert again.key.from_cache is False and list(again.key.children) == ["a"]


def test_touched_file_hits_and_edited_file_is_parsed_anew(core, project, new_registry):
    path = project("mod.py", "a = 1\n")
    load(core.source_registry, path, "mod").process_module()
    touched = project("mod.py", "a = 1\n")  # same bytes, later mtime: the hash decides
    assert load(new_registry(), touched, "mod").key.from_cache is True
    project("mod.py", "b = 1\n")  # same size
    edited = load(new_registry(), path, "mod")
    assert edited.key.from_cache is False and list(edited.key.children) == ["b"]


def test_entry_goes_stale_with_the_modules_it_copied_from(core, project, new_registry):
    # user copies from middle, which copies from base: an edit of base makes
    # both entries stale.
    base = project("base.py", "def f(): pass\ndef g(): pass\n__all__ = ['f']\n")
    middle = project("middle.py", "from base import *\n")
    user = project("user.py", "from middle import *\n")

    def run():
        registry = new_registry()
        modules = [load(registry, path, path.stem) for path in (base, middle, user)]
        modules[-1].process_module()
        return modules[1:]

    assert [list(module.key.children) for module in run()] == [["f"], ["f"]]
    assert [module.key.from_cache for module in run()] == [True, True]
    project("base.py", "def f(): pass\ndef g(): pass\n__all__ = ['f', 'g']\n")
    changed = run()
    assert [module.key.from_cache for module in changed] == [False, False]
    assert [list(module.key.children) for module in changed] == [["f", "g"], ["f", "g"]]


# --- imports, exports, packages ------------------------------------------------------


def test_imports_of_registered_and_foreign_modules(core, project):
    registry = core.source_registry
    load(registry, project("lib.py", "def f(): pass\ndef g(): pass\n_h = 1\n"), "lib")
    load(registry, project("listed.py", "def k(): pass\ndef m(): pass\n_n = 1\n__all__ = ['m', '_n']\n"), "listed")
    user = load(registry, project("user.py", "from lib import *\nfrom listed import *\nfrom json import dumps\n"),
                "user")
    user.process_module()
    children = user.key.children
    assert list(children) == ["f", "g", "m", "_n", "dumps"]
    assert [key.kind for key in children.values()] == ["Foreigner"] * 5
    assert children["dumps"].dotted_name == "json.dumps" and children["_n"].origin_name == "listed._n"
    assert user.key.star_imported_modules == {"lib", "listed"}
    assert {"lib.f", "lib.g"} <= user.key.used_names
    assert registry.keys_star_importing(registry.get_module("lib")) == {user.key}


@pytest.mark.parametrize(
    "file, name, level, expected",
    [
        ("a/b/c.py", "a.b.c", 0, "a.b.c"),
        ("a/b/c.py", "a.b.c", 1, "a.b"),
        ("a/b/c.py", "a.b.c", 2, "a"),
        ("a/b/c.py", "a.b.c", 3, ""),
        ("a/b/__init__.py", "a.b", 1, "a.b"),
        ("a/b/__init__.py", "a.b", 2, "a"),
        ("a/b/__init__.py", "a.b", 3, ""),
    ],
)
def test_package_for_level(core, project, file, name, level, expected):
    module = core.source_registry.add_module(path=project(file, "x = 1\n"), dotted_name=name)
    assert module.package_for_level(level) == expected


def test_relative_import_resolves_against_the_package(core, project):
    registry = core.source_registry
    load(registry, project("pkg/__init__.py", ""), "pkg")
    load(registry, project("pkg/tools.py", "def run(): pass\n"), "pkg.tools")
    user = load(registry, project("pkg/user.py", "from .tools import run\n"), "pkg.user")
    user.process_module()
    assert user.key.children["run"].origin_name == "pkg.tools.run"


@pytest.mark.parametrize(
    "body, exported",
    [
        ("__all__ = ['f', 'C']", ["f", "C"]),
        ("__all__ = ('C', 'f')", ["C", "f"]),
        ("__all__ = ['f', 'missing']", ["f"]),
        ("__all__ = []", []),
        ("__all__ = [x, 'f', 'C.m', 1]", ["f"]),
        ("__all__ = ['x']\n__all__ = ['C']", ["C"]),
        ("", ["f", "C", "x", "os"]),
        ("__all__: list = ['f']", ["f", "C", "x", "os"]),
        ("__all__ = other = ['f']", ["f", "C", "x", "other", "os"]),
        ("__all__ += ['f']", ["f", "C", "x", "os"]),
        ("if True:\n    __all__ = ['f']", ["f", "C", "x", "os"]),
    ],
)
def test_exports(core, project, body, exported):
    text = "def f(): pass\nclass C:\n    def m(self): pass\nx = 1\n_private = 2\nimport os\n" + body + "\n"
    module = load(core.source_registry, project("m.py", text), "m")
    module.process_module()
    assert [name for name in module.key.exported_names if name != "__all__"] == exported
    assert all(key is module.key.children[name] for name, key in module.key.exported_names.items())


def test_link_to_package_on_both_paths(core, project, new_registry):
    package, sub = project("pkg/__init__.py", "def own(): pass\n"), project("pkg/sub.py", "x = 1\n")
    for run in range(2):  # parsed, then both from the cache
        registry = new_registry()
        package_module = load(registry, package, "pkg")
        sub_module = load(registry, sub, "pkg.sub")
        assert sub_module.key.from_cache is bool(run)
        children = package_module.key.children
        assert list(children) == ["sub", "own"]
        assert (children["sub"].kind, children["sub"].dotted_name, children["sub"].span.lineno) == (
            "Foreigner", "pkg.sub", -1)
        sub_module.link_to_package()
        assert list(package_module.key.children) == ["sub", "own"]
        package_module.process_module()
        sub_module.process_module()
    top = load(new_registry(), project("top.py", "y = 1\n"), "top")
    top.link_to_package()  # nothing to link into
    assert top.key.parent is None


# A package whose __init__ imports its submodules, which import each other and
# the package in every form, with a cycle; in the order their bodies start.
PACKAGE = {
    "pkg": ("pkg/__init__.py", "from .core import Engine\nfrom . import tools\n"),
    "pkg.core": ("pkg/core.py", "from pkg.tools import run\nimport pkg.tools\n\n\nclass Engine:\n"
                                "    def start(self):\n        return run()\n"),
    "pkg.tools": ("pkg/tools.py", "from . import helpers\nfrom .helpers import *\n\n\ndef run():\n"
                                  "    return helpers.ONE\n"),
    "pkg.helpers": ("pkg/helpers.py", "from pkg import core\n\nONE = 1\n"),
}


def unordered(key):
    """described(key), but a package's links to its submodules come in the
    order the submodules' trees were built."""
    return key.dotted_name, key.kind, key.origin_name, key.in_main_guard, key.span.__getstate__(), {
        name: unordered(child) for name, child in key.children.items()}


@pytest.mark.parametrize("first", list(PACKAGE))
def test_an_import_of_a_module_without_a_tree_builds_that_tree(core, project, new_registry, first):
    """Trees are built lazily: the import hook registers a module and keeps
    its bytes. Processing a module whose import statements name such modules
    builds their trees on the way, and every tree is the one eager processing
    (each module preprocessed as its import starts, processed as it ends)
    gives."""
    paths = {name: project(file, text) for name, (file, text) in PACKAGE.items()}
    registry = new_registry()
    lazy = {name: registry.add_module(path=path, dotted_name=name) for name, path in paths.items()}
    lazy[first].preprocess_module()
    lazy[first].process_module()
    for name in reversed(PACKAGE):
        lazy[name].build_tree()
    assert all(module.fully_processed() for module in lazy.values())
    shutil.rmtree(core.root / ".tessaro", ignore_errors=True)  # the eager run parses too
    registry = new_registry()
    eager = {name: load(registry, path, name) for name, path in paths.items()}
    for name in reversed(PACKAGE):
        eager[name].process_module()
    assert {name: unordered(module.key) for name, module in lazy.items()} == {
        name: unordered(module.key) for name, module in eager.items()}
    assert lazy["pkg.tools"].key.find("helpers").origin_name == "pkg.helpers"


# --- processing: cycles, the flag, the lock ------------------------------------------


def test_import_cycle_finishes_and_is_not_stored(core, project, new_registry):
    a = project("a.py", "from b import g\ndef f(): pass\n")
    b = project("b.py", "from a import f\ndef g(): pass\n")
    for _ in range(2):
        registry = new_registry()
        first, second = load(registry, a, "a"), load(registry, b, "b")
        first.process_module()
        assert list(first.key.children) == ["g", "f"]
        assert (first.key.from_cache, second.key.from_cache) == (False, False)
        assert (first.processing, second.processing) == (False, False)
    assert cache_files(core) == []


def test_threads_building_modules_that_import_each_other_at_once(core, project, new_registry):
    """The source pass and a reload may each build a tree the other's needs:
    every thread waits for the one building instead of taking its module for
    an import cycle (which cut its own tree short), and no thread waits for
    good."""
    paths = {name: project(file, text) for name, (file, text) in PACKAGE.items()}
    registry = new_registry()
    eager = {name: load(registry, path, name) for name, path in paths.items()}
    for name in reversed(PACKAGE):
        eager[name].process_module()
    expected = {name: unordered(module.key) for name, module in eager.items()}
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # threads take turns inside every build
    try:
        for _ in range(10):
            shutil.rmtree(core.root / ".tessaro", ignore_errors=True)
            registry = new_registry()
            modules = {name: registry.add_module(path=path, dotted_name=name) for name, path in paths.items()}
            start, failures = threading.Barrier(len(modules)), []

            def build(module):
                start.wait()
                try:
                    module.build_tree()
                except BaseException as error:  # noqa: B036 - reported below
                    failures.append(error)

            threads = [threading.Thread(target=build, args=(module,)) for module in modules.values()]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(30)
            assert not any(thread.is_alive() for thread in threads) and failures == []
            assert all(module.fully_processed() for module in modules.values())
            assert {name: unordered(module.key) for name, module in modules.items()} == expected
    finally:
        sys.setswitchinterval(interval)


def test_failed_processing_releases_flag_and_lock(core, project, monkeypatch):
    module = load(core.source_registry, project("m.py", "x = 1\n"), "m")

    def broken_store(entry):
        raise OSError("disk full")

    monkeypatch.setattr(core.source_registry.disk_cache, "store", broken_store)
    with pytest.raises(OSError):
        module.process_module()
    assert module.processing is False
    taken = []

    def take():
        taken.append(module.lock.acquire(timeout=5))
        module.lock.release()

    worker = threading.Thread(target=take)
    worker.start()
    worker.join()
    assert taken == [True]


def test_lock_is_reentrant_and_waiting_releases_the_gil(core, project):
    module = load(core.source_registry, project("m.py", "x = 1\n"), "m")
    started, finished = threading.Event(), threading.Event()

    def process():
        started.set()
        module.process_module()
        finished.set()

    with module.lock, module.lock:
        worker = threading.Thread(target=process)
        worker.start()
        assert started.wait(5)
        # The worker waits for the lock; this thread keeps running Python.
        assert not finished.wait(0.2)
        assert module.processing is True
        assert sum(range(10000)) == 49995000
    assert finished.wait(5)
    worker.join()
    assert module.processing is False and "x" in module.key.exported_names



def test_below_debug_a_tree_build_masks_no_path_for_its_log(core, project, monkeypatch):
    # The debug lines of a build name the path masked, which costs more than
    # the record, for every module the program loaded.
    from tessaro.reloader.context import logging_facility
    from tessaro.reloader.runtime_utils import path_anonymiser

    monkeypatch.setattr(logging_facility.logger, "level", logging.INFO)
    masked = []
    anonymiser = path_anonymiser.path_anonymiser
    real = anonymiser.mask_known_folders
    monkeypatch.setattr(anonymiser, "mask_known_folders", lambda text: masked.append(text) or real(text))
    path = project("mod.py", "import os\n\n\ndef f():\n    return 1\n")
    module = load(core.source_registry, path, "mod")
    module.process_module()
    assert list(module.key.children) == ["os", "f"] and masked == []
