"""Readers of the program constants read them off the module at each use, so a
constant replaced on the module is what every later reader sees."""

import dataclasses
import types

import pytest

from tessaro.reloader import environ
from tessaro.reloader.context import constants
from tessaro.reloader.errors import error_guards
from tessaro.reloader.runtime_utils import disk_cache


@dataclasses.dataclass
class Entry(disk_cache.CacheEntry):
    value: object = None


class Cache(disk_cache.DiskCache[Entry]):
    pass


def test_disk_cache_folder_follows_a_replaced_home_dir_name(tmp_path, monkeypatch):
    monkeypatch.setattr(environ, "env", types.SimpleNamespace(caching=True))
    first = Cache(tmp_path, "sources")
    monkeypatch.setattr(constants, "HOME_DIR_NAME", ".elsewhere")
    second = Cache(tmp_path, "sources")
    assert first.folder == tmp_path / ".tessaro" / "sources"
    assert second.folder == tmp_path / ".elsewhere" / "sources"
    assert (second.folder / "info.json").is_file()


def test_error_guard_shows_a_replaced_notice(monkeypatch, capfd):
    monkeypatch.setattr(constants, "INTERNAL_ERROR_TEXT", "notice put in place by the test")
    with pytest.raises(error_guards.HandledError):
        with error_guards.error_guard():
            raise ValueError("boom")
    assert "notice put in place by the test" in capfd.readouterr().err
