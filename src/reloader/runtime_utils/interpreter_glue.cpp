#include "runtime_utils/interpreter_glue.hpp"

#include <array>
#include <set>

#include "runtime_utils/colors.hpp"
#include "runtime_utils/profile_access.hpp"
#include "support/dataclass.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

// Signals that never get a Python-level handler. A Python handler for a
// synchronous fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE) runs only after the C
// handler has returned to the faulting instruction, which faults again:
// the process spins instead of dying. faulthandler dumps the tracebacks and
// lets the default action end the process. SIGPIPE stays ignored, as the
// interpreter sets it, so a closed pipe shows up as BrokenPipeError.
constexpr std::array<const char*, 5> kNeverHandled = {"SIGSEGV", "SIGBUS", "SIGILL", "SIGFPE",
                                                      "SIGPIPE"};

// Signals whose default action does not end the process (ignore, stop,
// continue). Every other signal ends it by default.
constexpr std::array<const char*, 9> kHarmlessByDefault = {
    "SIGCHLD", "SIGCLD",  "SIGCONT", "SIGURG",  "SIGWINCH",
    "SIGTSTP", "SIGTTIN", "SIGTTOU", "SIGSTOP",
};

struct SignalState {
    // Signals that were ignored when the dispatcher replaced their handler
    // (a program started under nohup ignores SIGHUP; one started in the
    // background of a script ignores SIGINT). For them the action to fall
    // back on is "ignore", not the system default.
    std::set<long> ignored_at_install;
};

bool named_signal_is(const char* const* names, std::size_t count, long signum) {
    py::module_ signal = py::module_::import("signal");
    for (std::size_t i = 0; i < count; ++i) {
        py::object value = py::getattr(signal, names[i], py::none());
        if (!value.is_none() && value.cast<long>() == signum) return true;
    }
    return false;
}

void enable_faulthandler() {
    py::module_ faulthandler = py::module_::import("faulthandler");
    if (faulthandler.attr("is_enabled")().cast<bool>()) return;
    py::object stream = py::module_::import("sys").attr("__stderr__");
    if (stream.is_none()) return;
    try {
        faulthandler.attr("enable")(py::arg("file") = stream, py::arg("all_threads") = true);
    } catch (py::error_already_set& error) {
        // A stream without a file descriptor cannot take crash dumps; the
        // signal handlers are installed all the same.
        if (!error.matches(PyExc_Exception)) throw;
    }
}

void install(py::object cls) {
    py::module_ signal = py::module_::import("signal");
    py::object handled = py::module_::import("tessaro.reloader.runtime_utils.platform_signals")
                             .attr("handled_signals");
    py::object dispatcher = cls.attr("on_signal");
    py::object ignore = signal.attr("SIG_IGN");
    auto& state = State::get().slot<SignalState>();
    for (py::handle signum : handled) {
        long number = py::int_(py::reinterpret_borrow<py::object>(signum)).cast<long>();
        if (named_signal_is(kNeverHandled.data(), kNeverHandled.size(), number)) {
            enable_faulthandler();
            continue;
        }
        py::object previous = signal.attr("getsignal")(signum);
        signal.attr("signal")(signum, dispatcher);
        // A second install finds the dispatcher itself and keeps what the
        // first one learnt.
        if (previous.equal(dispatcher)) continue;
        if (previous.is(ignore)) {
            state.ignored_at_install.insert(number);
        } else {
            state.ignored_at_install.erase(number);
        }
    }
}

// After every callback has run and none ended the process: the signal's own
// action. Before this, a SIGTERM or SIGHUP with no record asking for it was
// swallowed and the program could no longer be stopped by its parent.
void fall_back_to_default(py::handle signum, py::handle frame) {
    long number = py::int_(py::reinterpret_borrow<py::object>(signum)).cast<long>();
    if (State::get().slot<SignalState>().ignored_at_install.count(number) != 0) return;
    py::module_ signal = py::module_::import("signal");
    if (number == signal.attr("SIGINT").cast<long>()) {
        // Python's own SIGINT action raises KeyboardInterrupt here, in the
        // main thread, so the program's except and finally blocks run. The
        // dispatcher stays installed for the next Ctrl-C.
        signal.attr("default_int_handler")(signum, frame);
        return;
    }
    if (named_signal_is(kHarmlessByDefault.data(), kHarmlessByDefault.size(), number)) return;
    signal.attr("signal")(signum, signal.attr("SIG_DFL"));
    signal.attr("raise_signal")(signum);
}

void on_signal(py::object cls, py::object signum, py::object frame) {
    // A snapshot: a callback that registers another record does not change
    // this dispatch.
    py::list selected;
    for (py::handle record : py::list(cls.attr("handlers"))) {
        if (record.attr("signals").contains(signum)) selected.append(record);
    }
    // sorted() with reverse=True is stable: equal priorities keep their
    // registration order.
    py::object ordered =
        py::module_::import("builtins")
            .attr("sorted")(
                selected,
                py::arg("key") = py::module_::import("operator").attr("attrgetter")("priority"),
                py::arg("reverse") = true);
    for (py::handle record : ordered) {
        record.attr("callback")(signum, frame);
    }
    fall_back_to_default(signum, frame);
}

py::object build_signal_handler(py::module_& module) {
    py::module_ typing = py::module_::import("typing");
    py::object cls =
        ClassBuilder(module, "SignalHandler")
            .doc(
                "One party's wish to be called on some signals: callback(signum, frame) runs for "
                "every signal in `signals`, records of higher `priority` first.")
            .annotation("callback", typing.attr("Callable"))
            .annotation("signals",
                        typing.attr("Collection")[py::module_::import("builtins").attr("int")])
            .annotation("priority", py::module_::import("builtins").attr("int"))
            .build();
    return dataclass_maker()(cls);
}

py::object build_registry(py::module_& module) {
    return ClassBuilder(module, "SignalHandlerRegistry")
        .doc(
            "The process-wide signal dispatcher. Never instantiated: parts of the system register "
            "SignalHandler records, the command line installs the dispatcher once.")
        .attr("handlers", py::list())
        .classmethod(
            "register",
            [](py::object cls, py::object handler) {
                cls.attr("handlers").attr("append")(handler);
            },
            py::arg("handler"))
        .classmethod("install", [](py::object cls) { install(cls); })
        .classmethod(
            "on_signal",
            [](py::object cls, py::object signum, py::object frame) {
                on_signal(cls, signum, frame);
            },
            py::arg("signum"), py::arg("frame"))
        .build();
}

}  // namespace

void print_error(py::handle message) {
    py::module_ sys = py::module_::import("sys");
    // TestKind is a str enumeration, so its member `unit` equals "unit".
    bool unit_test = profile_field("test_kind").equal(py::str("unit"));
    py::object stream = unit_test ? sys.attr("stderr") : sys.attr("__stderr__");
    py::str line = py::str("{}\n").format(colorize_for(stream, message, py::make_tuple(255, 0, 0)));
    stream.attr("write")(line);
    stream.attr("flush")();
}

void register_interpreter_glue(py::module_& package) {
    py::module_ module = make_submodule(
        package, "interpreter_glue",
        "Process-level services: error printing, the orderly exit, pauses, stream proxies and the "
        "signal dispatcher.");
    module.def(
        "print_error", [](py::object message) { print_error(message); }, py::arg("message"),
        "Prints the system's own error message on the interpreter's initial stderr, red on a "
        "terminal.");
    module.attr("SignalHandler") = build_signal_handler(module);
    module.attr("SignalHandlerRegistry") = build_registry(module);
    set_all(module, {"exit_with_code", "sleep_for", "print_error"});
}

}  // namespace ts
