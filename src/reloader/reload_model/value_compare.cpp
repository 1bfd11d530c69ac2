#include "reload_model/value_compare.hpp"

#include <vector>

#include "reload_model/node_support.hpp"
#include "support/ref.hpp"

namespace ts::objects {

namespace {

struct CompareState {
    py::object partial_type;
};

// functools.partial keeps its target and arguments in C fields and leaves
// its __dict__ empty: compared by namespace, `partial(f, 1)` and
// `partial(f, 5)` counted as one value, so an edited partial was never
// installed. Looked up once, on the first object that reaches that test.
PyTypeObject* partial_type() {
    py::object& type = kept_slot<CompareState>().partial_type;
    if (!type) type = cached_import("functools").attr("partial");
    return reinterpret_cast<PyTypeObject*>(type.ptr());
}

// Thrown when a comparison must stop with "changed": a cycle, or an error
// that counts as a change. Never leaves this file.
struct Changed {};

class Comparer {
public:
    bool unchanged(PyObject* a, PyObject* b) {
        if (a == b) return true;
        if (PyType_Check(a) && PyType_Check(b)) return same_class(a, b);
        if (!same_class(reinterpret_cast<PyObject*>(Py_TYPE(a)),
                        reinterpret_cast<PyObject*>(Py_TYPE(b)))) {
            return false;
        }
        if (PyType_Check(a) || PyModule_Check(a) || PyCFunction_Check(a)) return false;
        if (PyFunction_Check(a)) return guarded(a, [&] { return functions(a, b); });
        if (PyList_Check(a) || PyTuple_Check(a)) return guarded(a, [&] { return sequences(a, b); });
        if (PyDict_Check(a)) return guarded(a, [&] { return dicts(a, b); });
        if (PyAnySet_Check(a)) return rich_equal(a, b);
        if (PyObject_TypeCheck(a, partial_type()))
            return guarded(a, [&] { return partials(a, b); });
        return guarded(a, [&] { return others(a, b); });
    }

private:
    // Py_EnterRecursiveCall bounds the depth of nested containers; the stack
    // of values being compared catches a value that contains itself, which
    // would otherwise recurse until that bound and report RecursionError.
    template <class Work>
    bool guarded(PyObject* a, Work work) {
        for (PyObject* open : open_) {
            if (open == a) return false;
        }
        if (Py_EnterRecursiveCall(" while comparing reloaded values") != 0)
            throw py::error_already_set();
        open_.push_back(a);
        struct Leave {
            std::vector<PyObject*>& open;
            ~Leave() {
                open.pop_back();
                Py_LeaveRecursiveCall();
            }
        } leave{open_};
        return work();
    }

    bool optional_unchanged(PyObject* a, PyObject* b) {
        if (a == nullptr || b == nullptr) return a == b;
        return unchanged(a, b);
    }

    bool functions(PyObject* a, PyObject* b) {
        // Every part is held while compared: a comparison runs Python code,
        // which may assign a function's __defaults__ or __code__ meanwhile.
        Ref<> code_a = Ref<>::create(PyFunction_GET_CODE(a));
        Ref<> code_b = Ref<>::create(PyFunction_GET_CODE(b));
        if (!rich_equal(code_a.get(), code_b.get())) return false;
        Ref<> defaults_a = Ref<>::create(PyFunction_GET_DEFAULTS(a));
        Ref<> defaults_b = Ref<>::create(PyFunction_GET_DEFAULTS(b));
        if (!optional_unchanged(defaults_a.get(), defaults_b.get())) return false;
        Ref<> keywords_a = Ref<>::create(PyFunction_GET_KW_DEFAULTS(a));
        Ref<> keywords_b = Ref<>::create(PyFunction_GET_KW_DEFAULTS(b));
        if (!optional_unchanged(keywords_a.get(), keywords_b.get())) return false;
        Ref<> closure_a = Ref<>::create(PyFunction_GET_CLOSURE(a));
        Ref<> closure_b = Ref<>::create(PyFunction_GET_CLOSURE(b));
        PyObject* cells_a = closure_a.get();
        PyObject* cells_b = closure_b.get();
        if (cells_a == nullptr || cells_b == nullptr) return cells_a == cells_b;
        Py_ssize_t size = PyTuple_GET_SIZE(cells_a);
        if (size != PyTuple_GET_SIZE(cells_b)) return false;
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject* cell_a = PyTuple_GET_ITEM(cells_a, i);
            PyObject* cell_b = PyTuple_GET_ITEM(cells_b, i);
            if (!PyCell_Check(cell_a) || !PyCell_Check(cell_b)) return false;
            // Owned: comparing the contents may run code that empties a cell.
            Ref<> content_a = Ref<>::create(PyCell_GET(cell_a));
            Ref<> content_b = Ref<>::create(PyCell_GET(cell_b));
            if (!optional_unchanged(content_a.get(), content_b.get())) return false;
        }
        return true;
    }

    bool sequences(PyObject* a, PyObject* b) {
        // Fast sequences of the same exact kind: tuples and lists. A list may
        // change size while an element's __eq__ runs, so sizes and items are
        // read again on every step, and items are held while compared.
        Py_ssize_t size = PySequence_Fast_GET_SIZE(a);
        if (size != PySequence_Fast_GET_SIZE(b)) return false;
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (i >= PySequence_Fast_GET_SIZE(a) || i >= PySequence_Fast_GET_SIZE(b)) return false;
            Ref<> item_a = Ref<>::create(PySequence_Fast_GET_ITEM(a, i));
            Ref<> item_b = Ref<>::create(PySequence_Fast_GET_ITEM(b, i));
            if (!unchanged(item_a.get(), item_b.get())) return false;
        }
        return true;
    }

    bool dicts(PyObject* a, PyObject* b) {
        if (PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
        // A snapshot of the items, so that code run by a comparison cannot
        // change the dict under the walk.
        Ref<> items = Ref<>::steal(PyDict_Items(a));
        Py_ssize_t size = PyList_GET_SIZE(items.get());
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject* pair = PyList_GET_ITEM(items.get(), i);
            PyObject* value_b = PyDict_GetItemWithError(b, PyTuple_GET_ITEM(pair, 0));
            if (value_b == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return false;
            }
            Ref<> held = Ref<>::create(value_b);
            if (!unchanged(PyTuple_GET_ITEM(pair, 1), held.get())) return false;
        }
        return true;
    }

    // The target, the positional and keyword arguments, and what was set on
    // the object, each by these rules: the sandbox's re-created target
    // counts as the live one while its code is the same.
    bool partials(PyObject* a, PyObject* b) {
        for (const char* name : {"func", "args", "keywords"}) {
            Ref<> part_a = Ref<>::steal(check(PyObject_GetAttrString(a, name)));
            Ref<> part_b = Ref<>::steal(check(PyObject_GetAttrString(b, name)));
            if (!unchanged(part_a.get(), part_b.get())) return false;
        }
        return others(a, b);
    }

    bool others(PyObject* a, PyObject* b) {
        PyObject* dict_a = PyObject_GetAttrString(a, "__dict__");
        if (dict_a == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            return rich_equal(a, b);
        }
        Ref<> held_a = Ref<>::steal(dict_a);
        Ref<> held_b = Ref<>::steal(PyObject_GetAttrString(b, "__dict__"));
        if (PyDict_Check(held_a.get()) && PyDict_Check(held_b.get()))
            return dicts(held_a.get(), held_b.get());
        return rich_equal(held_a.get(), held_b.get());
    }

    static bool rich_equal(PyObject* a, PyObject* b) {
        return check(PyObject_RichCompareBool(a, b, Py_EQ)) == 1;
    }

    std::vector<PyObject*> open_;
};

bool counts_as_change(py::error_already_set& error) { return error.matches(PyExc_Exception); }

}  // namespace

bool is_partial(py::handle value) { return PyObject_TypeCheck(value.ptr(), partial_type()) != 0; }

bool same_class(py::handle first, py::handle second) {
    if (first.is(second)) return true;
    if (!PyType_Check(first.ptr()) || !PyType_Check(second.ptr())) return false;
    try {
        for (const char* name : {"__module__", "__qualname__"}) {
            py::object a = first.attr(name);
            py::object b = second.attr(name);
            if (!PyUnicode_Check(a.ptr()) || !PyUnicode_Check(b.ptr())) return false;
            if (PyUnicode_Compare(a.ptr(), b.ptr()) != 0) return false;
        }
        return true;
    } catch (py::error_already_set& error) {
        if (counts_as_change(error)) return false;
        throw;
    }
}

bool values_unchanged(py::handle old_value, py::handle new_value) {
    try {
        Comparer comparer;
        return comparer.unchanged(old_value.ptr(), new_value.ptr());
    } catch (py::error_already_set& error) {
        if (counts_as_change(error)) return false;
        throw;
    }
}

py::object annotations_to_take(py::handle live, py::handle fresh) {
    if (values_unchanged(live, fresh)) return py::object();
    if (!PyDict_Check(live.ptr()) || !PyDict_Check(fresh.ptr()))
        return py::reinterpret_borrow<py::object>(fresh);
    py::dict taken;
    // A snapshot: comparing entries runs Python code.
    for (py::handle pair : py::reinterpret_steal<py::list>(check(PyDict_Items(fresh.ptr())))) {
        py::handle key = PyTuple_GET_ITEM(pair.ptr(), 0);
        py::handle value = PyTuple_GET_ITEM(pair.ptr(), 1);
        PyObject* before = PyDict_GetItemWithError(live.ptr(), key.ptr());
        if (before == nullptr && PyErr_Occurred()) throw py::error_already_set();
        Ref<> held = Ref<>::create(before);
        const bool same = before != nullptr && values_unchanged(held.get(), value);
        taken[key] = same ? py::handle(held.get()) : value;
    }
    return taken;
}

}  // namespace ts::objects
