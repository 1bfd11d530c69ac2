"""The disk cache of data derived from source files."""

import dataclasses
import importlib.util
import json
import logging
import os
import pathlib
import pickle
import stat
import textwrap
import types
import typing

import pytest

import tessaro.__version__
from tessaro.reloader import environ
from tessaro.reloader.context import logging_facility, run_profile
from tessaro.reloader.errors import error_guards
from tessaro.reloader.errors import test_hooks as hooks_module
from tessaro.reloader.runtime_utils import disk_cache

CacheEntry = disk_cache.CacheEntry
DiskCache = disk_cache.DiskCache
VERSION = f"{tessaro.__version__.version}+{importlib.util.MAGIC_NUMBER.hex()}+t3"


@dataclasses.dataclass
class TreeEntry(CacheEntry):
    tree: object = None


class TreeCache(DiskCache[TreeEntry]):
    pass


@pytest.fixture
def settings(monkeypatch):
    fake = types.SimpleNamespace(caching=True)
    monkeypatch.setattr(environ, "env", fake)
    return fake


@pytest.fixture
def records():
    collected = []

    class Collect(logging.Handler):
        def emit(self, record):
            collected.append((record.levelname, record.getMessage()))

    handler = Collect()
    base = logging_facility.logger.base_logger
    base.addHandler(handler)
    yield collected
    base.removeHandler(handler)


@pytest.fixture
def switch_kind(monkeypatch):
    real = run_profile.current_profile

    def switch(kind):
        def profile():
            record = real()
            record.test_kind = kind
            return record

        monkeypatch.setattr(run_profile, "current_profile", profile)

    return switch


@pytest.fixture
def root(tmp_path, settings):
    project = tmp_path / "project"
    project.mkdir()
    write(project / "mod.py", "x = 1\n")
    return project


def write(path, text, mtime=None):
    """Writes as editors do (a temporary file, then a rename) and sets the
    modification time explicitly, so that quick edits are seen."""
    temporary = path.with_name(path.name + ".tmp")
    temporary.write_text(text)
    os.replace(temporary, path)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def parsed_entry(path):
    data, mtime = TreeEntry.read_source(path)
    return TreeEntry(path, tree=["parsed", data.decode()], source_bytes=data, source_mtime=mtime)


def entry_file(root, path, name="sources"):
    return root / ".tessaro" / name / f"{CacheEntry.key_for(path)}.pkl"


def test_record_shapes():
    assert disk_cache.__all__ == ["DiskCache"]
    assert [f.name for f in dataclasses.fields(CacheEntry)] == ["path", "from_cache", "key", "content_hash",
                                                                "mtime"]
    assert typing.is_typeddict(disk_cache.CacheInfo)
    assert disk_cache.CacheInfo.__annotations__ == {"version": str}
    assert dataclasses.is_dataclass(DiskCache) and DiskCache.__parameters__ == (disk_cache.E,)
    assert CacheEntry.md5_hex("a") == CacheEntry.md5_hex(b"a") == "0cc175b9c0f1b6a831c399e269772661"
    assert CacheEntry.key_for(pathlib.Path("/p/m.py")) == CacheEntry.key_for("/p/m.py")


@pytest.mark.parametrize("size", [0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 100_003])
def test_md5_hex_is_hashlibs_digest_across_block_boundaries(size):
    # Entry keys and content hashes are stored on disk: the digest must stay
    # the one hashlib gives, for text (UTF-8) and any bytes-like object.
    import hashlib

    data = bytes((index * 7 + size) % 256 for index in range(size))
    expected = hashlib.md5(data).hexdigest()
    assert CacheEntry.md5_hex(data) == CacheEntry.md5_hex(bytearray(data)) == expected
    assert CacheEntry.md5_hex(memoryview(data)) == expected
    text = "é€" * size
    assert CacheEntry.md5_hex(text) == hashlib.md5(text.encode("utf-8")).hexdigest()


def test_a_new_cache_holds_only_a_private_info_file(root):
    old_mask = os.umask(0)
    try:
        cache = TreeCache(root, "sources")
    finally:
        os.umask(old_mask)
    folder = root / ".tessaro" / "sources"
    assert os.listdir(folder) == ["info.json"]
    assert (folder / "info.json").read_text() == json.dumps({"version": VERSION})
    assert stat.S_IMODE(os.stat(root / ".tessaro").st_mode) == 0o700
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
    assert cache.info == {"version": VERSION} and cache.logger.name == "SourcesCache"


@pytest.mark.parametrize("info, record, kept", [
    ("{not json", ("ERROR", "(SourcesCache) Error during decoding cache info file"), False),
    (json.dumps(["a list"]), ("ERROR", "(SourcesCache) Error during decoding cache info file"), False),
    (json.dumps({"version": "0.0.1"}), ("INFO", "(SourcesCache) Incompatible cache. Deleting."), False),
    # Written by an older build of this version, which read source otherwise.
    (json.dumps({"version": VERSION.rsplit("+", 1)[0]}), ("INFO", "(SourcesCache) Incompatible cache. Deleting."),
     False),
    (json.dumps({"version": VERSION}), None, True),
    # Read as json reads them, though they begin and end as the written form.
    ('{"version": "%s\n"}' % VERSION, ("ERROR", "(SourcesCache) Error during decoding cache info file"), False),
    ('{"version": "0.0.1", "version": "%s"}' % VERSION, None, True),
], ids=["not-json", "not-an-object", "other-version", "older-tree-format", "same-version", "control-character",
        "repeated-key"])
def test_the_info_file_decides_whether_entries_stay(root, records, info, record, kept):
    cache = TreeCache(root, "sources")
    cache.store(parsed_entry(root / "mod.py"))
    cache.info_file.write_text(info)
    records.clear()
    TreeCache(root, "sources")
    assert entry_file(root, root / "mod.py").exists() is kept
    assert records == ([record] if record else [])
    if not kept:
        assert cache.info_file.read_text() == json.dumps({"version": VERSION})


ENTRIES = textwrap.dedent("""
    import dataclasses
    from tessaro.reloader.runtime_utils.disk_cache import CacheEntry, DiskCache

    @dataclasses.dataclass
    class TreeEntry(CacheEntry):
        tree: object = None

    class TreeCache(DiskCache[TreeEntry]):
        pass
""")
STORE = textwrap.dedent("""
    import json, pathlib
    from entries_for_test import TreeEntry, TreeCache
    source = pathlib.Path.cwd() / "mod.py"
    data, mtime = TreeEntry.read_source(source)
    entry = TreeEntry(source, tree={"names": ["x"], "file": source}, source_bytes=data, source_mtime=mtime)
    TreeCache(pathlib.Path.cwd(), "sources").store(entry)
    print(json.dumps([entry.key, entry.content_hash, entry.mtime]))
""")
LOAD = textwrap.dedent("""
    import json, pathlib
    from entries_for_test import TreeCache
    entry = TreeCache(pathlib.Path.cwd(), "sources").load(pathlib.Path.cwd() / "mod.py")
    print(json.dumps([entry.key, entry.content_hash, entry.mtime]))
    print(json.dumps([type(entry).__qualname__, entry.from_cache, entry.tree["names"],
                      entry.tree["file"] == pathlib.Path.cwd() / "mod.py"]))
""")


def test_a_stored_subclassed_entry_comes_back_in_a_fresh_process(tmp_path, run_python):
    (tmp_path / "entries_for_test.py").write_text(ENTRIES)
    write(tmp_path / "mod.py", "x = 1\n")
    stored = run_python(STORE).stdout.splitlines()
    loaded = run_python(LOAD).stdout.splitlines()
    assert loaded[0] == stored[0]
    assert json.loads(loaded[1]) == ["TreeEntry", True, ["x"], True]


def test_a_touch_keeps_the_entry_and_a_changed_byte_misses(root):
    source = root / "mod.py"
    cache = TreeCache(root, "sources")
    stored = parsed_entry(source)
    cache.store(stored)
    write(source, "x = 1\n", mtime=stored.mtime + 10)
    touched = cache.load(source)
    assert touched.tree == stored.tree and touched.from_cache
    # The entry was written again with the new time: the next check is one stat.
    assert cache.load(source).mtime == stored.mtime + 10
    write(source, "x = 2\n", mtime=stored.mtime + 20)
    assert cache.load(source) is None


def test_the_loaded_entry_equals_the_stored_one_but_for_from_cache(root):
    cache = TreeCache(root, "sources")
    stored = parsed_entry(root / "mod.py")
    cache.store(stored)
    loaded = cache.load(root / "mod.py")
    assert {**vars(loaded), "from_cache": False} == vars(stored)
    assert cache.load(str(root / "mod.py")) is not None
    assert cache.load(f"{root}/./mod.py") is None  # another spelling is another key


class RunsCode:
    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.makedirs, (str(self.marker),))


@pytest.mark.parametrize("content", [
    lambda marker: RunsCode(marker),
    lambda marker: pathlib.PurePosixPath("admitted, but not an entry"),
    lambda marker: CacheEntry.__new__(CacheEntry),
], ids=["runs-code", "not-an-entry", "another-entry-class"])
def test_foreign_data_is_a_miss_and_is_removed_unrun(root, records, content, switch_kind):
    switch_kind(hooks_module.TestKind.unit)  # not an error: even unit runs just miss
    cache = TreeCache(root, "sources")
    marker = root / "code-ran"
    file = entry_file(root, root / "mod.py")
    file.write_bytes(pickle.dumps(content(marker)))
    assert cache.load(root / "mod.py") is None
    assert not marker.exists() and not file.exists()
    assert records == [("WARNING", "(SourcesCache) Refused a cache file holding foreign data; it is removed.")]


@pytest.mark.parametrize("damage", ["truncated", "source deleted"])
@pytest.mark.parametrize("unit", [False, True], ids=["normal", "unit"])
def test_unreadable_entries_warn_and_miss(root, records, switch_kind, damage, unit):
    source = root / "mod.py"
    cache = TreeCache(root, "sources")
    cache.store(parsed_entry(source))
    if damage == "truncated":
        file = entry_file(root, source)
        file.write_bytes(file.read_bytes()[:20])
    else:
        source.unlink()
    if unit:
        switch_kind(hooks_module.TestKind.unit)
        with pytest.raises(Exception):
            cache.load(source)
    else:
        assert cache.load(source) is None
    assert ("WARNING", "(SourcesCache) Couldn't load sources") in records


def test_store_writes_a_fresh_entry_and_skips_an_unchanged_one(root):
    cache = TreeCache(root, "sources")
    source = root / "mod.py"
    cache.store(parsed_entry(source))
    first = os.stat(entry_file(root, source)).st_ino
    cache.store(parsed_entry(source))
    second = os.stat(entry_file(root, source)).st_ino
    cache.store(cache.load(source))
    assert first != second == os.stat(entry_file(root, source)).st_ino
    with pytest.raises(TypeError):
        cache.store(CacheEntry(source))


def test_hits_are_recorded_in_test_mode(root, switch_kind, monkeypatch):
    hooks = hooks_module.TestHooks()
    monkeypatch.setattr(hooks_module, "test_hooks", hooks)
    switch_kind(hooks_module.TestKind.integr)
    cache = TreeCache(root, "sources")
    spelled = str(root / "mod.py")
    assert cache.load(spelled) is None
    cache.store(parsed_entry(root / "mod.py"))
    cache.load(spelled)
    assert hooks.events == {"sources": [spelled]}


def test_results_built_while_an_error_was_swallowed_are_not_stored(root, capfd):
    source = root / "mod.py"
    cache = TreeCache(root, "sources")
    assert cache.load(source) is None
    with pytest.raises(error_guards.HandledError):
        with error_guards.error_guard():
            raise ValueError("part of the parse failed")
    cache.store(parsed_entry(source))
    assert not entry_file(root, source).exists()
    try:
        raise KeyError("being handled")
    except KeyError:
        cache.store(parsed_entry(source))
    assert not entry_file(root, source).exists()
    assert cache.load(source) is None
    cache.store(parsed_entry(source))
    assert entry_file(root, source).exists()


@pytest.mark.parametrize("spoil", [
    lambda folder: os.chmod(folder, 0o777),
    pytest.param(lambda folder: os.chown(folder, 65534, 65534),
                 marks=pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give a folder away")),
], ids=["writable-by-others", "owned-by-another-user"])
def test_an_unsafe_cache_folder_is_reset(root, records, spoil):
    cache = TreeCache(root, "sources")
    cache.store(parsed_entry(root / "mod.py"))
    os.chmod(root / ".tessaro", 0o777)
    spoil(cache.folder)
    records.clear()
    TreeCache(root, "sources")
    assert os.listdir(cache.folder) == ["info.json"]
    assert stat.S_IMODE(os.stat(cache.folder).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(root / ".tessaro").st_mode) == 0o700
    assert [level for level, _ in records] == ["WARNING", "WARNING"]


def test_caching_off_reads_and_writes_nothing(root, settings):
    settings.caching = False
    cache = TreeCache(root, "sources")
    assert not (root / ".tessaro").exists()
    cache.store(parsed_entry(root / "mod.py"))
    assert cache.load(root / "mod.py") is None
    assert not (root / ".tessaro").exists()
