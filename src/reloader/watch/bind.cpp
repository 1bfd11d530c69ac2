// The module tessaro.reloader.watch.file_watcher, put together from the
// queue (event_queue), the path matching (watched_paths) and the watcher
// (source_watcher).
#include "support/state.hpp"
#include "support/submodule.hpp"
#include "watch/event_queue.hpp"
#include "watch/file_watcher.hpp"
#include "watch/source_watcher.hpp"
#include "watch/watched_paths.hpp"

namespace ts {

void register_file_watcher(py::module_& package) {
    py::module_ module = make_submodule(
        package, "file_watcher",
        "The watch of the project's source folders: SourceWatcher filters the observer's file\n"
        "events by the watched and ignored globs, EventQueue merges them per path, and the\n"
        "merged events reach the core's handlers.");
    set_all(module, {"EventQueue", "SourceWatcher"});
    watch::WatchTypes& types = State::get().slot<watch::WatchTypes>();
    watch::bind_event_queue(module, types);
    watch::bind_watched_paths(module);
    watch::bind_source_watcher(module);
}

}  // namespace ts
