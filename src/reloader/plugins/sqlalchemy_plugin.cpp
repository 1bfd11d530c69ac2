#include "plugins/sqlalchemy_plugin.hpp"

#include <vector>

#include "context/lookup.hpp"
#include "errors/error_guards.hpp"
#include "plugins/framework_support.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

using plugins::WrapperKind;

// Engine.__init__(self, ...) has run; records the engine.
py::object after_engine_init(py::object plugin, py::object result, py::tuple args) {
    run_reported([&] { plugin.attr("engines").attr("append")(args[0]); });
    return result;
}

void patch_engine_init(py::object self, py::object module) {
    plugins::install_wrapper(module.attr("Engine"), "__init__", WrapperKind::result,
                             py::cpp_function(&after_engine_init), self, true);
}

// The sessions a guarded frame reaches (see the header), each once, in the
// order found: locals, then globals.
class SessionSearch {
public:
    SessionSearch()
        : session_type_(py::module_::import("sqlalchemy.orm.session").attr("Session")),
          scoped_type_(py::module_::import("sqlalchemy.orm.scoping").attr("scoped_session")) {}

    void scan(py::handle namespace_) {
        if (!PyDict_Check(namespace_.ptr())) return;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t position = 0;
        // A copy of the values: taking a scoped session runs Python code.
        std::vector<py::object> values;
        while (PyDict_Next(namespace_.ptr(), &position, &key, &value)) {
            values.push_back(py::reinterpret_borrow<py::object>(value));
        }
        for (const py::object& item : values) {
            take(item);
            take(attribute_session(item));
        }
    }

    const py::list& found() const { return found_; }

private:
    // `session` in the value's own __dict__ (a module or an instance), none
    // when it has none. Reading __dict__ runs only its slot descriptor;
    // an object whose __dict__ cannot be read holds no session for us.
    static py::object attribute_session(py::handle value) {
        if (PyType_Check(value.ptr())) return py::none();
        py::object namespace_;
        try {
            namespace_ = py::getattr(value, "__dict__", py::none());
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_Exception)) throw;
            return py::none();
        }
        if (!PyDict_Check(namespace_.ptr())) return py::none();
        PyObject* entry = PyDict_GetItemWithError(namespace_.ptr(), py::str("session").ptr());
        if (entry == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::none();
        }
        return py::reinterpret_borrow<py::object>(entry);
    }

    void take(py::object value) {
        if (value.is_none()) return;
        if (check(PyObject_IsInstance(value.ptr(), scoped_type_.ptr())) == 1) {
            py::object registry = value.attr("registry");
            if (!truthy(registry.attr("has")())) return;
            value = registry();
        }
        if (check(PyObject_IsInstance(value.ptr(), session_type_.ptr())) != 1) return;
        for (py::handle seen : found_) {
            if (seen.is(value)) return;
        }
        found_.append(value);
    }

    py::object session_type_;
    py::object scoped_type_;
    py::list found_;
};

// The frame whose reload guard asked for mementos, or none outside a
// memento factory call (a guard made by hand guards nothing).
py::object guarded_frame() {
    py::object frame_reload = module_if_loaded("tessaro.reloader.frames.frame_reload");
    if (frame_reload.is_none()) return py::none();
    return frame_reload.attr("guarded_frame").attr("get")(py::none());
}

void guard_post_init(py::object self, py::object base) {
    py::module_::import("sqlalchemy.orm.session");
    base.attr("__post_init__")(self);
    py::object frame = guarded_frame();
    if (frame.is_none()) return;
    SessionSearch search;
    search.scan(frame.attr("f_locals"));
    search.scan(frame.attr("f_globals"));
    py::list nested = self.attr("nested_transactions");
    for (py::handle session : search.found()) {
        if (truthy(session.attr("is_active"))) nested.append(session.attr("begin_nested")());
    }
}

// Settles the savepoints newest first; each is out of the list before it is
// settled, so none is settled twice, and a failure stops no other.
void settle(py::object self, const char* operation) {
    py::list nested = self.attr("nested_transactions");
    while (py::len(nested) != 0) {
        py::object entry = nested.attr("pop")();
        if (!truthy(entry.attr("is_active"))) continue;
        run_reported([&] { entry.attr(operation)(); });
    }
}

py::object build_guard(py::module_& module) {
    py::object base = import_submodule("plugins.plugin_base").attr("PluginMemento");
    py::object cls =
        ClassBuilder(module, "SqlAlchemyTransactionGuard", py::make_tuple(base))
            .doc(
                "Begins a SAVEPOINT in every active session the guarded frame reaches:\n"
                "restore() rolls them back, cleanup() releases them, newest first.")
            .annotation("nested_transactions", cached_import("typing").attr("Any"))
            .attr("nested_transactions", plugins::list_field())
            .method("__post_init__", [base](py::object self) { guard_post_init(self, base); })
            .method("restore",
                    [base](py::object self) {
                        base.attr("restore")(self);
                        settle(self, "rollback");
                    })
            .method("cleanup",
                    [base](py::object self) {
                        base.attr("cleanup")(self);
                        settle(self, "commit");
                    })
            .build();
    return plugins::record_dataclass(cls);
}

py::object build_plugin(py::module_& module, py::object guard) {
    py::object base = import_submodule("plugins.plugin_base").attr("FrameworkPlugin");
    py::object cls =
        ClassBuilder(module, "SqlAlchemyPlugin", py::make_tuple(base))
            .doc(
                "The plug-in for SQLAlchemy: records the engines made once the engine module\n"
                "is announced, and guards the sessions of frames that hold a breakpoint.")
            .annotation("engines", cached_import("typing").attr("Any"))
            .attr("engines", plugins::list_field())
            .attr("name", py::str("Sqlalchemy"))
            .method(
                "on_module_imported",
                [](py::object self, py::object module) {
                    if (truthy(self.attr("has_name")(module, "sqlalchemy.engine.base"))) {
                        self.attr("patch_engine_init")(module);
                    }
                },
                py::arg("module"))
            .method("create_function_memento",
                    [guard](py::object self) -> py::object {
                        if (!truthy(self.attr("caller_has_breakpoint")())) return py::none();
                        return guard(self);
                    })
            .method("patch_engine_init", &patch_engine_init, py::arg("module"))
            .build();
    return plugins::plugin_dataclass(cls);
}

}  // namespace

void register_sqlalchemy_plugin(py::module_& plugins_package) {
    py::module_ module = make_submodule(plugins_package, "sqlalchemy_plugin",
                                        "The framework plug-in for SQLAlchemy.");
    py::object guard = build_guard(module);
    module.attr("SqlAlchemyTransactionGuard") = guard;
    module.attr("SqlAlchemyPlugin") = build_plugin(module, guard);
    set_all(module, {"SqlAlchemyPlugin", "SqlAlchemyTransactionGuard"});
}

}  // namespace ts
