// TrackedFrame, FrameReloader and UpdateFrameAction (see the header).
//
// The scan. Threads stopped in the debugger sit in pydevd's wait loop, which
// pydevd enters from its trace callback of the frame it stopped in; that
// frame is the `frame` argument of do_wait_suspend. The scan reads each other
// thread's stack once, outward from its innermost frame, and only the part
// beyond the wait frame: the wait frame's own callers. It marks, while it
// walks, which tracked frames are callers of another one (the innermost test
// is then a set lookup, not a walk per pair), and which one frame per
// thread may restart. Both update steps of a reload share one scan.
//
// This used to jump any innermost guarded frame of a stopped thread. That
// was wrong on 3.11: when the stop is in an unguarded callee (a lambda, a
// nested def, library code), the innermost guarded frame is mid-call, the
// interpreter accepts the jump, and the caller then returns a wrong value.
#include "frames/frame_reloader.hpp"

#include <frameobject.h>

#include "cpython/code_layout.hpp"
#include "cpython/frames.hpp"
#include "frames/injected_code.hpp"
#include "frames/names.hpp"
#include "reload_model/node_support.hpp"
#include "support/dataclass.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"

namespace ts::frames {

using objects::equal;
using objects::is_a;
using objects::require;
using objects::truthy;

namespace {

constexpr int kGeneratorFlags =
    CO_GENERATOR | CO_COROUTINE | CO_ITERABLE_COROUTINE | CO_ASYNC_GENERATOR;

struct ReloaderState {
    // id(code) -> (weakref to the code, its FrameMetadata): metadata is
    // decoded once per code object, and a dead code object's entry is
    // recognised by its dead reference.
    py::dict metadata_cache;
    py::object tracked_frame_class;
    py::object update_action_class;
};

ReloaderState& state() { return State::get().slot<ReloaderState>(); }

py::object absolute_path(py::handle filename) {
    return cached_import("pathlib").attr("Path")(filename).attr("absolute")();
}

PyCodeObject* code_of(py::handle frame) {
    return PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame.ptr()));
}

py::object back_of(py::handle frame) {
    Ref<PyFrameObject> back = cpython::frame_back(reinterpret_cast<PyFrameObject*>(frame.ptr()));
    return back ? back.object() : py::none();
}

bool is_suspend_frame(py::handle frame) {
    Ref<PyCodeObject> code = Ref<PyCodeObject>::steal(code_of(frame));
    py::str filename = py::reinterpret_borrow<py::str>(cpython::code_filename(code.get()));
    py::str name = py::reinterpret_borrow<py::str>(cpython::code_name(code.get()));
    return filename.attr("__contains__")("pydevd.py").cast<bool>() &&
           name.attr("__contains__")("do_wait_suspend").cast<bool>();
}

// The body of the program's main script. It is never restarted: a restart
// runs the whole new body, main block and all, so an edit of any function in
// the file started the program over, while its loop had already run part of
// the way. Its file is reloaded as without a debugger, which never runs the
// main block again and stops before the running statement; the frame goes
// on with its old code, and calls it makes reach the new functions.
bool is_main_body(py::handle frame, PyCodeObject* code) {
    if ((cpython::code_flags(code) & CO_NEWLOCALS) != 0) return false;
    py::str name = py::reinterpret_borrow<py::str>(cpython::code_name(code));
    if (!name.equal(py::str("<module>"))) return false;
    py::object module_name = frame.attr("f_globals").attr("get")("__name__");
    return !module_name.is_none() && equal(module_name, py::str("__main__"));
}

// The module objects registered for the frame's file, in registry order.
py::list modules_of(py::handle registry, py::handle path) {
    if (registry.is_none()) return py::list();
    py::object entry;
    try {
        entry = registry[path];
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_KeyError)) throw;
        return py::list();
    }
    if (entry.is_none()) return py::list();
    return py::list(entry.attr("values")());
}

py::dict frame_fields(py::handle frame, py::handle path) {
    Ref<PyCodeObject> code = Ref<PyCodeObject>::steal(code_of(frame));
    py::dict fields;
    fields["file"] = anonymiser().attr("anonymise_path")(path);
    fields["frame_name"] = anonymiser().attr("anonymise_dotted_name")(
        py::reinterpret_borrow<py::object>(cpython::code_qualname(code.get())));
    fields["line"] = py::int_(PyFrame_GetLineNumber(reinterpret_cast<PyFrameObject*>(frame.ptr())));
    return fields;
}

// A stopped frame that a reload could not restart, told once per reload:
// the log record, and on the console (verbose runs) a line among the
// reload's own. The scan used to log it, and both update steps of a reload
// scan, so it came twice and reached no console.
void report_kept(py::handle self, py::handle kept) {
    py::object frame = kept[py::int_(0)];
    py::object path = kept[py::int_(1)];
    py::object reason = kept[py::int_(2)];
    py::dict fields = frame_fields(frame, path);
    fields["reason"] = reason;
    logger().attr("info")("Frame keeps its old code", py::arg("extra") = fields);
    py::object core = self.attr("core");
    py::object settings = core.is_none() ? py::none() : py::getattr(core, "settings", py::none());
    if (settings.is_none() || !truthy(py::getattr(settings, "verbose", py::bool_(false)))) return;
    py::print(
        py::str("Keep Frame: {} ({})").format(frame.attr("f_code").attr("co_qualname"), reason));
}

// --- TrackedFrame ------------------------------------------------------------------

py::object frame_metadata(py::handle code) {
    ReloaderState& s = state();
    py::int_ key(reinterpret_cast<uintptr_t>(code.ptr()));
    if (s.metadata_cache.contains(key)) {
        py::tuple entry = s.metadata_cache[key];
        if (entry[0]().is(code)) return entry[1];
    }
    py::object metadata =
        cached_import(kFrameReloadModule).attr("FrameMetadata").attr("load")(code);
    if (py::len(s.metadata_cache) > 4096) {
        for (py::handle stale : py::list(s.metadata_cache.attr("keys")())) {
            py::tuple entry = s.metadata_cache[stale];
            if (entry[0]().is_none()) s.metadata_cache.attr("pop")(stale);
        }
    }
    s.metadata_cache[key] = py::make_tuple(cached_import("weakref").attr("ref")(code), metadata);
    return metadata;
}

py::object tracked_metadata(py::object self) {
    py::object metadata = frame_metadata(self.attr("frame").attr("f_code"));
    require(truthy(metadata));
    return metadata;
}

// The definition key of the frame's code in the module's current parsed
// source, by the metadata's local name: two classes' `__init__` are told
// apart. The module key itself for a module body.
py::object source_node(py::object self) {
    py::object module = self.attr("mod");
    py::object symbol = py::getattr(module, "sym", py::none());
    if (symbol.is_none()) return py::none();
    py::object key = objects::symbol_key(symbol);
    py::object local = tracked_metadata(self).attr("local_name");
    if (!truthy(local)) return key;
    return key.attr("find")(local);
}

void tracked_post_init(py::object self) {
    py::object frame = self.attr("frame");
    py::object code = frame.attr("f_code");
    self.attr("path") = absolute_path(code.attr("co_filename"));
    self.attr("code_name") = code.attr("co_name");
    self.attr("name") = self.attr("code_name");
    self.attr("py_obj") = frame;
}

py::object build_tracked_frame(py::module_& module) {
    py::object field = dataclass_field();
    py::object any = py::str("Any");
    py::object node =
        cached_import("tessaro.reloader.reload_model.object_model").attr("ObjectNode");
    auto later = [&] { return field(py::arg("init") = false, py::arg("default") = py::none()); };
    py::object cls =
        ClassBuilder(module, "TrackedFrame", py::make_tuple(node))
            .doc("A live guarded frame on the stack of a thread stopped in the debugger.")
            .annotation("py_obj", any)
            .attr("py_obj", later())
            .annotation("frame_reloader", any)
            .annotation("thread_id", any)
            .annotation("lineno", any)
            .annotation("frame", any)
            .annotation("old_source", any)
            .attr("old_source", later())
            .annotation("new_source", any)
            .attr("new_source", later())
            .annotation("path", any)
            .attr("path", later())
            .annotation("code_name", any)
            .attr("code_name", later())
            .attr("type_name", py::str("Frame"))
            .method("__post_init__", &tracked_post_init)
            .property("code",
                      [](py::object self) {
                          return cached_import(kFrameReloadModule)
                              .attr("InjectedCode")(self.attr("frame").attr("f_code"));
                      })
            .property("metadata", &tracked_metadata)
            .property("full_name",
                      [](py::object self) { return tracked_metadata(self).attr("full_name"); })
            .property("relative_name",
                      [](py::object self) { return tracked_metadata(self).attr("local_name"); })
            .property("source_node", &source_node)
            .classmethod(
                "has_injected_code",
                [](py::object, py::object frame) { return is_injected(frame.attr("f_code")); },
                py::arg("frame"))
            .method("clear_trace",
                    [](py::object self) { self.attr("frame").attr("f_trace") = py::none(); })
            .method(
                "__eq__",
                [](py::object self, py::object other) -> py::object {
                    if (!is_a(other, py::type::of(self)) &&
                        !is_a(other, state().tracked_frame_class))
                        return py::bool_(false);
                    return py::bool_(equal(self.attr("frame"), other.attr("frame")));
                },
                py::arg("other"))
            .method("__hash__", [](py::object self) { return py::hash(self.attr("frame")); })
            .build();
    cls = dataclass_maker()(py::arg("repr") = false)(cls);
    state().tracked_frame_class = cls;
    return cls;
}

// --- FrameReloader -------------------------------------------------------------------

void scan_frames(py::object self) {
    py::dict frames;
    py::list restartable;
    // (frame, path, reason, module) of stopped frames that cannot restart;
    // `module` is set where the frame is told only when that module changed.
    py::list kept;
    py::set callers;
    py::dict by_file;
    py::object core = self.attr("core");
    py::object registry =
        core.is_none() ? py::none() : py::getattr(core, "module_registry", py::none());
    py::object tracked_class = state().tracked_frame_class;
    unsigned long own = PyThread_get_thread_ident();
    py::dict stacks = py::module_::import("sys").attr("_current_frames")();
    for (auto [thread_id, innermost] : stacks) {
        if (thread_id.cast<unsigned long>() == own) continue;
        bool beyond_wait = false;
        bool tracked_one = false;
        py::object stopped = py::none();
        for (py::object frame = py::reinterpret_borrow<py::object>(innermost); !frame.is_none();
             frame = back_of(frame)) {
            if (!beyond_wait) {
                if (is_suspend_frame(frame)) {
                    beyond_wait = true;
                    stopped = frame.attr("f_locals").attr("get")("frame");
                }
                continue;
            }
            if (frames.contains(frame)) continue;
            Ref<PyCodeObject> code = Ref<PyCodeObject>::steal(code_of(frame));
            bool generator = (cpython::code_flags(code.get()) & kGeneratorFlags) != 0;
            if (!generator && !is_injected(reinterpret_cast<PyObject*>(code.get()))) continue;
            // One registry lookup per file and scan: stacks repeat their files.
            py::object filename =
                py::reinterpret_borrow<py::object>(cpython::code_filename(code.get()));
            if (!by_file.contains(filename)) {
                py::object found = absolute_path(filename);
                by_file[filename] = py::make_tuple(found, modules_of(registry, found));
            }
            py::tuple entry = by_file[filename];
            py::object path = entry[0];
            py::list modules = entry[1];
            if (py::len(modules) == 0) continue;
            if (generator) {
                if (frame.is(stopped))
                    kept.append(py::make_tuple(frame, path, "generator or coroutine", py::none()));
                continue;
            }
            py::object tracked =
                tracked_class(py::arg("frame_reloader") = self, py::arg("frame") = frame,
                              py::arg("lineno") = frame.attr("f_lineno"),
                              py::arg("mod") = modules[0], py::arg("thread_id") = thread_id);
            frames[frame] = tracked;
            if (tracked_one) {
                callers.add(frame);
                continue;
            }
            tracked_one = true;
            if (!frame.is(stopped)) continue;
            if (cpython::frame_in_handled_block(reinterpret_cast<PyFrameObject*>(frame.ptr()),
                                                kMementosLocal)) {
                kept.append(
                    py::make_tuple(frame, path, "inside a with, try or except block", py::none()));
                continue;
            }
            if (is_main_body(frame, code.get())) {
                kept.append(py::make_tuple(frame, path, "the main script's body", modules[0]));
                continue;
            }
            restartable.append(tracked);
        }
    }
    // A frame sent to its guard whose handler has not run yet is no longer
    // stopped, but its handler will ask for it: it stays in the table.
    py::object injector = self.attr("code_injector");
    py::object marked =
        injector.is_none() ? py::none() : py::getattr(injector, "_marked", py::none());
    if (!marked.is_none()) {
        py::dict previous = self.attr("frames");
        for (py::handle frame : py::dict(marked).attr("values")()) {
            if (!frames.contains(frame) && previous.contains(frame))
                frames[frame] = previous[frame];
        }
    }
    self.attr("frames") = frames;
    self.attr("_callers") = callers;
    self.attr("_restartable") = restartable;
    self.attr("_kept") = kept;
}

bool is_innermost(py::object self, py::object tracked) {
    py::object callers = py::getattr(self, "_callers", py::none());
    if (callers.is_none()) return true;
    return !callers.contains(tracked.attr("frame"));
}

py::object current_tracked_frame(py::object self) {
    py::dict frames = self.attr("frames");
    for (py::object frame = first_frame_outside_engine(); !frame.is_none();
         frame = back_of(frame)) {
        py::object tracked = frames.attr("get")(frame);
        if (truthy(tracked)) return tracked;
    }
    PyErr_SetString(PyExc_RuntimeError, "Cannot retrieve current frame");
    throw py::error_already_set();
}

bool is_function_frame(py::handle tracked) {
    Ref<PyCodeObject> code = Ref<PyCodeObject>::steal(code_of(tracked.attr("frame")));
    return (cpython::code_flags(code.get()) & CO_NEWLOCALS) != 0;
}

py::object make_action(py::object self, py::object tracked) {
    return state().update_action_class(py::arg("obj") = tracked, py::arg("frame_reloader") = self,
                                       py::arg("code_injector") = self.attr("code_injector"),
                                       py::arg("debugger") = self.attr("debugger"));
}

// An Update or Move of a function kind, methods included: the actions whose
// class is nested in a FunctionObject kind.
bool is_function_update(py::handle action) {
    py::object kinds = cached_import("tessaro.reloader.reload_model.object_kinds");
    py::object function_kind = kinds.attr("FunctionObject");
    py::object node = py::getattr(action, "obj", py::none());
    if (node.is_none() || !is_a(node, function_kind)) return false;
    if (is_a(action, function_kind.attr("Update"))) return true;
    py::object own = py::type::of(node);
    for (const char* name : {"Update", "Move"}) {
        py::object nested = py::getattr(own, name, py::none());
        if (!nested.is_none() && is_a(action, nested)) return true;
    }
    return false;
}

// The module node a module update changed, or None for any other action.
py::object updated_module(py::handle action) {
    py::object update_class = py::getattr(
        cached_import("tessaro.reloader.reload_model.module_reload"), "ModuleUpdate", py::none());
    if (update_class.is_none() || !is_a(action, update_class)) return py::none();
    return action.attr("module");
}

py::list run_actions(py::list made, py::object executed) {
    for (py::handle action : made)
        action.attr("execute")(executed.is_none() ? py::list() : executed);
    return made;
}

// The module keys the update moved between, before and after: taken from
// the update that ran, never from a new parse of the file, so that a
// rollback leaves nothing behind.
std::pair<py::object, py::object> module_keys(py::handle update) {
    py::object after = objects::symbol_key(update.attr("module").attr("sym"));
    py::object saved = py::getattr(update, "saved_node", py::none());
    return {saved.is_none() ? after : objects::symbol_key(saved), after};
}

// A frame parked after its new code failed, on a thread the debugger does
// not hold (the IDE resumed it after the error stop), cannot be jumped: it
// leaves its park by itself once released, and its guard runs the handler
// again. Released when the edit brings its function new code; it gets a
// tracked frame for the handler to find.
void release_running_parked(py::object self, py::dict functions) {
    py::object injector = self.attr("code_injector");
    if (injector.is_none() || !py::hasattr(injector, "parked_frames")) return;
    py::list parked = injector.attr("parked_frames")();
    if (py::len(parked) == 0) return;  // the common case: no stacks read
    py::dict frames = self.attr("frames");
    py::object registry = py::getattr(self.attr("core"), "module_registry", py::none());
    py::dict stacks = py::module_::import("sys").attr("_current_frames")();
    for (py::handle item : parked) {
        py::object frame = py::reinterpret_borrow<py::object>(item);
        if (frames.contains(frame)) continue;  // held by the debugger: jumped
        py::object metadata = frame_metadata(frame.attr("f_code"));
        if (!truthy(metadata) || !functions.contains(metadata.attr("full_name"))) continue;
        py::object thread_id = py::none();
        for (auto [ident, innermost] : stacks) {
            for (py::object walk = py::reinterpret_borrow<py::object>(innermost); !walk.is_none();
                 walk = back_of(walk)) {
                if (walk.is(frame)) thread_id = py::reinterpret_borrow<py::object>(ident);
            }
            if (!thread_id.is_none()) break;
        }
        if (thread_id.is_none()) continue;  // its thread has ended
        py::object path = absolute_path(frame.attr("f_code").attr("co_filename"));
        py::list modules = modules_of(registry, path);
        if (py::len(modules) == 0) continue;
        frames[frame] = state().tracked_frame_class(
            py::arg("frame_reloader") = self, py::arg("frame") = frame,
            py::arg("lineno") = frame.attr("f_lineno"), py::arg("mod") = modules[0],
            py::arg("thread_id") = thread_id);
        py::dict fields = frame_fields(frame, path);
        logger().attr("info")("Parked frame runs its new code", py::arg("extra") = fields);
        injector.attr("release_parked")(frame);
    }
}

py::list update_frames_for_actions(py::object self, py::object actions) {
    py::dict functions;
    py::dict modules;  // id(module node) -> module update
    for (py::handle action : actions) {
        if (is_function_update(action)) {
            // The full name the frame metadata holds: the old definition key's.
            functions[action.attr("obj").attr("sym").attr("dotted_name")] = action;
            continue;
        }
        py::object module = updated_module(action);
        if (!module.is_none())
            modules[py::int_(reinterpret_cast<uintptr_t>(module.ptr()))] = action;
    }
    self.attr("scan_frames")();
    // Told here only: this step sees every reload that reaches a function.
    for (py::handle kept : py::list(self.attr("_kept"))) {
        // The main script's body runs no changed code when another file
        // was saved: nothing to tell then.
        py::object only_for = kept[py::int_(3)];
        if (!only_for.is_none() &&
            !modules.contains(py::int_(reinterpret_cast<uintptr_t>(only_for.ptr()))))
            continue;
        report_kept(self, kept);
    }
    release_running_parked(self, functions);
    py::list made;
    for (py::handle item : py::list(self.attr("_restartable"))) {
        py::object tracked = py::reinterpret_borrow<py::object>(item);
        if (is_function_frame(tracked)) {
            // A method of a class defined in a function has no definition
            // key, hence no metadata: no update names it.
            py::object metadata = frame_metadata(tracked.attr("frame").attr("f_code"));
            if (!truthy(metadata)) continue;
            py::object update = functions.attr("get")(metadata.attr("full_name"));
            if (update.is_none()) continue;
            if (!truthy(tracked.attr("old_source")))
                tracked.attr("old_source") = update.attr("obj").attr("sym");
            tracked.attr("new_source") = update.attr("new").attr("sym");
        } else {
            py::object key = py::int_(reinterpret_cast<uintptr_t>(tracked.attr("mod").ptr()));
            if (!modules.contains(key)) continue;
            auto [before, after] = module_keys(modules[key]);
            if (!truthy(tracked.attr("old_source"))) tracked.attr("old_source") = before;
            tracked.attr("new_source") = after;
        }
        made.append(make_action(self, tracked));
    }
    return run_actions(made, actions);
}

// Module and class bodies of `module`, right after its update: the stop
// line stays where it was, as only the update knew the text before.
py::list update_frames(py::object self, py::object module) {
    self.attr("scan_frames")();
    py::list made;
    for (py::handle item : py::list(self.attr("_restartable"))) {
        py::object tracked = py::reinterpret_borrow<py::object>(item);
        if (!py::object(tracked.attr("mod")).is(module) || is_function_frame(tracked)) continue;
        py::object key = objects::symbol_key(module.attr("sym"));
        if (!truthy(tracked.attr("old_source"))) tracked.attr("old_source") = key;
        tracked.attr("new_source") = key;
        made.append(make_action(self, tracked));
    }
    return run_actions(made, py::none());
}

py::object build_reloader(py::module_& module) {
    py::object field = dataclass_field();
    py::object any = py::str("Any");
    py::object builtins = py::module_::import("builtins");
    py::object cls =
        ClassBuilder(module, "FrameReloader")
            .doc(
                "Finds the guarded frames of threads stopped in the debugger and restarts those "
                "that run changed code.")
            .annotation("core", any)
            .annotation("debugger", any)
            .annotation("code_injector", any)
            .annotation("actions", any)
            .attr("actions",
                  field(py::arg("init") = false, py::arg("default_factory") = builtins.attr("list"),
                        py::arg("repr") = false, py::arg("compare") = false))
            .annotation("frames", any)
            .attr("frames",
                  field(py::arg("init") = false, py::arg("default_factory") = builtins.attr("dict"),
                        py::arg("repr") = false, py::arg("compare") = false))
            .method("scan_frames", &scan_frames)
            .method("is_innermost", &is_innermost, py::arg("tracked"))
            .method("current_tracked_frame", &current_tracked_frame)
            .method("update_frames", &update_frames, py::arg("module"))
            .method("update_frames_for_actions", &update_frames_for_actions, py::arg("actions"))
            .method(
                "__repr__",
                [](py::object self) {
                    return py::str("FrameReloader(frames={})").format(py::len(self.attr("frames")));
                })
            .build();
    return dataclass_maker()(py::arg("repr") = false)(cls);
}

// --- UpdateFrameAction ---------------------------------------------------------------

void execute_update(py::object self, py::object executed) {
    logger().attr("info")("Executing UpdateFrame");
    self.attr("record_executed")(executed);
    py::object tracked = self.attr("obj");
    py::object old_source = tracked.attr("old_source");
    require(truthy(old_source));
    py::object line = tracked.attr("lineno");
    py::object new_source = tracked.attr("new_source");
    if (truthy(new_source)) {
        line =
            cached_import("tessaro.reloader.source")
                .attr("diff_source_lines")(old_source.attr("span"), new_source.attr("span"), line);
    }
    bool jumped = truthy(self.attr("code_injector").attr("jump_to_handler")(tracked));
    if (!jumped) return;
    // The line is one of the new text: so are the lines the bridge compares
    // it with.
    self.attr("debugger")
        .attr("run_and_break_in_line")(
            py::arg("line") = line, py::arg("thread_id") = tracked.attr("thread_id"),
            py::arg("frame_info") = truthy(new_source) ? new_source : old_source);
}

py::object build_update_action(py::module_& module) {
    py::object any = py::str("Any");
    py::object action =
        cached_import("tessaro.reloader.reload_model.object_model").attr("ReloadAction");
    py::object cls =
        ClassBuilder(module, "UpdateFrameAction", py::make_tuple(action))
            .doc("Restarts one stopped frame with its new code and stops it again at its line.")
            .annotation("frame_reloader", any)
            .annotation("code_injector", any)
            .annotation("debugger", any)
            .attr("name", py::str("Update"))
            .method("execute", &execute_update, py::arg("executed"))
            .method("public_kind",
                    [](py::object self) {
                        return self.attr("public_wrap")(
                            cached_import("tessaro.reloader.public").attr("UpdateFrame"));
                    })
            .build();
    cls = dataclass_maker()(py::arg("repr") = false)(cls);
    state().update_action_class = cls;
    return cls;
}

}  // namespace

py::object logger() {
    return cached_import("tessaro.reloader.context.logging_facility").attr("logger");
}

py::object anonymiser() {
    return cached_import("tessaro.reloader.runtime_utils.path_anonymiser").attr("path_anonymiser");
}

py::object first_frame_outside_engine() {
    Ref<PyFrameObject> frame = cpython::current_frame();
    return frame ? frame.object() : py::none();
}

void build_frame_reloader(py::module_& module) {
    module.attr("TrackedFrame") = build_tracked_frame(module);
    module.attr("UpdateFrameAction") = build_update_action(module);
    module.attr("FrameReloader") = build_reloader(module);
    module.def("first_frame_outside_engine", &first_frame_outside_engine,
               "The innermost Python frame of the calling thread: the guarded frame that called a "
               "handler.");
}

}  // namespace ts::frames
