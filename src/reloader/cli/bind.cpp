// The module tessaro.reloader.cli, put together from the commands
// (commands.cpp), the launcher (launcher.cpp) and the targets (targets.cpp).
#include "cli/cli.hpp"
#include "cli/cli_support.hpp"
#include "cli/launcher.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace cli {

CliState& cli_state() { return State::get().slot<CliState>(); }

}  // namespace cli

void register_cli(py::module_& extension) {
    py::module_ module = make_submodule(
        extension, "cli",
        "The command line of `python -m tessaro`: the commands help, run and pydev_proxy, the\n"
        "launcher that runs a file, module or script as __main__ under the reload core, and the\n"
        "supervising parent that restarts the program after a full reload.");
    set_all(module, {"shell_start", "CommandLine", "Command", "RunCommand", "HelpCommand",
                     "PydevProxyCommand"});
    // Read once, when the module loads; `help` shows it.
    module.attr("version") = py::module_::import("tessaro.__version__").attr("version");
    cli::bind_commands(module);
    cli::bind_launcher(module);
    cli::bind_targets(module);
}

}  // namespace ts
