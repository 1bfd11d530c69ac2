"""Loading modules of the test project for the in-process reload tests."""

import importlib
import importlib.util
import sys

from core_fixtures import register, write_module


def load(project, name, text, alias=None):
    """Writes and imports `name`; with `alias`, the file is loaded a second
    time under that name too (as a main script is, under __main__ and its
    package name)."""
    path = write_module(project, name, text)
    sys.modules.pop(name, None)
    module = importlib.import_module(name)
    register(module)
    if alias:
        spec = importlib.util.spec_from_file_location(alias, path)
        second = importlib.util.module_from_spec(spec)
        sys.modules[alias] = second
        spec.loader.exec_module(second)
        register(second)
    return module, path


def save_and_reload(core, path, text):
    """Saves `text` over the loaded module at `path` as an editor does and
    hands the modification to the core."""
    write_module(path.parent, path.stem, text)
    core.on_file_modified(path)


def snapshot(*modules):
    """The names of each module's dict, each with the object it is bound to."""
    return [{name: id(value) for name, value in vars(m).items()} for m in modules]


def messages(records):
    return [r.getMessage() for r in records]
