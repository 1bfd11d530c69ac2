"""Fixtures of the source index tests: a stand-in core with a real registry
on a temporary root, files written as editors write them, and the records
of the shared logger."""

import logging
import os
import textwrap

import pytest

from tessaro.reloader import source
from tessaro.reloader.context import logging_facility


class StandInCore:
    """What the source index needs of the reload core: its root folder and
    its registry."""

    def __init__(self, root):
        self.root = root
        self.source_registry = None


@pytest.fixture
def core(stand_in_core):
    made = stand_in_core(StandInCore)
    return made


@pytest.fixture
def new_registry(core):
    """A second run on the same root: a fresh registry in the core."""

    def make():
        core.source_registry = source.SourceRegistry(core)
        return core.source_registry

    return make


@pytest.fixture
def project(tmp_path):
    """write(name, text) writes <tmp>/src/<name> through a temporary file and
    os.replace, with a modification time one second later each time."""
    folder = tmp_path / "src"
    folder.mkdir()
    stamp = [1_700_000_000]

    def write(name, text, raw=False):
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        temporary = path.with_name(path.name + ".tmp")
        temporary.write_bytes(text if raw else textwrap.dedent(text).encode("utf-8"))
        os.replace(temporary, path)
        stamp[0] += 1
        os.utime(path, (stamp[0], stamp[0]))
        return path

    write.folder = folder
    return write


@pytest.fixture
def records():
    """(level name, message) of every record of the shared logger, debug
    level included, while the test runs."""
    collected = []

    class Collect(logging.Handler):
        def emit(self, record):
            collected.append((record.levelname, record.getMessage()))

    facade = logging_facility.logger
    base = facade.base_logger
    handler = Collect(logging.DEBUG)
    levels = facade.level, base.level
    facade.level = logging.DEBUG
    base.setLevel(logging.DEBUG)
    base.addHandler(handler)
    yield collected
    base.removeHandler(handler)
    facade.level = levels[0]
    base.setLevel(levels[1])


def load(registry, path, name):
    """add_module then preprocess_module, as the import machinery does."""
    module = registry.add_module(path=path, dotted_name=name)
    module.preprocess_module()
    return module


def cache_files(core):
    return sorted(p.name for p in (core.root / ".tessaro" / "sources").glob("*.pkl"))
