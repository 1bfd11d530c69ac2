"""Anonymising of words, dotted names, paths and known folders."""

import importlib
import os
import pathlib
import random
import sys
import threading
import types

import pytest

import tessaro
from tessaro.reloader.errors.word_lists import WORDS
from tessaro.reloader.runtime_utils import path_anonymiser as module
from tessaro.reloader.runtime_utils.path_anonymiser import PathAnonymiser

PROFILE_MODULE = "tessaro.reloader.context.run_profile"


@pytest.fixture
def profile(monkeypatch):
    """A stand-in run-profile accessor: set fields on, count its calls."""
    try:
        target = importlib.import_module(PROFILE_MODULE)
    except ImportError:
        target = types.ModuleType(PROFILE_MODULE)
        monkeypatch.setitem(sys.modules, PROFILE_MODULE, target)
    state = types.SimpleNamespace(fields={"raw_paths": None, "test_kind": None}, calls=0)

    def current_profile():
        state.calls += 1
        return types.SimpleNamespace(**state.fields)

    monkeypatch.setattr(target, "current_profile", current_profile, raising=False)
    return state


@pytest.fixture
def anonymiser():
    return PathAnonymiser()


def test_module_exports_class_and_shared_instance():
    assert module.__all__ == ["PathAnonymiser", "path_anonymiser"]
    assert type(module.path_anonymiser) is PathAnonymiser
    assert PathAnonymiser.__mro__ == (PathAnonymiser, object)
    assert PathAnonymiser.keep_patterns == ["\\*+", "~"]


def test_words_get_list_entries_in_first_seen_order(anonymiser):
    assert [anonymiser.anonymise_word(w) for w in ["alpha", "beta", "alpha", "Alpha"]] == [
        "cakeshop", "cake", "cakeshop", "crepe"]
    assert anonymiser.replacements == {"alpha": "cakeshop", "beta": "cake", "Alpha": "crepe"}
    anonymiser.reset()
    assert anonymiser.anonymise_word("Alpha") == "cakeshop"


@pytest.mark.parametrize("word", ["__init__", "__main__", "__", "___", "~", "~ann", "*", "***", "**x"])
def test_kept_words_do_not_advance_the_sequence(anonymiser, word):
    assert anonymiser.anonymise_word(word) == word
    assert anonymiser.replacements == {}
    assert anonymiser.anonymise_word("next") == "cakeshop"


@pytest.mark.parametrize("word", ["a*", "a~", "_x_", "__x", "x__", ""])
def test_marks_elsewhere_than_the_start_are_replaced(anonymiser, word):
    assert anonymiser.anonymise_word(word) == "cakeshop"


def test_suffix_after_the_list_is_used_up(anonymiser):
    names = [f"w{i}" for i in range(2 * len(WORDS) + 1)]
    got = [anonymiser.anonymise_word(name) for name in names]
    assert got[:len(WORDS)] == WORDS
    assert got[2020:2022] == ["cakeshop1", "cake1"]
    assert got[4040] == "cakeshop2"
    # A repeated entry of the list is handed out again: two names, one word.
    assert got[12] == got[1824] == "milk"
    assert anonymiser.anonymise_word("w3") == "matcha"
    assert len(anonymiser.replacements) == len(names)


@pytest.mark.parametrize(
    "name, expected",
    [
        ("myapp.models.User", "cakeshop.cake.crepe"),
        ("__main__.app", "__main__.cakeshop"),
        ("a..b", "cakeshop.cake.crepe"),
        ("", "cakeshop"),
        ("pkg.pkg", "cakeshop.cakeshop"),
    ],
)
def test_dotted_names(anonymiser, name, expected):
    assert anonymiser.anonymise_dotted_name(name) == expected


@pytest.mark.parametrize(
    "path, expected",
    [
        ("/home/ann/project/app.py", "/cakeshop/cake/crepe/matcha.py"),
        ("/usr/lib/python3.11/os.py", "/cakeshop/cake/crepe.11/matcha.py"),
        ("/a/.bashrc", "/cakeshop/cake"),
        ("/a/b./archive.tar.gz", "/cakeshop/cake/crepe.gz"),
        ("/src/**/*.py", "/cakeshop/**/*.py"),
        ("//a", "/cakeshop"),
        ("/", "/"),
        ("/a/../b", "/cakeshop/cake/crepe"),
        ("foo/bar.py", "cakeshop/cake.py"),
        ("./foo", "cakeshop"),
        (pathlib.PurePosixPath("/x/y.txt"), "/cakeshop/cake.txt"),
    ],
)
def test_paths_keep_their_shape(anonymiser, path, expected):
    assert anonymiser.anonymise_path(path) == expected


@pytest.mark.parametrize(
    "path, expected",
    [
        (r"C:\Users\ann\x.py", r"\cakeshop\cake\crepe.py"),
        (r"\\server\share\x.py", r"\cakeshop.py"),
        (r"foo\bar.py", r"cakeshop\cake.py"),
        ("C:/Users/x", r"\cakeshop\cake"),
    ],
)
def test_windows_paths(path, expected):
    assert PathAnonymiser("windows").anonymise_path(path) == expected


class Node:
    def __init__(self, type_name):
        self.type_name = type_name


class Action:
    def __init__(self, name, node_name):
        self.name, self.node_name = name, node_name

    def anonymised_text(self):
        return f"{self.name} Variable: {module.path_anonymiser.anonymise_dotted_name(self.node_name)}"


def test_describe_objects_and_actions():
    anonymiser = module.path_anonymiser
    anonymiser.reset()
    try:
        objects = {"parse": Node("Object"), "pkg.mod": Node("Container")}
        assert anonymiser.describe_objects(objects) == ["cakeshop: Object", "cake.crepe: Container"]
        assert anonymiser.describe_objects({}) == []
        actions = [Action("Add", "pkg.x"), Action("Update", "parse")]
        assert anonymiser.describe_actions(actions) == ["Add Variable: cake.matcha", "Update Variable: cakeshop"]
        assert [a.name for a in actions] == ["Add", "Update"]
    finally:
        anonymiser.reset()


def test_real_names_switch(anonymiser, profile):
    profile.fields["raw_paths"] = True
    text = "/home/ann/x"
    assert anonymiser.anonymise_word("alpha") == "alpha"
    assert anonymiser.anonymise_dotted_name("a.b") == "a.b"
    assert anonymiser.anonymise_path(pathlib.PurePosixPath("/a/b.py")) == "/a/b.py"
    assert anonymiser.mask_known_folders(text) is text
    assert anonymiser.describe_objects({"a.b": Node("Object")}) == ["a.b: Object"]
    assert anonymiser.replacements == {}


def test_profile_is_read_once_per_operation(anonymiser, profile):
    anonymiser.anonymise_path("/a/b/c/d.py")
    anonymiser.anonymise_dotted_name("a.b.c")
    anonymiser.describe_objects({"a.b": Node("Object"), "c": Node("Object")})
    assert profile.calls == 3


@pytest.fixture
def folders(monkeypatch):
    """Working folder /home/ann/proj, home /home/ann."""
    monkeypatch.setattr(os, "getcwd", lambda: "/home/ann/proj")
    monkeypatch.setenv("HOME", "/home/ann")


@pytest.mark.parametrize(
    "text, expected",
    [
        ('File "/home/ann/proj/app.py", line 3', 'File "<cwd>/app.py", line 3'),
        ("/home/ann/proj /home/ann/proj/a /home/ann/b", "<cwd> <cwd>/a <home>/b"),
        # Neither a longer name nor a folder further down another path.
        ("/home/ann/proj2/x", "<home>/proj2/x"),
        ("/mnt/home/ann/proj/x", "/mnt/home/ann/proj/x"),
        ("nothing to see", "nothing to see"),
    ],
)
def test_known_folders_masked(anonymiser, folders, text, expected):
    assert anonymiser.mask_known_folders(text) == expected


def test_package_folder_masked_before_cwd(anonymiser, monkeypatch):
    package_folder = os.path.dirname(tessaro.__file__)
    monkeypatch.setattr(os, "getcwd", lambda: os.path.dirname(package_folder))
    text = f'File "{package_folder}/reloader/x.py" in {os.path.dirname(package_folder)}/y.py'
    assert anonymiser.mask_known_folders(text) == 'File ".../tessaro/reloader/x.py" in <cwd>/y.py'


def test_root_working_folder_is_not_masked(anonymiser, monkeypatch):
    monkeypatch.setattr(os, "getcwd", lambda: "/")
    monkeypatch.setenv("HOME", "/")
    text = 'File "/usr/lib/python3.11/os.py", line 1 in /'
    assert anonymiser.mask_known_folders(text) == text


def test_unknown_home_skips_that_step(anonymiser, folders, monkeypatch):
    def no_home():
        raise RuntimeError("Could not determine home directory.")

    monkeypatch.setattr(pathlib.Path, "home", staticmethod(no_home))
    assert anonymiser.mask_known_folders("/home/ann/proj/a /home/ann/b") == "<cwd>/a /home/ann/b"


def test_undecodable_names_survive_masking(anonymiser, folders):
    text = "/home/ann/proj/\udcff.py"
    assert anonymiser.mask_known_folders(text) == "<cwd>/\udcff.py"


def test_eight_threads_share_one_mapping(anonymiser):
    words = [f"name{i}" for i in range(300)]
    barrier = threading.Barrier(8)
    seen = []

    def work(seed):
        order = words[:]
        random.Random(seed).shuffle(order)
        barrier.wait()
        seen.append({word: anonymiser.anonymise_word(word) for word in order})

    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(seen) == 8 and all(result == anonymiser.replacements for result in seen)
    assert len(anonymiser.replacements) == 300
    # Every position of the table went to exactly one word.
    assert sorted(anonymiser.replacements.values()) == sorted(WORDS[:300])
