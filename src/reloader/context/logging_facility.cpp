// The logger facade is native: its threshold test is the first thing every
// log call does, and below the threshold (debug in normal runs) it must cost
// one comparison, with no mapping made and the library not entered. The two
// classes that the logging library calls back into, CallerAwareLogger and
// ConsoleFormatter, are genuine subclasses of the library's Logger and
// Formatter; PrefixedLogger is a plain record (a dataclass) with equality.
//
// Records are written synchronously by the thread that logs; the facade
// takes no lock of its own (each handler has the library's re-entrant lock).
#include "context/logging_facility.hpp"

#include <string>

#include "context/caller_lookup.hpp"
#include "context/enums.hpp"
#include "context/lookup.hpp"
#include "context/run_profile.hpp"
#include "support/dataclass.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace {

constexpr const char* kGlueModule = "tessaro.reloader.runtime_utils.interpreter_glue";
constexpr const char* kPlatformModule = "tessaro.reloader.runtime_utils.platform_signals";
constexpr const char* kAnonymiserModule = "tessaro.reloader.runtime_utils.path_anonymiser";

// A LogLevel member with its value, so that a level operation compares two
// C++ integers before it touches Python.
struct Level {
    py::object member;
    long long value = 0;
};

struct FacilityState {
    Level debug, info, msg, warning, error, critical;
    py::object formatter_class;
    py::object prefixed_class;
};

FacilityState& facility() { return State::get().slot<FacilityState>(); }

py::object library() { return cached_import("logging"); }

// msg.encode("ascii", "ignore").decode(): every non-ASCII character dropped,
// nothing put in its place. ASCII text (nearly every record) is passed on
// as it is.
py::object ascii_only(py::handle msg) {
    if (!PyUnicode_Check(msg.ptr())) {
        throw py::type_error(std::string("log message must be str, not ") +
                             Py_TYPE(msg.ptr())->tp_name);
    }
    check(PyUnicode_READY(msg.ptr()));
    if (PyUnicode_IS_ASCII(msg.ptr())) return py::reinterpret_borrow<py::object>(msg);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(msg.ptr());
    const int kind = PyUnicode_KIND(msg.ptr());
    const void* data = PyUnicode_DATA(msg.ptr());
    std::string kept;
    kept.reserve(static_cast<size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 code = PyUnicode_READ(kind, data, i);
        if (code < 128) kept.push_back(static_cast<char>(code));
    }
    return py::str(kept);
}

class Logger {
public:
    // Step 1 of construction: placeholders. A flush that a signal triggers
    // while construction runs finds no console handler and does nothing.
    Logger() : threshold(facility().debug.value) {}

    py::object base_logger = py::none();
    py::object console_handler = py::none();
    long long threshold;

    // Steps 2 to 8, once the Python instance exists (the signal record holds
    // its bound on_signal).
    void construct(py::handle self) {
        register_signal_callback(self);
        py::object module = loaded_module(kLoggingFacilityModule);
        py::object logging = library();
        base_logger = module.attr("CallerAwareLogger")();
        base_logger.attr("propagate") = false;
        logging.attr("addLevelName")(facility().msg.member, "MSG");
        console_handler = logging.attr("StreamHandler")();
        console_handler.attr("setFormatter")(module.attr("ConsoleFormatter")());
        base_logger.attr("addHandler")(console_handler);
        py::object log_file = current_profile().attr("dev").attr("log_file");
        if (truthy(log_file)) {
            // Opened now, in append mode, and never closed.
            py::object file_handler = logging.attr("FileHandler")(log_file, py::arg("mode") = "a",
                                                                  py::arg("delay") = false);
            file_handler.attr("setFormatter")(module.attr("ConsoleFormatter")());
            base_logger.attr("addHandler")(file_handler);
        }
        bool debug_logging = truthy(current_profile().attr("debug_logging"));
        set_level(logging.attr(debug_logging ? "DEBUG" : "INFO"));
    }

    void set_level(py::handle level) {
        if (!PyLong_Check(level.ptr())) throw py::type_error("log level must be an int");
        threshold = py::cast<long long>(level);
        base_logger.attr("setLevel")(level);
        // The library clears the enabled-for cache of the loggers in its
        // registry only; this one is not registered, so a level change would
        // otherwise leave stale answers behind.
        py::object cache = py::getattr(base_logger, "_cache", py::none());
        if (!cache.is_none()) cache.attr("clear")();
        if (console_handler.is_none()) return;
        if (truthy(current_profile().attr("console_log"))) {
            console_handler.attr("setLevel")(level);
        } else {
            // Above every level in use: the console stays silent.
            console_handler.attr("setLevel")(py::int_(library().attr("CRITICAL")) + py::int_(10));
        }
    }

    void log(py::handle level, py::handle msg, py::handle extra, py::handle with_traceback) {
        if (below_threshold(level)) return;
        record(level, msg, extra, truthy(with_traceback));
    }

    // The level operations: the threshold test is one comparison.
    void at(const Level& level, py::handle msg, py::handle extra, py::handle with_traceback) {
        if (level.value < threshold) return;
        record(level.member, msg, extra, truthy(with_traceback));
    }

    // Whether a record at `level` would reach a handler: what the library's
    // callHandlers tests, asked before a debug or info record (with its
    // caller lookup and copied data) is made. The console handler is silent
    // unless the profile turns it on, so most info records of a run went
    // nowhere.
    // Filters on the logger see every record: they may count or change
    // them. GIL: held; may run Python (attribute reads); raises.
    bool would_emit(long long level) const {
        if (level < threshold) return false;
        // Warnings and errors are always made into records: they are few,
        // and what watches the library's records should see them.
        if (base_logger.is_none() || level >= facility().warning.value) return true;
        // Compared as the library compares them; a level that is not an int
        // is left to the library.
        py::int_ value(level);
        auto below = [&](py::handle limit) {
            if (!PyLong_Check(limit.ptr())) return false;
            return check(PyObject_RichCompareBool(value.ptr(), limit.ptr(), Py_LT)) == 1;
        };
        py::object manager = py::getattr(base_logger, "manager", py::none());
        // logging.disable(n) turns off n and below.
        if (!manager.is_none()) {
            py::object disabled = py::getattr(manager, "disable", py::int_(0));
            if (PyLong_Check(disabled.ptr()) &&
                check(PyObject_RichCompareBool(value.ptr(), disabled.ptr(), Py_LE)) == 1) {
                return false;
            }
        }
        if (truthy(base_logger.attr("filters"))) return true;
        bool any_handler = false;
        for (py::object node = base_logger; !node.is_none(); node = node.attr("parent")) {
            for (py::handle handler : node.attr("handlers")) {
                any_handler = true;
                if (!below(handler.attr("level"))) return true;
            }
            if (!truthy(node.attr("propagate"))) break;
        }
        // With no handler at all the library falls back on its own.
        return !any_handler;
    }

    bool would_emit(py::handle level) const {
        if (!PyLong_Check(level.ptr())) return true;
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(level.ptr(), &overflow);
        if (overflow != 0) return overflow > 0;
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        return would_emit(value);
    }

    void message(py::handle msg, py::handle extra, py::handle print_error) {
        // Printed before, and whatever, the threshold; with every character.
        if (truthy(print_error)) {
            loaded_module(kGlueModule).attr("print_error")(msg);
        } else {
            // print looks up sys.stdout when called, so redirection and
            // capture of standard output work.
            cached_import("builtins").attr("print")(msg);
        }
        at(facility().msg, msg, extra, py::bool_(false));
    }

    void flush() {
        if (!console_handler.is_none()) console_handler.attr("flush")();
    }

    void stop() {}

    void flush_and_stop() {
        flush();
        stop();
    }

private:
    static void register_signal_callback(py::handle self) {
        // utils/ is registered before the context, so both modules exist.
        py::object glue = loaded_module(kGlueModule);
        py::object platform = loaded_module(kPlatformModule);
        // Registering installs nothing: the command line installs the
        // dispatcher.
        py::object record = glue.attr("SignalHandler")(
            py::arg("callback") = self.attr("on_signal"),
            py::arg("signals") = platform.attr("handled_signals"), py::arg("priority") = 10);
        glue.attr("SignalHandlerRegistry").attr("register")(record);
    }

    bool below_threshold(py::handle level) const {
        if (PyLong_Check(level.ptr())) {
            int overflow = 0;
            long long value = PyLong_AsLongLongAndOverflow(level.ptr(), &overflow);
            if (overflow != 0) return overflow < 0;
            if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
            return value < threshold;
        }
        py::int_ limit(threshold);
        return check(PyObject_RichCompareBool(level.ptr(), limit.ptr(), Py_LT)) == 1;
    }

    void record(py::handle level, py::handle msg, py::handle extra, bool with_traceback) {
        if (!would_emit(level)) return;
        // The record's data is a shallow copy of the caller's mapping. The
        // caller's own mapping used to be taken and given the "traceback"
        // key, so a mapping reused across calls carried a stale traceback
        // into later records (test_traceback_leaves_callers_mapping_alone).
        py::dict data;
        if (!extra.is_none() && truthy(extra)) {
            data = PyDict_Check(extra.ptr())
                       ? py::reinterpret_steal<py::dict>(check(PyDict_Copy(extra.ptr())))
                       : py::dict(py::reinterpret_borrow<py::object>(extra));
        }
        if (with_traceback) {
            py::object text = cached_import("traceback").attr("format_exc")();
            text = text.attr("replace")("\"", "'");
            py::object anonymiser = loaded_module(kAnonymiserModule).attr("path_anonymiser");
            data["traceback"] = anonymiser.attr("mask_known_folders")(text);
        }
        py::object clean = ascii_only(msg);
        py::dict carried;
        carried["data"] = data;
        // No format arguments: the message is recorded as it is, percent
        // signs included.
        base_logger.attr("log")(level, clean, py::arg("extra") = carried);
    }
};

py::object add_prefix(py::handle self, py::handle msg) {
    return py::str("(") + py::str(self.attr("name")) + py::str(") ") + py::str(msg);
}

py::object prefixed_message(py::handle self, py::handle msg) {
    return self.attr("add_prefix")(msg);
}

Level level_of(py::handle level_class, const char* name) {
    py::object member = level_class.attr(name);
    return Level{member, py::cast<long long>(member)};
}

void define_caller_aware_logger(py::module_& module) {
    py::object logging = library();
    module.attr("CallerAwareLogger") =
        ClassBuilder(module, "CallerAwareLogger", py::make_tuple(logging.attr("Logger")))
            .doc("The library logger named 'tessaro' whose records name the code that logged.")
            .method(
                "__init__",
                [](py::object self) { library().attr("Logger").attr("__init__")(self, "tessaro"); })
            // The library calls findCaller(stack_info, stacklevel)
            // positionally; further arguments are accepted and change nothing.
            .method(
                "findCaller",
                [](py::object, py::object stack_info, py::object, py::args,
                   py::kwargs) -> py::object { return find_log_caller(truthy(stack_info)); },
                py::arg("stack_info") = false, py::arg("stacklevel") = 1)
            .build();
}

void define_console_formatter(py::module_& module) {
    py::object formatter =
        ClassBuilder(module, "ConsoleFormatter", py::make_tuple(library().attr("Formatter")))
            .doc("Formats a record as [LEVEL]:(seconds)message, with its data below.")
            // Taken once, when the class is made (at import); shared by every
            // instance, so the console and the log file show the same clock.
            .attr("start_time", cached_import("time").attr("time")())
            .method(
                "formatMessage",
                [](py::object self, py::object record) -> py::object {
                    // Measured now, at formatting, from the class's start.
                    py::object elapsed = cached_import("time").attr("time")() -
                                         facility().formatter_class.attr("start_time");
                    py::object seconds = py::reinterpret_steal<py::object>(
                        check(PyObject_Format(elapsed.ptr(), py::str(".4f").ptr())));
                    py::object base =
                        library().attr("Formatter").attr("formatMessage")(self, record);
                    py::object text = py::str("[") + py::str(record.attr("levelname")) +
                                      py::str("]:(") + seconds + py::str(")") + base;
                    if (py::hasattr(record, "data")) {
                        text = text + py::str("\n") +
                               cached_import("pprint").attr("pformat")(record.attr("data"));
                    }
                    return text;
                },
                py::arg("record"))
            .build();
    module.attr("ConsoleFormatter") = formatter;
    facility().formatter_class = formatter;
}

py::object define_logger(py::module_& module) {
    py::class_<Logger> cls(module, "Logger",
                           "The process-wide logger facade; the one instance is `logger`.");
    cls.def(py::init<>());
    // The construction steps need the Python instance (the signal record
    // holds its bound on_signal), which a pybind11 constructor does not see;
    // this __init__ runs the native one, then the steps. Its function is not
    // named "__init__": pybind11 would take it for a deprecated placement-new
    // constructor and skip the native one's checks.
    py::object native_init = cls.attr("__init__");
    cls.attr("__init__") = py::cpp_function(
        [native_init](py::object self) {
            native_init(self);
            self.cast<Logger&>().construct(self);
        },
        py::name("init"), py::is_method(cls), "Builds the facade over a new CallerAwareLogger.");

    cls.def_readwrite("base_logger", &Logger::base_logger)
        .def_readwrite("console_handler", &Logger::console_handler)
        .def_readwrite("level", &Logger::threshold)
        .def("set_level", &Logger::set_level, py::arg("level"))
        .def(
            "is_enabled_for",
            [](const Logger& logger, py::handle level) { return logger.would_emit(level); },
            py::arg("level"), "Whether a record at `level` would reach a handler now.")
        .def(
            "log",
            [](Logger& self, py::object level, py::object msg, py::object extra,
               py::object with_traceback) { self.log(level, msg, extra, with_traceback); },
            py::arg("level"), py::arg("msg"), py::arg("extra") = py::none(),
            py::arg("with_traceback") = false)
        .def(
            "debug",
            [](Logger& self, py::object msg, py::object extra) {
                self.at(facility().debug, msg, extra, py::bool_(false));
            },
            py::arg("msg"), py::arg("extra") = py::none())
        .def(
            "info",
            [](Logger& self, py::object msg, py::object extra) {
                self.at(facility().info, msg, extra, py::bool_(false));
            },
            py::arg("msg"), py::arg("extra") = py::none())
        .def(
            "message",
            [](Logger& self, py::object msg, py::object extra, py::object print_error) {
                self.message(msg, extra, print_error);
            },
            py::arg("msg"), py::arg("extra") = py::none(), py::arg("print_error") = false)
        .def(
            "warning",
            [](Logger& self, py::object msg, py::object extra, py::object with_traceback) {
                self.at(facility().warning, msg, extra, with_traceback);
            },
            py::arg("msg"), py::arg("extra") = py::none(), py::arg("with_traceback") = false)
        .def(
            "error",
            [](Logger& self, py::object msg, py::object extra, py::object with_traceback) {
                self.at(facility().error, msg, extra, with_traceback);
            },
            py::arg("msg"), py::arg("extra") = py::none(), py::arg("with_traceback") = false)
        .def(
            "critical",
            [](Logger& self, py::object msg, py::object extra, py::object with_traceback) {
                self.at(facility().critical, msg, extra, with_traceback);
            },
            py::arg("msg"), py::arg("extra") = py::none(), py::arg("with_traceback") = false)
        .def(
            "prefixed",
            [](py::object self, py::object name) -> py::object {
                return facility().prefixed_class(py::arg("name") = name, py::arg("parent") = self);
            },
            py::arg("name"))
        .def(
            "flush", [](Logger& self, py::object) { self.flush(); }, py::arg("wait") = false)
        .def("stop", &Logger::stop)
        .def("flush_and_stop", &Logger::flush_and_stop)
        .def(
            "on_signal", [](Logger& self, py::object, py::object) { self.flush_and_stop(); },
            py::arg("signum"), py::arg("frame"));
    return cls;
}

void define_prefixed_logger(py::module_& module, py::handle logger_class) {
    py::object any = py::module_::import("typing").attr("Any");
    py::object view =
        ClassBuilder(module, "PrefixedLogger")
            .doc("A view of the logger that tags each message with '(name) '.")
            .annotation("name", any)
            .annotation("parent", py::reinterpret_borrow<py::object>(logger_class))
            .method(
                "add_prefix",
                [](py::object self, py::object msg) -> py::object { return add_prefix(self, msg); },
                py::arg("msg"))
            .method(
                "debug",
                [](py::object self, py::object msg, py::object extra) {
                    self.attr("parent").attr("debug")(prefixed_message(self, msg), extra);
                },
                py::arg("msg"), py::arg("extra") = py::none())
            .method(
                "info",
                [](py::object self, py::object msg, py::object extra) {
                    self.attr("parent").attr("info")(prefixed_message(self, msg), extra);
                },
                py::arg("msg"), py::arg("extra") = py::none())
            .method(
                "warning",
                [](py::object self, py::object msg, py::object extra, py::object with_traceback) {
                    self.attr("parent").attr("warning")(prefixed_message(self, msg), extra,
                                                        with_traceback);
                },
                py::arg("msg"), py::arg("extra") = py::none(), py::arg("with_traceback") = false)
            .method(
                "error",
                [](py::object self, py::object msg, py::object extra, py::object with_traceback) {
                    self.attr("parent").attr("error")(prefixed_message(self, msg), extra,
                                                      with_traceback);
                },
                py::arg("msg"), py::arg("extra") = py::none(), py::arg("with_traceback") = false)
            .build();
    // A plain record: generated constructor (name, parent), repr and equality.
    view = dataclass_maker()(view);
    module.attr("PrefixedLogger") = view;
    facility().prefixed_class = view;
}

}  // namespace

py::object shared_logger() { return loaded_module(kLoggingFacilityModule).attr("logger"); }

bool logs_at(int level) { return truthy(shared_logger().attr("is_enabled_for")(level)); }

void register_logging_facility(py::module_& context_package) {
    py::module_ module = make_submodule(context_package, "logging_facility",
                                        "The process-wide logger and the shape of its records.");
    py::object level_class = loaded_module(kEnumsModule).attr("LogLevel");
    FacilityState& state = facility();
    state.debug = level_of(level_class, "DEBUG");
    state.info = level_of(level_class, "INFO");
    state.msg = level_of(level_class, "MSG");
    state.warning = level_of(level_class, "WARNING");
    state.error = level_of(level_class, "ERROR");
    state.critical = level_of(level_class, "CRITICAL");

    define_caller_aware_logger(module);
    define_console_formatter(module);
    py::object logger_class = define_logger(module);
    define_prefixed_logger(module, logger_class);
    // The last step of loading the module: the one shared facade.
    module.attr("logger") = logger_class();
}

}  // namespace ts
