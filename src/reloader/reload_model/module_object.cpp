// ModuleObject: the root node of one loaded user module's tree, and its
// load, prepare, execute and process steps.
//
// `sym` and `parsed_module` are the one ParsedModule of the module's current
// text (the source model's module node is the parsed module itself); `code`
// is the code object last prepared. Members become children unless
// `is_ignored` says no: dunder names (but `__all__`), the debugger's
// `_pydev...` names, names defined under the main guard, and names that
// shadow a builtin (a module-level `open` is not tracked).
#include <optional>

#include "context/logging_facility.hpp"
#include "core_access.hpp"
#include "errors/error_guards.hpp"
#include "errors/neighbours.hpp"
#include "reload_model/module_parts.hpp"
#include "reload_model/node_support.hpp"
#include "reload_model/object_kinds.hpp"
#include "source/keys.hpp"
#include "source/parsed_module.hpp"
#include "support/dataclass.hpp"
#include "support/held_lock.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts::module_reload {

using objects::equal;
using objects::find_symbol;
using objects::is_a;
using objects::optional_attr;
using objects::truthy;

Classes& classes() { return State::get().slot<Classes>(); }

py::object cached_code(py::object self, bool injected);

namespace {

constexpr const char* kAnonymiser = "tessaro.reloader.runtime_utils.path_anonymiser";

py::object anonymised_name(py::handle name) {
    return cached_import(kAnonymiser).attr("path_anonymiser").attr("anonymise_dotted_name")(name);
}

py::object anonymised_path(py::handle path) {
    return cached_import(kAnonymiser).attr("path_anonymiser").attr("anonymise_path")(path);
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// --- identity and source -------------------------------------------------------

void post_init(py::object self) {
    py::module_ model = import_submodule("reload_model.object_model");
    model.attr("ReloadObject").attr("__post_init__")(self);
    self.attr("fullname") = py::str(self.attr("py_obj").attr("__name__"));
    self.attr("mod") = self;
    self.attr("par") = py::none();
    py::object core = running_core();
    self.attr("registry") = core.attr("module_registry");
    self.attr("source_registry") = core.attr("source_registry");
}

py::object public_kind(py::object self) {
    return cached_import("tessaro.reloader.public")
        .attr("Module")(
            py::arg("py_obj") = self.attr("py_obj"), py::arg("name") = self.attr("name"),
            py::arg("fullname") = self.attr("full_name"), py::arg("path") = self.attr("path"),
            py::arg("namespace") = self.attr("namespace"));
}

py::object parse_module(py::object self) {
    return self.attr("source_registry")
        .attr("add_module")(py::arg("path") = self.attr("path"),
                            py::arg("dotted_name") = py::str(self.attr("full_name")));
}

// One read of the file, registered at once. With `tree` false (the import
// hook) nothing is parsed: the tree is built later from the bytes kept, by
// the import hook's source pass or when a reload or a code injector needs
// it. With `tree` the module is preprocessed now.
void parse(py::object self, bool tree) {
    py::object parsed = self.attr("parse_module")();
    self.attr("parsed_module") = parsed;
    if (tree) parsed.attr("preprocess_module")();
    self.attr("set_node")(parsed);
}

void set_node(py::object self, py::object node) {
    self.attr("sym") = node;
    self.attr("processed") = false;
}

bool is_ignored(py::object self, py::object name, py::object) {
    py::str text(name);
    std::string plain = text.cast<std::string>();
    if (objects::is_dunder(text) && plain != "__all__") return true;
    if (starts_with(plain, "_pydev")) return true;
    py::object symbol = objects::get(self, objects::node_names().sym);
    if (!symbol.is_none()) {
        // A module's members are found under their own names.
        py::object found = find_symbol(symbol, text);
        if (!found.is_none() && truthy(found)) {
            // A key of the source model holds the flag itself.
            if (source::NamedNode* key = source::native_key(found)) {
                if (key->in_main_guard) return true;
            } else {
                py::object guarded = optional_attr(found, "in_main_guard");
                if (guarded && truthy(guarded)) return true;
            }
        }
    }
    // The builtins this system's own code sees, read now: a module-level
    // name that shadows one is not tracked.
    if (plain == "__builtins__") return true;
    PyObject* builtins = PyModule_GetDict(cached_import("builtins").ptr());
    return check(PyDict_Contains(builtins, text.ptr())) == 1;
}

bool is_in_updates(py::object self, py::object actions) {
    py::object update = classes().update;
    py::object path = self.attr("path");
    for (py::handle action : actions) {
        if (!is_a(action, update)) continue;
        if (equal(action.attr("module").attr("path"), path)) return true;
    }
    return false;
}

// --- prepare ---------------------------------------------------------------------

py::object plain_code(py::object self) {
    source::ParsedModule* parsed = source::native_parsed_module(self.attr("sym"));
    if (parsed != nullptr && !parsed->source_bytes.is_none() && parsed->decode_error.is_none()) {
        return compile_user_tree(parsed->source_bytes, py::str(self.attr("path")));
    }
    return compile_user_tree(module_tree(self), py::str(self.attr("path")));
}

// The code the module runs: a snapshot of the bytes read, else those bytes
// compiled (or, under the frame engine, the module's tree injected), with a
// new snapshot either way.
py::object prepare_code(py::object self) {
    py::object injector = code_injector();
    bool inject = !injector.is_none();
    py::object code = cached_code(self, inject);
    if (code) return code;
    if (inject) {
        // The injector needs the definitions: a module without a tree is
        // preprocessed now (processing stays with the source pass).
        py::object parsed = self.attr("sym");
        py::object key = optional_attr(parsed, "key");
        if (!key || key.is_none()) parsed.attr("build_tree")(py::arg("whole") = false);
        code = inject_copy(injector, self, module_tree(self));
    } else {
        code = plain_code(self);
    }
    store_snapshot(self, code, inject);
    return code;
}

void load_module(py::object self) {
    py::object code;
    // A UserCodeError (the user's syntax) passes the guard: the import fails
    // with it. Anything else here is the system's and ends the process.
    run_error_guarded([&] { code = self.attr("prepare_code")(); }, true);
    self.attr("code") = code;
    self.attr("execute_module")();
}

// --- execute -----------------------------------------------------------------------

// The main module stays debuggable, also when it runs under its own name
// (a MainModuleName, which equals "__main__").
bool keeps_tracing(py::object self) {
    if (equal(self.attr("name"), py::str("__main__"))) return true;
    py::object live_name = optional_attr(self.attr("py_obj"), "__name__");
    if (live_name && equal(live_name, py::str("__main__"))) return true;
    py::object core = running_core();
    py::object debugger = optional_attr(core, "debugger_bridge");
    if (!debugger || debugger.is_none()) return false;
    py::object files = optional_attr(debugger, "breakpoint_files");
    if (!files || files.is_none()) return false;
    return check(PySequence_Contains(files.ptr(), self.attr("path").ptr())) == 1;
}

}  // namespace

// Runs `code` as the import machinery runs a module body: through
// importlib._bootstrap._call_with_frames_removed, whose frame ends the
// debugger's stack listing and is cut from tracebacks. StopExecution (the
// module guard's early end) ends the body normally.
void run_module_body(py::handle code, py::handle namespace_) {
    py::object call = cached_import("importlib._bootstrap").attr("_call_with_frames_removed");
    try {
        call(cached_import("builtins").attr("exec"), code, namespace_);
    } catch (py::error_already_set& error) {
        if (!error.matches(error_types().stop)) throw;
    }
}

namespace {

void execute_module(py::object self) {
    py::object tracing = cached_import("tessaro.reloader.runtime_utils.speedup_switch")
                             .attr("speedups")
                             .attr("tracing")(py::bool_(keeps_tracing(self)));
    tracing.attr("__enter__")();
    auto failure = neighbours::run_catching([&] {
        // Asked first: the anonymised name costs more than the record, and
        // the line is written for every module the program imports.
        if (logs_at(kDebugLevel)) {
            shared_logger().attr("debug")(py::str("Executing module ") +
                                          py::str(anonymised_name(self.attr("full_name"))));
        }
        run_module_body(self.attr("code"), self.attr("py_obj").attr("__dict__"));
    });
    tracing.attr("__exit__")(py::none(), py::none(), py::none());
    if (failure) throw std::move(*failure);
}

// --- process -----------------------------------------------------------------------

bool integration_run() {
    py::object kind = neighbours::profile().attr("test_kind");
    if (kind.is_none()) return false;
    py::object value = optional_attr(kind, "value");
    return equal(value ? value : kind, py::str("integr"));
}

void process_module(py::object self) {
    // The members are judged against the source tree (main guards).
    ensure_tree(self);
    // The lock is held while the recognisers run Python; a waiting thread
    // lets go of the GIL. Children are cleared under the lock: a reader of the module's
    // descendants (a frame handler) meanwhile waits for the new tree
    // instead of seeing an empty one.
    HeldLock held(self.attr("lock"));
    // The tree replaced here was built by the previous reload, whose actions
    // (the only other holders of its nodes) the patcher registry let go when
    // this run began: released, it is freed now rather than by a full
    // collection some hundred reloads later.
    objects::release_tree(self);
    auto failure = neighbours::run_catching([&] {
        // Both trees of every reload come here: the record's anonymised
        // names are made only for a handler that takes it.
        if (logs_at(kInfoLevel)) {
            py::object name = anonymised_name(self.attr("full_name"));
            py::dict fields;
            fields["fullname"] = name;
            fields["path"] = anonymised_path(self.attr("path"));
            shared_logger().attr("info")(py::str("Processing module \"{}\"").format(name),
                                         py::arg("extra") = fields);
        }
        self.attr("build_children")();
        self.attr("processed") = true;
    });
    if (!failure) return;
    if (!failure->matches(PyExc_Exception)) throw std::move(*failure);
    if (integration_run()) throw std::move(*failure);
    py::object error = neighbours::exception_object(*failure);
    neighbours::ExceptionBeingHandled handling(error);
    cached_import("tessaro.reloader.errors.crash_reporter").attr("report_exception")(error);
    shared_logger().attr("error")(py::str("Error during processing module \"{}\"")
                                      .format(anonymised_name(self.attr("full_name"))),
                                  py::arg("with_traceback") = true);
}

}  // namespace

// --- shared helpers ------------------------------------------------------------------

py::object code_injector() {
    py::object core = running_core();
    py::object injector = optional_attr(core, "code_injector");
    return injector ? injector : py::object(py::none());
}

py::object module_tree(py::object self) { return module_syntax_tree(self.attr("sym")); }

void ensure_tree(py::object self) {
    py::object parsed = self.attr("sym");
    if (parsed.is_none()) return;
    py::object key = optional_attr(parsed, "key");
    if (key && !key.is_none() && truthy(parsed.attr("fully_processed")())) return;
    // Modules the import hook loaded wait in its source pass; without the
    // hook (never imported) the tree is built here.
    source::build_for_reload(parsed);
}

// A snapshot counts only for the bytes read and the same kind of code: code
// with reload guards calls engine names in builtins that exist only while
// the engine runs, and plain code has no guards to restart. A snapshot whose
// code does not come back is a miss; the module is compiled anew and the
// snapshot rewritten.
py::object cached_code(py::object self, bool injected) {
    py::object cache = self.attr("registry").attr("bytecode_cache");
    py::object entry = cache.attr("load")(self.attr("path"), **read_stamp(self));
    if (entry.is_none() || !truthy(entry)) return py::object();
    py::object kind = optional_attr(entry, "injected");
    if (!kind || truthy(kind) != injected) return py::object();
    py::object code;
    auto failure = neighbours::run_catching([&] { code = entry.attr("load_code")(); });
    if (failure) {
        if (!failure->matches(PyExc_Exception)) throw std::move(*failure);
        return py::object();
    }
    return code;
}

// A tree is compiled with the future flags of its own opening imports, as
// every compile of new text is (see compile_alone): for a whole module or
// one cut short at the running line the compiler would find them too, and
// source bytes carry theirs.
py::object compile_user_tree(py::object tree, py::handle filename) {
    py::object code;
    std::optional<py::error_already_set> internal;
    run_logged_error_guarded([&] {
        try {
            py::object flags = cached_import("tessaro.reloader.runtime_utils.ast_utils")
                                   .attr("future_flags")(tree);
            code = cached_import("tessaro.reloader.runtime_utils.code_object_tools")
                       .attr("compile_silently")(tree, filename, "exec", flags);
        } catch (py::error_already_set& error) {
            if (error.matches(PyExc_SyntaxError) || error.matches(PyExc_ValueError)) throw;
            internal = std::move(error);
        }
    });
    if (internal) throw std::move(*internal);
    return code;
}

py::object inject_copy(py::object injector, py::object self, py::object tree) {
    py::object copy = cached_import("copy").attr("deepcopy")(tree);
    return injector.attr("inject_module")(self.attr("sym"), copy);
}

py::dict read_stamp(py::object self) {
    py::dict stamp;
    source::ParsedModule* parsed = source::native_parsed_module(self.attr("sym"));
    if (parsed != nullptr && !parsed->source_bytes.is_none()) {
        stamp["source_bytes"] = parsed->source_bytes;
        stamp["source_mtime"] = parsed->source_mtime;
    }
    return stamp;
}

py::object snapshot_writer(py::object self, py::object code, bool injected) {
    py::object cache = self.attr("registry").attr("bytecode_cache");
    py::object path = self.attr("path");
    py::dict stamp = read_stamp(self);
    return py::cpp_function([cache, path, code, stamp, injected] {
        py::object snapshot = cached_import("tessaro.reloader.reload_model.module_reload")
                                  .attr("ModuleBytecode")
                                  .attr("snapshot")(path, code, **stamp);
        snapshot.attr("injected") = py::bool_(injected);
        cache.attr("store")(snapshot);
    });
}

void store_snapshot(py::object self, py::object code, bool injected) {
    snapshot_writer(std::move(self), std::move(code), injected)();
}

void build_module_object(py::module_& module) {
    py::module_ model = import_submodule("reload_model.object_model");
    py::object field = dataclass_field();
    py::object any = cached_import("typing").attr("Any");
    py::object none = py::none();
    auto unset = [&] { return field(py::arg("init") = false, py::arg("default") = py::none()); };
    py::object node_equal = model.attr("ObjectNode").attr("__dict__")["__eq__"];

    py::object cls =
        ClassBuilder(module, "ModuleObject", py::make_tuple(model.attr("SymbolicContainer")))
            .doc(
                "The root node of one loaded user module's tree: the live module, its file, its "
                "parsed source and the code it runs. Make it with the keyword arguments py_obj, "
                "obj_name and path; the module registry does.")
            .annotation("mod", any)
            .attr("mod", unset())
            .annotation("par", any)
            .attr("par", unset())
            .annotation("sym", any)
            .attr("sym", unset())
            .annotation("path", any)
            .annotation("parsed_module", any)
            .attr("parsed_module", unset())
            .annotation("fullname", any)
            .attr("fullname", unset())
            .annotation("registry", any)
            .attr("registry", unset())
            .annotation("processed", cached_import("builtins").attr("bool"))
            .attr("processed", field(py::arg("init") = false, py::arg("default") = false))
            .annotation("source_registry", any)
            .attr("source_registry", unset())
            .annotation("code", any)
            .attr("code", unset())
            .annotation("lock", any)
            .attr("lock",
                  field(py::arg("init") = false,
                        py::arg("default_factory") = cached_import("threading").attr("Lock"),
                        py::arg("compare") = false))
            .attr("kind_name", none)
            .attr("type_name", py::str("Module"))
            .method("__post_init__", &post_init)
            .property("full_name", [](py::object self) { return self.attr("fullname"); })
            .method("__hash__", [](py::object self) { return py::hash(self.attr("full_name")); })
            .attr("__eq__", node_equal)
            .classmethod("parent_kind", [](py::object) { return py::list(); })
            .classmethod(
                "is_kind_of", [](py::object, py::object, py::object, py::object) { return false; },
                py::arg("obj_name"), py::arg("py_obj"), py::arg("parent") = py::none())
            .method("public_kind", &public_kind)
            .method("parse_module", &parse_module)
            .method("parse", &parse, py::kw_only(), py::arg("tree") = true)
            .method("set_node", &set_node, py::arg("node"))
            .method("is_ignored", &is_ignored, py::arg("name"), py::arg("py_obj"))
            .method("is_in_updates", &is_in_updates, py::arg("actions"))
            .method("load_module", &load_module)
            .method("prepare_code", &prepare_code)
            .method("execute_module", &execute_module)
            .method("process_module", &process_module)
            .build();
    cls = dataclass_maker()(py::arg("repr") = false)(cls);
    // Asked for every member of the module while its tree is built.
    objects::note_operation(cls, objects::node_names().is_ignored,
                            reinterpret_cast<void*>(static_cast<objects::MemberTest>(&is_ignored)));
    classes().module_object = cls;
    module.attr("ModuleObject") = cls;
}

}  // namespace ts::module_reload
