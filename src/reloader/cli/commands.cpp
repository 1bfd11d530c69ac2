// The commands, the dispatcher, `shell_start` and the debugger hook.
//
// The messages of the checks are fixed texts that IDE plug-ins match; they go
// through print_error, which writes on sys.__stderr__ (so pytest's capture
// does not see them: tests/cli runs every check in a subprocess).
#include <algorithm>
#include <string>

#include "cli/cli_support.hpp"
#include "cli/launcher.hpp"
#include "debugger_bridge/pydevd_access.hpp"
#include "errors/error_guards.hpp"
#include "runtime_utils/colors.hpp"
#include "runtime_utils/interpreter_glue.hpp"
#include "runtime_utils/process.hpp"
#include "runtime_utils/trace_control.hpp"
#include "support/dataclass.hpp"
#include "support/pyclass.hpp"
#include "support/state.hpp"

namespace ts::cli {

namespace {

constexpr const char* kHelpFlag = "-h";

py::object builtin(const char* name) { return nb::module("builtins").attr(name); }

void print_line(py::handle text) { builtin("print")(text); }

py::object dataclass(py::object cls) { return dataclass_maker()(cls); }

py::object fresh_list_field() {
    return dataclass_field()(py::arg("default_factory") = builtin("list"), py::arg("init") = false);
}

py::str first_positional(py::handle self) {
    return py::str(py::list(self.attr("positional_args"))[0]);
}

// --- Command -----------------------------------------------------------------

// The base split: a word beginning with "-" is a flag wherever it stands.
void split_everywhere(py::object self) {
    py::list flags = self.attr("flags");
    py::list positional = self.attr("positional_args");
    for (py::handle word : py::list(self.attr("args"))) {
        (py::str(word).attr("startswith")("-").cast<bool>() ? flags : positional).append(word);
    }
}

// The split of `run` and `pydev_proxy`: flags only before the first
// positional word; from there on every word belongs to the target.
void split_leading_flags(py::object self) {
    py::list flags = self.attr("flags");
    py::list positional = self.attr("positional_args");
    for (py::handle word : py::list(self.attr("args"))) {
        bool flag = py::len(positional) == 0 && py::str(word).attr("startswith")("-").cast<bool>();
        (flag ? flags : positional).append(word);
    }
}

bool check_arg_count(py::object self) {
    py::object expected = self.attr("arg_count");
    if (expected.is_none()) return true;
    if (py::len(self.attr("positional_args")) == expected.cast<size_t>()) return true;
    print_error(self.attr("wrong_arg_count_message")(expected));
    return false;
}

bool check_flags(py::object self) {
    bool answer = true;
    py::object allowed = self.attr("allowed_flags");
    for (py::handle flag : py::list(self.attr("flags"))) {
        if (contains(allowed, py::str(flag).cast<std::string>().c_str())) continue;
        print_error(self.attr("unexpected_flag_message")(flag));
        answer = false;
    }
    return answer;
}

void validate_base(py::object self) {
    // Both checks always run, so every message is out before the exit.
    bool count_ok = nb::truthy(self.attr("check_arg_count")());
    bool flags_ok = nb::truthy(self.attr("check_flags")());
    if (!count_ok || !flags_ok) exit_with_code(1);
}

bool show_help_if_requested(py::object self) {
    py::list args = self.attr("args");
    if (py::len(args) == 0 || !py::str(args[0]).equal(py::str(kHelpFlag))) return false;
    print_line(self.attr("description"));
    return true;
}

py::object build_command(py::module_& module) {
    // list[str], not typing.List[str]: the builtin alias needs no import of
    // typing on the way to `run`.
    py::object list_type = builtin("list")[builtin("str")];
    py::object cls =
        ClassBuilder(module, "Command")
            .doc(
                "A command of the command line: the words after the command word, split into "
                "flags\n"
                "and positional arguments, the checks of both, the help flag \"-h\" and `execute`.")
            .annotation("command_line", builtin("object"))
            .annotation("args", list_type)
            .annotation("flags", list_type)
            .attr("flags", fresh_list_field())
            .annotation("positional_args", list_type)
            .attr("positional_args", fresh_list_field())
            .attr("name", py::reinterpret_borrow<py::object>(Py_NotImplemented))
            .attr("alias", py::none())
            .attr("description", py::reinterpret_borrow<py::object>(Py_NotImplemented))
            .attr("allowed_flags", py::list())
            .attr("arg_count", py::int_(0))
            .attr("hidden", py::bool_(false))
            .method("__post_init__", [](py::object self) { split_everywhere(self); })
            .classmethod(
                "wrong_arg_count_message",
                [](py::object, py::object count) {
                    return py::str("Expected exactly {} arguments").format(count);
                },
                py::arg("count"))
            .classmethod(
                "unexpected_flag_message",
                [](py::object, py::object flag) {
                    return py::str("Unexpected flag \"{}\"").format(flag);
                },
                py::arg("flag"))
            .method("check_arg_count", [](py::object self) { return check_arg_count(self); })
            .method("check_flags", [](py::object self) { return check_flags(self); })
            .method("validate", [](py::object self) { validate_base(self); })
            .method("show_help_if_requested",
                    [](py::object self) { return show_help_if_requested(self); })
            .method("execute", [](py::object) { return true; })
            .build();
    return dataclass(cls);
}

// --- help ----------------------------------------------------------------------

// The label column: command labels line up with the version label.
constexpr int kVersionLabelWidth = 14;

py::tuple title_colour() { return py::make_tuple(0, 225, 225); }

// Coloured only where standard output is a terminal (print writes there).
py::str painted(py::handle text, py::handle colour) {
    return colorize_for(nb::module("sys").attr("stdout"), text, colour);
}

bool execute_help(py::object self) {
    if (!nb::truthy(cli_module().attr("Command").attr("execute")(self))) return false;
    py::object accent = nb::constant("ORANGE");
    print_line(painted(self.attr("info_title"), title_colour()));
    py::str label = py::str("  version").attr("ljust")(kVersionLabelWidth);
    print_line(py::str("{} {}\n").format(painted(label, accent), cli_module().attr("version")));
    print_line(painted(self.attr("commands_title"), title_colour()));
    for (py::handle command : py::list(self.attr("command_line").attr("commands"))) {
        if (nb::truthy(command.attr("hidden"))) continue;
        py::str text = py::str("  ") + py::str(command.attr("name"));
        py::object alias = command.attr("alias");
        if (!alias.is_none() && nb::truthy(alias)) text = py::str("{}/{}").format(text, alias);
        // Padded after the colour's reset, by the visible length: the column
        // is the same with and without escapes.
        py::ssize_t pad = std::max<py::ssize_t>(kVersionLabelWidth - py::len(text), 0);
        py::str padded =
            painted(text, accent) + py::str(std::string(static_cast<std::size_t>(pad), ' '));
        print_line(py::str("{} {}").format(padded, command.attr("description")));
    }
    return true;
}

py::object build_help(py::module_& module, py::handle command) {
    return ClassBuilder(module, "HelpCommand", py::make_tuple(command))
        .doc("The command `help` (also \"-h\"): the version and the visible commands.")
        .attr("name", py::str("help"))
        .attr("alias", py::str(kHelpFlag))
        .attr("description", py::str("Shows this help"))
        .attr("info_title", py::str("INFO"))
        .attr("commands_title", py::str("COMMANDS"))
        .method("execute", [](py::object self) { return execute_help(self); })
        .build();
}

// --- run -------------------------------------------------------------------------

bool module_mode(py::handle self) {
    py::object flags = self.attr("flags");
    return contains(flags, "-m") || contains(flags, "--module");
}

bool check_file(py::object self) {
    py::str word = first_positional(self);
    py::object path = path_class()(word);
    if (nb::truthy(path.attr("exists")())) return true;
    if (searchable_word(word) && !search_path(word).is_none()) return true;
    print_error(self.attr("file_not_found_message")(path));
    return false;
}

bool check_module(py::object self) {
    py::str name = first_positional(self);
    py::object spec = locate_module(name);
    if (spec.is_none()) {
        print_error(self.attr("module_not_found_message")(name));
        return false;
    }
    // The interpreter refuses a package without __main__.py; running its
    // __init__.py as the program (or a namespace package's missing one) would
    // only fail later as an error of the user's code.
    if (is_package_spec(spec) && package_main_file(spec).is_none()) {
        print_error(
            py::str(
                "No module named {}.__main__; '{}' is a package and cannot be directly executed")
                .format(name, name));
        return false;
    }
    return true;
}

void validate_run(py::object self) {
    validate_base(self);
    if (py::len(self.attr("positional_args")) == 0) fail(py::str("Expected a file or module"));
    bool found =
        nb::truthy(module_mode(self) ? self.attr("check_module")() : self.attr("check_file")());
    if (!found) exit_with_code(1);
}

// The parent ends as its child did. A child killed by signal N has the status
// -N, and sys.exit(-N) would show the shell 256 - N, which is neither 128 + N
// nor a death by signal: the parent dies of the same signal instead, and
// exits with 128 + N should it survive it.
[[noreturn]] void end_like_child(long status) {
    if (status < 0) {
        py::module_ signal = nb::module("signal");
        py::int_ signum(-status);
        try {
            signal.attr("signal")(signum, signal.attr("SIG_DFL"));
        } catch (py::error_already_set& error) {
            // SIGKILL and SIGSTOP take no handler and need none.
            if (!error.matches(PyExc_OSError) && !error.matches(PyExc_ValueError)) throw;
        }
        signal.attr("raise_signal")(signum);
        status = 128 - status;
    }
    nb::module("sys").attr("exit")(status);
    throw py::error_already_set();  // sys.exit always raises
}

void launch_run(py::object self) {
    py::object launcher = cli_module().attr("ChildProcessLauncher")(py::arg("command") = self);
    launcher.attr("prepare")();
    bool full_reload =
        nb::truthy(core_module().attr("Core").attr("settings").attr("full_reload_on_desync"));
    // Under the debugger proxy the debugger lives in this process, so the
    // program must too: a supervised child would run undebugged.
    bool supervise = full_reload && !cli_state().under_debugger_proxy &&
                     !nb::truthy(nb::glue("is_launched_child")());
    if (supervise) {
        py::object status = launcher.attr("run_forwarding_signals")();
        end_like_child(status.cast<long>());
    }
    launcher.attr("run")();
}

bool execute_run(py::object self) {
    if (!nb::truthy(cli_module().attr("Command").attr("execute")(self))) return false;
    // A setting of the user's configuration that the core refuses, read in
    // the supervising parent (Core.settings) or while the core is made: its
    // one line, not a traceback through the command line.
    try {
        launch_run(self);
    } catch (py::error_already_set& error) {
        if (!error.matches(error_types().abort)) throw;
        fail(error.value().attr("message"));
    }
    return true;
}

py::object build_run(py::module_& module, py::handle command) {
    py::list flags;
    for (const char* flag : {"-m", "-u", "--file", "--module"}) flags.append(flag);
    return ClassBuilder(module, "RunCommand", py::make_tuple(command))
        .doc(
            "The command `run`: flags (\"-m\"/\"--module\" for a module, \"-u\" for unbuffered "
            "output,\n"
            "\"--file\" for a file, the default), then the target and its own arguments.")
        .attr("name", py::str("run"))
        .attr("description", py::str("Runs a python file. Add -m to run a module."))
        .attr("allowed_flags", flags)
        .attr("arg_count", py::none())
        .method("__post_init__", [](py::object self) { split_leading_flags(self); })
        .classmethod(
            "file_not_found_message",
            [](py::object, py::object file) {
                return py::str("File \"{}\" does not exist").format(file);
            },
            py::arg("file"))
        .classmethod(
            "module_not_found_message",
            [](py::object, py::object name) {
                return py::str("Module \"{}\" not found").format(name);
            },
            py::arg("module"))
        .method("check_file", [](py::object self) { return check_file(self); })
        .method("check_module", [](py::object self) { return check_module(self); })
        .method("validate", [](py::object self) { validate_run(self); })
        .method("execute", [](py::object self) { return execute_run(self); })
        .build();
}

// --- pydev_proxy ----------------------------------------------------------------

constexpr const char* kProxyDescription =
    "Runs a python file under pydevd: <pydevd.py> --client HOST --port PORT --file app.py";

// pydevd's command line, rewritten so that pydevd debugs `run` of this
// package: the quoted pydevd script, "--module", pydevd's own words up to
// "--file", "tessaro", "run", "-m" in module mode, then the target words.
bool execute_proxy(py::object self) {
    py::list args(self.attr("args"));
    size_t split = static_cast<size_t>(-1);
    for (size_t i = 0; i < py::len(args); ++i) {
        if (py::str(args[i]).equal(py::str("--file"))) {
            split = i;
            break;
        }
    }
    if (split == static_cast<size_t>(-1))
        fail(py::str("Expected \"--file\" and the program among the debugger's words"));
    py::list argv;
    argv.append(py::str("\"{}\"").format(args[0]));
    argv.append("--module");
    for (size_t i = 1; i <= split; ++i) argv.append(args[i]);
    argv.append("tessaro");
    argv.append("run");
    if (contains(args, "--module")) argv.append("-m");
    for (size_t i = split + 1; i < py::len(args); ++i) argv.append(args[i]);
    nb::module("sys").attr("argv") = argv;
    py::module_ pydevd = py::module_::import("pydevd");
    CliState& state = cli_state();
    state.proxied_debugger = pydevd;
    state.under_debugger_proxy = true;
    pydevd.attr("main")();
    return true;
}

py::object build_proxy(py::module_& module, py::handle command) {
    py::list flags;
    flags.append("-u");
    return ClassBuilder(module, "PydevProxyCommand", py::make_tuple(command))
        .doc("The command `pydev_proxy`: hands pydevd a command line that debugs `run`.")
        .attr("name", py::str("pydev_proxy"))
        // Listed: it is how an IDE starts a program under the debugger, and
        // a user could not find it while it was hidden.
        .attr("description", py::str(kProxyDescription))
        .attr("allowed_flags", flags)
        .attr("arg_count", py::none())
        .attr("hidden", py::bool_(false))
        .method("__post_init__", [](py::object self) { split_leading_flags(self); })
        .method("execute", [](py::object self) { return execute_proxy(self); })
        .build();
}

// --- CommandLine and shell_start ---------------------------------------------------

void parse(py::object self, py::object argv) {
    py::list words(argv);
    if (py::len(words) < 2) {
        // No command word: the listing tells what there is to type.
        cli_module().attr("HelpCommand")(self, py::list()).attr("execute")();
        exit_with_code(1);
    }
    py::object word = words[1];
    for (py::handle cls : py::list(self.attr("commands"))) {
        py::object alias = cls.attr("alias");
        if (!word.equal(cls.attr("name")) && (alias.is_none() || !word.equal(alias))) continue;
        py::object rest = words[py::slice(2, py::len(words), 1)];
        py::object command = cls(self, py::list(rest));
        if (nb::truthy(command.attr("show_help_if_requested")())) return;
        command.attr("validate")();
        command.attr("execute")();
        return;
    }
    fail(self.attr("invalid_command_message")(word));
}

py::object build_command_line(py::module_& module, py::list commands) {
    py::object cls = ClassBuilder(module, "CommandLine")
                         .doc("The command table and the dispatcher of `python -m tessaro`.")
                         .attr("commands", commands)
                         .classmethod(
                             "invalid_command_message",
                             [](py::object, py::object word) {
                                 return py::str("Invalid command ") + py::str(word);
                             },
                             py::arg("word"))
                         .method(
                             "parse", [](py::object self, py::object argv) { parse(self, argv); },
                             py::arg("argv"))
                         .build();
    return dataclass(cls);
}

// Wraps `set_trace_for_frame_and_parents` on `cls`. pydevd raises
// RuntimeError from it when a frame it walks has gone (the reloader restarts
// frames); the debugged program must not see that.
void wrap_set_trace(py::handle cls) {
    py::object replaced = cls.attr("set_trace_for_frame_and_parents");
    py::cpp_function wrapper(
        [replaced](py::object debugger, py::args args, py::kwargs kwargs) {
            try {
                replaced(debugger, *args, **kwargs);
            } catch (py::error_already_set& error) {
                if (!error.matches(PyExc_RuntimeError)) throw;
            }
        },
        py::name("set_trace_wrapper"));
    // An instance-method descriptor binds the debugger as a Python function
    // would; a bare builtin would not.
    py::setattr(cls, "set_trace_for_frame_and_parents", as_instance_method(wrapper));
}

void install_pydevd_hook() {
    // Only a debugger that is already loaded is hooked: importing pydevd
    // costs a sixth of a second and prints a warning on 3.11.
    py::object pydevd = nb::module("sys").attr("modules").attr("get")("pydevd");
    if (pydevd.is_none()) return;
    try {
        py::object debugger_class = pydevd.attr("PyDB");
        wrap_set_trace(debugger_class);
        py::object running = pydevd.attr("get_global_debugger")();
        if (!running.is_none()) {
            py::object running_class = py::type::of(running);
            if (!running_class.is(debugger_class)) wrap_set_trace(running_class);
        }
    } catch (py::error_already_set& error) {
        // A module by that name that is not pydevd (or lacks these names).
        if (!error.matches(PyExc_ImportError) && !error.matches(PyExc_AttributeError)) throw;
    }
}

// Under the IDE's debugger the system's own start-up and exit ran on the
// main thread with pydevd's trace on: every error that the standard
// library's code called by the system handles on the way (pathlib, enum,
// typing, os.environ...) was a stop of an "on raise" exception breakpoint,
// some two hundred of them before the program's first line. The trace is
// held back from here as the stored trace of the speed-ups switch, which
// the program's main module body runs with again; the exit, after the body,
// goes without. Only a debugger's trace is held, and only while the switch
// lets module bodies take the stored trace.
void hold_debugger_trace() {
    py::object trace = nb::module("sys").attr("gettrace")();
    if (trace.is_none() || !debugger::debugger_attached()) return;
    // Off before the switch is asked: reading the settings is start-up work
    // too (os.environ raises KeyError for every setting left unset).
    set_trace_quietly(py::none());
    py::object speedups = nb::module(kSpeedupsModule).attr("speedups");
    if (!nb::truthy(speedups.attr("enabled"))) {
        set_trace_quietly(trace);
        return;
    }
    speedups.attr("store_trace")(trace);
}

void shell_start(py::object argv) {
    // Under `pydev_proxy`, pydevd has filed the proxy's main module as
    // sys.modules["pydevd"]. The live debugger module goes back; a second
    // import would make a second PyDB class and reset pydevd's globals.
    py::object modules = nb::module("sys").attr("modules");
    py::object entry = modules.attr("get")("pydevd");
    py::object proxied = cli_state().proxied_debugger;
    if (!entry.is_none() && !py::hasattr(entry, "PyDB") && proxied && !proxied.is_none()) {
        modules["pydevd"] = proxied;
    }
    install_pydevd_hook();
    hold_debugger_trace();
    cli_module().attr("CommandLine")().attr("parse")(argv);
}

}  // namespace

bool contains(py::handle words, const char* word) {
    return check(PySequence_Contains(words.ptr(), py::str(word).ptr())) == 1;
}

[[noreturn]] void fail(py::handle message) {
    print_error(message);
    exit_with_code(1);
}

void bind_commands(py::module_& module) {
    py::object command = build_command(module);
    module.attr("Command") = command;
    py::object help = build_help(module, command);
    py::object run = build_run(module, command);
    py::object proxy = build_proxy(module, command);
    module.attr("HelpCommand") = help;
    module.attr("RunCommand") = run;
    module.attr("PydevProxyCommand") = proxy;
    py::list commands;
    for (py::handle cls : {help, run, proxy}) commands.append(cls);
    module.attr("CommandLine") = build_command_line(module, commands);
    module.def(
        "install_pydevd_hook", &install_pydevd_hook,
        "Wraps pydevd's set_trace_for_frame_and_parents, when pydevd is loaded, so that it never "
        "raises RuntimeError.");
    module.def("shell_start", &shell_start, py::arg("argv"),
               "Runs the command line on the process's argument vector (sys.argv).");
}

}  // namespace ts::cli
