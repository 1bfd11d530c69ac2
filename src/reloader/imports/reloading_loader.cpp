#include "imports/reloading_loader.hpp"

#include <optional>

#include "core_access.hpp"
#include "errors/error_guards.hpp"
#include "errors/neighbours.hpp"
#include "imports/source_pass.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"

namespace ts::imports {

namespace nb = neighbours;

namespace {

struct LoaderTypes {
    py::object main_name;   // MainModuleName
    py::object main_alias;  // MainModuleAlias
    py::object base;        // importlib.machinery.SourceFileLoader
};

LoaderTypes& types() { return State::get().slot<LoaderTypes>(); }

py::object path_class() { return cached_import("pathlib").attr("Path"); }

void loader_init(py::object self, py::args args, py::kwargs kwargs) {
    py::object as_main = py::bool_(false);
    if (kwargs.contains("as_main")) as_main = kwargs.attr("pop")("as_main");
    types().base.attr("__init__")(self, *args, **kwargs);
    self.attr("as_main") = py::bool_(nb::truthy(as_main));
}

bool is_watched_path(py::object, py::object path) {
    path = path_class()(path);
    if (py::str(path.attr("suffix")).equal(py::str(".pyc"))) return false;
    py::object core = running_core();
    if (!nb::truthy(core)) return false;
    return nb::truthy(core.attr("watcher").attr("is_watched_path")(path));
}

bool names_main(py::handle name) {
    return PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "__main__") == 0;
}

// Brackets the run of a module body for the source pass: the pass starts
// no tree while an import runs, and counts idleness from the last one.
class ImportScope {
public:
    ImportScope() { pass_begin_import(); }
    ~ImportScope() { pass_end_import(); }
    ImportScope(const ImportScope&) = delete;
    ImportScope& operator=(const ImportScope&) = delete;
};

void exec_module(py::object self, py::object module) {
    LoaderTypes& loader = types();
    py::object path = path_class()(module.attr("__file__")).attr("absolute")();
    const bool as_main = nb::truthy(self.attr("as_main"));
    if (!nb::truthy(self.attr("is_watched_path")(path))) {
        if (as_main) module.attr("__name__") = loader.main_name(module.attr("__name__"));
        loader.base.attr("exec_module")(self, module);
        return;
    }
    py::object node;
    bool main_module = as_main;
    run_error_guarded([&] {
        py::object core = running_core();
        node = core.attr("module_registry").attr("create_for")(py::arg("py_obj") = module, py::arg("path") = path);
        // One read; the source pass builds the tree later.
        node.attr("parse")(py::arg("tree") = false);
        core.attr("watcher").attr("watch_link_target")(path);
        // The node was made while the module still had its plain name.
        py::object name = module.attr("__name__");
        main_module = main_module || names_main(name);
        if (main_module) module.attr("__name__") = loader.main_alias(name, node);
    });
    {
        // The main module's body is the program, which may run for the rest
        // of the process: it is no import the pass waits for.
        std::optional<ImportScope> scope;
        if (!main_module) scope.emplace();
        node.attr("load_module")();
    }
    // Queued once its body has run, as eager processing would have taken
    // it: a package's modules before the package's importer.
    pass_note_loaded(py::getattr(node, "parsed_module", py::none()));
}

}  // namespace

void bind_reloading_loader(py::module_& module) {
    LoaderTypes& loader = types();
    loader.main_name = module.attr("MainModuleName");
    loader.main_alias = module.attr("MainModuleAlias");
    loader.base = cached_import("importlib.machinery").attr("SourceFileLoader");
    py::object cls =
        ClassBuilder(module, "ReloadingSourceLoader", py::make_tuple(loader.base))
            .doc(
                "The source loader of the user's modules: a module the core watches is registered "
                "with the core and run from the bytes its source model keeps; any other runs as "
                "SourceFileLoader runs it. `as_main=True` loads the program's target under its own "
                "dotted name.")
            .attr("as_main", py::bool_(false))
            .method("__init__", &loader_init)
            .method("is_watched_path", &is_watched_path, py::arg("path"))
            .method("exec_module", &exec_module, py::arg("module"))
            .build();
    module.attr("ReloadingSourceLoader") = cls;
}

}  // namespace ts::imports
