"""Module bytecode snapshots: compiled module code kept on disk, reused
while the source bytes are unchanged, and dropped when it cannot be read."""

import dataclasses
import importlib.util
import json
import marshal
import os
import pickle
import types

import pytest

from tessaro.reloader import environ
from tessaro.reloader.errors import test_hooks
from tessaro.reloader.reload_model.module_reload import BytecodeCache, ModuleBytecode

TEXT = "import os\n\n\ndef f():\n    return 1\n\n\nclass C:\n    x = f()\n"


@pytest.fixture
def source(tmp_path, monkeypatch):
    monkeypatch.setattr(environ, "env", types.SimpleNamespace(caching=True))
    path = tmp_path / "mod.py"
    path.write_text(TEXT)
    return path


def compiled(path):
    return compile(path.read_bytes(), str(path), "exec", dont_inherit=True)


def stored(path):
    cache = BytecodeCache(path.parent, name="bytecode")
    entry = ModuleBytecode.snapshot(path, compiled(path))
    cache.store(entry)
    return cache, cache.folder / f"{entry.key}.pkl"


def names_of(code):
    namespace = {}
    exec(code, namespace)
    return {name: getattr(value, "__code__", None) for name, value in namespace.items() if name != "__builtins__"}


def test_loaded_code_defines_the_same_names_from_the_same_lines(source):
    cache, _ = stored(source)
    code = cache.load(source).load_code()
    assert code == compiled(source)
    assert code.co_filename == str(source)
    loaded, fresh = names_of(code), names_of(compiled(source))
    assert loaded.keys() == fresh.keys() == {"os", "f", "C"}
    assert loaded["f"].co_firstlineno == fresh["f"].co_firstlineno == 4
    assert cache.load(source).load_code() is not code  # each load restores its own


def test_the_snapshot_describes_the_bytes_given_not_the_file(source):
    read = b"x = 1\n"
    entry = ModuleBytecode.snapshot(source, compile(read, str(source), "exec"), source_bytes=read,
                                    source_mtime=12.5)
    assert (entry.mtime, entry.content_hash) == (12.5, ModuleBytecode.md5_hex(read))


    class Sub(ModuleBytecode):
        pass

    assert type(Sub.snapshot(source, compiled(source))) is ModuleBytecode  # the class the cache admits


def touch(path, text=None):
    if text is not None:
        path.write_text(text)
    stat = os.stat(path)
    os.utime(path, (stat.st_atime, stat.st_mtime + 5))


@pytest.mark.parametrize("edit, reused", [
    (lambda path: None, True),
    (lambda path: touch(path), True),  # the mtime moved, the content hash still matches
    (lambda path: touch(path, TEXT + "y = 2\n"), False),
], ids=["unchanged", "touched", "edited"])
def test_reused_while_mtime_or_content_hash_match(source, edit, reused):
    cache, _ = stored(source)
    edit(source)
    assert (BytecodeCache(source.parent, name="bytecode").load(source) is not None) is reused


def rewrite(file, change):
    entry = pickle.loads(file.read_bytes())
    change(entry)
    file.write_bytes(pickle.dumps(entry))


DAMAGE = {
    "truncated-file": lambda file: file.write_bytes(file.read_bytes()[:30]),
    "foreign-object": lambda file: file.write_bytes(pickle.dumps(types.SimpleNamespace(data=b""))),
    "truncated-code": lambda file: rewrite(file, lambda entry: setattr(entry, "data", entry.data[:-7])),
    "not-code": lambda file: rewrite(file, lambda entry: setattr(entry, "data", marshal.dumps(1))),
    "no-code": lambda file: rewrite(file, lambda entry: delattr(entry, "data")),
}


@pytest.mark.parametrize("damage", DAMAGE)
@pytest.mark.parametrize("unit", [False, True], ids=["normal", "unit"])
def test_an_unloadable_snapshot_is_a_miss_and_removed(source, switch_profile, damage, unit):
    cache, file = stored(source)
    DAMAGE[damage](file)
    if unit:
        switch_profile(test_kind=test_hooks.TestKind.unit)
    if unit and damage == "truncated-file":
        # A file pickle cannot read stays an error in unit runs, as for
        # every cache; it is removed all the same.
        with pytest.raises(pickle.UnpicklingError):
            cache.load(source)
    else:
        assert cache.load(source) is None
    assert not file.exists()
    cache.store(ModuleBytecode.snapshot(source, compiled(source)))
    assert cache.load(source).load_code() == compiled(source)


def test_the_version_text_holds_the_bytecode_magic(source):
    cache, file = stored(source)
    assert importlib.util.MAGIC_NUMBER.hex() in cache.info["version"]
    cache.info_file.write_text(json.dumps({"version": cache.info["version"].replace(
        importlib.util.MAGIC_NUMBER.hex(), "00000000")}))
    assert BytecodeCache(source.parent, name="bytecode").load(source) is None


def test_snapshot_of_a_missing_file_or_bad_code_stores_nothing(source):
    with pytest.raises(OSError):
        ModuleBytecode.snapshot(source.with_name("gone.py"), compiled(source))
    with pytest.raises(ValueError):
        ModuleBytecode.snapshot(source, compiled(source).replace(co_consts=(object(),)))
    fresh = ModuleBytecode(source)
    with pytest.raises(AttributeError):
        fresh.load_code()
    assert dataclasses.fields(fresh)[-1].name == "data"


@pytest.mark.parametrize("kept, mtime_shift, reused", [
    (TEXT, 0, True),
    (TEXT, 5, True),  # the content hash of the kept bytes still matches
    (TEXT + "y = 2\n", 0, True),  # the mtime matches: an mtime match is trusted, as for the file
    (TEXT + "y = 2\n", 5, False),
], ids=["same", "touched", "same-mtime", "edited"])
def test_checked_against_the_bytes_already_read_not_the_file(source, kept, mtime_shift, reused):
    cache, _ = stored(source)
    mtime = os.stat(source).st_mtime + mtime_shift
    source.unlink()  # no stat and no read of the file: it is gone
    loaded = cache.load(source, source_bytes=kept.encode(), source_mtime=mtime)
    assert (loaded is not None) is reused
    with pytest.raises(TypeError, match="source_mtime is required"):
        cache.load(source, source_bytes=b"")
