#include "polling/poll.hpp"

#include <climits>

#include "support/ref.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

// The pause between attempts goes through time.sleep, looked up at each
// pause: it releases the GIL, and a signal that arrives meanwhile interrupts
// it and runs its Python handler on this (main) thread. A native sleep here
// would hold off Ctrl-C for the whole wait.
void pause(py::handle interval) { py::module_::import("time").attr("sleep")(interval); }

bool truth(py::handle value) { return check(PyObject_IsTrue(value.ptr())) != 0; }

py::object wait_until(py::object attempts, py::object interval, py::object condition,
                      py::object on_timeout, py::object before_attempt,
                      py::object raise_on_timeout) {
    // As range(attempts) would: a non-integer fails here, before any attempt.
    py::int_ count = py::reinterpret_steal<py::int_>(check(PyNumber_Index(attempts.ptr())));
    int overflow = 0;
    long long total = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
    if (overflow != 0) total = overflow > 0 ? LLONG_MAX : 0;  // more attempts than can be made
    py::object result = py::none();
    for (long long index = 0; index < total; ++index) {
        try {
            before_attempt();
            result = condition();
        } catch (py::error_already_set& error) {
            // Only ordinary errors are retried. An interrupt or exit request
            // (KeyboardInterrupt, SystemExit) raised during an early attempt
            // is the user's wish to stop and goes through at once; swallowing
            // it used to keep a Ctrl-C'd wait going.
            if (index == total - 1 || !error.matches(PyExc_Exception)) throw;
            continue;
        }
        if (truth(result)) return result;
        pause(interval);
    }
    on_timeout();
    if (truth(raise_on_timeout)) {
        PyErr_SetString(PyExc_RuntimeError, "Timeout waiting for condition");
        throw py::error_already_set();
    }
    return result;
}

}  // namespace

void build_polling_package(py::module_& extension) {
    py::module_ package = make_submodule(extension, "polling", "Polling helpers.");
    reexport_all(package, import_submodule("polling.poll"));
}

void register_poll(py::module_& package) {
    py::module_ module = make_submodule(package, "poll", "Bounded polling of a condition.");
    py::cpp_function always_true([] { return true; }, py::name("always_true"));
    py::cpp_function do_nothing([] {}, py::name("do_nothing"));
    module.def(
        "wait_until", &wait_until, py::arg("attempts"), py::arg("interval"),
        py::arg("condition") = always_true, py::arg("on_timeout") = do_nothing,
        py::arg("before_attempt") = do_nothing, py::arg("raise_on_timeout") = false,
        "Calls condition up to `attempts` times, pausing `interval` seconds after each false "
        "value; returns the first true value, else the last value (or raises RuntimeError "
        "when raise_on_timeout is set).");
    set_all(module, {"wait_until"});
}

}  // namespace ts
