// reload_file: the hot reload of one modified source file, the step where a
// change on disk becomes a change of the running program.
//
// Without a frame engine (no debugger) the patcher registry patches every
// module loaded from the file. With one, a module body that runs in a live
// frame (a main script in its loop) is re-run in that frame instead; this is
// asked of every module object of the file, not only the first, so that a
// file loaded under two names (the main module and its package name) has
// the second patched too. Only the modules whose body no frame re-ran go to
// the patcher registry.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "context/logging_facility.hpp"
#include "core/core_ops.hpp"
#include "core/core_support.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"

namespace ts::core {

namespace {

void extend(py::object target, py::handle items) { target.attr("extend")(items); }

// What the previous reload released when this one began is freed here,
// after the new code is in place. The engine's own object trees and
// actions are emptied on release and go by reference counting; what is
// left is cyclic by nature or belongs to the user: the parsed trees of the
// text two saves back (keys and source nodes link parents and children,
// and the module's tree may be read until this reload rebuilt it), and the
// sandbox module's namespace with the functions and classes the new text
// made there (a class is its own __mro__, and a function made there may
// live on in the program, so the namespace is never emptied by hand).
// Left to the collector, all of it reaches the oldest generation before it
// is garbage, and a session of saves piled up hundreds of megabytes between
// two of its full passes. A full pass costs about 70 ns per tracked object
// (3 ms for a 40,000-object program, 70 ms for a million), against the
// megabyte or so a reload of a 1,000-line module leaves. As the
// collector's own passes, it does nothing while the program keeps the
// collector off (PyGC_Collect returns at once then): such a program frees
// its cycles itself, and tests/core/test_reload_memory.py counts the
// engine's nodes and actions that way, with nothing collected for them.
//
// A pass after every save doubled the cost of a reload of a small module in
// a small program, so passes are spread out: one runs once the saves since
// the last one reloaded kRelease bytes of source, and once what they left
// (about kLeftPerByte bytes per byte of source: trees, code and the new
// text's functions and classes) reaches a quarter of the process's resident
// memory. The first bound keeps the pile-up to a few megabytes in a small
// program; the second spaces the passes, whose cost grows with the heap, in
// a large one, the way the collector's own rule spaces its full passes
// (what survived them, by a quarter), so that saves of a large module in a
// large program do not each pay for a pass over the whole heap. Saves too
// small to reach the first bound are counted by what the module updates
// added (UpdatesAdded): a pass runs once that is half the heap. The pass
// runs here, once the reload let go of what it replaced; run inside the
// update it made the later saves of a 10,000-line module some 20% slower.
constexpr std::uintmax_t kRelease = 256 * 1024;
constexpr std::uintmax_t kLeftPerByte = 60;
constexpr std::uintmax_t kResidentShare = 4;

struct ReleasedSource {
    std::uintmax_t bytes = 0;
    Py_ssize_t passes = -1;  // the collector's count of full passes when counted
    Py_ssize_t heap = -1;    // tracked objects after the last pass, -1: not counted
};

// How many objects the collector tracks (a walk of them all), or -1 while
// the program keeps objects frozen itself.
Py_ssize_t tracked_objects() {
    py::object gc = cached_import("gc");
    if (gc.attr("get_freeze_count")().cast<Py_ssize_t>() != 0) return -1;
    gc.attr("freeze")();
    auto tracked = gc.attr("get_freeze_count")().cast<Py_ssize_t>();
    gc.attr("unfreeze")();
    return tracked;
}

Py_ssize_t full_passes() {
    py::object stats = cached_import("gc").attr("get_stats")();
    return py::int_(stats[py::int_(2)]["collections"]).cast<Py_ssize_t>();
}

// The process's resident memory in bytes, or 0 where it cannot be read.
std::uintmax_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uintmax_t size = 0;
    std::uintmax_t resident = 0;
    if (!(statm >> size >> resident)) return 0;
    return resident * static_cast<std::uintmax_t>(sysconf(_SC_PAGESIZE));
}

void collect_released(const std::string& path) {
    std::error_code failed;
    const std::uintmax_t size = std::filesystem::file_size(path, failed);
    ReleasedSource& released = State::get().slot<ReleasedSource>();
    UpdatesAdded& added = State::get().slot<UpdatesAdded>();
    // Counted from the last full pass, whoever ran it (the program, the
    // collector, this): it freed what the saves counted so far.
    auto count_from_now = [&](Py_ssize_t passes) {
        released.bytes = 0;
        released.passes = passes;
        released.heap = -1;
        added.count = 0;
    };
    if (const Py_ssize_t passes = full_passes(); passes != released.passes) count_from_now(passes);
    // A file gone or unreadable since counts as one of that size: the pass
    // then runs at once.
    released.bytes += failed ? kRelease : size;
    bool due = released.bytes >= kRelease &&
               released.bytes * kLeftPerByte >= resident_bytes() / kResidentShare;
    if (!due && released.bytes < kRelease) {
        // Saves of a small module reach neither bound: what the updates
        // added, once it is half the heap, is. Past the first bound the
        // second one spaces the passes of a large module. The heap is
        // counted (a walk of it) once per pass, and only for such saves.
        if (released.heap < 0) released.heap = tracked_objects();
        due = released.heap >= 0 && added.count > released.heap / 2;
    }
    if (!due) return;
    PyGC_Collect();
    count_from_now(full_passes());
}

// Whether the user's configuration keeps the default of hook `name`, which
// reads nothing it is given. The actions' public records are made only for
// a hook of the user's: for a module of many functions they cost about as
// much as the patching itself.
bool default_hook(py::object config, const char* name) {
    py::object hook = config.attr(name);
    py::object function = py::getattr(hook, "__func__", hook);
    return py::type::of(function).is(cached_import("tessaro.reloader.config").attr("_DefaultHook"));
}

}  // namespace

void reload_file(py::object self, py::object path) {
    py::object registry = self.attr("patcher_registry");
    // The registry's list describes this reload from here on: a rollback
    // after the frame path must not undo an earlier reload's actions.
    registry.attr("clear")();
    py::list applied;
    self.attr("applied_actions") = applied;
    py::object logger = nb::logger();

    // The two records of a reload reach no handler in most runs (the console
    // is silent at info unless asked): their texts and fields (the path made
    // anonymous, every action described) are made only for a handler.
    if (logs_at(kInfoLevel)) {
        py::object shown = display_path(path);
        py::dict modified_fields;
        modified_fields["path"] = shown;
        logger.attr("info")(py::str("File modified \"{}\"").format(shown),
                            py::arg("extra") = modified_fields);
    }

    py::list modules = py::list(self.attr("module_registry")[path].attr("values")());
    if (py::len(modules) == 0) {
        logger.attr("info")(py::str("File \"{}\" not loaded, skipping").format(py::str(path)));
        return;
    }

    // The hooks' descriptions of the actions are made right after the patch;
    // the module that defines them is no part of start-up, so it is loaded
    // before the patch, not between the patch and the after-reload hook. It
    // is loaded only for a hook of the user's: building it cost the first
    // reload of a program with the default hooks several milliseconds.
    if (!default_hook(user_config(), "after_reload")) cached_import("tessaro.reloader.public");
    run_hook([&] { user_config().attr("before_reload")(path); });
    py::object plugins = self.attr("plugin_manager");
    plugins.attr("on_before_reload")(path);

    py::object frame_reloader = self.attr("frame_reloader");
    py::list frame_actions;
    py::list re_run;
    if (!frame_reloader.is_none()) {
        for (py::handle module : modules) {
            py::object actions = frame_reloader.attr("update_frames")(module);
            if (py::len(actions) == 0) continue;
            extend(frame_actions, actions);
            re_run.append(module);
        }
        extend(applied, frame_actions);
    }

    py::object primary = frame_actions;
    if (py::len(re_run) < py::len(modules)) {
        py::object patched = registry.attr("reload")(path, py::arg("skipped_modules") = re_run);
        extend(applied, patched);
        if (!frame_reloader.is_none()) {
            // Each frame action also records itself in `patched`.
            extend(applied, frame_reloader.attr("update_frames_for_actions")(patched));
        }
        if (py::len(re_run) == 0) {
            primary = patched;
        } else {
            extend(frame_actions, patched);
        }
    }

    if (!default_hook(user_config(), "after_reload")) {
        py::list described;
        for (py::handle action : primary) described.append(action.attr("public_kind")());
        run_hook([&] { user_config().attr("after_reload")(path, described); });
    }
    plugins.attr("on_after_reload")(path, primary);

    if (nb::truthy(core_settings().attr("verbose"))) {
        py::list lines;
        for (py::handle action : applied) lines.append(py::str(action.attr("text")()));
        py::print(py::str("\n").attr("join")(lines) + py::str("\n"));
    }

    if (logs_at(kInfoLevel)) {
        py::object shown = display_path(path);
        py::object anonymiser = nb::anonymiser();
        py::dict reloaded_fields;
        reloaded_fields["actions"] = anonymiser.attr("describe_actions")(applied);
        reloaded_fields["file"] = shown;
        reloaded_fields["module"] =
            anonymiser.attr("anonymise_dotted_name")(modules[0].attr("full_name"));
        logger.attr("info")(py::str("Hot reloaded file \"{}\"").format(shown),
                            py::arg("extra") = reloaded_fields);
    }

    test_hooks().attr("on_reload")();
    collect_released(py::str(path));
}

}  // namespace ts::core
