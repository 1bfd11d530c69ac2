// Watched path matching: the source watcher's glob lists, the default
// ignore globs, the match form that globs and paths are compared in, the
// test `is_watched_path` and the folders the observer watches.
//
// A path is watched when it matches a watched glob and no ignored glob.
// Globs are anchored at the core's root (a relative glob is placed under it)
// and resolved, so a glob through a symbolic link names the link's target;
// tested paths are made absolute and not resolved. Both become the same
// shape, the match form: "start", the separator, the absolute text without
// its leading separators. The matching itself is watch/pure/glob_match.
//
// The match forms of the globs are kept and built again only when one of
// the three lists (defaults, ignored, watched) changes length or contents,
// so a test costs making one path absolute and the pattern walks; a glob
// appended with add_watched_path counts from the next test on.
#pragma once

#include <pybind11/pybind11.h>

#include "support/pyclass.hpp"

namespace ts::watch {

namespace py = pybind11;

// A glob as the lists keep it: a str, or the text of an os.PathLike whose
// path is a str. Anything else raises TypeError naming `list_name`, so that
// one bad entry fails where it is added instead of failing every later test.
// GIL: held.
py::object checked_glob(py::handle glob, const char* list_name);

// Adds the path-matching members to the SourceWatcher class being built:
// the constants default_ignored_globs, match_prefix and path_separator, and
// add_watched_path, add_ignored_path, normalise_glob, make_absolute,
// observer_roots and is_watched_path. GIL: held.
void add_path_matching(ClassBuilder& watcher);

// Registers the native helper that keeps the match forms. GIL: held.
void bind_watched_paths(py::module_& module);

}  // namespace ts::watch
