// The target kinds of `run` and the runner that puts a target under the core.
//
// A target runs as the interpreter runs a script or a module: the spec comes
// from spec_from_file_location with an absolute path (so `__file__` is
// absolute; spec_from_loader would leave none), `sys.path[0]` is the
// script's folder (the working folder for a module) unless safe_path is on,
// and the module is the process's `__main__` in sys.modules, so that
// `import __main__` and pickling of the program's classes find it.
#include <type_traits>

#include "cli/cli_support.hpp"
#include "cli/launcher.hpp"
#include "debugger_bridge/pydevd_access.hpp"
#include "errors/error_guards.hpp"
#include "support/dataclass.hpp"
#include "support/pyclass.hpp"

namespace ts::cli {

namespace {

py::module_ os_path() { return nb::module("os.path"); }

void post_init_file(py::object self) { self.attr("argv") = self.attr("target_args"); }

// The program sees the file that runs first, then the words after the target.
void post_init_named(py::object self) {
    py::list argv;
    argv.append(py::str(self.attr("file")));
    py::list args(self.attr("target_args"));
    for (size_t i = 1; i < py::len(args); ++i) argv.append(args[i]);
    self.attr("argv") = argv;
}

py::dict report_info(py::object self) {
    py::object anonymiser = nb::anonymiser();
    py::dict info;
    info["module"] = anonymiser.attr("anonymise_dotted_name")(self.attr("module"));
    info["file"] = anonymiser.attr("anonymise_path")(self.attr("file"));
    return info;
}

void set_first_search_folder(py::handle folder) {
    py::module_ sys = nb::module("sys");
    if (nb::truthy(sys.attr("flags").attr("safe_path"))) return;
    py::list path(sys.attr("path"));
    if (py::len(path) == 0) {
        path.append(folder);
    } else {
        path[0] = folder;
    }
}

// What differs between a file and a module target.
struct MainModule {
    py::object name;       // the loader's and the spec's name
    bool as_main = false;  // the loader's flag: a dotted name running as main
    bool package = false;  // a package's __main__.py: relative imports see the package
    py::object search_folder;
};

void run_main_module(py::object self, const MainModule& how) {
    py::object loader, module;
    run_error_guarded(
        [&] {
            py::module_ import_hook = nb::module(kImportHookModule);
            py::module_ util = nb::module("importlib.util");
            py::str file(os_path().attr("abspath")(py::str(self.attr("file"))));
            loader = how.as_main ? import_hook.attr("ReloadingSourceLoader")(
                                       how.name, file, py::arg("as_main") = true)
                                 : import_hook.attr("ReloadingSourceLoader")(how.name, file);
            py::object locations = py::none();
            if (how.package) {
                py::list folders;
                folders.append(os_path().attr("dirname")(file));
                locations = folders;
            }
            py::object spec = util.attr("spec_from_file_location")(
                how.name, file, py::arg("loader") = loader,
                py::arg("submodule_search_locations") = locations);
            if (spec.is_none()) throw py::value_error("no module spec for the target");
            module = util.attr("module_from_spec")(spec);
            set_first_search_folder(how.search_folder.is_none() ? os_path().attr("dirname")(file)
                                                                : how.search_folder);
            nb::module("sys").attr("modules")["__main__"] = module;
        },
        /*critical=*/true);
    run_logged_error_guarded([&] {
        auto failure = nb::run_catching([&] { loader.attr("exec_module")(module); });
        if (!failure) return;
        // The guard below takes the program's exception to print it, so it
        // never leaves the program as pydevd watches for: the IDE's
        // debugger hears of it here, before the traceback is printed, as
        // under plain pydevd. SystemExit and KeyboardInterrupt pass the
        // guard and reach pydevd by themselves.
        py::object exception = nb::exception_object(*failure);
        if (PyObject_TypeCheck(exception.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_Exception)))
            debugger::report_uncaught_exception(exception);
        throw std::move(*failure);
    });
}

void run_file(py::object self) {
    MainModule how;
    how.name = py::str("__main__");
    how.search_folder = py::none();
    run_main_module(self, how);
}

void run_module(py::object self) {
    MainModule how;
    py::str name(self.attr("module"));
    how.name = name;
    how.as_main = true;
    // "-m pkg" runs pkg/__main__.py as the package, "-m pkg.__main__" as
    // a module of it: only the first must resolve "from . import x" in pkg.
    py::str file_name(path_class()(self.attr("file")).attr("name"));
    bool package_file =
        file_name.equal(py::str("__main__.py")) || file_name.equal(py::str("__init__.py"));
    how.package = package_file &&
                  !py::str(name.attr("rpartition")(".")[py::int_(2)]).equal(py::str("__main__"));
    how.search_folder = nb::module("os").attr("getcwd")();
    run_main_module(self, how);
}

py::object build_python_target(py::module_& module) {
    py::object builtins = nb::module("builtins");
    py::object cls =
        ClassBuilder(module, "PythonTarget")
            .doc(
                "The program that `run` runs as `__main__`: the words the user gave "
                "(`target_args`),\n"
                "the file that is executed, the name it is loaded under, and the argv it sees.")
            .annotation("target_args", builtins.attr("list")[builtins.attr("str")])
            .annotation("file", nb::module("pathlib").attr("Path"))
            .annotation("module", builtins.attr("str"))
            .attr("module", py::str("__main__"))
            .annotation("argv", builtins.attr("list"))
            .attr("argv",
                  dataclass_field()(py::arg("default") = py::none(), py::arg("init") = false))
            .method("__post_init__", [](py::object) {})
            .method("report_info", [](py::object self) { return report_info(self); })
            .method("run_as_main",
                    [](py::object) {
                        PyErr_SetNone(PyExc_NotImplementedError);
                        throw py::error_already_set();
                    })
            .build();
    return dataclass_maker()(cls);
}

template <class PostInit, class Run>
py::object build_kind(py::module_& module, const char* name, py::handle base, const char* doc,
                      PostInit post_init, Run run) {
    ClassBuilder builder(module, name, py::make_tuple(base));
    builder.doc(doc).method("__post_init__", [post_init](py::object self) { post_init(self); });
    if constexpr (!std::is_same_v<Run, std::nullptr_t>) {
        builder.method("run_as_main", [run](py::object self) { run(self); });
    }
    return builder.build();
}

// --- CoreRunner ------------------------------------------------------------------

void post_init_runner(py::object self) {
    py::object target = self.attr("target");
    nb::glue("SignalHandlerRegistry").attr("install")();
    nb::module("sys").attr("argv") = target.attr("argv");
    if (nb::truthy(nb::profile().attr("test_kind"))) {
        nb::module(nb::kTestHooksModule).attr("test_hooks").attr("start")();
    }
    py::object root = path_class()(nb::module("os").attr("getcwd")()).attr("absolute")();
    self.attr("core") = core_module().attr("Core")(root, py::arg("target") = target);
}

py::object build_core_runner(py::module_& module) {
    py::object object_type = nb::module("builtins").attr("object");
    py::object cls = ClassBuilder(module, "CoreRunner")
                         .doc(
                             "Prepares this process for the program (signal dispatcher, argv), "
                             "creates the core\n"
                             "for `target` and runs it.")
                         .annotation("target", object_type)
                         .annotation("core", object_type)
                         .attr("core", dataclass_field()(py::arg("default") = py::none(),
                                                         py::arg("init") = false))
                         .method("__post_init__", [](py::object self) { post_init_runner(self); })
                         .method("run",
                                 [](py::object self) {
                                     py::object core = self.attr("core");
                                     core.attr("start")();
                                     core.attr("run")();
                                 })
                         .build();
    return dataclass_maker()(py::arg("kw_only") = true)(cls);
}

}  // namespace

py::module_ core_module() {
    try {
        return py::module_::import(kCoreModule);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ModuleNotFoundError)) throw;
        py::object missing = py::getattr(error.value(), "name", py::none());
        if (missing.is_none() || !py::str(kCoreModule).attr("startswith")(missing).cast<bool>())
            throw;
    }
    fail(py::str("This build of Tessaro has no reload core; it cannot run a program."));
}

void bind_targets(py::module_& module) {
    py::object base = build_python_target(module);
    module.attr("PythonTarget") = base;
    py::object file_target = build_kind(
        module, "FileTarget", base, "A Python file, run as `__main__`.", post_init_file, run_file);
    module.attr("FileTarget") = file_target;
    module.attr("PathScriptTarget") = build_kind(
        module, "PathScriptTarget", file_target,
        "A script found on the executable search path (PATH).", post_init_named, nullptr);
    module.attr("ModuleTarget") =
        build_kind(module, "ModuleTarget", base,
                   "A module run with \"-m\": the main module under its dotted name.",
                   post_init_named, run_module);
    module.attr("CoreRunner") = build_core_runner(module);
}

}  // namespace ts::cli
