// Code records and guarded compile/exec.
//
// A record is built for each compiled module on every reload, so its
// construction avoids repeated work: a child's descendants map is reused by
// its parent instead of being collected again at every level, and entries
// are copied between maps with the hash the source map already stored (a
// code object's hash walks its bytecode and constants on every call). Maps
// stay Python dicts: 3.11 code equality ignores co_filename, so identical
// code compiled from two files is one key, as Python code expects.
#include "runtime_utils/code_object_tools.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "cpython/code_layout.hpp"
#include "runtime_utils/streams.hpp"
#include "runtime_utils/trace_control.hpp"
#include "support/dataclass.hpp"
#include "support/own_code.hpp"
#include "support/pyclass.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

bool is_code(py::handle object) { return PyCode_Check(object.ptr()); }

int first_line_of_key(py::handle key) {
    if (is_code(key)) return cpython::code_first_line(key.ptr());
    return py::int_(key.attr("co_firstlineno"));
}

void record_post_init(py::object self) {
    self.attr("children") = py::dict();
    self.attr("descendants") = py::dict();
    if (self.attr("root").is_none()) self.attr("root") = self;
    self.attr("build_children")();
    self.attr("descendants") = self.attr("collect_descendants")();
    self.attr("first_line") = self.attr("code").attr("co_firstlineno");
}

void record_build_children(py::object self) {
    py::object consts = self.attr("code").attr("co_consts");
    py::object create = self.attr("create");
    py::object root = self.attr("root");
    py::object children = self.attr("children");
    for (py::handle constant : consts) {
        if (!is_code(constant)) continue;
        children[constant] = create(constant, py::arg("parent") = self, py::arg("root") = root);
    }
}

// Adds every entry of `source` to `target` with the hash `source` stored.
void merge_with_hashes(py::dict& target, py::handle source) {
    if (!PyDict_Check(source.ptr())) {
        for (auto item : py::dict(py::reinterpret_borrow<py::object>(source))) {
            target[item.first] = item.second;
        }
        return;
    }
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_hash_t hash = 0;
    while (cpython::dict_next_with_hash(source.ptr(), &pos, &key, &value, &hash)) {
        // Keep the entry alive across a key comparison that runs Python code.
        py::object held_key = py::reinterpret_borrow<py::object>(key);
        py::object held_value = py::reinterpret_borrow<py::object>(value);
        cpython::dict_set_known_hash(target.ptr(), held_key.ptr(), held_value.ptr(), hash);
    }
}

// For each child in children order: the child's own descendants, then the
// child. Equal keys keep their first position and key object and take the
// last record. Then a stable sort by first line; ties keep that order.
py::dict record_collect_descendants(py::object self) {
    py::object children = self.attr("children");
    py::dict collected;
    if (PyDict_Check(children.ptr())) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_hash_t hash = 0;
        while (cpython::dict_next_with_hash(children.ptr(), &pos, &key, &value, &hash)) {
            py::object child_key = py::reinterpret_borrow<py::object>(key);
            py::object child = py::reinterpret_borrow<py::object>(value);
            merge_with_hashes(collected, child.attr("descendants"));
            cpython::dict_set_known_hash(collected.ptr(), child_key.ptr(), child.ptr(), hash);
        }
    } else {
        for (auto item : py::dict(children)) {
            merge_with_hashes(collected, item.second.attr("descendants"));
            collected[item.first] = item.second;
        }
    }

    struct Entry {
        int line;
        py::object key;
        py::object value;
        Py_hash_t hash;
    };
    std::vector<Entry> entries;
    entries.reserve(static_cast<size_t>(PyDict_Size(collected.ptr())));
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_hash_t hash = 0;
    while (cpython::dict_next_with_hash(collected.ptr(), &pos, &key, &value, &hash)) {
        entries.push_back(Entry{0, py::reinterpret_borrow<py::object>(key),
                                py::reinterpret_borrow<py::object>(value), hash});
    }
    for (auto& entry : entries) entry.line = first_line_of_key(entry.key);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.line < b.line; });
    py::dict result;
    for (auto& entry : entries) {
        cpython::dict_set_known_hash(result.ptr(), entry.key.ptr(), entry.value.ptr(), entry.hash);
    }
    return result;
}

py::str record_dotted_name(py::object self) {
    std::vector<std::string> names;
    py::object record = self;
    while (true) {
        py::object parent = record.attr("parent");
        if (parent.is_none()) break;
        names.push_back(py::str(record.attr("name")));
        record = parent;
    }
    std::string dotted;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!dotted.empty()) dotted += '.';
        dotted += *it;
    }
    return py::str(dotted);
}

py::object line_table_of(py::object code) { return code.attr(cpython::line_table_field); }

py::object build_code_record(py::module_ module) {
    py::object field = dataclass_field();
    py::object dict_type = py::module_::import("builtins").attr("dict");
    py::object cls =
        ClassBuilder(module, "CodeRecord")
            .doc("The record of a code object and of every code object nested in its constants.")
            .annotation("code", py::str("CodeType"))
            .annotation("root", py::str("Optional[CodeRecord]"))
            .annotation("parent", py::str("Optional[CodeRecord]"))
            .annotation("children", py::str("Dict[CodeType, CodeRecord]"))
            .annotation("descendants", py::str("Dict[CodeType, CodeRecord]"))
            .annotation("first_line", py::str("int"))
            .attr("root", py::none())
            .attr("parent", py::none())
            .attr("children",
                  field(py::arg("init") = false, py::arg("default_factory") = dict_type))
            .attr("descendants",
                  field(py::arg("init") = false, py::arg("default_factory") = dict_type))
            .attr("first_line", field(py::arg("init") = false))
            .method("__post_init__", &record_post_init)
            .property("name", [](py::object self) { return self.attr("code").attr("co_name"); })
            .method("line_table", [](py::object self) { return line_table_of(self.attr("code")); })
            .property("line",
                      [](py::object self) { return self.attr("code").attr("co_firstlineno"); })
            .property("dotted_name", &record_dotted_name)
            .method("build_children", &record_build_children)
            .method("collect_descendants", &record_collect_descendants)
            .method("__repr__", [](py::object self) { return py::str(self.attr("dotted_name")); })
            .method("__hash__", [](py::object self) { return py::hash(self.attr("code")); })
            .classmethod("create",
                         [](py::object cls, py::object code, py::args args, py::kwargs kwargs) {
                             py::tuple all(py::len(args) + 1);
                             all[0] = code;
                             for (size_t i = 0; i < py::len(args); ++i) all[i + 1] = args[i];
                             return cls(*all, **kwargs);
                         })
            .build();
    // Records compare by identity: field-wise equality would run through the
    // root and parent back references.
    return dataclass_maker()(py::arg("eq") = false, py::arg("repr") = false)(cls);
}

// Depth first, children before parent, constants in order; iterative, so
// there is no depth limit.
struct CodeWalk {
    struct Level {
        py::object code;
        py::tuple consts;
        size_t index;
    };
    std::vector<Level> stack;

    explicit CodeWalk(py::object code) { push(std::move(code)); }
    void push(py::object code) {
        py::tuple consts = code.attr("co_consts");
        stack.push_back(Level{std::move(code), std::move(consts), 0});
    }
    py::object next() {
        while (!stack.empty()) {
            Level& top = stack.back();
            if (top.index < top.consts.size()) {
                py::object constant = top.consts[top.index++];
                if (is_code(constant)) push(constant);
                continue;
            }
            py::object done = std::move(top.code);
            stack.pop_back();
            return done;
        }
        throw py::stop_iteration();
    }
};

// (element 0, element 1), (element 2, element 3), ...; an odd length fails
// with IndexError at the last element, as indexing does.
struct Pairs {
    py::object sequence;
    Py_ssize_t index = 0;
    py::object next() {
        if (index >= static_cast<Py_ssize_t>(py::len(sequence))) throw py::stop_iteration();
        py::object first = sequence[py::int_(index)];
        py::object second = sequence[py::int_(index + 1)];
        index += 2;
        return py::make_tuple(first, second);
    }
};

// The offset-to-line pairs of a code object on 3.11: (start, line) of each
// entry of co_lines(); line is None for offsets without a line.
struct LinePairs {
    py::object lines;
    py::object next() {
        py::object entry = py::reinterpret_steal<py::object>(PyIter_Next(lines.ptr()));
        if (!entry) {
            if (PyErr_Occurred()) throw py::error_already_set();
            throw py::stop_iteration();
        }
        py::tuple triple = entry;
        return py::make_tuple(triple[0], triple[2]);
    }
};

}  // namespace

py::object replace_code_fields(py::handle code, py::dict changes) {
    for (auto item : changes) {
        bool known = false;
        if (py::isinstance<py::str>(item.first)) {
            std::string key = py::str(item.first);
            for (const char* name : cpython::code_field_names) known = known || key == name;
            if (!known && key == "co_lnotab") {
                throw py::value_error(
                    "co_lnotab cannot be replaced on Python 3.11: replace co_linetable instead");
            }
        }
        if (!known) {
            throw py::value_error(std::string(py::str(py::repr(item.first))) +
                                  " is not a code object field");
        }
    }
    return code.attr("replace")(**changes);
}

py::object compile_silently(py::object source, py::object filename, py::object mode, int flags) {
    OwnCodeScope own;
    return with_stderr_proxied([&]() -> py::object {
        return py::module_::import("builtins")
            .attr("compile")(source, filename, mode, py::arg("flags") = flags,
                             py::arg("dont_inherit") = true);
    });
}

void load_module(py::object source, py::object globals, py::object locals) {
    py::object code = source;
    if (py::isinstance<py::str>(source) || py::isinstance<py::bytes>(source)) {
        code = compile_silently(source, py::str("<string>"), py::str("exec"));
    }
    py::module_ sys = py::module_::import("sys");
    // The proxy guards only the trace swaps. The user's module code runs with
    // the stream that was there before, so what it captures at import
    // (logging.basicConfig(), a StreamHandler) is the user's stream, not a
    // proxy that outlives this call; a stream the code installs itself is
    // what stays afterwards.
    py::object users_stream = sys.attr("stderr");
    py::object proxy = make_stream_proxy(users_stream);
    py::object final_stream = users_stream;
    sys.attr("stderr") = proxy;
    try {
        with_trace_swapped([&]() -> py::object {
            sys.attr("stderr") = users_stream;
            try {
                UserCodeScope user;
                py::module_::import("builtins").attr("exec")(code, globals, locals);
            } catch (...) {
                final_stream = sys.attr("stderr");
                sys.attr("stderr") = proxy;
                throw;
            }
            final_stream = sys.attr("stderr");
            sys.attr("stderr") = proxy;
            return py::none();
        });
    } catch (...) {
        sys.attr("stderr") = stream_to_restore(proxy, final_stream);
        throw;
    }
    sys.attr("stderr") = stream_to_restore(proxy, final_stream);
}

void bind_code_object_tools(py::module_ package) {
    py::module_ module = make_submodule(package, "code_object_tools",
                                        "Code records and guarded compiling and executing.");
    py::list names;
    for (const char* name : cpython::code_field_names) names.append(name);
    module.attr("CODE_FIELD_NAMES") = names;
    module.attr("LINE_TABLE_FIELD") = cpython::line_table_field;

    py::module_ builtins = py::module_::import("builtins");
    py::object int_type = builtins.attr("int");
    py::object bytes_type = builtins.attr("bytes");
    py::object tuple_type = builtins.attr("tuple");
    py::object str_type = builtins.attr("str");
    py::dict field_types;
    for (const char* name : cpython::code_field_names) {
        std::string key = name;
        py::object type = int_type;
        if (key == "co_code" || key == "co_linetable" || key == "co_exceptiontable") {
            type = bytes_type;
        } else if (key == "co_consts" || key == "co_names" || key == "co_varnames" ||
                   key == "co_freevars" || key == "co_cellvars") {
            type = tuple_type;
        } else if (key == "co_filename" || key == "co_name" || key == "co_qualname") {
            type = str_type;
        }
        field_types[name] = type;
    }
    py::object code_fields = py::module_::import("typing").attr("TypedDict")(
        "CodeFields", field_types, py::arg("total") = false);
    code_fields.attr("__module__") = module.attr("__name__");
    module.attr("CodeFields") = code_fields;

    module.attr("CodeRecord") = build_code_record(module);

    module.def("replace_code_fields", &replace_code_fields, py::arg("code"), py::arg("changes"),
               "A copy of `code` with the fields named in `changes` replaced.");
    module.def("line_table_of", &line_table_of, py::arg("code"), "The code object's line table.");
    module.def(
        "line_table_changes",
        [](py::object table) {
            py::dict changes;
            changes[cpython::line_table_field] = table;
            return changes;
        },
        py::arg("table"), "The code-field changes that install `table` as the line table.");

    py::class_<Pairs>(module, "_Pairs")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &Pairs::next);
    py::class_<LinePairs>(module, "_LinePairs")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &LinePairs::next);
    module.def(
        "byte_pairs",
        [](py::object sequence) -> py::object {
            if (is_code(sequence)) {
                return py::cast(LinePairs{sequence.attr("co_lines")()});
            }
            return py::cast(Pairs{sequence, 0});
        },
        py::arg("sequence"),
        "Pairs of consecutive elements; for a code object, its (offset, line) pairs.");

    py::class_<CodeWalk>(module, "_CodeWalk")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &CodeWalk::next);
    module.def(
        "walk_code_objects", [](py::object code) { return CodeWalk(code); }, py::arg("code"),
        "Every code object nested in `code`, then `code` itself.");

    module.def("compile_silently", &compile_silently, py::arg("source"), py::arg("filename"),
               py::arg("mode"), py::arg("flags") = 0,
               "compile() with what the compiler writes to sys.stderr dropped.");
    module.def("load_module", &load_module, py::arg("source"), py::arg("globals") = py::none(),
               py::arg("locals") = py::none(),
               "exec() of `source` with the calling thread's tracing suspended.");
}

}  // namespace ts
