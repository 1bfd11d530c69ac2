// SandboxModule: a throw-away module in which a changed file's new text runs,
// away from the live module, so that the two trees can be compared.
//
// It reads the file once into its ParsedModule (registered in the source
// registry as the tree is built), whose tree is built from the live
// module's when only definitions changed, else parsed and processed whole.
// The new text is compiled once, from the whole syntax tree when there is
// one, else from the bytes read, and runs in a fresh module made from the
// file's spec, never entered in sys.modules. What runs may be less than the
// whole text (which then needs the whole tree, parsed on demand):
// - a main module's sandbox (its __name__ is a MainModuleName) leaves out the
//   top-level main guards: the block would start the program a second time;
// - while the live module's body is still running on the main thread (a
//   script looping at module level, or sitting in app.run()), only the
//   statements before the one it runs are executed.
// The bytecode snapshot always holds the whole module, so the next run of
// the program starts from it.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "context/logging_facility.hpp"
#include "context/lookup.hpp"
#include "core_access.hpp"
#include "errors/error_guards.hpp"
#include "errors/neighbours.hpp"
#include "reload_model/kept_bindings.hpp"
#include "reload_model/kept_code.hpp"
#include "reload_model/module_parts.hpp"
#include "reload_model/node_support.hpp"
#include "runtime_utils/frame_utils.hpp"
#include "runtime_utils/trace_control.hpp"
#include "source/line_diff.hpp"
#include "source/native.hpp"
#include "source/nodes.hpp"
#include "source/parsed_module.hpp"
#include "source/registry.hpp"
#include "support/dataclass.hpp"
#include "support/held_lock.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts::module_reload {

using objects::equal;
using objects::is_a;
using objects::optional_attr;
using objects::require;
using objects::truthy;

namespace {

constexpr const char* kMainModuleName = "tessaro.reloader.imports.import_hook";
// The names the statements a cut body leaves unrun bind (see keep_unrun_bindings).
constexpr const char* kUnrunNames = "_unrun_names";

py::object main_module_name_class() {
    return loaded_module(kMainModuleName).attr("MainModuleName");
}

bool is_main_module_name(py::handle name) {
    return py::type::handle_of(name).is(main_module_name_class());
}

// --- construction --------------------------------------------------------------

// The file read into a ParsedModule (not yet parsed or registered). An empty
// text may be an editor's save caught half-way, so it is read again for a
// while; a file still empty after that is taken as it is, an empty module
// (an `__init__.py` emptied on purpose must still reload).
py::object read_file(py::object self) {
    py::object parsed_class = loaded_module("tessaro.reloader.source").attr("ParsedModule");
    long long attempts = self.attr("read_attempts").cast<long long>();
    py::object interval = self.attr("read_interval");
    py::object parsed;
    for (long long attempt = 0;; ++attempt) {
        parsed = parsed_class(py::arg("path") = self.attr("path"),
                              py::arg("module_name") = py::str(self.attr("fullname")));
        source::ParsedModule* native = source::native_parsed_module(parsed);
        if (native == nullptr || !native->source_bytes || native->source_bytes.is_none() ||
            py::len(native->source_bytes) != 0 || attempt + 1 >= attempts) {
            break;
        }
        cached_import("time").attr("sleep")(interval);
    }
    return parsed;
}

void sandbox_post_init(py::object self) {
    py::object path = self.attr("path");
    py::str fullname(self.attr("fullname"));
    py::object parsed = read_file(self);
    py::module_ machinery = cached_import("importlib.machinery");
    py::module_ util = cached_import("importlib.util");
    py::object loader = machinery.attr("SourceFileLoader")(fullname, py::str(path));
    std::string file_name = py::str(path.attr("name"));
    bool is_package = file_name == "__init__.py" || file_name == "__main__.py";
    // No origin: given one, the module gets no __file__.
    py::object spec =
        util.attr("spec_from_loader")(fullname, loader, py::arg("is_package") = is_package);
    require(!spec.is_none() && truthy(spec));
    py::object fresh = util.attr("module_from_spec")(spec);
    py::object name = fresh.attr("__name__");
    if (PyUnicode_Check(name.ptr()) &&
        PyUnicode_CompareWithASCIIString(name.ptr(), "__main__") == 0) {
        fresh.attr("__name__") = main_module_name_class()(name);
    }
    self.attr("py_obj") = fresh;
    classes().module_object.attr("__post_init__")(self);
    py::dict(self.attr("__dict__"))["_read"] = parsed;
    py::object module = self.attr("parse_module")();
    self.attr("parsed_module") = module;
    self.attr("sym") = module;
    source::ParsedModule* native = source::native_parsed_module(module);
    self.attr("source") = native != nullptr ? native->source_text : py::object(py::str(""));
}

py::object live_module_node(py::object self);

// The parsed module of the live module's text (the text before this edit),
// or None.
py::object live_parsed_module(py::object self) {
    py::object live;
    auto failure = neighbours::run_catching([&] { live = live_module_node(self); });
    if (failure) {
        if (!failure->matches(PyExc_KeyError)) throw std::move(*failure);
        return py::none();
    }
    if (live.is_none()) return live;
    py::object parsed = optional_attr(live, "parsed_module");
    return parsed ? parsed : py::object(py::none());
}

// The module read at construction with its tree; building it registers it
// in the source registry. The tree is built from the live module's, so that
// only the definitions an edit changed are parsed and processed; an edit of
// anything else is preprocessed and processed whole.
// The key-cache entry of the new tree serves the next start: with the
// import hook's source pass at hand it is written once the program is idle
// (and only if this reload kept the module), not on the reload's path.
py::object sandbox_parse_module(py::object self) {
    py::dict own = self.attr("__dict__");
    py::object parsed =
        own.contains("_read") ? py::object(own.attr("pop")("_read")) : read_file(self);
    source::ParsedModule* native = source::native_parsed_module(parsed);
    py::object pass = import_hook_source_pass();
    if (native != nullptr && pass) native->store_later = true;
    py::object old = live_parsed_module(self);
    // The live text's code, from the program's import, before the new tree
    // copies its statements.
    source::ParsedModule* old_native = source::native_parsed_module(old);
    if (old_native != nullptr) take_loaded_code(*old_native, py::str(self.attr("path")));
    if (native == nullptr || old.is_none() || !native->build_from(old)) parsed.attr("build_tree")();
    if (native != nullptr && native->entry_waiting) pass.attr("store_later")(parsed);
    return parsed;
}

// --- what runs -------------------------------------------------------------------

py::object module_of(py::object tree, py::list body) {
    return cached_import("ast").attr("Module")(py::arg("body") = body,
                                               py::arg("type_ignores") = tree.attr("type_ignores"));
}

// The tree without its top-level main guards, or null when it has none.
py::object without_main_guards(py::object tree) {
    py::object if_type = cached_import("ast").attr("If");
    py::list body;
    bool dropped = false;
    for (py::handle statement : tree.attr("body")) {
        if (is_a(statement, if_type) && source::is_main_guard(statement.attr("test"))) {
            dropped = true;
            continue;
        }
        body.append(statement);
    }
    return dropped ? module_of(tree, body) : py::object();
}

// A statement's lines run from its first decorator to its end.
bool spans_line(py::handle statement, long long line) {
    long long first = source::first_line_of(statement);
    py::object end = optional_attr(statement, "end_lineno");
    long long last = end && !end.is_none() ? end.cast<long long>() : first;
    return first <= line && line <= last;
}

// The node of the live module of this file, or None.
py::object live_module_node(py::object self) {
    py::object mapping = self.attr("registry")[self.attr("path")];
    py::object own = mapping.attr("get")(self.attr("full_name"));
    if (!own.is_none()) return own;
    for (py::handle value : mapping.attr("values")())
        return py::reinterpret_borrow<py::object>(value);
    return py::none();
}

// The line of the new text at which the live module's body runs on the
// main thread, or nothing when it is not running there.
std::optional<long long> running_line(py::object self) {
    py::object frame;
    auto failure = neighbours::run_catching([&] { frame = get_main_frame(); });
    if (failure) {
        if (!failure->matches(PyExc_Exception)) throw std::move(*failure);
        return std::nullopt;
    }
    py::object live = live_module_node(self);
    py::object spans = self.attr("frame_spans");
    // The outermost frame of the live module's body on the main thread's
    // stack: a module function called from another file has frames of its
    // own module, but not "<module>" ones with these globals.
    py::object globals =
        live.is_none() ? py::object() : py::object(live.attr("py_obj").attr("__dict__"));
    py::set on_stack;
    py::object found;
    for (py::object current = frame; !current.is_none(); current = current.attr("f_back")) {
        on_stack.add(current);
        if (!globals) continue;
        if (!equal(current.attr("f_code").attr("co_name"), py::str("<module>"))) continue;
        if (py::object(current.attr("f_globals")).is(globals)) found = current;
    }
    // Frames that have ended leave the table, with their locals.
    for (py::handle known : py::list(spans.attr("keys")())) {
        if (!on_stack.contains(known)) spans.attr("pop")(known, py::none());
    }
    if (!found) return std::nullopt;
    shared_logger().attr("debug")("Post processing syntax");
    // The running line is translated from the text the frame started with,
    // however many reloads happened since.
    py::object old_span = spans.attr("get")(found);
    if (old_span.is_none() || !truthy(old_span)) {
        old_span = live.attr("sym").attr("span");
        spans[found] = old_span;
    }
    return source::diff_source_lines(old_span, self.attr("sym").attr("span"),
                                     found.attr("f_lineno").cast<long long>());
}

// The top-level statements of `tree` before the one spanning `line`, or
// None when none spans it.
py::object cut_at_line(py::object tree, long long line) {
    py::list body;
    for (py::handle statement : tree.attr("body")) {
        if (spans_line(statement, line)) return module_of(tree, body);
        body.append(statement);
    }
    return py::none();
}

py::object truncate_at_running_line(py::object self, py::object tree) {
    std::optional<long long> line = running_line(self);
    return line ? cut_at_line(std::move(tree), *line) : py::object(py::none());
}

// The names the module-level statements of `statements` bind: assigned,
// loop and `with` targets, handlers' names, defs, classes and imports,
// wherever they stand in those statements' blocks, but not inside a def,
// class, lambda or comprehension, whose names are their own.
void bound_names(py::handle node, py::set& names) {
    py::module_ ast = cached_import("ast");
    if (is_a(node, ast.attr("FunctionDef")) || is_a(node, ast.attr("AsyncFunctionDef")) ||
        is_a(node, ast.attr("ClassDef"))) {
        names.add(node.attr("name"));
        return;
    }
    if (is_a(node, ast.attr("Lambda")) || is_a(node, ast.attr("ListComp")) ||
        is_a(node, ast.attr("SetComp")) || is_a(node, ast.attr("DictComp")) ||
        is_a(node, ast.attr("GeneratorExp")))
        return;
    if (is_a(node, ast.attr("Name"))) {
        if (is_a(node.attr("ctx"), ast.attr("Store"))) names.add(node.attr("id"));
        return;
    }
    if (is_a(node, ast.attr("alias"))) {
        py::object as = node.attr("asname");
        std::string name = py::str(node.attr("name"));
        if (!as.is_none()) {
            names.add(as);
        } else if (name != "*") {
            names.add(py::str(name.substr(0, name.find('.'))));
        }
        return;
    }
    if (is_a(node, ast.attr("ExceptHandler")) || is_a(node, ast.attr("MatchAs")) ||
        is_a(node, ast.attr("MatchStar"))) {
        py::object name = node.attr("name");
        if (!name.is_none()) names.add(name);
    }
    for (py::handle child : ast.attr("iter_child_nodes")(node)) bound_names(child, names);
}

// The names the statements of `tree` left out of `executed` bind: a
// body cut at its running line, or a main guard, does not run them now.
py::set names_left_unrun(py::object tree, py::object executed) {
    std::unordered_set<PyObject*> ran;
    for (py::handle statement : executed.attr("body")) ran.insert(statement.ptr());
    // What the statements that ran bound is in the sandbox already, and
    // keep_unrun_bindings passes over it: they are not walked.
    py::set names;
    for (py::handle statement : tree.attr("body")) {
        if (ran.count(statement.ptr()) == 0) bound_names(statement, names);
    }
    return names;
}

// --- the snapshot, written when the program is idle --------------------------------

// The new trees whose snapshot waits for the idle source pass. At an exit,
// orderly or at the interpreter's end, what still waits is written then,
// so the next start finds it.
struct WaitingWrites {
    WaitingWrites() {}
    py::list parsed;
    bool at_exit = false;
};

bool waits(py::handle parsed) {
    source::ParsedModule* native = source::native_parsed_module(parsed);
    return native != nullptr && native->writes_waiting() && source::still_registered(parsed);
}

// Only a cache is lost when a write fails here: nothing is reported at exit.
// PyErr_Clear: a failure leaves nothing behind for the exit's next step.
void write_waiting_at_exit() {
    py::list parsed = State::get().slot<WaitingWrites>().parsed;
    State::get().slot<WaitingWrites>().parsed = py::list();
    for (py::handle module : parsed) {
        auto ignored = neighbours::run_catching([&] {
            if (waits(module)) source::native_parsed_module(module)->store_waiting_entry();
        });
        PyErr_Clear();
    }
}

void note_waiting(py::handle parsed) {
    WaitingWrites& writes = State::get().slot<WaitingWrites>();
    py::list kept;
    for (py::handle module : writes.parsed) {
        if (!module.is(parsed) && waits(module)) kept.append(module);
    }
    kept.append(parsed);
    writes.parsed = kept;
    add_exit_step(&write_waiting_at_exit);
    if (writes.at_exit) return;
    cached_import("atexit").attr("register")(
        py::cpp_function(&write_waiting_at_exit, py::name("write_waiting_snapshots")));
    writes.at_exit = true;
}

// A snapshot of a reload's code serves the next start only: with the import
// hook's source pass at hand it is written with the new tree's key-cache
// entry once the program is idle, not on the reload's path. What the next
// start reads stays consistent whatever happens in between: until then the
// file holds the snapshot of older bytes, which its hash check refuses.
void store_snapshot_when_idle(py::object self, py::object code) {
    py::object parsed = self.attr("sym");
    source::ParsedModule* native = source::native_parsed_module(parsed);
    py::object pass = import_hook_source_pass();
    if (native == nullptr || !pass) {
        store_snapshot(self, code, false);
        return;
    }
    native->write_waiting = snapshot_writer(self, code, false);
    pass.attr("store_later")(parsed);
    note_waiting(parsed);
}

// The code of the whole text: compiled keeping the unchanged definitions'
// code when `parsed` has some (or `older`, the live module's parsed module),
// else by `compile`; either way its definitions' code is noted for the next
// reload.
template <typename Compile>
py::object compile_whole(source::ParsedModule* parsed, const source::ParsedModule* older,
                         py::handle path, Compile compile) {
    py::object code =
        parsed != nullptr ? compile_keeping_definitions(*parsed, older, path) : py::object();
    if (!code) code = compile();
    if (parsed != nullptr) note_definition_code(*parsed, code);
    return code;
}

// The code of the statements of `executed` (those of `parsed`'s text a
// trial run keeps), compiled from the text with the others' lines blank
// and the kept definitions' code taken over; null when that cannot be done.
py::object compile_run(source::ParsedModule* parsed, const source::ParsedModule* older,
                       py::handle executed, py::handle path) {
    if (parsed == nullptr) return py::object();
    // By first line: the executed statements may be another parse's nodes.
    std::unordered_set<long long> run;
    for (py::handle statement : executed.attr("body")) run.insert(source::first_line_of(statement));
    std::vector<bool> left_out;
    {
        HeldLock held(parsed->lock);
        size_t kept = 0;
        for (const source::ParsedModule::TopStatement& statement : parsed->statements) {
            bool runs = run.count(statement.first) != 0;
            kept += runs ? 1 : 0;
            left_out.push_back(!runs);
        }
        if (kept != run.size()) return py::object();
    }
    return compile_keeping_definitions(*parsed, older, path, &left_out);
}

py::object sandbox_prepare_code(py::object self) {
    // Compiling makes the constants and code objects of the whole text: with
    // the collector on, its collections walked the reloading process's large
    // heap (trees of both texts) again and again, and the compile took three
    // times as long. Off as while a tree is built; on again however this
    // ends.
    GcDisabled collector_off;
    py::object injector = code_injector();
    bool inject = !injector.is_none();
    bool main = is_main_module_name(self.attr("py_obj").attr("__name__"));
    std::optional<long long> line = running_line(self);
    py::object path = py::str(self.attr("path"));
    // A tree built from the old one has no whole syntax tree: its
    // statements' nodes make one when no kept statement moved (a quarter to
    // a third cheaper to compile than the text, and no second parse where a
    // tree is cut). The code injector, which transforms a deep copy of its
    // tree, is given the text's own tree as before.
    source::ParsedModule* parsed = source::native_parsed_module(self.attr("sym"));
    bool deferred = parsed != nullptr && parsed->ast_node.is_none() &&
                    parsed->decode_error.is_none() && !parsed->source_bytes.is_none();
    py::object statements =
        deferred && !inject ? parsed->statements_tree() : py::object(py::none());
    // The live module's parsed module, whose definitions' code the new text
    // may take over; held for the compiles below.
    py::object live = parsed != nullptr && !inject ? live_parsed_module(self) : py::none();
    const source::ParsedModule* older = source::native_parsed_module(live);
    if (!inject && !main && !line) {
        // The whole text runs: one compile serves the run and the snapshot,
        // with the kept definitions' code taken over where it can be, else
        // from a syntax tree when there is one, else from the text itself
        // (cheaper than parsing it into a tree first).
        py::object code = compile_whole(parsed, older, path, [&] {
            py::object source = !statements.is_none() ? statements
                                : deferred            ? parsed->source_bytes
                                                      : module_tree(self);
            return compile_user_tree(source, path);
        });
        store_snapshot_when_idle(self, code);
        return code;
    }
    py::object tree = statements.is_none() ? module_tree(self) : statements;
    // Cut first, on the whole text: a main script serving from its main
    // guard is cut at the guard, and nothing after it runs.
    py::object executed = tree;
    py::object truncated = line ? cut_at_line(tree, *line) : py::object(py::none());
    if (!truncated.is_none() && truthy(truncated)) executed = truncated;
    if (main) {
        py::object stripped = without_main_guards(executed);
        if (stripped) executed = stripped;
    }
    // The snapshot holds the whole text, so the next start runs all of it.
    py::object code =
        inject ? inject_copy(injector, self, tree)
               : compile_whole(parsed, older, path, [&] { return compile_user_tree(tree, path); });
    store_snapshot(self, code, inject);
    if (executed.is(tree)) return code;
    py::dict(self.attr("__dict__"))[kUnrunNames] = names_left_unrun(tree, executed);
    if (inject) return inject_copy(injector, self, executed);
    py::object run = compile_run(parsed, older, executed, path);
    return run ? run : compile_user_tree(executed, path);
}

// --- run -----------------------------------------------------------------------------

// Puts `saved` back into the builtins dict by difference: added keys go,
// changed and removed ones come back. The dict is never emptied, so other
// threads always find their builtins.
void restore_builtins(py::dict saved) {
    py::dict current = cached_import("builtins").attr("__dict__");
    for (py::handle key : py::list(current.attr("keys")())) {
        if (!saved.contains(key)) current.attr("pop")(key, py::none());
    }
    for (auto [key, value] : saved) {
        PyObject* now = PyDict_GetItemWithError(current.ptr(), key.ptr());
        if (now == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (now != value.ptr()) current[key] = value;
    }
}

void sandbox_load_module(py::object self) {
    shared_logger().attr("info")("Loading Sandbox");
    py::dict saved = py::reinterpret_steal<py::dict>(
        check(PyDict_Copy(cached_import("builtins").attr("__dict__").ptr())));
    auto failure = neighbours::run_catching([&] {
        py::object code;
        // An internal failure of the prepare step fails this reload
        // (HandledError); it never ends the user's process.
        run_error_guarded([&] { code = self.attr("prepare_code")(); }, false);
        self.attr("code") = code;
        self.attr("execute_module")();
    });
    restore_builtins(saved);
    if (failure) throw std::move(*failure);
    // Before the tree is built, so that its nodes hold the live objects.
    py::object live = live_module_node(self);
    if (!live.is_none()) objects::share_kept_objects(live, self);
    self.attr("process_module")();
}

// What the statements a cut body or a main guard left unrun bind in the
// live module stays as it is: the sandbox lacks those names only because
// they did not run, and the comparison would delete them from the live
// module under the loop still using them (a NameError in the program at
// its next read).
void keep_unrun_bindings(py::object self) {
    py::dict own = self.attr("__dict__");
    if (!own.contains(kUnrunNames)) return;
    py::set names = own[kUnrunNames];
    own.attr("pop")(kUnrunNames);
    py::object live = live_module_node(self);
    if (live.is_none()) return;
    py::dict live_space = live.attr("py_obj").attr("__dict__");
    py::dict space = self.attr("py_obj").attr("__dict__");
    for (py::handle name : names) {
        if (space.contains(name) || !live_space.contains(name)) continue;
        space[name] = live_space[name];
    }
}

void sandbox_execute_module(py::object self) {
    try {
        run_logged_error_guarded([&] {
            with_trace_swapped([&] {
                run_module_body(self.attr("code"), self.attr("py_obj").attr("__dict__"));
                keep_unrun_bindings(self);
                return py::object(py::none());
            });
        });
    } catch (py::error_already_set& error) {
        // A body that exits (a top-level `raise SystemExit` or sys.exit())
        // cannot end the program from the reload thread; it used to pass
        // every guard and end the reload without a word. It is an error of
        // the new text: said in one line, then rolled back as one.
        if (!error.matches(PyExc_SystemExit)) throw;
        py::object exit = error.value();
        neighbours::show_refused_reload(self.attr("path"),
                                        py::str("its new text raised SystemExit while it ran"));
        py::object signal = error_types().user_code(exit);
        PyErr_SetObject(py::type::of(signal).ptr(), signal.ptr());
        throw py::error_already_set();
    }
}

}  // namespace

void build_sandbox_module(py::module_& module) {
    py::object field = dataclass_field();
    py::object any = cached_import("typing").attr("Any");
    py::object str_type = cached_import("builtins").attr("str");
    py::object module_object = classes().module_object;

    py::object kind_name =
        ClassBuilder(module, "ModuleKindName",
                     py::make_tuple(str_type, cached_import("enum").attr("Enum")))
            .doc("The kinds of module node that are not plain modules.")
            .attr("SANDBOX", py::str("Sandbox"))
            .build();
    module.attr("ModuleKindName") = kind_name;

    py::object node_equal =
        import_submodule("reload_model.object_model").attr("ObjectNode").attr("__dict__")["__eq__"];
    py::object cls =
        ClassBuilder(module, "SandboxModule", py::make_tuple(module_object))
            .doc(
                "A fresh module in which a changed file's new text runs, away from the live "
                "module: SandboxModule(path=, obj_name=, fullname=).")
            .annotation("py_obj", any)
            .attr("py_obj", field(py::arg("init") = false, py::arg("default") = py::none()))
            .annotation("fullname", str_type)
            .attr("fullname", field())
            .annotation("source", any)
            .attr("source", field(py::arg("init") = false, py::arg("default") = py::none(),
                                  py::arg("repr") = false))
            .attr("kind_name", kind_name.attr("SANDBOX"))
            .attr("frame_spans", py::dict())
            .attr("read_attempts", py::int_(50))
            .attr("read_interval", py::float_(0.1))
            .method("__post_init__", &sandbox_post_init)
            .method("__hash__", [](py::object self) { return py::hash(self.attr("name")); })
            .attr("__eq__", node_equal)
            .property("child_kinds",
                      [](py::object) {
                          return running_core()
                              .attr("class_index")
                              .attr("index")[classes().module_object];
                      })
            .method("parse_module", &sandbox_parse_module)
            .method(
                "set_node", [](py::object, py::object) {}, py::arg("node"))
            .method("truncate_at_running_line", &truncate_at_running_line, py::arg("tree"))
            .method("load_module", &sandbox_load_module)
            .method("prepare_code", &sandbox_prepare_code)
            .method("execute_module", &sandbox_execute_module)
            .build();
    cls = dataclass_maker()(py::arg("repr") = false)(cls);
    classes().sandbox = cls;
    module.attr("SandboxModule") = cls;
}

}  // namespace ts::module_reload
