#include "errors/error_guards.hpp"

#include <unistd.h>

#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include "errors/neighbours.hpp"
#include "errors/pure/error_log.hpp"
#include "support/dataclass.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace nb = neighbours;

const ErrorTypes& error_types() { return built_slot("errors.error_guards", &ErrorTypes::known); }

void raise_detailed(py::dict fields) {
    py::object error = error_types().detailed(std::move(fields));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

namespace {

bool is_instance(py::handle object, py::handle types) {
    return check(PyObject_IsInstance(object.ptr(), types.ptr())) == 1;
}

bool is_exception(py::handle object) { return is_instance(object, PyExc_Exception); }

// ---------------------------------------------------------------------------
// Steps of the failure road.
//
// Off the critical path a failing step leaves the guard in place of the
// block's failure: it was raised while that failure was "being handled", so
// its __context__ is the failure. On the critical path the process is going
// to end anyway, and a step that fails must not keep it alive in a broken
// state: its failure goes to the unraisable hook and the path goes on, ending
// with status 1 whatever happened before.

template <class Step>
void critical_step(const char* what, Step&& body) {
    if (auto failure = nb::run_catching(std::forward<Step>(body))) {
        failure->discard_as_unraisable(what);
    }
}

template <class Step>
void step(bool critical, const char* what, Step&& body) {
    if (critical) {
        critical_step(what, std::forward<Step>(body));
    } else {
        body();
    }
}

// Ends the process with status 1. exit_with_code ends it with os._exit after
// the core's orderly exit; it comes back only when it failed or when os._exit
// was replaced (tests), and then os._exit is called here, looked up afresh.
[[noreturn]] void end_process() {
    critical_step("exit_with_code", [] { nb::glue("exit_with_code")(1); });
    py::module_::import("os").attr("_exit")(1);
    PyErr_SetObject(PyExc_SystemExit, py::int_(1).ptr());
    throw py::error_already_set();
}

void show_notice(py::handle text) {
    nb::logger().attr("message")(text, py::arg("print_error") = true);
}

void show_notice(const char* constant_name) { show_notice(nb::constant(constant_name)); }

// The user-error half of logged_error_guard: logs and prints, and returns the
// UserCodeError that stands for the failure from here on.
py::object make_user_error(py::handle exception) {
    nb::ExceptionBeingHandled handling(exception);
    nb::handled_error_count().fetch_add(1, std::memory_order_relaxed);
    nb::logger().attr("info")("User Error");
    print_clean_traceback(exception);
    return error_types().user_code(exception);
}

// error_guard lets the system's own signals through: an inner guard's
// HandledError has been reported already (a second report would send and log
// one failure twice), StopExecution ends a run without an error, and an
// AbortSignal carries a message for the user, not a crash.
//
// A critical guard still takes a HandledError: its work failed, and letting
// the error pass would skip `on_error` (the core's exit step) and leave the
// process running past a failed critical step. handle_exception does not
// report it a second time. Covered by
// test_critical_guard_ends_the_process_for_an_inner_handled_error.
bool error_guard_takes(py::handle exception, bool critical) {
    const ErrorTypes& types = error_types();
    if (!is_exception(exception)) return false;
    if (is_instance(exception, py::make_tuple(types.stop, types.abort))) return false;
    return critical || !is_instance(exception, types.handled);
}

bool logged_guard_takes(py::handle exception) {
    return is_exception(exception) && !is_instance(exception, error_types().known);
}

[[noreturn]] void fail_internal(py::handle exception, bool critical, py::handle on_error) {
    {
        nb::ExceptionBeingHandled handling(exception);
        if (nb::truthy(on_error)) {
            step(critical, "on_error", [&] { on_error(); });
        }
        handle_exception(exception, critical);
    }
    nb::raise_with_context(error_types().handled(exception), exception);
}

// What core_error_guard does with a user error that reached it: the notice,
// then either the end of the failure or the end of the process.
void end_user_error(bool critical) {
    step(critical, "notice", [] { show_notice("GUARDED_ERROR_TEXT"); });
    if (critical) end_process();
}

// Core guard decision for a failure of its block. Returns true when the guard
// ends the failure, false when it passes unchanged. When critical, a failing
// log or print must not keep the process alive: it goes to the unraisable
// hook and the process still ends.
bool core_guard_ends(py::handle exception, bool critical) {
    if (logged_guard_takes(exception)) {
        step(critical, "user error", [&] { make_user_error(exception); });
    } else if (!is_instance(exception, error_types().user_code)) {
        return false;
    }
    end_user_error(critical);
    return true;
}

// ---------------------------------------------------------------------------
// Traceback cleaning.
//
// The text is read line by line. A frame line is `<margin>  File "<file>",
// line N...`, where the margin is the "| " prefix that 3.11 puts in front of
// the lines of an exception group (nothing outside groups). A frame of the
// system's own files or of the frozen import machinery is removed together
// with the lines under it that carry the same margin and four or more spaces:
// its source line and, on 3.11, its caret line. Caret lines under the user's
// frames stay. The last line with content, the final exception line the user
// must read, is never removed. This used to be one regular expression over the
// whole text; that removed the message line when it named a file of the
// system, and inside exception groups it swallowed everything indented below
// a removed frame.

constexpr std::string_view kFrozenImport = "<frozen importlib._bootstrap";

std::size_t margin_end(std::string_view line) {
    std::size_t pos = 0;
    for (;;) {
        std::size_t p = pos;
        while (p < line.size() && line[p] == ' ') ++p;
        if (p + 1 < line.size() && line[p] == '|' && line[p + 1] == ' ') {
            pos = p + 2;
            continue;
        }
        return pos;
    }
}

std::optional<std::string_view> frame_file(std::string_view line, std::size_t margin) {
    constexpr std::string_view head = "  File \"";
    std::string_view rest = line.substr(margin);
    if (!rest.starts_with(head)) return std::nullopt;
    rest.remove_prefix(head.size());
    std::size_t end = rest.find("\", line ");
    if (end == std::string_view::npos) return std::nullopt;
    return rest.substr(0, end);
}

// Traceback texts may hold lone surrogates (file names decoded with
// surrogateescape); they travel through the UTF-8 text with surrogatepass.
std::string utf8_of(py::handle text) {
    py::bytes encoded = py::reinterpret_steal<py::bytes>(
        check(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass")));
    return encoded.cast<std::string>();
}

py::str text_of(const std::string& utf8) {
    return py::reinterpret_steal<py::str>(check(
        PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass")));
}

bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

bool is_own_file(std::string_view file, std::string_view folder) {
    if (file.starts_with(kFrozenImport)) return true;
    // A proper ancestor test at a component boundary: /x/tessaro_extra/a.py
    // is not inside /x/tessaro. An empty or root folder would claim every
    // file, so it claims none.
    if (folder.empty() || folder == "/") return false;
    return file.size() > folder.size() + 1 && file.starts_with(folder) &&
           (file[folder.size()] == '/' || file[folder.size()] == '\\');
}

// The folder that holds the system's own files, as text without a trailing
// separator: the process utilities' package_folder(), the one definition
// shared with the stream proxies. While that module is not registered (a
// build without it), the same folder is taken from the extension's __file__.
std::string package_folder_text() {
    py::object folder;
    auto failure = nb::run_catching([&] { folder = nb::glue("package_folder")(); });
    if (failure) {
        if (!failure->matches(PyExc_ImportError) && !failure->matches(PyExc_AttributeError)) {
            throw std::move(*failure);
        }
        py::object file = State::get().extension().attr("__file__");
        folder = py::module_::import("pathlib").attr("Path")(file).attr("parent");
    }
    std::string text = utf8_of(py::str(folder));
    while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    return text;
}

std::string clean_lines(std::string_view text, std::string_view folder) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    std::size_t last = lines.size();
    for (std::size_t i = lines.size(); i-- > 0;) {
        if (!is_blank(lines[i])) {
            last = i;
            break;
        }
    }
    std::vector<bool> removed(lines.size(), false);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i == last) continue;
        std::size_t margin = margin_end(lines[i]);
        auto file = frame_file(lines[i], margin);
        if (!file || !is_own_file(*file, folder)) continue;
        removed[i] = true;
        if (file->starts_with(kFrozenImport)) {
            // The old pattern began with \s*, so blank lines right before a
            // frozen frame went with it; kept, since callers are used to it.
            for (std::size_t j = i; j-- > 0 && !removed[j] && is_blank(lines[j]);)
                removed[j] = true;
        }
        std::string_view prefix = lines[i].substr(0, margin);
        std::size_t k = i + 1;
        for (; k < lines.size() && k != last; ++k) {
            std::string_view line = lines[k];
            if (margin_end(line) != margin || !line.starts_with(prefix)) break;
            if (!line.substr(margin).starts_with("    ")) break;
            removed[k] = true;
        }
        i = k - 1;
    }
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!removed[i]) result.append(lines[i]);
    }
    return result;
}

// ---------------------------------------------------------------------------
// The project's error log.
//
// The notice used to say "It has been reported" whether or not a report was
// sent (with the default empty endpoint nothing ever is), and the traceback
// went only into log records that nobody sees by default. Each internal
// error now appends its full traceback, the system's own frames included, to
// `.tessaro/errors.log` of the project, and the notice names that file and
// claims a report only when one was sent.

constexpr const char* kErrorGuardsModule = "tessaro.reloader.errors.error_guards";

// Where a failure's traceback went: the file, and why it could not be
// written there (empty when it was).
struct KeptTraceback {
    py::object path;
    std::string failure;
};

// The project: the running core's root, or the working folder before a
// core exists (the command line makes its core there).
py::object error_log_path() {
    py::object core =
        py::getattr(py::module_::import("builtins"), nb::constant("CORE_BUILTIN_NAME"), py::none());
    py::object root = core.is_none() ? py::none() : py::getattr(core, "root", py::none());
    py::object path_class = py::module_::import("pathlib").attr("Path");
    py::object folder =
        root.is_none() ? path_class(py::module_::import("os").attr("getcwd")()) : path_class(root);
    return folder / nb::constant("HOME_DIR_NAME") / py::str("errors.log");
}

std::string entry_header(const char* title) {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S UTC", &utc);
    std::string version = py::str(nb::constant("version"));
    return std::string(error_log::kEntryMark) + stamp + ", Tessaro " + version + ", process " +
           std::to_string(::getpid()) + ": " + title + "\n";
}

std::string full_traceback(py::handle exception) {
    py::object formatted = py::module_::import("traceback")
                               .attr("format_exception")(exception.attr("__class__"), exception,
                                                         exception.attr("__traceback__"));
    return utf8_of(py::str("").attr("join")(formatted));
}

// Much of the system's work runs in C++, whose frames a traceback does not
// show (a failure raised there may have no frame at all): the Python stack of
// the thread that met the failure says which work it was.
std::string handling_stack() {
    py::object thread = py::module_::import("threading").attr("current_thread")();
    py::object frames = py::module_::import("traceback").attr("format_stack")();
    std::string text = "Met in thread " + utf8_of(py::repr(thread.attr("name")));
    if (py::len(frames) == 0) return text + ", with no Python frame.\n";
    return text + ", whose stack was:\n" + utf8_of(py::str("").attr("join")(frames));
}

KeptTraceback keep_traceback(py::handle exception, const char* title) {
    KeptTraceback kept{nb::module(kErrorGuardsModule).attr("error_log_path")(), {}};
    std::string entry =
        entry_header(title) + full_traceback(exception) + "\n" + handling_stack() + "\n";
    try {
        kept.path.attr("parent").attr("mkdir")(py::arg("parents") = true,
                                               py::arg("exist_ok") = true);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
        kept.failure = py::str(error.value());
        return kept;
    }
    std::string file = py::bytes(py::module_::import("os").attr("fsencode")(kept.path));
    {
        py::gil_scoped_release release;
        kept.failure = error_log::append_entry(file, entry);
    }
    return kept;
}

// The notice: what happened, whether it was reported, where the traceback
// is. One line.
py::str notice_text(const char* constant_name, bool reported, const KeptTraceback& kept) {
    py::str text = nb::constant(constant_name);
    if (reported) text = py::str("{} {}").format(text, nb::constant("ERROR_REPORTED_TEXT"));
    if (!kept.path) return text;
    if (kept.failure.empty()) {
        return py::str("{} {}").format(
            text, nb::constant("ERROR_LOG_TEXT").attr("format")(py::str(kept.path)));
    }
    py::object failed =
        nb::constant("ERROR_LOG_FAILED_TEXT").attr("format")(py::str(kept.path), kept.failure);
    return py::str("{} {}").format(text, failed);
}

// ---------------------------------------------------------------------------
// The Python guard classes. Entering does nothing and yields None; the guard
// acts only when its block fails.

py::object build_error_guard_class(py::module_& module) {
    return ClassBuilder(module, "ErrorGuard")
        .doc(
            "Guard of the system's own work: internal errors are reported, logged and "
            "announced, then raised again as HandledError (or end the process when critical).")
        .method(
            "__init__",
            [](py::object self, py::object critical, py::object on_error) {
                self.attr("critical") = critical;
                self.attr("on_error") = on_error;
            },
            py::arg("critical") = false, py::arg("on_error") = py::none())
        .method("__enter__", [](py::object) { return py::none(); })
        .method("__exit__",
                [](py::object self, py::object, py::object exception, py::object) -> bool {
                    if (exception.is_none()) return false;
                    bool critical = nb::truthy(self.attr("critical"));
                    if (!error_guard_takes(exception, critical)) return false;
                    fail_internal(exception, critical, self.attr("on_error"));
                })
        .build();
}

py::object build_logged_guard_class(py::module_& module) {
    return ClassBuilder(module, "LoggedErrorGuard")
        .doc(
            "Guard of the user's code: failures are logged as user errors, printed without "
            "the system's frames and raised again as UserCodeError.")
        .method("__enter__", [](py::object) { return py::none(); })
        .method("__exit__",
                [](py::object, py::object, py::object exception, py::object) -> bool {
                    if (exception.is_none() || !logged_guard_takes(exception)) return false;
                    nb::raise_with_context(make_user_error(exception), exception);
                })
        .build();
}

py::object build_core_guard_class(py::module_& module) {
    return ClassBuilder(module, "CoreErrorGuard")
        .doc(
            "The reload core's guard around user hooks and configuration: a user error ends "
            "here with a notice, or ends the process when critical.")
        .method(
            "__init__",
            [](py::object self, py::object critical) { self.attr("critical") = critical; },
            py::arg("critical"))
        .method("__enter__", [](py::object) { return py::none(); })
        .method("__exit__",
                [](py::object self, py::object, py::object exception, py::object) -> bool {
                    if (exception.is_none()) return false;
                    bool critical = nb::truthy(self.attr("critical"));
                    return core_guard_ends(exception, critical);
                })
        .build();
}

py::object record_error(py::module_& module, const char* name, py::handle base, const char* field,
                        py::object field_type, const char* doc) {
    py::object cls = ClassBuilder(module, name, py::make_tuple(base))
                         .doc(doc)
                         .annotation(field, std::move(field_type))
                         .build();
    // A dataclass over an exception class: constructor by position or keyword,
    // equality by field, unhashable; BaseException.__new__ keeps the
    // positional arguments as args, so str() is the positional argument.
    return dataclass_maker()(cls);
}

}  // namespace

// ---------------------------------------------------------------------------
// The C++ forms.

void run_error_guarded(const std::function<void()>& work, bool critical, py::handle on_error) {
    auto failure = nb::run_catching(work);
    if (!failure) return;
    py::object exception = nb::exception_object(*failure);
    if (!error_guard_takes(exception, critical)) throw std::move(*failure);
    fail_internal(exception, critical, on_error);
}

bool run_reported(const std::function<void()>& work) {
    try {
        run_error_guarded(work);
        return true;
    } catch (py::error_already_set& error) {
        if (!error.matches(error_types().handled)) throw;
        return false;
    }
}

void run_logged_error_guarded(const std::function<void()>& work) {
    auto failure = nb::run_catching(work);
    if (!failure) return;
    py::object exception = nb::exception_object(*failure);
    if (!logged_guard_takes(exception)) throw std::move(*failure);
    nb::raise_with_context(make_user_error(exception), exception);
}

void run_core_error_guarded(const std::function<void()>& work, bool critical) {
    auto failure = nb::run_catching(work);
    if (!failure) return;
    py::object exception = nb::exception_object(*failure);
    if (!core_guard_ends(exception, critical)) throw std::move(*failure);
}

void handle_exception(py::handle exception, bool critical) {
    if (is_instance(exception, error_types().user_code)) nb::reraise(exception);
    nb::ExceptionBeingHandled handling(exception);
    nb::handled_error_count().fetch_add(1, std::memory_order_relaxed);

    step(critical, "debug traceback", [] {
        if (!nb::truthy(nb::profile().attr("debug"))) return;
        // initial_stderr puts sys.stderr back however the block ends.
        py::object manager = nb::glue("initial_stderr")();
        manager.attr("__enter__")();
        auto failure =
            nb::run_catching([] { py::module_::import("traceback").attr("print_exc")(); });
        if (!failure) {
            manager.attr("__exit__")(py::none(), py::none(), py::none());
            return;
        }
        py::object value = nb::exception_object(*failure);
        manager.attr("__exit__")(py::type::of(value), value, value.attr("__traceback__"));
        throw std::move(*failure);
    });
    // A HandledError stands for a failure that its guard reported already.
    // The report's result says whether anything was sent: none when the
    // endpoint is empty or in a test run.
    bool reported = false;
    if (!is_instance(exception, error_types().handled)) {
        step(critical, "crash report", [&] {
            py::object sent =
                nb::module(nb::kCrashReporterModule).attr("report_exception")(exception);
            reported = nb::truthy(sent);
        });
    }
    const char* title = critical ? "Critical reloader Error" : "Reloader Error";
    KeptTraceback kept;
    step(critical, "error log", [&] { kept = keep_traceback(exception, title); });
    step(critical, "log record", [&] {
        nb::logger().attr(critical ? "critical" : "error")(title, py::arg("with_traceback") = true);
    });
    step(critical, "log flush", [] { nb::logger().attr("flush")(); });
    if (!critical) {
        show_notice(notice_text("INTERNAL_ERROR_TEXT", reported, kept));
        return;
    }
    critical_step("crash report flush",
                  [] { nb::module(nb::kCrashReporterModule).attr("flush_crash_reporting")(); });
    critical_step("notice",
                  [&] { show_notice(notice_text("CRITICAL_ERROR_TEXT", reported, kept)); });
    end_process();
}

std::string clean_traceback(const std::string& text) {
    return clean_lines(text, package_folder_text());
}

void print_clean_traceback(py::handle exception) {
    py::object formatted = py::module_::import("traceback")
                               .attr("format_exception")(exception.attr("__class__"), exception,
                                                         exception.attr("__traceback__"));
    std::string text = utf8_of(py::str("").attr("join")(formatted));
    nb::glue("print_error")(text_of(clean_traceback(text)));
}

// ---------------------------------------------------------------------------

void bind_error_guards(py::module_& errors_package) {
    py::module_ module =
        make_submodule(errors_package, "error_guards",
                       "Error types and the guards that decide what becomes of a failure.");
    py::module_ typing = py::module_::import("typing");
    py::module_ builtins = py::module_::import("builtins");

    ErrorTypes& types = State::get().slot<ErrorTypes>();
    types.known = ClassBuilder(module, "KnownError", py::make_tuple(py::handle(PyExc_Exception)))
                      .doc(
                          "Base of the errors the system raises for a known condition; "
                          "logged_error_guard lets them pass.")
                      .build();
    types.detailed = record_error(
        module, "DetailedError", types.known, "fields",
        typing.attr("Mapping")[py::make_tuple(builtins.attr("str"), typing.attr("Any"))],
        "A change cannot be applied in place; `fields` says why (\"reason\" and the object).");
    types.handled = record_error(
        module, "HandledError", PyExc_Exception, "exception", builtins.attr("BaseException"),
        "An internal error that has been reported, logged and shown already.");
    types.user_code = record_error(module, "UserCodeError", PyExc_BaseException, "exception",
                                   builtins.attr("BaseException"),
                                   "A failure of the user's code that has been logged and shown "
                                   "already. Derives from BaseException so that no `except "
                                   "Exception` between the failure and the reload core stops it.");
    types.abort =
        record_error(module, "AbortSignal", PyExc_Exception, "message", builtins.attr("str"),
                     "The current command cannot go on; the message is shown unchanged.");
    types.stop =
        ClassBuilder(module, "StopExecution", py::make_tuple(py::handle(PyExc_Exception)))
            .doc("Ends the execution of a module's code or of a re-run frame without an error.")
            .build();
    module.attr("KnownError") = types.known;
    module.attr("DetailedError") = types.detailed;
    module.attr("HandledError") = types.handled;
    module.attr("UserCodeError") = types.user_code;
    module.attr("AbortSignal") = types.abort;
    module.attr("StopExecution") = types.stop;

    py::object error_guard_class = build_error_guard_class(module);
    py::object logged_guard_class = build_logged_guard_class(module);
    py::object core_guard_class = build_core_guard_class(module);
    module.attr("ErrorGuard") = error_guard_class;
    module.attr("LoggedErrorGuard") = logged_guard_class;
    module.attr("CoreErrorGuard") = core_guard_class;

    module.def(
        "error_guard",
        [error_guard_class](py::object critical, py::object on_error) {
            return error_guard_class(critical, on_error);
        },
        py::arg("critical") = false, py::arg("on_error") = py::none(),
        "A guard for the system's own work (see ErrorGuard).");
    module.def(
        "logged_error_guard", [logged_guard_class]() { return logged_guard_class(); },
        "A guard for the user's code (see LoggedErrorGuard).");
    module.def(
        "core_error_guard",
        [core_guard_class](py::object critical) { return core_guard_class(critical); },
        py::arg("critical"), "The reload core's guard (see CoreErrorGuard).");
    module.def(
        "handle_exception",
        [](py::object exception, bool critical) { handle_exception(exception, critical); },
        py::arg("exception"), py::arg("critical") = false,
        "Reports, logs and announces an internal error; ends the process when critical.");
    module.def("error_log_path", &error_log_path,
               "The file that keeps the tracebacks of internal errors: .tessaro/errors.log of the "
               "running core's root, or of the working folder before a core exists.");
    module.def(
        "print_clean_traceback", [](py::object exception) { print_clean_traceback(exception); },
        py::arg("exception"),
        "Prints the exception's traceback in red without the system's frames.");
    module.def(
        "clean_traceback", [](py::str text) { return text_of(clean_traceback(utf8_of(text))); },
        py::arg("text"),
        "Removes the system's own frames and the frozen import frames from a traceback text.");

    set_all(module, {"DetailedError", "AbortSignal", "error_guard", "UserCodeError",
                     "logged_error_guard", "clean_traceback"});
}

// The C++ forms, reachable from tests only, so that both forms are held to one
// behaviour.
void bind_error_guards_testing(py::module_& testing) {
    testing.def(
        "run_error_guarded",
        [](py::object work, bool critical, py::object on_error) {
            run_error_guarded([&] { work(); }, critical, on_error);
        },
        py::arg("work"), py::arg("critical") = false, py::arg("on_error") = py::none());
    testing.def(
        "run_logged_error_guarded",
        [](py::object work) { run_logged_error_guarded([&] { work(); }); }, py::arg("work"));
    testing.def(
        "run_core_error_guarded",
        [](py::object work, bool critical) { run_core_error_guarded([&] { work(); }, critical); },
        py::arg("work"), py::arg("critical"));
}

}  // namespace ts
