// The constants module. Its body runs once, at registration, in the order a
// Python body would: names that later steps use (version, colorize, ORANGE,
// BANNER_MARGIN) are read back from the module, not from C++ copies.
#include "context/constants.hpp"

#include <utility>

#include "context/lookup.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

// Builds the uncoloured three-line banner. It reads `version` and
// BANNER_MARGIN from the module when called, so a test (or a reader) that
// replaces either sees the new value.
py::object make_banner() {
    py::object module = loaded_module(kConstantsModule);
    py::object margin = module.attr("BANNER_MARGIN");
    py::object title = py::str("Tessaro ") + py::str(module.attr("version"));
    // Lengths count characters: "■" is one character, three bytes in UTF-8.
    py::object bar_length = py::int_(py::len(title)) + margin * py::int_(2);
    py::object bar = py::str("\u25a0") * bar_length;
    py::object newline = py::str("\n");
    py::object text =
        newline + bar + newline + py::str(" ") * margin + title + newline + bar + newline;
    return text.attr("strip")();
}

}  // namespace

py::object program_constant(const char* name) { return loaded_module(kConstantsModule).attr(name); }

void register_constants(py::module_& context_package) {
    py::module_ module =
        make_submodule(context_package, "constants", "Program constants and the start banner.");
    py::module_ pathlib = py::module_::import("pathlib");

    // 1. The product version and the colouring function.
    module.attr("version") = py::module_::import("tessaro.__version__").attr("version");
    module.attr("colorize") =
        py::module_::import("tessaro.reloader.runtime_utils.colors").attr("colorize");

    // 2. The export list (it differs from the order of definition), then the
    // plain constants.
    set_all(module, {"SUPPORTED_PYTHON_VERSIONS", "CRASH_REPORT_DSN", "INTERNAL_ERROR_TEXT",
                     "CRITICAL_ERROR_TEXT", "FULL_RELOAD_TEXT", "FRAME_CODE_ERROR_TEXT",
                     "GUARDED_ERROR_TEXT", "ROLLBACK_TEXT", "USER_CONFIG_FILE", "CORE_BUILTIN_NAME",
                     "HOME_DIR_NAME"});
    py::list versions;
    versions.append("3.11");
    module.attr("SUPPORTED_PYTHON_VERSIONS") = versions;
    // The crash-report endpoint is a deployment setting; empty means that no
    // report is ever sent.
    module.attr("CRASH_REPORT_DSN") =
        py::module_::import("os").attr("environ").attr("get")("TS_CRASHREPORTDSN", "");
    module.attr("CRASH_REPORT_ENVIRONMENT") = "prod";

    // 3. The message texts, each logged or printed as it stands.
    static constexpr std::pair<const char*, const char*> kMessageTexts[] = {
        // The internal-error notices are built from pieces: the error
        // guards add the report sentence only when a report was sent, and
        // name the error log (or say why it could not be written).
        {"INTERNAL_ERROR_TEXT", "Tessaro hit an internal error; your program keeps running."},
        {"CRITICAL_ERROR_TEXT", "Tessaro hit a critical internal error and has to stop."},
        {"ERROR_REPORTED_TEXT", "It has been reported."},
        {"ERROR_LOG_TEXT", "Its full traceback is in {}."},
        {"ERROR_LOG_FAILED_TEXT", "Its traceback could not be written to {}: {}."},
        {"FULL_RELOAD_TEXT",
         "Tessaro cannot apply this change in place and restarts the program (full reload)."},
        {"ROLLBACK_TEXT",
         "Tessaro could not follow this change in place: the running program keeps the code it "
         "had before it."},
        {"MULTI_EDIT_TEXT",
         "Tessaro reloads files saved together each on its own; if they depend on each other, "
         "restart the program (or set full_reload_on_desync to have it restarted)."},
        {"FRAME_CODE_ERROR_TEXT",
         "The new code of a running function raised an error; see the traceback above."},
        {"GUARDED_ERROR_TEXT", "Tessaro stopped this step because of the error shown above."},
        {"LAUNCH_FAILURE_TEXT",
         "Tessaro could not find the Python interpreter to start your program with."},
        {"EXE_INTERPRETER_TEXT",
         "Tessaro cannot start a program through an .exe interpreter name; give the Python "
         "interpreter itself."},
    };
    for (const auto& [name, text] : kMessageTexts) module.attr(name) = text;

    // 4. The child marker and the name of the published core.
    module.attr("RUN_ENV_VAR") = "TS_RUN";
    // The file a child writes before it ends for a full reload; the
    // supervising parent restarts it only then, never on a bare status 3.
    module.attr("FULL_RELOAD_MARKER_VAR") = "TS_FULLRELOAD";
    module.attr("CORE_BUILTIN_NAME") = "__ts_core__";

    // 5. The home folder, fixed now. Without a home (no HOME and no passwd
    // entry, as in some containers) Path.home() raises; that used to make
    // this module, and everything that imports it, fail to load, although
    // only the core's start needs the folder. HOME_DIR is None then, and the
    // core's start reports it.
    try {
        module.attr("HOME_DIR") = pathlib.attr("Path").attr("home")() / py::str(".tessaro");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_RuntimeError) && !error.matches(PyExc_KeyError)) throw;
        module.attr("HOME_DIR") = py::none();
    }
    module.attr("HOME_DIR_NAME") = ".tessaro";
    module.attr("USER_CONFIG_FILE") = pathlib.attr("Path")("tessaro_config.py");

    // 6. The brand colour and the banner.
    module.attr("ORANGE") = py::make_tuple(255, 114, 0);
    module.attr("BANNER_MARGIN") = 0;
    module.def("make_banner", &make_banner,
               "Returns the uncoloured banner: bar, title with the version, bar.");
    module.attr("BANNER") =
        module.attr("colorize")(module.attr("make_banner")(), module.attr("ORANGE"));
}

}  // namespace ts
