// How the debugger bridge reaches pydevd. Every pydevd name is looked up when
// an operation runs, never kept: the IDE's debugger may attach later, and under
// the debugger proxy `sys.modules['pydevd']` is not pydevd until the shell puts
// it back. Importing this header costs nothing; nothing here imports pydevd
// until called.
//
// All functions: GIL held; they run Python code and raise what pydevd raises.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace ts::debugger {

namespace py = pybind11;

inline constexpr const char* kBridgeModule = "tessaro.reloader.debugger_bridge";
inline constexpr const char* kCommandsModule = "_pydevd_bundle.pydevd_comm_constants";

// `name` of the pydevd module `module`, imported now. New reference.
py::object pydevd_name(const char* module, const char* name);

// The live PyDB, or None: pydevd_constants.get_global_debugger(), which the
// `pydevd` module re-exports. New reference.
py::object global_debugger();

// Whether pydevd is loaded and has its debugger: checks sys.modules first, so
// that nothing is imported when no debugger was ever loaded.
bool debugger_attached();

// Runs `work`, the system's own work on a thread of the program's, with the
// calling thread's trace off while a debugger is attached and the thread is
// traced: the errors that the standard library's code handles on the way
// (pathlib, copy, tokenize) would be stops of an "on raise" exception
// breakpoint. A module body that the work runs takes its trace back through
// the speed-ups switch; with the switch off the work keeps the trace. Without
// a trace function this is one sys.gettrace() call.
void run_untraced_by_debugger(const std::function<void()>& work);

// pydevd's key form of a path (its canonical_normalized_path: absolute, real
// path, normalised case), as text. Falls back to the path's own text when
// pydevd_file_utils is missing. New reference.
py::str canonical_path(py::handle path);

// Hands one command to pydevd's command processing, as if the IDE had sent it.
// `quiet`: the call runs inside the own-code scope with sys.stderr proxied, so
// what pydevd prints about it is dropped (the swap is undone on every way
// out). The result is ignored.
void send_command(py::handle py_db, const char* command, py::object seq, py::object text,
                  bool quiet);

// pydevd's id of the program thread whose ident is `thread_id`: its
// `__pydevd_id__`. Raises RuntimeError "Can't find thread with id <n>" when no
// thread matches or the id is empty; a matching thread without the attribute
// raises AttributeError.
py::object pydevd_thread_id(py::handle thread_id);

// Marks `thread`, a threading.Thread of the system's own, as pydevd marks
// its own daemon threads (`pydev_do_not_trace` and `is_pydev_daemon_thread`):
// pydevd then neither traces it (when marked before it starts), nor
// suspends it with the other threads, nor lists it to the IDE. Without a
// debugger nothing reads the marks. Imports nothing; raises only what
// setting an attribute raises.
void hide_from_debugger(py::handle thread);

// Starts `thread`, a threading.Thread of the system's own not yet started,
// hidden from the debugger as above, and gives it back. Raises what
// starting it raises.
py::object start_hidden(py::object thread);

// Runs `work` with watchdog's thread class marked as the system's own, and
// takes the class marks away afterwards (on every way out). A thread that
// watchdog makes and starts inside one call, out of the caller's reach (an
// inotify emitter's event buffer), is marked before it starts so; the caller
// marks each instance itself before the class marks go. Without watchdog
// the work just runs.
void with_watchdog_threads_hidden(const std::function<void()>& work);

// Tells the IDE's debugger, when one is attached, of `exception` that ended
// the program's main module: pydevd stops as on an uncaught exception when
// an exception breakpoint asks for it ("on termination"). The system catches
// that exception to print it cleanly, so pydevd would never see it leave the
// program. What pydevd cannot take (ImportError, AttributeError) is passed
// over. Returns when the IDE resumes the thread.
void report_uncaught_exception(py::handle exception);

}  // namespace ts::debugger
