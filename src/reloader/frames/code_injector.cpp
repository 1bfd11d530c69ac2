// CodeInjector (see the header).
#include "frames/code_injector.hpp"

#include <array>
#include <functional>
#include <string>

#include "context/run_profile.hpp"
#include "cpython/frames.hpp"
#include "errors/error_guards.hpp"
#include "frames/guards.hpp"
#include "frames/injected_code.hpp"
#include "frames/names.hpp"
#include "runtime_utils/frame_utils.hpp"
#include "support/dataclass.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts::frames {

namespace {

constexpr std::array<const char*, 3> kHooks = {"create_function_memento", "create_module_memento",
                                               "create_class_memento"};

struct InjectorState {
    py::object guarded_frame;  // contextvars.ContextVar
};

py::object guarded_frame_var() {
    return built_slot("frames.frame_reload", &InjectorState::guarded_frame).guarded_frame;
}

py::module_ builtins() { return py::module_::import("builtins"); }

// Runs `work` under the error guard; a failure is reported and logged there
// once and goes no further. Anything that is not an Exception passes.
void reported(const std::function<void()>& work) {
    try {
        run_error_guarded(work);
    } catch (py::error_already_set& error) {
        if (!error.matches(error_types().handled)) throw;
    }
}

// The core's active plug-ins, or an empty tuple when there is no core or no
// plug-in manager yet.
py::object active_plugins(py::handle injector) {
    py::object core = injector.attr("core");
    if (core.is_none()) return py::tuple();
    py::object manager = py::getattr(core, "plugin_manager", py::none());
    if (manager.is_none()) return py::tuple();
    return py::getattr(manager, "plugins", py::tuple());
}

// A hook counts unless it is missing or the plug-in base's own default
// (listed in `__ts_default_hooks__`), which gives no memento: a plug-in that
// offers none must not cost every guarded call.
bool plugins_offer_mementos(py::handle injector) {
    for (py::handle plugin : active_plugins(injector)) {
        py::object cls = py::type::of(plugin);
        py::object defaults = py::getattr(cls, "__ts_default_hooks__", py::dict());
        for (const char* hook : kHooks) {
            if (py::getattr(plugin, hook, py::none()).is_none()) continue;
            py::object own = py::getattr(cls, hook, py::none());
            if (own.is_none() || !own.is(defaults.attr("get")(hook))) return true;
        }
    }
    return false;
}

// Restores the context variable when the hooks are done, whatever happened.
class GuardedFrameScope {
public:
    GuardedFrameScope(py::object var, py::handle frame) : var_(std::move(var)) {
        token_ = Ref<>::steal(PyContextVar_Set(var_.ptr(), frame.ptr()));
    }
    ~GuardedFrameScope() {
        ErrorStash stash;
        if (PyContextVar_Reset(var_.ptr(), token_.get()) < 0) PyErr_WriteUnraisable(var_.ptr());
    }
    GuardedFrameScope(const GuardedFrameScope&) = delete;
    GuardedFrameScope& operator=(const GuardedFrameScope&) = delete;

private:
    py::object var_;
    Ref<> token_;
};

// A memento factory: the true results of every active plug-in's hook, in
// plug-in order. A failing hook is reported once and the others go on: a
// plug-in's safety net must not make every guarded call fail.
py::list create_mementos(py::object injector, const char* hook) {
    py::list mementos;
    py::object plugins = py::tuple();
    reported([&] { plugins = py::list(active_plugins(injector)); });
    if (py::len(plugins) == 0) return mementos;
    // The factory is a C function, so the innermost Python frame is the
    // guarded frame that called it.
    Ref<PyFrameObject> frame = cpython::current_frame();
    GuardedFrameScope scope(
        guarded_frame_var(),
        frame ? py::handle(reinterpret_cast<PyObject*>(frame.get())) : py::none());
    for (py::handle plugin : plugins) {
        reported([&] {
            py::object make = py::getattr(plugin, hook, py::none());
            if (make.is_none()) return;
            py::object memento = make();
            if (truthy(memento)) mementos.append(memento);
        });
    }
    return mementos;
}

// Cleans up every memento, in order, even when one fails: a failing
// clean-up must not leave the others' savepoints or atomic blocks open.
void release_mementos(py::object, py::object mementos) {
    if (mementos.is_none()) return;
    for (py::handle memento : py::list(mementos)) {
        reported([&] { memento.attr("cleanup")(); });
    }
}

// The end of a class or module body: the generated names leave the
// namespace, and the body's mementos are cleaned up unless the body was
// restarted or dropped (a restarted body's mementos have been restored).
void release_namespace(py::object injector, py::object namespace_) {
    // Any mapping a metaclass's __prepare__ gives may stand here, so only
    // `in`, item access and item deletion are used.
    auto take = [&](const char* name) -> py::object {
        py::str key(name);
        if (check(PySequence_Contains(namespace_.ptr(), key.ptr())) != 1) return py::none();
        py::object value = namespace_[key];
        check(PyObject_DelItem(namespace_.ptr(), key.ptr()));
        return value;
    };
    py::object mode = take(kModeLocal);
    py::object mementos = take(kMementosLocal);
    for (const char* name : {kResultLocal, kReturnLocal, kPassLocal}) take(name);
    bool restarted = !mode.is_none() && (py::str(mode).equal(py::str(kRestart)) ||
                                         py::str(mode).equal(py::str(kDrop)));
    if (!restarted && truthy(mementos)) release_mementos(injector, mementos);
}

// The frames marked for reload that have not reached their guard yet, by
// identity: id(frame) -> frame. Per injector, as the builtins are.
py::dict marked_frames(py::handle injector) {
    py::object marked = py::getattr(injector, "_marked", py::none());
    if (marked.is_none()) {
        marked = py::dict();
        py::setattr(injector, "_marked", marked);
    }
    return marked;
}

py::int_ frame_key(py::handle frame) { return py::int_(reinterpret_cast<uintptr_t>(frame.ptr())); }

// Armed while a plug-in offers mementos or a marked frame has still to pass
// its guard: a plug-in activated meanwhile (the plug-in manager calls this)
// must not disarm the guard that a marked frame is about to reach.
void refresh_guards(py::object injector) {
    bool armed = py::len(marked_frames(injector)) > 0 || plugins_offer_mementos(injector);
    builtins().attr(kArmedBuiltin) = py::bool_(armed);
}

// What jump_to_handler does to a frame before moving it to its guard: the
// mode goes into the frame's locals and the guards are armed, so that the
// guard looks at the locals when the frame reaches it.
void mark_frame(py::object injector, py::object frame, py::object mode) {
    if (!PyFrame_Check(frame.ptr())) {
        throw py::type_error("mark_frame expects a frame, got " +
                             std::string(Py_TYPE(frame.ptr())->tp_name));
    }
    marked_frames(injector)[frame_key(frame)] = frame;
    builtins().attr(kArmedBuiltin) = py::bool_(true);
    py::object locals = frame.attr("f_locals");
    locals[py::str(kModeLocal)] = mode;
    write_back_locals(frame);
}

// The marked frame reached its guard, or will never: it no longer arms the
// guards.
void release_mark(py::object injector, py::object frame) {
    py::dict marked = marked_frames(injector);
    py::int_ key = frame_key(frame);
    if (!marked.contains(key)) return;
    marked.attr("pop")(key);
    refresh_guards(injector);
}

// Takes a mark back from a frame that never reached its guard.
void unmark_frame(py::object injector, py::object frame) {
    py::object locals = frame.attr("f_locals");
    py::str key(kModeLocal);
    if (check(PySequence_Contains(locals.ptr(), key.ptr())) == 1) {
        check(PyObject_DelItem(locals.ptr(), key.ptr()));
    }
    release_mark(injector, frame);
}

// The frames parked after their new code failed, by identity: id(frame) ->
// [frame, calls of __ts_parked__, retrying]. The guard parks its frame itself
// (its first __ts_parked__ call) and loops while it is parked; the frame
// reloader releases one whose thread runs (the IDE resumed it after the
// error stop) when an edit brings its function new code, and the guard then
// runs the handler again.
//
// The wait loop carries the guard's line, and its first back edge is the
// line event at which the error breakpoint stops the frame. After that the
// frame's line events are off until it is released: a loop that went on
// emitting them stopped at a user's breakpoint on the body's first line every
// 0.1 s once the IDE had resumed the thread. The calls that precede that
// first back edge: the loop's test at its top and at its bottom (two), or,
// after a failed retry, none: the guard's outer loop jumped back to the park,
// and that back edge was the error stop.
constexpr long kCallsBeforeStop = 2;

py::dict frame_table(py::handle injector, const char* name) {
    py::object table = py::getattr(injector, name, py::none());
    if (table.is_none()) {
        table = py::dict();
        py::setattr(injector, name, table);
    }
    return table;
}

py::dict parked_frames(py::handle injector) { return frame_table(injector, "_parked"); }
py::dict released_frames(py::handle injector) { return frame_table(injector, "_released"); }

void forget_park(py::object injector, py::object frame) {
    py::int_ key = frame_key(frame);
    for (py::dict table : {parked_frames(injector), released_frames(injector)}) {
        if (table.contains(key)) table.attr("pop")(key);
    }
}

// The handler's entry: a frame that left its park by a jump starts afresh;
// a released frame keeps its entry while it retries (its failure parks it
// again with its error stop already made).
void unpark_frame(py::object injector, py::object frame) {
    py::int_ key = frame_key(frame);
    py::dict parked = parked_frames(injector);
    if (parked.contains(key)) {
        py::list entry = parked[key];
        if (truthy(entry[2])) {
            entry[2] = py::bool_(false);
            return;
        }
    }
    forget_park(injector, frame);
}

// __ts_parked__: called by the parked frame itself, a C function, so the
// innermost Python frame is that frame.
bool is_parked(py::object injector) {
    Ref<PyFrameObject> current = cpython::current_frame();
    if (!current) return false;
    py::object frame = current.object();
    py::int_ key = frame_key(frame);
    py::dict parked = parked_frames(injector);
    py::dict released = released_frames(injector);
    if (released.contains(key)) {
        released.attr("pop")(key);
        frame.attr("f_trace_lines") = py::bool_(true);
        parked[key] = py::list(py::make_tuple(frame, kCallsBeforeStop, true));
        return false;
    }
    if (!parked.contains(key)) parked[key] = py::list(py::make_tuple(frame, 0, false));
    py::list entry = parked[key];
    long calls = entry[1].cast<long>() + 1;
    entry[1] = py::int_(calls);
    if (calls > kCallsBeforeStop) frame.attr("f_trace_lines") = py::bool_(false);
    return true;
}

// The frame leaves its park and calls its handler again. Its mode local is
// still "Restart" (the handler's own mark stays in the locals mapping), so
// only the mark that keeps it in the frame table until then is set; its
// locals are not written from this thread.
void release_parked(py::object injector, py::object frame) {
    py::int_ key = frame_key(frame);
    released_frames(injector)[key] = frame;
    marked_frames(injector)[key] = frame;
    builtins().attr(kArmedBuiltin) = py::bool_(true);
}

py::list parked_list(py::object injector) {
    py::list frames;
    for (py::handle entry : parked_frames(injector).attr("values")())
        frames.append(entry[py::int_(0)]);
    return frames;
}

py::dict jump_fields(py::handle tracked) {
    py::object anonymiser = py::module_::import("tessaro.reloader.runtime_utils.path_anonymiser")
                                .attr("path_anonymiser");
    py::dict fields;
    fields["file"] = anonymiser.attr("anonymise_path")(tracked.attr("path"));
    // A class defined in a function has no definition key, so its code has
    // no metadata; its qualified name stands in (its handler then fails to
    // locate it, at its guard).
    py::object code = tracked.attr("frame").attr("f_code");
    py::object metadata =
        py::module_::import(kFrameReloadModule).attr("FrameMetadata").attr("load")(code);
    py::object name = truthy(metadata) ? py::object(metadata.attr("full_name"))
                                       : py::object(code.attr("co_qualname"));
    fields["frame_name"] = anonymiser.attr("anonymise_dotted_name")(name);
    return fields;
}

// Sends a tracked frame to its guard. The jump itself is made by the frame's
// own thread, held in the debugger's wait: since 3.10 an f_lineno
// assignment is accepted only from the frame's thread inside its trace
// callback. The bridge answers whether that thread made the jump. A refused jump takes the mark
// back, so the frame goes on in its old code and no guard stays armed for it. The frame keeps its
// trace function: a frame whose new code fails parks at its guard, where the error breakpoint lets
// the debugger stop it again.
bool jump_to_handler(py::object injector, py::object tracked) {
    if (truthy(current_profile().attr("dev").attr("fail_frame_reload"))) {
        PyErr_SetString(PyExc_RuntimeError, "Frame Reload Error");
        throw py::error_already_set();
    }
    py::object frame = tracked.attr("frame");
    // The guard's first instruction, not co_firstlineno: the guard carries
    // the line of the body's first statement (no line event of its own), and
    // a jump to the `def` line would land on RESUME.
    py::object line =
        py::int_(cpython::frame_guard_line(reinterpret_cast<PyFrameObject*>(frame.ptr())));
    py::dict fields = jump_fields(tracked);
    py::dict logged;
    logged["last_f_lineno"] = tracked.attr("lineno");
    logged["jump_line_no"] = line;
    logged["file"] = fields["file"];
    logged["frame_name"] = fields["frame_name"];
    py::object logger =
        py::module_::import("tessaro.reloader.context.logging_facility").attr("logger");
    logger.attr("info")("Jumping to reload handler", py::arg("extra") = logged);
    py::object debugger = injector.attr("debugger");
    if (debugger.is_none()) debugger = tracked.attr("frame_reloader").attr("debugger");
    mark_frame(injector, frame, py::str(kRestart));
    refresh_guards(injector);
    bool jumped = false;
    try {
        jumped = truthy(debugger.attr("jump_on_thread")(tracked.attr("thread_id"), frame, line));
    } catch (py::error_already_set&) {
        unmark_frame(injector, frame);
        throw;
    }
    if (jumped) return true;
    py::dict refused;
    refused["jump_to_f_lineno"] = line;
    refused["file"] = fields["file"];
    refused["frame_name"] = fields["frame_name"];
    logger.attr("error")("Couldn't jump", py::arg("extra") = refused);
    unmark_frame(injector, frame);
    return false;
}

void on_frame_exit(py::object injector, py::object frame) {
    py::object mementos = frame.attr("f_locals").attr("get")(kMementosLocal);
    if (truthy(mementos)) release_mementos(injector, mementos);
}

// The engine is native and ships no Python files of its own, so there is
// nothing to put in pydevd's DONT_TRACE table. The table is keyed by base
// name: an entry for the extension's file name, which no frame ever has,
// would only hide the user's own files of that name. Kept as the one place
// to register such files if the engine ever gets some.
void hide_from_debugger(py::object) {}

py::object module_key(py::object module) {
    py::object parsed = py::module_::import("tessaro.reloader.source").attr("ParsedModule");
    if (check(PyObject_IsInstance(module.ptr(), parsed.ptr())) == 1) return module.attr("key");
    return module;
}

py::object inject_module(py::object, py::object module, py::object tree) {
    if (truthy(current_profile().attr("dev").attr("fail_injection"))) {
        PyErr_SetString(PyExc_RuntimeError, "Injection Error");
        throw py::error_already_set();
    }
    py::object key = module_key(module);
    py::object path = key.attr("path");
    py::object anonymised = py::module_::import("tessaro.reloader.runtime_utils.path_anonymiser")
                                .attr("path_anonymiser")
                                .attr("anonymise_path")(path);
    py::module_::import("tessaro.reloader.context.logging_facility")
        .attr("logger")
        .attr("debug")(py::str("Injecting ") + py::str(anonymised));
    tree = inject_guards(tree);
    py::object code;
    run_logged_error_guarded([&] {
        code =
            builtins().attr("compile")(tree, py::str(path), "exec", py::arg("dont_inherit") = true);
    });
    py::object record = py::module_::import(kFrameReloadModule).attr("InjectedCode")(code);
    py::dict by_line;
    py::object block_key =
        py::module_::import("tessaro.reloader.source").attr("BlockNode").attr("NodeKey");
    for (py::handle entry : key.attr("descendants").attr("values")()) {
        if (check(PyObject_IsInstance(entry.ptr(), block_key.ptr())) != 1) continue;
        by_line[entry.attr("span").attr("lineno")] = entry;
    }
    record.attr("rebuild_with_metadata")(by_line);
    record.attr("add_metadata")(key);
    return record.attr("code");
}

// Set-up. The builtins names come first: with them missing every guarded
// call would fail with NameError.
void set_up(py::object injector) {
    py::module_ frame_reload = py::module_::import(kFrameReloadModule);
    py::module_ b = builtins();
    b.attr(kFunctionMementosBuiltin) = injector.attr("create_function_mementos");
    b.attr(kModuleMementosBuiltin) = injector.attr("create_module_mementos");
    b.attr(kClassMementosBuiltin) = injector.attr("create_class_mementos");
    b.attr(kSysBuiltin) = py::module_::import("sys");
    b.attr(kFunctionHandlerBuiltin) = frame_reload.attr("FunctionFrameReloadHandler");
    b.attr(kMethodHandlerBuiltin) = frame_reload.attr("MethodFrameReloadHandler");
    b.attr(kModuleHandlerBuiltin) = frame_reload.attr("ModuleFrameReloadHandler");
    b.attr(kClassHandlerBuiltin) = frame_reload.attr("ClassFrameReloadHandler");
    b.attr(kReturnFromModuleBuiltin) = error_types().stop;
    b.attr(kSleepBuiltin) = frame_reload.attr("reload_wait_step");
    b.attr(kParkedBuiltin) = injector.attr("is_parked");
    b.attr(kReleaseBuiltin) = injector.attr("release_mementos");
    b.attr(kEndBodyBuiltin) = injector.attr("release_namespace");
    refresh_guards(injector);
    reported([&] { injector.attr("hide_from_debugger")(); });
}

bool frame_engine_enabled() {
    if (truthy(current_profile().attr("dev").attr("force_frame_engine"))) return true;
    py::object pydevd = py::module_::import("sys").attr("modules").attr("get")("pydevd");
    if (pydevd.is_none()) return false;
    py::object get_debugger = py::getattr(pydevd, "GetGlobalDebugger", py::none());
    return !get_debugger.is_none() && !get_debugger().is_none();
}

}  // namespace

void build_code_injector(py::module_& module) {
    State::get().slot<InjectorState>().guarded_frame =
        py::module_::import("contextvars")
            .attr("ContextVar")("guarded_frame", py::arg("default") = py::none());
    module.attr("guarded_frame") = State::get().slot<InjectorState>().guarded_frame;

    py::object mode = ClassBuilder(module, "FrameReloadMode")
                          .qualname("CodeInjector.FrameReloadMode")
                          .doc("The values of a marked frame's mode local.")
                          .attr("Restart", py::str(kRestart))
                          .attr("Drop", py::str(kDrop))
                          .attr("Stale", py::str(kStale))
                          .build();
    auto factory = [](const char* hook) {
        return [hook](py::object self) { return create_mementos(self, hook); };
    };
    py::object cls =
        ClassBuilder(module, "CodeInjector")
            .doc(
                "Rewrites user modules so that every body starts with a reload guard, and "
                "publishes what the guards call in builtins.")
            .annotation("core", py::str("Any"))
            .annotation("debugger", py::str("Any"))
            .attr("FrameReloadMode", mode)
            .attr("mode_local_name", py::str(kModeLocal))
            .attr("sys_builtin_name", py::str(kSysBuiltin))
            .attr("mementos_local_name", py::str(kMementosLocal))
            .attr("indent_unit", py::str(kIndentUnit))
            .method("__post_init__", &set_up)
            .method("on_frame_exit", &on_frame_exit, py::arg("frame"))
            .method("hide_from_debugger", &hide_from_debugger)
            .staticmethod(
                "is_injected", [](py::object code) { return is_injected(code); }, py::arg("code"))
            .method("create_function_mementos", factory(kHooks[0]))
            .method("create_module_mementos", factory(kHooks[1]))
            .method("create_class_mementos", factory(kHooks[2]))
            .method("release_mementos", &release_mementos, py::arg("mementos"))
            .method("release_namespace", &release_namespace, py::arg("namespace"))
            .method("refresh_guards", &refresh_guards)
            .method("mark_frame", &mark_frame, py::arg("frame"), py::arg("mode"))
            .method("release_mark", &release_mark, py::arg("frame"))
            .method("unpark_frame", &unpark_frame, py::arg("frame"))
            .method("is_parked", &is_parked)
            .method("release_parked", &release_parked, py::arg("frame"))
            .method("forget_park", &forget_park, py::arg("frame"))
            .method("parked_frames", &parked_list)
            .method("jump_to_handler", &jump_to_handler, py::arg("tracked"))
            .method(
                "inject_function_guard",
                [](py::object, py::object node) { return inject_function_guard(node); },
                py::arg("node"))
            .method(
                "inject_module_guard",
                [](py::object, py::object node) { return inject_module_guard(node); },
                py::arg("node"))
            .method(
                "inject_class_guard",
                [](py::object, py::object node) { return inject_class_guard(node); },
                py::arg("node"))
            .method(
                "inject_guards", [](py::object, py::object tree) { return inject_guards(tree); },
                py::arg("tree"))
            .method(
                "add_super_references",
                [](py::object, py::object tree) { return add_super_references(tree); },
                py::arg("tree"))
            .method(
                "prepare_tree", [](py::object, py::object tree) { return prepare_tree(tree); },
                py::arg("tree"))
            .method("inject_module", &inject_module, py::arg("module"), py::arg("tree"))
            .build();
    module.attr("CodeInjector") = dataclass_maker()(py::arg("repr") = false)(cls);
    module.def("frame_engine_enabled", &frame_engine_enabled,
               "Whether the core should build the frame reload engine: a debugger is active, or "
               "the developer switch force_frame_engine is on.");
}

}  // namespace ts::frames
