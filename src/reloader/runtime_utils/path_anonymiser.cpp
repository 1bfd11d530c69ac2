#include "runtime_utils/path_anonymiser.hpp"

#include <mutex>
#include <string>
#include <string_view>

#include "runtime_utils/platform_signals.hpp"
#include "runtime_utils/profile_access.hpp"
#include "runtime_utils/pure/folder_mask.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

struct AnonymiserState {
    // Guards look-up, build and record of a replacement. A leaf lock, taken
    // with the GIL held: the code under it calls no Python code and never
    // releases the GIL (plain dict and list access on exact str objects), so
    // a thread waiting for it cannot be keeping its holder from the GIL.
    // For the same reason a fork can never find it held by another thread.
    std::mutex mapping;
};

std::mutex& mapping_lock() { return State::get().slot<AnonymiserState>().mapping; }

// The run-profile switch that shows real names, read once per operation.
bool keep_real_names() {
    py::object flag = profile_field("raw_paths");
    return check(PyObject_IsTrue(flag.ptr())) != 0;
}

// Paths may hold surrogate escapes of undecodable bytes; they survive the
// round trip through UTF-8 unchanged.
std::string utf8_of(py::handle text) {
    auto bytes = py::reinterpret_steal<py::bytes>(
        check(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass")));
    return std::string(bytes);
}

py::str text_of(const std::string& utf8) {
    return py::reinterpret_steal<py::str>(check(
        PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass")));
}

py::str exact_str(py::handle word) {
    if (!PyUnicode_Check(word.ptr())) throw py::type_error("a word must be a str");
    return py::reinterpret_steal<py::str>(check(PyUnicode_FromObject(word.ptr())));
}

bool kept_as_is(py::handle word) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(word.ptr());
    py::str dunder("__");
    auto has_dunder = [&](int direction) {
        return check(static_cast<int>(
                   PyUnicode_Tailmatch(word.ptr(), dunder.ptr(), 0, length, direction))) != 0;
    };
    if (length >= 2 && has_dunder(-1) && has_dunder(1)) return true;
    // keep_patterns ("\*+" and "~", matched at the start) come down to the
    // first character; a regular expression per word would cost more than
    // the rest of the operation.
    if (length == 0) return false;
    Py_UCS4 first = PyUnicode_ReadChar(word.ptr(), 0);
    return first == '*' || first == '~';
}

py::dict mapping_of(py::handle self) {
    py::object mapping = self.attr("replacements");
    if (!PyDict_Check(mapping.ptr())) throw py::type_error("replacements must be a dict");
    return py::reinterpret_borrow<py::dict>(mapping);
}

// The recorded replacement of `word`, or a null object.
py::object recorded(const py::dict& mapping, const py::str& word) {
    std::lock_guard<std::mutex> guard(mapping_lock());
    return py::reinterpret_borrow<py::object>(PyDict_GetItemWithError(mapping.ptr(), word.ptr()));
}

enum class Pick { found, made, empty_table, not_text, failed };

// The replacement of one word, without the profile test.
py::str replace_word(py::handle self, py::handle raw_word) {
    py::str word = exact_str(raw_word);
    if (kept_as_is(word)) return word;
    py::dict mapping = mapping_of(self);
    if (py::object found = recorded(mapping, word)) return found;
    if (PyErr_Occurred()) throw py::error_already_set();

    py::object table = py::module_::import("tessaro.reloader.errors.word_lists").attr("WORDS");
    py::list words =
        PyList_Check(table.ptr()) ? py::reinterpret_borrow<py::list>(table) : py::list(table);

    py::object result;
    Pick pick;
    {
        std::lock_guard<std::mutex> guard(mapping_lock());
        // Another thread may have recorded the word since the first look.
        result =
            py::reinterpret_borrow<py::object>(PyDict_GetItemWithError(mapping.ptr(), word.ptr()));
        if (result) {
            pick = Pick::found;
        } else if (PyErr_Occurred()) {
            pick = Pick::failed;
        } else {
            Py_ssize_t count = PyDict_GET_SIZE(mapping.ptr());
            Py_ssize_t size = PyList_GET_SIZE(words.ptr());
            if (size == 0) {
                pick = Pick::empty_table;
            } else {
                PyObject* entry = PyList_GET_ITEM(words.ptr(), count % size);  // borrowed
                Py_ssize_t round = count / size;
                if (!PyUnicode_Check(entry)) {
                    pick = Pick::not_text;
                } else {
                    result = round == 0 ? py::reinterpret_borrow<py::object>(entry)
                                        : py::reinterpret_steal<py::object>(
                                              PyUnicode_FromFormat("%U%zd", entry, round));
                    if (result && PyDict_SetItem(mapping.ptr(), word.ptr(), result.ptr()) != 0) {
                        result = py::object();
                    }
                    pick = result ? Pick::made : Pick::failed;
                }
            }
        }
    }
    // Errors are raised only here, with the lock released.
    switch (pick) {
        case Pick::found:
        case Pick::made:
            return result;
        case Pick::empty_table:
            throw py::value_error("the replacement word list is empty");
        case Pick::not_text:
            throw py::type_error("the replacement word list holds a non-text entry");
        case Pick::failed:
            break;
    }
    throw py::error_already_set();
}

py::str replace_dotted(py::handle self, py::handle name) {
    py::list pieces =
        py::reinterpret_steal<py::list>(check(PyUnicode_Split(name.ptr(), py::str(".").ptr(), -1)));
    py::list replaced;
    for (py::handle piece : pieces) replaced.append(replace_word(self, piece));
    return py::str(".").attr("join")(replaced);
}

// Stem and suffix as pathlib splits a name: the suffix runs from the last
// dot, unless that dot is the first or the last character.
std::pair<py::str, py::str> split_suffix(py::str component) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(component.ptr());
    Py_ssize_t dot = PyUnicode_FindChar(component.ptr(), '.', 0, length, -1);
    if (dot == -2) throw py::error_already_set();
    if (dot > 0 && dot < length - 1) {
        return {py::reinterpret_steal<py::str>(check(PyUnicode_Substring(component.ptr(), 0, dot))),
                py::reinterpret_steal<py::str>(
                    check(PyUnicode_Substring(component.ptr(), dot, length)))};
    }
    return {component, py::str("")};
}

py::str replace_path(py::handle self, py::handle path) {
    py::object chosen = py::getattr(self, "_platform", py::none());
    std::string platform =
        chosen.is_none() ? current_platform() : py::str(chosen).cast<std::string>();
    py::module_ pathlib = py::module_::import("pathlib");
    py::object flavour =
        pathlib.attr(platform == kPlatformWindows ? "PureWindowsPath" : "PurePosixPath");
    py::object pure = flavour(path);
    py::tuple parts = pure.attr("parts");
    bool anchored = py::len(pure.attr("anchor")) != 0;
    py::str separator(separator_for(platform));
    py::list replaced;
    // An absolute path loses its anchor (root, drive or share) and keeps a
    // leading separator. A relative one keeps every name and stays relative:
    // dropping its first name, as for the anchor, used to turn foo/bar.py
    // into /cakeshop.py.
    for (std::size_t i = anchored ? 1 : 0; i < parts.size(); ++i) {
        auto [stem, suffix] = split_suffix(py::str(parts[i]));
        replaced.append(py::str(replace_word(self, stem)) + suffix);
    }
    py::str joined = separator.attr("join")(replaced);
    if (anchored) return py::str(separator + joined);
    return replaced.empty() ? py::str(".") : joined;
}

py::str mask_folders(py::str text) {
    std::string masked = utf8_of(text);
    py::module_ package = py::module_::import("tessaro");
    py::object file = py::getattr(package, "__file__", py::none());
    if (!file.is_none()) {
        py::object folder = py::module_::import("pathlib").attr("Path")(file).attr("parent");
        std::string marker = ".../" + utf8_of(package.attr("__name__"));
        masked = folder_mask::mask(masked, utf8_of(py::str(folder)), marker);
    }
    masked =
        folder_mask::mask(masked, utf8_of(py::module_::import("os").attr("getcwd")()), "<cwd>");
    py::object home = py::none();
    try {
        home = py::module_::import("pathlib").attr("Path").attr("home")();
    } catch (py::error_already_set& error) {
        // Without HOME and a passwd entry, Path.home() raises RuntimeError;
        // the text is still masked, just without this step.
        if (!error.matches(PyExc_RuntimeError)) throw;
    }
    if (!home.is_none()) masked = folder_mask::mask(masked, utf8_of(py::str(home)), "<home>");
    return text_of(masked);
}

py::object build_class(py::module_& module) {
    py::module_ typing = py::module_::import("typing");
    py::module_ builtins = py::module_::import("builtins");
    py::list keep_patterns;
    keep_patterns.append(py::str("\\*+"));
    keep_patterns.append(py::str("~"));
    return ClassBuilder(module, "PathAnonymiser")
        .doc(
            "Replaces the names in paths and dotted names by words of a fixed list, the same word "
            "for the same name, and masks the package, working and home folders in text.")
        .attr("keep_patterns", keep_patterns)
        .annotation("replacements",
                    typing.attr("Dict")[py::make_tuple(builtins.attr("str"), builtins.attr("str"))])
        .method(
            "__init__",
            [](py::object self, py::object platform) {
                self.attr("replacements") = py::dict();
                // The platform decides how paths split; tests name another one.
                self.attr("_platform") =
                    platform.is_none() ? py::str(current_platform()) : py::str(platform);
            },
            py::arg("platform") = py::none())
        .method(
            "anonymise_word",
            [](py::object self, py::object word) -> py::object {
                if (keep_real_names()) return word;
                return replace_word(self, word);
            },
            py::arg("word"))
        .method(
            "anonymise_dotted_name",
            [](py::object self, py::object name) -> py::object {
                if (keep_real_names()) return name;
                return replace_dotted(self, name);
            },
            py::arg("name"))
        .method(
            "anonymise_path",
            [](py::object self, py::object path) -> py::object {
                if (keep_real_names()) return py::str(path);
                return replace_path(self, path);
            },
            py::arg("path"))
        .method(
            "describe_objects",
            [](py::object self, py::object objects) {
                bool keep = keep_real_names();
                py::list result;
                for (py::handle item : objects.attr("items")()) {
                    // A dictionary's children are keyed by its real keys,
                    // which need not be text.
                    py::object name = py::str(item[py::int_(0)]);
                    py::object node = item[py::int_(1)];
                    py::object shown = keep ? name : replace_dotted(self, name);
                    result.append(py::str("{}: {}").format(shown, node.attr("type_name")));
                }
                return result;
            },
            py::arg("objects"))
        .method(
            "describe_actions",
            [](py::object, py::object actions) {
                // An action's anonymised text names its node through this
                // anonymiser already.
                py::list result;
                for (py::handle action : actions) result.append(action.attr("anonymised_text")());
                return result;
            },
            py::arg("actions"))
        .method(
            "mask_known_folders",
            [](py::object, py::str text) -> py::object {
                if (keep_real_names()) return text;
                return mask_folders(text);
            },
            py::arg("text"))
        .method("reset",
                [](py::object self) {
                    py::dict mapping = mapping_of(self);
                    std::lock_guard<std::mutex> guard(mapping_lock());
                    PyDict_Clear(mapping.ptr());
                })
        .build();
}

}  // namespace

void register_path_anonymiser(py::module_& package) {
    py::module_ module = make_submodule(package, "path_anonymiser",
                                        "Anonymising of paths, dotted names and known folders.");
    py::object cls = build_class(module);
    module.attr("PathAnonymiser") = cls;
    module.attr("path_anonymiser") = cls();
    set_all(module, {"PathAnonymiser", "path_anonymiser"});
}

}  // namespace ts
