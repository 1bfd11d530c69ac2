// Owned and borrowed references for code that works on the raw C API, and
// the small guards that every such piece of code needs.
//
// Binding code uses pybind11's py::object (owned) and py::handle (borrowed).
// Code that talks to the C API directly uses Ref<T>/BorrowedRef<T>, so that
// no PyObject* is ever owned by hand.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace ts {

namespace py = pybind11;

// Throws py::error_already_set when a C-API call reported failure. Use it on
// every call that returns NULL or -1 on error. GIL: held.
inline PyObject* check(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return result;
}
inline int check(int result) {
    if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

// A builtin function object of `def`, bound to `self` (which it holds; none
// for a function of no object) and named in `module` when one is given.
// GIL: held. Raises.
inline py::object c_function(PyMethodDef& def, py::handle self = py::handle(),
                             py::handle module = py::handle()) {
    return py::reinterpret_steal<py::object>(
        check(PyCFunction_NewEx(&def, self.ptr(), module.ptr())));
}

// Truth value by Python's rules: raises what __bool__ raises instead of
// leaving the error pending. GIL: held. May run Python code (__bool__,
// __len__); may raise.
inline bool truthy(py::handle value) { return check(PyObject_IsTrue(value.ptr())) == 1; }

// Aborts with the condition, the message, file and line: for invariants
// whose breach would leave the interpreter corrupt (a half-patched frame or
// code object). The message says what was expected, for the reader of a
// crash report who has no debugger.
[[noreturn]] void invariant_failed(const char* expr, const char* message, const char* file,
                                   int line);
#define TS_CHECK(expr, message) \
    ((expr) ? (void)0 : ::ts::invariant_failed(#expr, message, __FILE__, __LINE__))

// An owned strong reference to a T (PyObject or a concrete object struct).
// Move-only: a second owner is always spelled out (`newReference()`, or
// `Ref::create` from a borrowed pointer), so that no count is taken by an
// unnoticed copy.
template <class T = PyObject>
class Ref {
public:
    Ref() = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref gone(std::move(*this));
        ptr_ = std::exchange(other.ptr_, nullptr);
        return *this;
    }
    ~Ref() { Py_XDECREF(as_object()); }

    // Takes over a new reference; a NULL result raises the pending error.
    static Ref steal(T* ptr) {
        check(reinterpret_cast<PyObject*>(ptr));
        return Ref(ptr);
    }
    // Takes a new reference to a borrowed object.
    static Ref create(T* ptr) {
        Py_XINCREF(reinterpret_cast<PyObject*>(ptr));
        return Ref(ptr);
    }

    // A second owned reference to the same object (or an empty one).
    Ref newReference() const { return create(ptr_); }

    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    T* release() { return std::exchange(ptr_, nullptr); }
    py::object object() const { return py::reinterpret_borrow<py::object>(as_object()); }

private:
    explicit Ref(T* ptr) : ptr_(ptr) {}
    PyObject* as_object() const { return reinterpret_cast<PyObject*>(ptr_); }
    T* ptr_ = nullptr;
};

// Saves the pending exception and restores it when the scope ends, so that
// clean-up code may call into Python while an error is in flight.
class ErrorStash {
public:
    ErrorStash() { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~ErrorStash() { PyErr_Restore(type_, value_, traceback_); }
    ErrorStash(const ErrorStash&) = delete;
    ErrorStash& operator=(const ErrorStash&) = delete;

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// Releases the GIL for its scope. Declare it before any mutex guard, so that
// the lock is dropped before the GIL is taken back.
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

// The objects the module updates added since the collector's last full
// pass, a State slot: each update moves what it made to the oldest
// generation, past the collector's own count, and adds it here; the passes
// after saves read it (core/hot_reload.cpp).
struct UpdatesAdded {
    Py_ssize_t count = 0;
};

// Disables the cyclic collector for its scope, restoring the previous state.
class GcDisabled {
public:
    GcDisabled() : was_enabled_(PyGC_Disable() != 0) {}
    ~GcDisabled() {
        if (was_enabled_) PyGC_Enable();
    }
    GcDisabled(const GcDisabled&) = delete;
    GcDisabled& operator=(const GcDisabled&) = delete;

private:
    bool was_enabled_;
};

}  // namespace ts
