#include "watch/watched_paths.hpp"

#include <memory>
#include <string>
#include <vector>

#include "errors/error_guards.hpp"
#include "errors/neighbours.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "watch/pure/glob_match.hpp"

namespace ts::watch {

namespace nb = neighbours;

namespace {

// The globs applied before the user's ignored ones. "**/venv/**" goes
// beyond "**/venv/*": without it a package installed into a project venv
// (venv/lib/python3.11/site-packages/...) is watched, and the install's
// thousands of created .py files reach the core as a multi-file edit.
constexpr const char* kDefaultIgnoredGlobs[] = {
    "**/.*", ".**/*", "**/venv/*", "**/venv/**", "**/*~", "**/__pycache__", "**/tessaro_config.py",
};

constexpr const char* kMatchPrefix = "start";

std::u32string wide(py::handle text) {
    Py_UCS4* buffer = PyUnicode_AsUCS4Copy(text.ptr());
    if (buffer == nullptr) throw py::error_already_set();
    std::u32string result(reinterpret_cast<char32_t*>(buffer),
                          static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr())));
    PyMem_Free(buffer);
    return result;
}

char32_t separator_of(py::handle text) {
    std::u32string separator = wide(py::str(text));
    if (separator.size() != 1) throw py::value_error("path_separator must be one character");
    return separator[0];
}

// The compiled match forms of one state of the lists. Immutable once made:
// a test holds its own reference, so a rebuild on another thread (which runs
// Python, and so may let this thread run meanwhile) never changes what a
// running test reads.
struct MatchForms {
    std::u32string prefix;  // match_prefix + separator
    char32_t separator = U'/';
    std::vector<glob::Pattern> ignored;
    std::vector<glob::Pattern> watched;
};

struct WatchedPathCache {
    // The lists' entries as they were when the forms were built.
    std::vector<py::object> defaults, ignored, watched;
    std::shared_ptr<const MatchForms> forms;
};

bool same_entries(const std::vector<py::object>& seen, py::handle list) {
    py::list entries = py::reinterpret_borrow<py::list>(list);
    if (seen.size() != static_cast<std::size_t>(py::len(entries))) return false;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        py::handle entry = entries[i];
        if (!entry.is(seen[i]) && !seen[i].equal(entry)) return false;
    }
    return true;
}

std::vector<py::object> entries_of(py::handle list) {
    std::vector<py::object> entries;
    for (py::handle entry : list) entries.push_back(py::reinterpret_borrow<py::object>(entry));
    return entries;
}

py::list list_attr(py::handle self, const char* name) {
    py::object value = self.attr(name);
    if (!py::isinstance<py::list>(value)) {
        throw py::type_error(std::string(name) + " must be a list of glob strings");
    }
    return value;
}

WatchedPathCache& cache_of(py::handle self) {
    py::dict fields = py::reinterpret_borrow<py::dict>(self.attr("__dict__"));
    if (!fields.contains("_path_cache")) {
        fields["_path_cache"] = py::type::of<WatchedPathCache>()();
    }
    return fields["_path_cache"].cast<WatchedPathCache&>();
}

std::shared_ptr<const MatchForms> match_forms(py::handle self) {
    WatchedPathCache& cache = cache_of(self);
    py::list defaults = list_attr(self, "default_ignored_globs");
    py::list ignored = list_attr(self, "ignored_globs");
    py::list watched = list_attr(self, "watched_globs");
    if (cache.forms && same_entries(cache.defaults, defaults) &&
        same_entries(cache.ignored, ignored) && same_entries(cache.watched, watched)) {
        return cache.forms;
    }
    auto forms = std::make_shared<MatchForms>();
    forms->separator = separator_of(self.attr("path_separator"));
    forms->prefix = wide(py::str(self.attr("match_prefix"))) + forms->separator;
    auto compile = [&](py::handle glob, const char* list_name) {
        py::object text = checked_glob(glob, list_name);
        return glob::Pattern(wide(py::str(self.attr("normalise_glob")(text))), forms->separator);
    };
    // Entries are copied before compiling: normalising runs Python code,
    // which could change a list under the loop.
    std::vector<py::object> seen_defaults = entries_of(defaults),
                            seen_ignored = entries_of(ignored), seen_watched = entries_of(watched);
    for (const py::object& glob : seen_defaults)
        forms->ignored.push_back(compile(glob, "default_ignored_globs"));
    for (const py::object& glob : seen_ignored)
        forms->ignored.push_back(compile(glob, "ignored_globs"));
    for (const py::object& glob : seen_watched)
        forms->watched.push_back(compile(glob, "watched_globs"));
    cache.defaults = std::move(seen_defaults);
    cache.ignored = std::move(seen_ignored);
    cache.watched = std::move(seen_watched);
    cache.forms = forms;
    return forms;
}

py::object path_class() { return cached_import("pathlib").attr("Path"); }

// The tested text: the path made absolute against the current directory
// (not resolved), without its leading separators, after the prefix.
std::u32string tested_text(py::handle path, const MatchForms& forms) {
    py::module_ os = cached_import("os");
    py::object text = os.attr("fsdecode")(os.attr("fspath")(path));
    py::module_ os_path = cached_import("os.path");
    if (!nb::truthy(os_path.attr("isabs")(text)))
        text = os_path.attr("join")(os.attr("getcwd")(), text);
    std::u32string absolute = wide(text);
    std::size_t start = absolute.find_first_not_of(U'/');
    return forms.prefix +
           (start == std::u32string::npos ? std::u32string() : absolute.substr(start));
}

bool is_watched(py::handle self, py::handle path) {
    std::shared_ptr<const MatchForms> forms = match_forms(self);
    std::u32string text = tested_text(path, *forms);
    auto parts = glob::split_path(text, forms->separator);
    for (const glob::Pattern& pattern : forms->ignored) {
        if (pattern.matches_parts(parts)) return false;
    }
    for (const glob::Pattern& pattern : forms->watched) {
        if (pattern.matches_parts(parts)) return true;
    }
    return false;
}

py::object normalise_glob(py::object self, py::object glob) {
    py::str text = checked_glob(glob, "glob");
    py::object placeholder = text.attr("replace")("*", "__star__");
    py::object resolved = self.attr("make_absolute")(path_class()(placeholder)).attr("resolve")();
    py::object back = py::str(resolved).attr("replace")("__star__", "*").attr("lstrip")("/");
    return py::str(self.attr("match_prefix")) + py::str(self.attr("path_separator")) + back;
}

py::object make_absolute(py::object self, py::object path) {
    if (nb::truthy(path.attr("is_absolute")())) return path;
    py::list parts;
    parts.append(py::str(self.attr("core").attr("root")));
    py::object own_parts = path.attr("parts");
    for (py::handle part : own_parts) parts.append(part);
    return py::type::of(path)(*py::tuple(parts));
}

// One folder per entry of the configuration's watched globs: the components
// without a star, anchored at the core's root as the globs are, the parent
// folder for a glob that names an existing file, resolved.
py::list observer_roots(py::object self) {
    py::list roots;
    py::object path_type = path_class();
    // Iterated objects are held by name: a range over an attribute of a
    // temporary would outlive the temporary.
    py::object globs = self.attr("core").attr("config").attr("watched_paths");
    for (py::handle glob : globs) {
        py::list kept;
        py::object parts = path_type(checked_glob(glob, "watched_paths")).attr("parts");
        for (py::handle part : parts) {
            if (!py::str(part).attr("__contains__")("*").cast<bool>()) kept.append(part);
        }
        py::object folder =
            self.attr("make_absolute")(path_type(".").attr("joinpath")(*py::tuple(kept)));
        if (nb::truthy(folder.attr("is_file")())) folder = folder.attr("parent");
        roots.append(folder.attr("resolve")());
    }
    return roots;
}

}  // namespace

py::object checked_glob(py::handle glob, const char* list_name) {
    if (py::isinstance<py::str>(glob)) return py::reinterpret_borrow<py::object>(glob);
    if (py::hasattr(glob, "__fspath__")) {
        py::object text = cached_import("os").attr("fspath")(glob);
        if (py::isinstance<py::str>(text)) return text;
    }
    PyErr_Format(PyExc_TypeError, "%s holds glob strings, not %R", list_name, glob.ptr());
    throw py::error_already_set();
}

void add_path_matching(ClassBuilder& watcher) {
    py::list defaults;
    for (const char* glob : kDefaultIgnoredGlobs) defaults.append(glob);
    watcher.attr("default_ignored_globs", defaults)
        .attr("match_prefix", py::str(kMatchPrefix))
        .attr("path_separator",
              py::module_::import("tessaro.reloader.runtime_utils.platform_signals")
                  .attr("path_separator"))
        .method(
            "add_watched_path",
            [](py::object self, py::object glob) {
                self.attr("watched_globs").attr("append")(checked_glob(glob, "watched_globs"));
            },
            py::arg("glob"))
        .method(
            "add_ignored_path",
            [](py::object self, py::object glob) {
                self.attr("ignored_globs").attr("append")(checked_glob(glob, "ignored_globs"));
            },
            py::arg("glob"))
        .method("normalise_glob", &normalise_glob, py::arg("glob"))
        .method("make_absolute", &make_absolute, py::arg("path"))
        .method("observer_roots", &observer_roots)
        .method(
            "is_watched_path",
            [](py::object self, py::object path) {
                bool watched = false;
                run_error_guarded([&] { watched = is_watched(self, path); });
                return watched;
            },
            py::arg("path"));
}

void bind_watched_paths(py::module_& module) {
    py::class_<WatchedPathCache>(module, "_WatchedPathCache").def(py::init<>());
}

}  // namespace ts::watch
