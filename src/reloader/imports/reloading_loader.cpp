#include "imports/reloading_loader.hpp"

#include <marshal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core_access.hpp"
#include "debugger_bridge/pydevd_access.hpp"
#include "errors/error_guards.hpp"
#include "errors/neighbours.hpp"
#include "imports/source_pass.hpp"
#include "source/parsed_module.hpp"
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

// --- the interpreter's kept bytecode -------------------------------------------
//
// An imported module's code comes from the interpreter's own __pycache__
// when that holds the code of the very bytes the node has just read: no
// compile, no second read of the source, no unpickling of the engine's own
// snapshot. The check is the interpreter's (importlib's _classify_pyc and
// its timestamp or hash validation), made against the bytes and the
// modification time the node took, not against a new stat of the file. On a
// miss the node's own path runs (the engine's snapshot, else a compile) and
// the code is kept in __pycache__ as the interpreter would keep it, so the
// next start of the program, with or without the engine, reads it.
//
// The program's main module is left to the node's path: the interpreter
// keeps no bytecode for a script, and the engine writes none beside it.

struct PycNames {
    py::object magic;              // importlib.util.MAGIC_NUMBER
    py::object raw_magic;          // its little-endian integer, the key of source_hash
    py::object cache_from_source;  // the .pyc path of a source path
    py::object timestamp_pyc;      // _code_to_timestamp_pyc(code, mtime, size)
    py::module_ imp;               // _imp: check_hash_based_pycs, source_hash, _fix_co_filename
};

const PycNames& pyc_names() {
    PycNames& names = State::get().slot<PycNames>();
    if (!names.magic) {
        py::module_ external = cached_import("importlib._bootstrap_external");
        names.magic = external.attr("MAGIC_NUMBER");
        names.raw_magic = external.attr("_RAW_MAGIC_NUMBER");
        names.cache_from_source = external.attr("cache_from_source");
        names.timestamp_pyc = external.attr("_code_to_timestamp_pyc");
        names.imp = cached_import("_imp");
    }
    return names;
}

// A source modified this recently may change again within the same second
// at the same size, which a timestamp .pyc cannot tell; its code is not
// kept there (the engine's snapshot checks the content as well).
constexpr double kRacySeconds = 2.0;

std::uint32_t little_endian_32(const std::string& data, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 3])) << 24;
}

// What the node read, when it can stand for the file: bytes that decoded,
// and the modification time taken before they were read.
source::ParsedModule* readable_source(py::handle node) {
    source::ParsedModule* parsed =
        source::native_parsed_module(py::getattr(node, "parsed_module", py::none()));
    if (parsed == nullptr || !PyBytes_Check(parsed->source_bytes.ptr()) ||
        !parsed->decode_error.is_none() || !PyFloat_Check(parsed->source_mtime.ptr())) {
        return nullptr;
    }
    return parsed;
}

// The interpreter's stamp of a modification time: whole seconds, modulo 2**32.
std::uint32_t mtime_stamp(const source::ParsedModule& parsed) {
    return static_cast<std::uint32_t>(
        static_cast<std::int64_t>(PyFloat_AS_DOUBLE(parsed.source_mtime.ptr())));
}

// The .pyc path of `file`, or none where the interpreter keeps no bytecode
// (no cache tag).
py::object pyc_path(py::handle file) {
    try {
        return pyc_names().cache_from_source(file);
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_NotImplementedError) || error.matches(PyExc_ValueError))
            return py::none();
        throw;
    }
}

bool read_whole(const std::string& path, std::string& data) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    char buffer[1 << 16];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) data.append(buffer, count);
    bool failed = std::ferror(file) != 0;
    std::fclose(file);
    return !failed;
}

// Whether the 16-byte header of `data` says it holds the code of `parsed`'s
// bytes, as importlib decides it; `checked` tells whether it was checked
// against them (an unchecked hash-based file is taken on trust).
bool header_matches(const std::string& data, const source::ParsedModule& parsed, bool& checked) {
    checked = false;
    const PycNames& names = pyc_names();
    std::string_view magic(PyBytes_AS_STRING(names.magic.ptr()),
                           static_cast<std::size_t>(PyBytes_GET_SIZE(names.magic.ptr())));
    if (data.size() < 16 || std::string_view(data).substr(0, 4) != magic) return false;
    std::uint32_t flags = little_endian_32(data, 4);
    if ((flags & ~0b11u) != 0) return false;
    if ((flags & 0b1u) == 0) {
        auto size = static_cast<std::uint32_t>(PyBytes_GET_SIZE(parsed.source_bytes.ptr()));
        checked = true;
        return little_endian_32(data, 8) == mtime_stamp(parsed) &&
               little_endian_32(data, 12) == size;
    }
    // Hash-based: checked when the file says so or the interpreter is told
    // to check every one ("--check-hash-based-pycs").
    py::str mode(names.imp.attr("check_hash_based_pycs"));
    bool check_source = (flags & 0b10u) != 0;
    if (mode.equal(py::str("never")) || (!check_source && !mode.equal(py::str("always"))))
        return true;
    checked = true;
    py::bytes expected = names.imp.attr("source_hash")(names.raw_magic, parsed.source_bytes);
    return std::string_view(data).substr(8, 8) == std::string_view(expected);
}

// The code kept in __pycache__ for the bytes the node read, or a null
// object; `checked` as header_matches sets it. A missing, stale or
// unreadable file is a miss, never an error.
py::object interpreter_bytecode(py::handle node, py::handle file, bool& checked) {
    checked = false;
    source::ParsedModule* parsed = readable_source(node);
    if (parsed == nullptr) return py::object();
    py::object cached = pyc_path(file);
    if (cached.is_none()) return py::object();
    std::string data;
    if (!read_whole(py::str(cached).cast<std::string>(), data) ||
        !header_matches(data, *parsed, checked))
        return py::object();
    PyObject* code =
        PyMarshal_ReadObjectFromString(data.data() + 16, static_cast<Py_ssize_t>(data.size() - 16));
    if (code == nullptr) {
        // Bad marshal data is a miss, as for the interpreter's loader; an
        // interrupt is not.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    py::object owned = py::reinterpret_steal<py::object>(code);
    if (!PyCode_Check(code)) return py::object();
    // The code names the file it was compiled from; a moved project's
    // tracebacks name the file that runs.
    pyc_names().imp.attr("_fix_co_filename")(owned, file);
    return owned;
}

bool source_is_settled(const source::ParsedModule& parsed) {
    double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return now - PyFloat_AS_DOUBLE(parsed.source_mtime.ptr()) >= kRacySeconds;
}

// Keeps `code` (compiled from the node's bytes) in __pycache__ as the
// interpreter's loader keeps it: a timestamp .pyc written atomically, with
// the source file's permission bits, not at all under dont_write_bytecode.
// Failing to write loses nothing: the next start compiles or reads the
// engine's snapshot.
void keep_interpreter_bytecode(py::object self, py::handle node, py::handle file, py::handle code) {
    if (!code || !PyCode_Check(code.ptr())) return;
    if (nb::truthy(cached_import("sys").attr("dont_write_bytecode"))) return;
    source::ParsedModule* parsed = readable_source(node);
    if (parsed == nullptr || !source_is_settled(*parsed)) return;
    auto failure = nb::run_catching([&] {
        py::object cached = pyc_path(file);
        if (cached.is_none()) return;
        py::object data =
            pyc_names().timestamp_pyc(code, py::int_(mtime_stamp(*parsed)),
                                      py::int_(PyBytes_GET_SIZE(parsed->source_bytes.ptr())));
        // SourceFileLoader's own write: parents made, mode from the source,
        // an OSError only logged under -v.
        self.attr("_cache_bytecode")(file, cached, data);
    });
    if (failure && !failure->matches(PyExc_Exception)) throw std::move(*failure);
}

bool frames_are_injected() {
    py::object core = running_core();
    return !py::getattr(core, "code_injector", py::none()).is_none();
}

py::object path_class() { return cached_import("pathlib").attr("Path"); }

void loader_init(py::object self, py::args args, py::kwargs kwargs) {
    py::object as_main = py::bool_(false);
    if (kwargs.contains("as_main")) as_main = kwargs.attr("pop")("as_main");
    types().base.attr("__init__")(self, *args, **kwargs);
    self.attr("as_main") = py::bool_(nb::truthy(as_main));
}

bool is_watched_path(py::object, py::object path) {
    // Called for every module the loader runs, already with a Path.
    py::object path_type = path_class();
    if (!py::isinstance(path, path_type)) path = path_type(path);
    if (py::str(path).attr("endswith")(".pyc").cast<bool>()) return false;
    py::object core = running_core();
    if (!nb::truthy(core)) return false;
    return nb::truthy(core.attr("watcher").attr("is_watched_path")(path));
}

bool names_main(py::handle name) {
    return PyUnicode_Check(name.ptr()) &&
           PyUnicode_CompareWithASCIIString(name.ptr(), "__main__") == 0;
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

// --- saves made while a module is imported ------------------------------------
//
// A file saved while its module's body still runs (a slow import, say one of
// a web framework) used to be reloaded at once: the live namespace then held
// only what the body had bound so far, the trial run stopped at the line the
// body was in, and the reload found nothing to change below it. The engine
// still took the new text as the one applied, so the definitions the body
// made afterwards kept the old code for good, and a second save of the same
// text changed nothing. Such a save now waits for the import: its event is
// handed to the watcher again once the body has run, and then reloaded
// against the finished module like any other. An import that fails drops it:
// no module is left to patch, and the next import reads the new text.
//
// The hand-over runs on a thread of its own. The importing thread still
// holds the module's import lock, which a reload on the file-events thread
// may wait for (a trial run that imports the module), while that thread
// holds the event queue's lock, which the hand-over takes: the importing
// thread itself never waits for it. The main module is no import here: its
// body is the program and may run for the rest of the process.
//
// GIL: the table is read and written with the GIL held and no Python call
// in between, which makes each step atomic.
struct ImportsRunning {
    std::unordered_map<std::string, int> running;  // path -> bodies of that file running
    std::unordered_set<std::string> saved;         // paths saved meanwhile
};

ImportsRunning& imports_running() { return State::get().slot<ImportsRunning>(); }

std::string path_key(py::handle path) {
    return py::str(path_class()(path).attr("absolute")()).cast<std::string>();
}

// Hands a save that waited for the import on to the watcher, as if the file
// had just been saved. GIL: held; runs on a thread of its own.
void hand_on_waiting_save(py::object path) {
    try {
        run_error_guarded([&] {
            py::object core = running_core();
            if (!nb::truthy(core)) return;
            py::object event = cached_import("watchdog.events").attr("FileModifiedEvent")(path);
            core.attr("watcher").attr("dispatch")(event);
        });
    } catch (py::error_already_set& error) {
        // Reported by the guard.
        if (!error.matches(error_types().handled)) throw;
    }
}

void start_hand_on(const py::object& path) {
    auto failure = nb::run_catching([&] {
        debugger::start_hidden(
            cached_import("threading")
                .attr("Thread")(py::arg("target") = py::cpp_function(&hand_on_waiting_save),
                                py::arg("args") = py::make_tuple(py::str(path)),
                                py::arg("name") = "tessaro-waiting-save",
                                py::arg("daemon") = true));
    });
    // A thread that cannot start (at the interpreter's exit) loses the save
    // as any event that comes too late is lost; an interrupt passes.
    if (failure && !failure->matches(PyExc_Exception)) throw std::move(*failure);
}

// One watched module body running under the loader, from before its file is
// read until its exec_module ends. GIL: held throughout.
class RunningImport {
public:
    // `path`: absolute already, as exec_module makes it; its text is the key
    // path_key makes of a save's path.
    explicit RunningImport(py::object path)
        : path_(std::move(path)), key_(py::str(path_).cast<std::string>()) {
        ++imports_running().running[key_];
    }
    // The body has run: a save that waited for it is handed on. May raise an
    // interrupt.
    void ended() {
        if (finish()) start_hand_on(path_);
    }
    // Without ended(), the import failed: a save that waited is dropped.
    ~RunningImport() { finish(); }
    RunningImport(const RunningImport&) = delete;
    RunningImport& operator=(const RunningImport&) = delete;

private:
    // Whether a save waited for the last running body of the file. No Python.
    bool finish() {
        if (finished_) return false;
        finished_ = true;
        ImportsRunning& table = imports_running();
        auto found = table.running.find(key_);
        if (found != table.running.end() && --found->second > 0) return false;
        if (found != table.running.end()) table.running.erase(found);
        return table.saved.erase(key_) != 0;
    }

    py::object path_;
    std::string key_;
    bool finished_ = false;
};

bool save_waits_for_import(py::object path) {
    ImportsRunning& table = imports_running();
    std::string key = path_key(path);
    if (table.running.count(key) == 0) return false;
    table.saved.insert(key);
    return true;
}

void exec_watched_module(py::object self, py::object module, py::object path, bool as_main) {
    LoaderTypes& loader = types();
    bool main_module = as_main || names_main(module.attr("__name__"));
    std::optional<RunningImport> running;
    if (!main_module) running.emplace(path);
    py::object node;
    run_error_guarded([&] {
        py::object core = running_core();
        node = core.attr("module_registry")
                   .attr("create_for")(py::arg("py_obj") = module, py::arg("path") = path);
        // One read; the source pass builds the tree later.
        node.attr("parse")(py::arg("tree") = false);
        core.attr("watcher").attr("watch_link_target")(path);
        // The node was made while the module still had its plain name.
        if (main_module) module.attr("__name__") = loader.main_alias(module.attr("__name__"), node);
    });
    {
        // The main module's body is the program, which may run for the rest
        // of the process: it is no import the pass waits for.
        std::optional<ImportScope> scope;
        if (!main_module) scope.emplace();
        // Under the frame engine a module runs injected code, which only the
        // node's path makes.
        bool plain_code = !main_module && !frames_are_injected();
        py::str file(path);
        bool checked = false;
        py::object kept = plain_code ? interpreter_bytecode(node, file, checked) : py::object();
        // What the first reload may take over: the compile of the bytes the
        // node read, or bytecode checked against them.
        py::object loaded;
        if (kept) {
            node.attr("code") = kept;
            if (checked) loaded = kept;
            node.attr("execute_module")();
        } else {
            node.attr("load_module")();
            if (plain_code) {
                loaded = py::getattr(node, "code", py::none());
                keep_interpreter_bytecode(self, node, file, loaded);
            }
        }
        source::ParsedModule* parsed = readable_source(node);
        if (loaded && PyCode_Check(loaded.ptr()) && parsed != nullptr)
            parsed->loaded_code = std::move(loaded);
    }
    // Queued once its body has run, as eager processing would have taken
    // it: a package's modules before the package's importer.
    pass_note_loaded(py::getattr(node, "parsed_module", py::none()));
    if (running) running->ended();
}

void exec_module(py::object self, py::object module) {
    LoaderTypes& loader = types();
    py::object path;
    bool watched = false;
    debugger::run_untraced_by_debugger([&] {
        path = path_class()(module.attr("__file__")).attr("absolute")();
        watched = nb::truthy(self.attr("is_watched_path")(path));
    });
    const bool as_main = nb::truthy(self.attr("as_main"));
    if (!watched) {
        if (as_main) module.attr("__name__") = loader.main_name(module.attr("__name__"));
        if (!as_main && !names_main(module.attr("__name__"))) {
            loader.base.attr("exec_module")(self, module);
            return;
        }
        // The program's body takes the stored trace, as a watched main
        // module's does (under the IDE's debugger the command line held it
        // back for the system's start-up).
        py::object tracing = cached_import("tessaro.reloader.runtime_utils.speedup_switch")
                                 .attr("speedups")
                                 .attr("tracing")(true);
        tracing.attr("__enter__")();
        auto failure = nb::run_catching([&] { loader.base.attr("exec_module")(self, module); });
        tracing.attr("__exit__")(py::none(), py::none(), py::none());
        if (failure) throw std::move(*failure);
        return;
    }
    debugger::run_untraced_by_debugger([&] { exec_watched_module(self, module, path, as_main); });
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
    module.def("save_waits_for_import", &save_waits_for_import, py::arg("path"),
               "Whether a module of the file at `path` is being imported; if so the save is "
               "noted and handed to the watcher again once the import has ended (dropped when "
               "it failed).");
}

}  // namespace ts::imports
