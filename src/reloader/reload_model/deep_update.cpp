#include "reload_model/deep_update.hpp"

#include <frameobject.h>

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cpython/frames.hpp"
#include "cpython/instances.hpp"
#include "runtime_utils/streams.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"

namespace ts::objects {

namespace {

PyFrameObject* as_frame(PyObject* object) { return reinterpret_cast<PyFrameObject*>(object); }

// Frames whose code lies below the package folder run the engine's own
// Python code (none today, but plug-ins and test hooks may); they are never
// patched.
bool runs_own_code(PyObject* frame) {
    return file_lies_below(cpython::frame_filename(as_frame(frame)), package_folder_text());
}

// The frame of a generator, coroutine or async generator, or null when it
// has finished (gi_frame is None) or the object is none of the three.
py::object suspended_frame(PyObject* object) {
    const char* name = nullptr;
    if (PyGen_Check(object)) {
        name = "gi_frame";
    } else if (PyCoro_CheckExact(object)) {
        name = "cr_frame";
    } else if (PyAsyncGen_CheckExact(object)) {
        name = "ag_frame";
    } else {
        return py::object();
    }
    py::object frame = py::reinterpret_borrow<py::object>(object).attr(name);
    if (!PyFrame_Check(frame.ptr())) return py::object();
    return frame;
}

bool is_skipped(PyObject* object, py::handle skipped_types) {
    for (py::handle type : skipped_types) {
        if (PyType_Check(type.ptr()) &&
            PyType_IsSubtype(Py_TYPE(object), reinterpret_cast<PyTypeObject*>(type.ptr()))) {
            return true;
        }
    }
    return false;
}

bool holds(PyObject* dict, PyObject* value) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(dict, &pos, &key, &item)) {
        if (item == value) return true;
    }
    return false;
}

// Keys first, stores after: a store never resizes a dict when the key is
// present, but the walk and the stores stay apart all the same. The keys
// come from the dict itself, so each store finds its entry by identity and
// runs no __eq__.
std::vector<py::object> patch_dict(PyObject* dict, PyObject* old_value, PyObject* new_value) {
    std::vector<py::object> keys;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(dict, &pos, &key, &item)) {
        if (item == old_value) keys.push_back(py::reinterpret_borrow<py::object>(key));
    }
    for (const py::object& patched : keys) check(PyDict_SetItem(dict, patched.ptr(), new_value));
    return keys;
}

// The classes whose own namespace is one of `dicts`, by dict. One extra
// collector scan for all of them; only dicts that look like a class
// namespace (they hold "__module__", which type() puts into every class it
// makes) are asked about, so a deep update that patches only module globals
// and plain dicts scans once.
std::unordered_map<PyObject*, py::object> class_owners(const std::vector<PyObject*>& dicts) {
    std::unordered_map<PyObject*, py::object> owners;
    if (dicts.empty()) return owners;
    py::tuple arguments(dicts.size());
    for (size_t i = 0; i < dicts.size(); ++i)
        arguments[i] = py::reinterpret_borrow<py::object>(dicts[i]);
    py::object found = py::module_::import("gc").attr("get_referrers")(*arguments);
    std::unordered_set<PyObject*> wanted(dicts.begin(), dicts.end());
    for (py::handle referrer : found) {
        if (!PyType_Check(referrer.ptr())) continue;
        PyObject* own = cpython::type_dict(reinterpret_cast<PyTypeObject*>(referrer.ptr()));
        if (own != nullptr && wanted.count(own) != 0)
            owners[own] = py::reinterpret_borrow<py::object>(referrer);
    }
    return owners;
}

void report(const PatchRecorder& record, py::handle referrer, py::handle mapping,
            const std::vector<py::object>& keys) {
    for (const py::object& key : keys) record(referrer, mapping, key);
}

}  // namespace

py::list find_patchable_referrers(py::handle target, py::handle skipped_types) {
    py::object referrers = py::module_::import("gc").attr("get_referrers")(target);

    // The reloading thread's stack is alive for the whole call, so its
    // frames are known by address.
    std::unordered_set<PyObject*> own_stack;
    for (Ref<PyFrameObject> frame = cpython::current_frame(); frame;
         frame = cpython::frame_back(frame.get())) {
        own_stack.insert(reinterpret_cast<PyObject*>(frame.get()));
    }

    py::list result;
    // A running generator's frame is on its thread's stack as well as
    // behind the generator: each frame is taken once.
    std::unordered_set<PyObject*> seen_frames;
    auto add_frame = [&](py::handle frame) {
        PyObject* pointer = frame.ptr();
        if (own_stack.count(pointer) != 0 || seen_frames.count(pointer) != 0) return;
        seen_frames.insert(pointer);
        if (runs_own_code(pointer)) return;
        result.append(frame);
    };

    for (py::handle referrer : referrers) {
        PyObject* object = referrer.ptr();
        if (PyFrame_Check(object)) {
            add_frame(referrer);
        } else if (py::object frame = suspended_frame(object)) {
            add_frame(frame);
        } else if (!is_skipped(object, skipped_types)) {
            result.append(referrer);
        }
    }

    // Running frames are not collector referrers on 3.11.
    py::dict threads = py::module_::import("sys").attr("_current_frames")();
    unsigned long current = PyThread_get_thread_ident();
    for (auto [ident, innermost] : threads) {
        if (PyLong_AsUnsignedLong(ident.ptr()) == current) continue;
        if (!PyFrame_Check(innermost.ptr())) continue;
        Ref<PyFrameObject> frame = Ref<PyFrameObject>::create(as_frame(innermost.ptr()));
        for (; frame; frame = cpython::frame_back(frame.get())) {
            add_frame(py::handle(reinterpret_cast<PyObject*>(frame.get())));
        }
    }
    return result;
}

void patch_referrers(py::handle referrers, py::handle old_value, py::handle new_value,
                     const PatchRecorder& record) {
    if (old_value.is(new_value)) return;
    PyObject* old_object = old_value.ptr();
    PyObject* new_object = new_value.ptr();

    std::vector<PyObject*> class_like;
    py::list items = py::reinterpret_steal<py::list>(check(PySequence_List(referrers.ptr())));
    for (py::handle referrer : items) {
        PyObject* object = referrer.ptr();
        if (!PyDict_Check(object) || !holds(object, old_object)) continue;
        if (PyDict_GetItemString(object, "__module__") != nullptr) class_like.push_back(object);
    }
    std::unordered_map<PyObject*, py::object> owners = class_owners(class_like);

    for (py::handle referrer : items) {
        PyObject* object = referrer.ptr();
        if (PyDict_Check(object)) {
            auto owner = owners.find(object);
            std::vector<py::object> keys = patch_dict(object, old_object, new_object);
            if (owner != owners.end()) {
                if (!keys.empty())
                    PyType_Modified(reinterpret_cast<PyTypeObject*>(owner->second.ptr()));
                report(record, owner->second, referrer, keys);
            } else {
                report(record, referrer, referrer, keys);
            }
        } else if (PyFrame_Check(object)) {
            PyFrameObject* frame = as_frame(object);
            // Read, patch and write back with no Python code in between:
            // anything run meanwhile could change a local that the
            // write-back (clear=1) would then revert.
            py::object locals = cpython::frame_locals(frame);
            std::vector<py::object> keys;
            if (PyDict_Check(locals.ptr())) keys = patch_dict(locals.ptr(), old_object, new_object);
            cpython::locals_to_fast(frame);
            report(record, referrer, locals, keys);
        } else if (cpython::has_managed_dict(object)) {
            py::object dict =
                py::reinterpret_steal<py::object>(check(PyObject_GenericGetDict(object, nullptr)));
            if (!PyDict_Check(dict.ptr())) continue;
            report(record, referrer, dict, patch_dict(dict.ptr(), old_object, new_object));
        }
    }
}

void restore_slot(py::handle referrer, py::handle mapping, py::handle key, py::handle old_value,
                  py::handle new_value) {
    auto restore = [&](PyObject* dict) {
        if (!PyDict_Check(dict)) return false;
        PyObject* current = PyDict_GetItemWithError(dict, key.ptr());
        if (current == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
        if (current != new_value.ptr()) return false;
        check(PyDict_SetItem(dict, key.ptr(), old_value.ptr()));
        return true;
    };
    PyObject* object = referrer.ptr();
    if (PyFrame_Check(object)) {
        PyFrameObject* frame = as_frame(object);
        py::object locals = cpython::frame_locals(frame);
        restore(locals.ptr());
        cpython::locals_to_fast(frame);
    } else if (PyType_Check(object)) {
        PyTypeObject* type = reinterpret_cast<PyTypeObject*>(object);
        PyObject* dict = cpython::type_dict(type);
        if (dict != nullptr && restore(dict)) PyType_Modified(type);
    } else {
        restore(mapping.ptr());
    }
}

}  // namespace ts::objects
