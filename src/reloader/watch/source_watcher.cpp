#include "watch/source_watcher.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "context/logging_facility.hpp"
#include "debugger_bridge/pydevd_access.hpp"
#include "errors/error_guards.hpp"
#include "errors/neighbours.hpp"
#include "support/dataclass.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/switching.hpp"
#include "watch/event_queue.hpp"
#include "watch/pure/event_merge.hpp"
#include "watch/watched_paths.hpp"

namespace ts::watch {

namespace nb = neighbours;

namespace {

py::object path_class() { return cached_import("pathlib").attr("Path"); }

py::object absolute(py::handle path) { return path_class()(path).attr("absolute")(); }

// Runs `work` under an error guard and ends the failure there: the guard
// has reported it, and it must not leave the caller (the observer's thread).
template <class Work>
void guarded_quietly(Work&& work) {
    try {
        run_error_guarded(std::forward<Work>(work));
    } catch (py::error_already_set& error) {
        if (!error.matches(error_types().handled)) throw;
    }
}

// When the event arrived: its path's newest event of the batch being handed
// on, or now for an event routed outside a batch.
double arrival_of(py::handle self, py::handle event) {
    py::object arrival = self.attr("event_queue").attr("arrival_time")(event.attr("src_path"));
    return arrival.is_none() ? monotonic_now() : py::float_(arrival).cast<double>();
}

// watchdog's inotify module imports ctypes.util and never uses it (it opens
// the C library with CDLL(None)); loading it pulls subprocess, shutil and
// tempfile into every run. Unless something has imported it already, the
// module is filed unexecuted, with a module __getattr__ that runs its body on
// the first read of a name it lacks, so the program's own `import
// ctypes.util` and `ctypes.util.find_library` work as ever. (LazyLoader's
// module runs its body on any attribute read, and on 3.11 the import
// statement itself reads __spec__: watchdog's import would load it at once.)
// The __getattr__ functions of deferred modules. The module's dict drops
// its function while the function runs (CPython calls it through a borrowed
// reference), so this list keeps each one alive.
struct DeferredModules {
    py::object hooks;  // a list, made on first use
};

// Runs the body of a deferred module once, under its lock, and takes its
// __getattr__ away. A body that fails raises here and runs again on the
// next read.
void run_deferred_body(py::handle module, py::handle spec, py::handle lock, bool& pending) {
    lock.attr("acquire")();
    try {
        if (pending) {
            spec.attr("loader").attr("exec_module")(module);
            pending = false;
            py::dict names = module.attr("__dict__");
            if (names.contains("__getattr__"))
                check(PyDict_DelItemString(names.ptr(), "__getattr__"));
        }
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
}

void defer_submodule(const char* package, const char* child) {
    py::str name = py::str("{}.{}").format(package, child);
    py::dict modules = py::reinterpret_borrow<py::dict>(PyImport_GetModuleDict());
    if (modules.contains(name)) return;
    py::module_ util = cached_import("importlib.util");
    py::object spec = util.attr("find_spec")(name);
    if (spec.is_none() || spec.attr("loader").is_none()) return;
    py::object module = util.attr("module_from_spec")(spec);
    // Two threads reading their first names wait for one run of the body.
    py::object lock = cached_import("threading").attr("RLock")();
    auto pending = std::make_shared<bool>(true);
    py::cpp_function hook(
        [module, spec, lock, pending](py::str attribute) -> py::object {
            run_deferred_body(module, spec, lock, *pending);
            return py::getattr(module, attribute);
        },
        py::name("__getattr__"), py::arg("name"));
    DeferredModules& deferred = State::get().slot<DeferredModules>();
    if (!deferred.hooks) deferred.hooks = py::list();
    deferred.hooks.attr("append")(hook);
    module.attr("__dict__")["__getattr__"] = hook;
    modules[name] = module;
    // What the import system does once a submodule is loaded: `import a.b`
    // binds b on a, and a later import finds it in sys.modules only.
    py::setattr(modules[package], child, module);
}

void post_init(py::object self) {
    const WatchTypes& types = watch_types();
    py::object core = self.attr("core");
    py::object config = core.attr("config");
    // Checked first: a bad entry fails the construction with its own error.
    py::list watched, ignored;
    for (py::handle glob : config.attr("watched_paths"))
        watched.append(checked_glob(glob, "watched_paths"));
    for (py::handle glob : config.attr("ignored_paths"))
        ignored.append(checked_glob(glob, "ignored_paths"));

    // A daemon, so that it never keeps the interpreter alive (.daemon: the
    // old setDaemon warns since 3.10).
    defer_submodule("ctypes", "util");
    py::object observer = py::module_::import("watchdog.observers").attr("Observer")();
    observer.attr("daemon") = true;
    self.attr("observer") = observer;
    py::object folders = self.attr("observer_roots")();
    for (py::handle folder : folders) {
        observer.attr("schedule")(self, py::str(folder), py::arg("recursive") = true);
    }
    self.attr("observed_folders") = py::list(folders);
    self.attr("link_targets") = py::dict();
    py::object callbacks = types.queue_callbacks(py::arg("on_event") = self.attr("route_event"));
    self.attr("event_queue") =
        types.event_queue(py::arg("callbacks") = callbacks,
                          py::arg("source_registry") = core.attr("source_registry"));
    self.attr("watched_globs") = watched;
    self.attr("ignored_globs") = ignored;
    self.attr("last_event") = py::none();
    State::get().slot<WatchTypes>().live_watchers.attr("add")(self);
}

// The observer's threads are the system's own, hidden from the IDE's
// debugger: held with the program's threads, they would deliver no save
// made while the program is paused, and the IDE would list them as stopped.
// An inotify emitter's event buffer (emitter._inotify) is a thread too,
// made and started when its emitter starts.
void hide_observer_threads(py::handle observer) {
    debugger::hide_from_debugger(observer);
    py::object thread_type = cached_import("threading").attr("Thread");
    for (py::handle emitter : observer.attr("emitters")) {
        debugger::hide_from_debugger(emitter);
        py::object buffer = py::getattr(emitter, "_inotify", py::none());
        if (py::isinstance(buffer, thread_type)) debugger::hide_from_debugger(buffer);
    }
}

// The inotify descriptor of each of the observer's emitters opens an early
// window (support/switching.hpp). watchdog keeps it at
// emitter._inotify._inotify._inotify_fd (InotifyBuffer, then Inotify),
// made when the emitter starts; an observer of another kind has none, and
// its saves wait for the queue's window as before.
void open_early_on_emitters(py::handle observer) {
    for (py::handle emitter : observer.attr("emitters")) {
        py::object buffer = py::getattr(emitter, "_inotify", py::none());
        py::object inotify =
            buffer.is_none() ? py::none() : py::getattr(buffer, "_inotify", py::none());
        py::object fd =
            inotify.is_none() ? py::none() : py::getattr(inotify, "_inotify_fd", py::none());
        if (py::isinstance<py::int_>(fd)) open_early_on(fd.cast<int>());
    }
}

void start(py::object self) {
    shared_logger().attr("info")("Starting Watchdog");
    py::object observer = self.attr("observer");
    debugger::with_watchdog_threads_hidden([&] {
        observer.attr("start")();
        hide_observer_threads(observer);
    });
    open_early_on_emitters(observer);
}

// Asks the observer to stop and does not wait for its thread. Called on the
// queue's worker (a core handler that ends the program), the request goes to
// a thread of its own: watchdog's stop takes the observer's lock, which the
// observer's thread holds while it waits in `enqueue` for this very batch,
// so stopping from the worker would wait forever.
void stop(py::object self, py::args, py::kwargs) {
    py::object observer = self.attr("observer");
    py::object queue = py::getattr(self, "event_queue", py::none());
    py::module_ threading = cached_import("threading");
    bool on_worker =
        !queue.is_none() && threading.attr("current_thread")().is(queue.attr("worker_thread"));
    if (!on_worker) {
        observer.attr("stop")();
        return;
    }
    debugger::start_hidden(threading.attr("Thread")(py::arg("target") = observer.attr("stop"),
                                                    py::arg("name") = "tessaro-observer-stop",
                                                    py::arg("daemon") = true));
}

// A loaded module whose file is a symbolic link is edited through its
// target: the target's events come under the target's path, which no module
// was loaded from, so they reach the module as events of the link. (They
// used to be dropped or taken for another file's, and the module was never
// reloaded.) `deleted` tells a deletion of the target from any other change.
void pass_to_links(py::object self, py::handle path, bool deleted) {
    py::dict links = self.attr("link_targets");
    // Most programs load no module through a link: no path to make per event.
    if (links.empty()) return;
    py::object found = links.attr("get")(py::str(absolute(path)));
    if (found.is_none()) return;
    const WatchTypes& types = watch_types();
    py::object base_dispatch = types.handler_base.attr("dispatch");
    for (py::handle link : found)
        base_dispatch(self, (deleted ? types.deleted : types.modified)(py::str(link)));
}

// Whether the absolute path names an existing file reached through no
// symbolic link and written without "." or "..": then it is its own target.
// Asked natively for every module the loader runs, where almost none is a
// link; any other answer goes the way of pathlib.
bool plainly_its_own_target(py::handle path) {
    py::object text = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!text || !PyUnicode_Check(text.ptr())) {
        PyErr_Clear();
        return false;
    }
    py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(text.ptr()));
    if (!encoded) {
        PyErr_Clear();
        return false;
    }
    const char* bytes = PyBytes_AS_STRING(encoded.ptr());
    if (bytes[0] != '/') return false;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(bytes, nullptr), &std::free);
    return resolved && std::strcmp(resolved.get(), bytes) == 0;
}

void watch_link_target(py::object self, py::object path) {
    if (plainly_its_own_target(path)) return;
    py::object link = absolute(path);
    py::object target = link.attr("resolve")();
    if (target.equal(link)) return;
    py::dict links = self.attr("link_targets");
    py::str key(target);
    if (!links.contains(key)) links[key] = py::list();
    py::list found = links[key];
    if (!found.contains(link)) found.append(link);
    // The target's folder is observed unless a recursive root holds it.
    py::object folder = target.attr("parent");
    py::list observed = self.attr("observed_folders");
    for (py::handle root : observed) {
        if (folder.equal(root) || nb::truthy(folder.attr("is_relative_to")(root))) return;
    }
    observed.append(folder);
    py::object observer = self.attr("observer");
    debugger::with_watchdog_threads_hidden([&] {
        observer.attr("schedule")(self, py::str(folder), py::arg("recursive") = false);
        hide_observer_threads(observer);
    });
    if (nb::truthy(observer.attr("is_alive")())) open_early_on_emitters(observer);
}

void dispatch(py::object self, py::object event) {
    const WatchTypes& types = watch_types();
    guarded_quietly([&] {
        py::object type = event.attr("event_type");
        if (check(PySequence_Contains(types.event_types.ptr(), type.ptr())) != 1) return;
        py::object base_dispatch = types.handler_base.attr("dispatch");
        if (nb::truthy(self.attr("is_watched_path")(path_class()(event.attr("src_path"))))) {
            base_dispatch(self, event);
        }
        if (!nb::truthy(event.attr("is_directory"))) {
            pass_to_links(self, event.attr("src_path"), py::isinstance(event, types.deleted));
            py::object destination = py::getattr(event, "dest_path", py::none());
            if (!destination.is_none() && py::len(destination) > 0)
                pass_to_links(self, destination, false);
        }
        // A file moved onto a watched name (an editor's temporary file
        // renamed over the source) changed that file: it is enqueued as a
        // modification of the destination, whatever the source was.
        if (!type.equal(types.moved_type) || nb::truthy(event.attr("is_directory"))) return;
        py::object destination = py::getattr(event, "dest_path", py::none());
        if (destination.is_none()) return;
        if (nb::truthy(self.attr("is_watched_path")(path_class()(destination)))) {
            base_dispatch(self, types.modified(destination));
        }
    });
}

void detect_multi_file_edit(py::object self, py::object event, py::object flag) {
    if (!nb::truthy(flag)) return;
    py::object last = self.attr("last_event");
    if (last.is_none()) return;
    py::object last_path = last.attr("event").attr("src_path");
    py::object path = event.attr("src_path");
    if (absolute(last_path).equal(absolute(path))) return;
    double earlier = py::float_(last.attr("arrival_time")).cast<double>();
    double grace = py::float_(self.attr("grace_period")).cast<double>();
    if (!event_merge::within_grace(earlier, arrival_of(self, event), grace)) return;
    py::list paths;
    paths.append(path_class()(last_path));
    paths.append(path_class()(path));
    self.attr("callbacks").attr("on_multiple_files_modified")(paths);
}

void route_event(py::object self, py::object event, py::object flag) {
    const WatchTypes& types = watch_types();
    run_error_guarded([&] {
        py::object callbacks = self.attr("callbacks");
        callbacks.attr("on_file_event")(path_class()(event.attr("src_path")));
        double arrival = arrival_of(self, event);
        self.attr("detect_multi_file_edit")(event, flag);
        bool flagged = nb::truthy(flag);
        if (py::isinstance(event, types.modified)) {
            self.attr(flagged ? "handle_modified" : "handle_other_modified")(event);
        } else if (py::isinstance(event, types.deleted)) {
            self.attr("handle_deleted")(event);
        } else if (py::isinstance(event, types.created)) {
            self.attr("handle_created")(event);
        }
        // Stamped with the event's arrival, not the end of its routing: a
        // file saved while this event's reload ran waits in the queue, and
        // must not count as edited together with it for having waited.
        if (flagged)
            self.attr("last_event") = types.file_event(event, py::arg("arrival_time") = arrival);
    });
}

// The per-kind handlers: log, then the core's callback with the absolute path.
template <const char* Text, const char* Callback>
void handle(py::object self, py::object event) {
    py::object path = event.attr("src_path");
    py::str message =
        py::str(Text) + py::str(nb::anonymiser().attr("anonymise_path")(path)) + py::str(".");
    shared_logger().attr("info")(message, py::arg("extra") = format_file_event(event));
    self.attr("callbacks").attr(Callback)(absolute(path));
}

constexpr char kCreatedText[] = "Handling create event for ";
constexpr char kModifiedText[] = "Handling modify event for ";
constexpr char kOtherText[] = "Handling other source modify event for ";
constexpr char kDeletedText[] = "Handling delete event for ";
constexpr char kOnCreated[] = "on_file_created";
constexpr char kOnModified[] = "on_file_modified";
constexpr char kOnOther[] = "on_other_file_modified";
constexpr char kOnDeleted[] = "on_file_deleted";

py::object build_callbacks(py::module_& module) {
    py::object callable = cached_import("typing").attr("Callable");
    ClassBuilder builder(module, "Callbacks");
    builder.qualname("SourceWatcher.Callbacks")
        .doc(
            "The core's handlers that the watcher calls, each with a pathlib.Path (a list of two\n"
            "for on_multiple_files_modified). on_file_moved is never called: a move reaches the\n"
            "core as the deletion of its source and the modification of a watched destination.");
    for (const char* name :
         {"on_file_modified", "on_other_file_modified", "on_file_created", "on_file_deleted",
          "on_multiple_files_modified", "on_file_event", "on_file_moved"}) {
        builder.annotation(name, callable);
    }
    return dataclass_maker()(builder.build());
}

}  // namespace

void bind_source_watcher(py::module_& module) {
    const WatchTypes& types = watch_types();
    py::module_ typing = cached_import("typing");
    py::object field = dataclass_field();
    auto derived = [&] { return field(py::arg("init") = false, py::arg("repr") = false); };
    py::object any = typing.attr("Any");
    py::object glob_list = typing.attr("List")[cached_import("builtins").attr("str")];

    ClassBuilder builder(module, "SourceWatcher", py::make_tuple(types.handler_base));
    builder
        .doc(
            "Turns saved files into calls on the core: observes the project's folders, keeps\n"
            "the events of watched paths, merges them in its EventQueue and routes each merged\n"
            "event to the core's callbacks. Equal only to itself; hashed by the core's root.")
        .annotation("core", any)
        .annotation("callbacks", any)
        .annotation("event_queue", any)
        .attr("event_queue", derived())
        .annotation("last_event", typing.attr("Optional")[types.file_event])
        .attr("last_event", field(py::arg("init") = false, py::arg("repr") = false,
                                  py::arg("default") = py::none()))
        .annotation("watched_globs", glob_list)
        .attr("watched_globs", derived())
        .annotation("ignored_globs", glob_list)
        .attr("ignored_globs", derived())
        .annotation("observer", any)
        .attr("observer", derived())
        .annotation("observed_folders", any)
        .attr("observed_folders", derived())
        .annotation("link_targets", any)
        .attr("link_targets", derived())
        .attr("grace_period", py::float_(nb::settings().attr("events_grace_period")))
        .attr("Callbacks", build_callbacks(module))
        .method("__post_init__", &post_init)
        .method("__hash__",
                [](py::object self) { return py::hash(self.attr("core").attr("root")); })
        .method("start", &start)
        .method("stop", &stop)
        .method("dispatch", &dispatch, py::arg("event"))
        .method(
            "watch_link_target", &watch_link_target, py::arg("path"),
            "Watches the target of a loaded module's file that is a symbolic link (or lies in a\n"
            "linked folder): the target's events reach the module as events of `path`.")
        .method(
            "on_any_event",
            [](py::object self, py::object event) {
                self.attr("event_queue").attr("enqueue")(event);
            },
            py::arg("event"))
        .method("route_event", &route_event, py::arg("event"), py::arg("flag"))
        .method("detect_multi_file_edit", &detect_multi_file_edit, py::arg("event"),
                py::arg("flag"))
        .method("handle_created", &handle<kCreatedText, kOnCreated>, py::arg("event"))
        .method("handle_modified", &handle<kModifiedText, kOnModified>, py::arg("event"))
        .method("handle_other_modified", &handle<kOtherText, kOnOther>, py::arg("event"))
        .method("handle_deleted", &handle<kDeletedText, kOnDeleted>, py::arg("event"));
    add_path_matching(builder);
    py::object cls = builder.build();
    // A record by identity: eq=False keeps the base's comparison and the
    // hash above (the observer keeps handlers in a set).
    module.attr("SourceWatcher") = dataclass_maker()(cls, py::arg("eq") = false);
}

}  // namespace ts::watch
