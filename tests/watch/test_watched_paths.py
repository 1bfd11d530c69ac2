"""Which paths the watcher watches, and which folders it observes."""

import os
from pathlib import Path, PurePosixPath

import pytest

from tessaro.reloader.errors.error_guards import HandledError

# Paths relative to the root unless they start with "/" (then relative to the
# temporary folder that holds the root, for folders outside it).
DEFAULT_ROWS = [
    ("a.py", True),
    ("x/y/b.py", True),
    ("/elsewhere/a.py", False),
    (".a.py", False),
    ("x/y/.a.py", False),
    (".git/a.py", False),
    (".git/hooks/a.py", True),
    ("x/.cache/a.py", True),
    ("venv/a.py", False),
    ("tessaro_config.py", False),
    ("x/tessaro_config.py", False),
    ("a.py~", False),
    ("x/__pycache__", False),
    ("x/__pycache__/a.cpython-311.pyc", False),
    ("a.pyc", False),
    ("A.PY", False),
    ("x/../b.py", True),
]


@pytest.mark.parametrize("relative, watched", DEFAULT_ROWS, ids=[row[0] for row in DEFAULT_ROWS])
def test_default_globs(make_watcher, relative, watched):
    watcher = make_watcher()
    root = watcher.core.root
    path = root.parent / relative[1:] if relative.startswith("/") else root / relative
    assert watcher.is_watched_path(path) is watched


def test_packages_installed_into_a_project_venv_are_not_watched(make_watcher):
    # "**/venv/*" alone leaves the site-packages of a project venv watched.
    watcher = make_watcher()
    assert not watcher.is_watched_path(watcher.core.root / "venv/lib/python3.11/site-packages/pkg/a.py")
    assert watcher.is_watched_path(watcher.core.root / "venvs/a.py")


def test_default_ignore_globs_are_anchored_at_the_root(make_watcher, tmp_path):
    other = tmp_path / "pkgpath"
    watcher = make_watcher(watched=["**/*.py", f"{other}/**/*.py"])
    assert watcher.is_watched_path(other / ".x.py")
    assert not watcher.is_watched_path(watcher.core.root / ".x.py")


@pytest.mark.parametrize(
    "watched, ignored, relative, expected",
    [
        (["**/*.py"], ["**/gen/*"], "gen/a.py", False),  # ignored wins
        (["**/*.py"], ["gen/*.py"], "x/gen/a.py", True),  # relative globs are anchored at the root
        (["src/*.py"], [], "src/m.py", True),
        (["src/*.py"], [], "src/sub/m.py", False),
        (["src/*.py"], [], "m.py", False),
        (["../beside/*.py"], [], "/beside/m.py", True),
        (["src/__star__.py"], [], "src/m.py", True),  # the placeholder is a star
        (["src/[ab].py"], [], "src/b.py", True),
        (["src/?.py"], [], "src/bb.py", False),
    ],
)
def test_user_globs(make_watcher, watched, ignored, relative, expected):
    watcher = make_watcher(watched=watched, ignored=ignored)
    root = watcher.core.root
    path = root.parent / relative[1:] if relative.startswith("/") else root / relative
    assert watcher.is_watched_path(path) is expected


def test_absolute_glob_and_relative_tested_path(make_watcher, tmp_path, monkeypatch):
    watcher = make_watcher(watched=[f"{tmp_path}/abs/*.py"])
    assert watcher.is_watched_path(tmp_path / "abs/m.py")
    assert not watcher.is_watched_path(watcher.core.root / "abs/m.py")
    # A relative path is made absolute against the current folder.
    monkeypatch.chdir(tmp_path)
    assert watcher.is_watched_path("abs/m.py")
    assert watcher.is_watched_path(PurePosixPath("abs/./m.py"))


def test_glob_through_a_link_names_the_target(make_watcher, tmp_path):
    target = tmp_path / "data"
    target.mkdir()
    watcher = make_watcher(watched=["lnk/**/*.py"])
    (watcher.core.root / "lnk").symlink_to(target)
    assert watcher.is_watched_path(target / "a.py")
    assert not watcher.is_watched_path(watcher.core.root / "lnk/a.py")


def test_added_globs_count_from_the_next_test(make_watcher):
    watcher = make_watcher()
    page = watcher.core.root / "t/index.html"
    watches_before = set(watcher.observer._watches)
    assert not watcher.is_watched_path(page)
    watcher.add_watched_path("**/*.html")
    assert watcher.is_watched_path(page)
    watcher.add_ignored_path("t/*")
    assert not watcher.is_watched_path(page)
    # The lists are the watcher's own: a change in place counts as well.
    watcher.ignored_globs[-1] = "u/*"
    assert watcher.is_watched_path(page)
    assert set(watcher.observer._watches) == watches_before
    assert watcher.core.config.watched_paths == ["**/*.py"]


def test_glob_lists_are_copies_and_take_path_objects(make_watcher):
    watcher = make_watcher(watched=["**/*.py", Path("src/*.txt")])
    assert watcher.watched_globs == ["**/*.py", "src/*.txt"]
    watcher.core.config.watched_paths.append("**/*.html")
    assert not watcher.is_watched_path(watcher.core.root / "a.html")
    assert watcher.is_watched_path(watcher.core.root / "src/a.txt")


def test_a_glob_that_is_not_text_is_refused_where_it_is_added(make_watcher, make_core, recorder):
    watcher = make_watcher()
    with pytest.raises(TypeError, match="watched_globs holds glob strings, not 42"):
        watcher.add_watched_path(42)
    with pytest.raises(TypeError, match="ignored_globs holds glob strings"):
        watcher.add_ignored_path(b"*.py")
    assert watcher.is_watched_path(watcher.core.root / "a.py")
    from tessaro.reloader.watch.file_watcher import SourceWatcher

    with pytest.raises(TypeError, match="watched_paths holds glob strings, not None"):
        SourceWatcher(core=make_core(watched=["**/*.py", None]), callbacks=recorder.callbacks(SourceWatcher.Callbacks))


def test_an_error_in_the_test_is_reported_and_raised(make_watcher, reports):
    watcher = make_watcher()
    watcher.add_watched_path("bad\0glob")
    with pytest.raises(HandledError):
        watcher.is_watched_path(watcher.core.root / "a.py")
    assert [type(error) for error in reports] == [ValueError]


def test_match_forms(make_watcher):
    watcher = make_watcher()
    root = watcher.core.root
    assert watcher.normalise_glob("**/*.py") == "start/" + str(root).lstrip("/") + "/**/*.py"
    assert watcher.normalise_glob("/abs/./x/../*.py") == "start/abs/*.py"
    relative = Path("a/b")
    assert watcher.make_absolute(relative) == root / "a/b"
    absolute = root / "c"
    assert watcher.make_absolute(absolute) is absolute


def test_observer_roots(make_watcher, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # roots follow the core's root, not the current folder
    watcher = make_watcher(watched=["**/*.py", "src/app.py", "src/missing.py", "src/**/lib/*.py", "**/*.py",
                                    f"{tmp_path}/other/*.py"])
    root = watcher.core.root
    (root / "src").mkdir()
    (root / "src/app.py").write_text("")
    assert watcher.observer_roots() == [root, root / "src", root / "src/missing.py", root / "src/lib", root,
                                        tmp_path / "other"]
