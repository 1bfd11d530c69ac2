#include "runtime_utils/disk_cache.hpp"

#include <string>
#include <string_view>

#include "errors/neighbours.hpp"
#include "runtime_utils/pure/md5.hpp"
#include "support/dataclass.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace nb = neighbours;

namespace {

constexpr const char* kModule = "tessaro.reloader.runtime_utils.disk_cache";
constexpr int kPrivateMode = 0700;

py::module_ imported(const char* name) { return py::module_::import(name); }
py::object this_module_attr(const char* name) { return imported(kModule).attr(name); }

bool same(py::handle left, py::handle right) {
    return check(PyObject_RichCompareBool(left.ptr(), right.ptr(), Py_EQ)) == 1;
}

bool caching_on() { return truthy(nb::settings().attr("caching")); }

bool is_unit_run() {
    py::object kind = nb::profile().attr("test_kind");
    if (!truthy(kind)) return false;
    return same(kind, nb::module(nb::kTestHooksModule).attr("TestKind").attr("unit"));
}

// What the stored trees and code mean. Raised whenever a build reads source
// or guards code differently (2: `async def` is a function definition; 3: a
// from-import uses the name it reads as well as its origin, and a module's
// reload guard keeps the plain module's lines), so that a cache
// written by an older build of the same version is dropped, not served with
// the old reading.
constexpr int kTreeFormat = 3;

// The version text of info.json: the package version, the trees' format and,
// since the caches hold parsed trees and marshalled code, the interpreter's
// bytecode magic.
py::str version_text() {
    py::object version = imported("tessaro.__version__").attr("version");
    py::object magic = imported("importlib.util").attr("MAGIC_NUMBER").attr("hex")();
    return py::str("{}+{}+t{}").format(version, magic, kTreeFormat);
}

// Native: hashlib's import loads OpenSSL, which every start paid for.
py::object md5_hex(py::handle data) {
    if (PyUnicode_Check(data.ptr())) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(data.ptr(), &size);
        if (text == nullptr) throw py::error_already_set();
        return py::str(md5::hex_digest(reinterpret_cast<const unsigned char*>(text),
                                       static_cast<std::size_t>(size)));
    }
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    std::string digest;
    try {
        digest = md5::hex_digest(static_cast<const unsigned char*>(view.buf),
                                 static_cast<std::size_t>(view.len));
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
    return py::str(digest);
}

py::object path_of(py::handle path) { return imported("pathlib").attr("Path")(path); }
py::object read_bytes(py::handle path) { return path_of(path).attr("read_bytes")(); }
py::object stat_mtime(py::handle path) {
    return imported("os").attr("stat")(path).attr("st_mtime");
}

[[noreturn]] void raise_type(py::handle type, const std::string& message) {
    PyErr_SetString(type.ptr(), message.c_str());
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// CacheEntry

// Construction: either from the file (stat, then read: the order that keeps
// a change made in between from passing as fresh), or from the bytes the
// caller parsed together with the modification time it took before reading
// them, so that the hash describes exactly what was parsed.
void entry_post_init(py::object self, py::object source_bytes, py::object source_mtime) {
    // A dataclass leaves an init=False field with a default to the class
    // attribute; set it on the instance so that the stored field map is whole.
    self.attr("from_cache") = false;
    if (source_bytes.is_none()) {
        self.attr("mtime") = stat_mtime(self.attr("path"));
        self.attr("compute_key")();
        self.attr("compute_content_hash")();
        return;
    }
    if (source_mtime.is_none()) {
        raise_type(PyExc_TypeError,
                   "source_mtime is required with source_bytes: the modification time taken "
                   "before the bytes were read");
    }
    self.attr("mtime") = py::float_(source_mtime);
    self.attr("compute_key")();
    self.attr("content_hash") = md5_hex(source_bytes);
}

// The InitVar annotations, made when the class's annotations are first
// read: dataclasses imports inspect, dis and tokenize, which a start-up that
// only makes the class need not load.
py::object optional_init_var(const char* name) {
    py::object type = imported("builtins").attr(name);
    return imported("dataclasses").attr("InitVar")[imported("typing").attr("Optional")[type]];
}
py::object optional_bytes() { return optional_init_var("bytes"); }
py::object optional_float() { return optional_init_var("float"); }

py::object build_cache_entry(py::module_& module) {
    py::module_ builtins = imported("builtins");
    py::object field = dataclass_field();
    py::object path_type = imported("pathlib").attr("Path");

    py::object cls =
        ClassBuilder(module, "CacheEntry")
            .doc(
                "The cached data of one source file. Subclass it with fields of your own; "
                "build an entry from the bytes you parsed: `read_source(path)` gives them with "
                "the modification time taken before the read.")
            .attr("__annotations__", deferred_annotations({
                                         {"path", path_type},
                                         {"from_cache", builtins.attr("bool")},
                                         {"key", builtins.attr("str")},
                                         {"content_hash", builtins.attr("str")},
                                         {"mtime", builtins.attr("float")},
                                         {"source_bytes", py::object(), &optional_bytes, true},
                                         {"source_mtime", py::object(), &optional_float, true},
                                     }))
            .attr("from_cache", field(py::arg("default") = false, py::arg("init") = false))
            .attr("key", field(py::arg("init") = false))
            .attr("content_hash", field(py::arg("init") = false))
            .attr("mtime", field(py::arg("init") = false))
            .attr("source_bytes", field(py::arg("default") = py::none(), py::arg("kw_only") = true))
            .attr("source_mtime", field(py::arg("default") = py::none(), py::arg("kw_only") = true))
            .method("__post_init__", &entry_post_init, py::arg("source_bytes"),
                    py::arg("source_mtime"))
            .classmethod(
                "md5_hex", [](py::object, py::object data) { return md5_hex(data); },
                py::arg("data"))
            .classmethod(
                "key_for",
                [](py::object cls, py::object path) { return cls.attr("md5_hex")(py::str(path)); },
                py::arg("path"))
            .classmethod(
                "read_source",
                [](py::object, py::object path) {
                    py::object mtime = stat_mtime(path);
                    return py::make_tuple(read_bytes(path), mtime);
                },
                py::arg("path"))
            .method(
                "compute_key",
                [](py::object self) { self.attr("key") = self.attr("key_for")(self.attr("path")); })
            .method("compute_content_hash",
                    [](py::object self) {
                        self.attr("content_hash") =
                            self.attr("md5_hex")(read_bytes(self.attr("path")));
                    })
            .property("is_stale",
                      [](py::object self) {
                          py::object path = self.attr("path");
                          if (same(stat_mtime(path), self.attr("mtime"))) return false;
                          return !same(md5_hex(read_bytes(path)), self.attr("content_hash"));
                      })
            // The stored state is a copy of the whole field map; restoring
            // replaces it and runs no construction step.
            .method("__getstate__", [](py::object self) { return py::dict(self.attr("__dict__")); })
            .method(
                "__setstate__",
                [](py::object self,
                   py::dict state) { py::setattr(self, "__dict__", py::dict(state)); },
                py::arg("state"))
            .build();
    return dataclass_maker()(cls);
}

// ---------------------------------------------------------------------------
// Restricted loading

py::object build_unpickler(py::module_& module, py::handle foreign) {
    py::object refused = py::reinterpret_borrow<py::object>(foreign);
    return ClassBuilder(module, "RestrictedUnpickler",
                        py::make_tuple(imported("pickle").attr("Unpickler")))
        .doc("Unpickler that resolves only the classes in its `admitted` table.")
        .method(
            "find_class",
            [refused](py::object self, py::object module_name, py::object name) -> py::object {
                py::dict admitted = self.attr("admitted");
                py::tuple key = py::make_tuple(module_name, name);
                if (admitted.contains(key)) return admitted[key];
                PyErr_SetObject(refused.ptr(),
                                py::str("refused {}.{}").format(module_name, name).ptr());
                throw py::error_already_set();
            },
            py::arg("module"), py::arg("name"))
        .build();
}

void admit(py::dict& admitted, py::handle cls) {
    admitted[py::make_tuple(cls.attr("__module__"), cls.attr("__qualname__"))] = cls;
}

// The entry type E of a cache: the argument given to DiskCache[...] in the
// class's bases (walking the MRO), CacheEntry when none is given.
py::object entry_type_of(py::handle cache_class) {
    py::module_ typing = imported("typing");
    py::object disk_cache = this_module_attr("DiskCache");
    py::object type_type = imported("builtins").attr("type");
    for (py::handle klass : cache_class.attr("__mro__")) {
        py::dict own = py::dict(klass.attr("__dict__"));
        if (!own.contains("__orig_bases__")) continue;
        for (py::handle base : own["__orig_bases__"]) {
            py::object origin = typing.attr("get_origin")(base);
            if (!py::isinstance(origin, type_type)) continue;
            if (!truthy(imported("builtins").attr("issubclass")(origin, disk_cache))) continue;
            py::tuple args = typing.attr("get_args")(base);
            if (args.size() > 0 && py::isinstance(args[0], type_type)) return args[0];
        }
    }
    return this_module_attr("CacheEntry");
}

// ---------------------------------------------------------------------------
// DiskCache

py::object private_attr(py::handle self, const char* name) {
    return py::dict(self.attr("__dict__"))[name];
}

void set_private(py::handle self, const char* name, py::object value) {
    py::dict(self.attr("__dict__"))[name] = value;
}

bool is_disabled(py::handle self) { return truthy(private_attr(self, "_disabled")); }

void note_miss(py::handle self, py::handle key) {
    py::dict pending = private_attr(self, "_pending");
    pending[key] = py::int_(nb::handled_error_count().load(std::memory_order_relaxed));
}

// Creates the missing folders down to `folder`, each private to the user.
void make_private_folders(py::object folder) {
    py::module_ os = imported("os");
    py::list missing;
    py::object current = folder;
    while (!truthy(current.attr("exists")()) && !same(current, current.attr("parent"))) {
        missing.append(current);
        current = current.attr("parent");
    }
    for (std::size_t i = missing.size(); i-- > 0;) {
        py::object item = missing[i];
        auto failure = nb::run_catching([&] { os.attr("mkdir")(item, kPrivateMode); });
        if (failure) {
            if (!failure->matches(PyExc_FileExistsError)) throw std::move(*failure);
            continue;
        }
        // mkdir's mode passes through the umask; the folder is made exactly private.
        os.attr("chmod")(item, kPrivateMode);
    }
}

void write_entry_file(py::handle self, py::handle key, py::object data) {
    py::module_ os = imported("os");
    py::object folder = self.attr("folder");
    py::object target = folder / (py::str(key) + py::str(".pkl"));
    py::str temporary_name =
        py::str(".{}.{}.{}.tmp")
            .format(key, os.attr("getpid")(), imported("threading").attr("get_ident")());
    py::object temporary = folder / temporary_name;
    // One whole-file write and a rename: a concurrent load sees the old file,
    // none or the new one, never a partial pickle. The old file goes first:
    // ext4 (auto_da_alloc) makes a rename over an existing file write the new
    // file's data out before it returns, some milliseconds on every save's
    // snapshot, where a rename to a free name costs microseconds. A load
    // in between finds no entry, a miss, which costs a rebuild and no more.
    auto failure = nb::run_catching([&] {
        temporary.attr("write_bytes")(data);
        target.attr("unlink")(py::arg("missing_ok") = true);
        os.attr("replace")(temporary, target);
    });
    if (failure) {
        auto ignored =
            nb::run_catching([&] { temporary.attr("unlink")(py::arg("missing_ok") = true); });
        throw std::move(*failure);
    }
}

void cache_reset(py::object self) {
    py::object folder = self.attr("folder");
    if (self.attr("info_file").is_none()) self.attr("info_file") = folder / py::str("info.json");
    if (truthy(folder.attr("is_symlink")())) {
        folder.attr("unlink")();
    } else if (truthy(folder.attr("exists")())) {
        imported("shutil").attr("rmtree")(folder);
    }
    make_private_folders(folder);
    self.attr("on_reset")();
    py::object info = this_module_attr("CacheInfo")(py::arg("version") = version_text());
    self.attr("info") = info;
    self.attr("info_file")
        .attr("write_text")(imported("json").attr("dumps")(info), py::arg("encoding") = "utf-8");
    set_private(self, "_disabled", py::bool_(false));
}

// The info file as cache_reset writes it, {"version": "<text>"} with no
// escape or control character in the text, is read without loading json,
// which nothing else on the way to the program needs; any other text is
// json.loads's to read (or refuse).
py::object parse_info(py::handle text) {
    constexpr std::string_view head = "{\"version\": \"";
    constexpr std::string_view tail = "\"}";
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (bytes == nullptr) throw py::error_already_set();
    std::string_view whole(bytes, static_cast<std::size_t>(size));
    if (whole.size() >= head.size() + tail.size() && whole.starts_with(head) &&
        whole.ends_with(tail)) {
        std::string_view version =
            whole.substr(head.size(), whole.size() - head.size() - tail.size());
        bool plain = true;
        for (char c : version) {
            if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) plain = false;
        }
        if (plain) {
            py::dict info;
            info["version"] = py::str(version.data(), version.size());
            return info;
        }
    }
    return imported("json").attr("loads")(text);
}

enum class Trust { kept, reset, refused };

// An existing folder is used only when the user owns it and neither group nor
// others can write it: a cache folder that came with a cloned project, or
// that others can write, could otherwise feed entries (and, through the
// bytecode cache, code) into the process. The restricted unpickler stops code
// inside pickles, not data that the reload then executes.
Trust check_trust(py::object self) {
    py::module_ os = imported("os");
    if (!py::hasattr(os, "geteuid")) return Trust::kept;
    py::object uid = os.attr("geteuid")();
    py::object logger = self.attr("logger");
    py::object folder = self.attr("folder");
    py::object parent = folder.attr("parent");
    if (truthy(parent.attr("exists")())) {
        py::object st = os.attr("stat")(parent);
        if (!same(st.attr("st_uid"), uid)) {
            logger.attr("warning")(
                "The cache's parent folder belongs to another user; caching is off "
                "for this cache.");
            return Trust::refused;
        }
        if ((st.attr("st_mode").cast<long>() & 022) != 0) {
            logger.attr("warning")(
                "The cache's parent folder was writable by other users; it is made "
                "private.");
            os.attr("chmod")(parent, kPrivateMode);
        }
    }
    if (!truthy(folder.attr("is_symlink")()) && !truthy(folder.attr("exists")()))
        return Trust::kept;
    bool unsafe = true;
    if (truthy(folder.attr("exists")())) {
        py::object st = os.attr("stat")(folder);
        long mode = st.attr("st_mode").cast<long>();
        bool is_folder = truthy(imported("stat").attr("S_ISDIR")(mode));
        unsafe = !same(st.attr("st_uid"), uid) || (mode & 022) != 0 || !is_folder;
    }
    if (!unsafe) return Trust::kept;
    logger.attr("warning")(
        "The cache folder belongs to another user or could be written by others; "
        "it is reset.");
    auto failure = nb::run_catching([&] { self.attr("reset")(); });
    if (!failure) return Trust::reset;
    py::object error = nb::exception_object(*failure);
    if (!truthy(imported("builtins").attr("isinstance")(error, py::handle(PyExc_OSError)))) {
        throw std::move(*failure);
    }
    nb::ExceptionBeingHandled handling(error);
    logger.attr("warning")("The cache folder could not be reset; caching is off for this cache.",
                           py::arg("with_traceback") = true);
    return Trust::refused;
}

void cache_prepare(py::object self) {
    if (!caching_on()) return;
    py::object folder = self.attr("folder");
    self.attr("info_file") = folder / py::str("info.json");
    Trust trust = check_trust(self);
    if (trust == Trust::refused) {
        set_private(self, "_disabled", py::bool_(true));
        return;
    }
    set_private(self, "_disabled", py::bool_(false));
    if (trust == Trust::reset) return;
    py::object info_file = self.attr("info_file");
    if (!truthy(info_file.attr("exists")())) {
        self.attr("reset")();
        return;
    }
    py::object info;
    auto failure = nb::run_catching([&] {
        py::object text = info_file.attr("read_text")(py::arg("encoding") = "utf-8");
        info = parse_info(text);
        // Valid JSON that is not {"version": "<text>"} is as unreadable as
        // invalid JSON: the folder is rebuilt instead of failing the start.
        if (!py::isinstance<py::dict>(info) || !py::dict(info).contains("version") ||
            !py::isinstance<py::str>(py::dict(info)["version"])) {
            raise_type(PyExc_ValueError, "the info file is not an object with a version text");
        }
    });
    if (failure) {
        py::object error = nb::exception_object(*failure);
        bool known =
            truthy(imported("builtins")
                       .attr("isinstance")(error, py::make_tuple(py::handle(PyExc_ValueError),
                                                                 py::handle(PyExc_UnicodeError))));
        if (!known) throw std::move(*failure);  // JSONDecodeError is a ValueError
        {
            nb::ExceptionBeingHandled handling(error);
            self.attr("logger").attr("error")("Error during decoding cache info file",
                                              py::arg("with_traceback") = true);
        }
        self.attr("reset")();
        return;
    }
    self.attr("info") = info;
    if (!same(py::dict(info)["version"], version_text())) {
        self.attr("logger").attr("info")("Incompatible cache. Deleting.");
        self.attr("reset")();
    }
}

void cache_post_init(py::object self) {
    py::object name = self.attr("name");
    py::object folder = path_of(self.attr("root")) / nb::constant("HOME_DIR_NAME") / name;
    self.attr("folder") = folder;
    std::string text = py::str(name).cast<std::string>();
    std::string tag = text.empty()
                          ? std::string()
                          : py::str(py::str(name).attr("capitalize")()).cast<std::string>();
    self.attr("logger") = nb::logger().attr("prefixed")(tag + "Cache");

    py::object entry_type = entry_type_of(py::type::of(self));
    py::dict admitted;
    admit(admitted, entry_type);
    for (py::handle extra : py::getattr(py::type::of(self), "admitted_classes", py::tuple())) {
        admit(admitted, extra);
    }
    py::module_ pathlib = imported("pathlib");
    for (const char* name_of_path :
         {"PosixPath", "WindowsPath", "PurePosixPath", "PureWindowsPath"}) {
        admit(admitted, pathlib.attr(name_of_path));
    }
    admit(admitted, imported("builtins").attr("complex"));
    admit(admitted, imported("collections").attr("OrderedDict"));
    set_private(self, "_entry_type", entry_type);
    set_private(self, "_admitted", admitted);
    set_private(self, "_pending", py::dict());
    set_private(self, "_disabled", py::bool_(false));
    self.attr("prepare")();
}

py::object cache_load_entry(py::object self, py::object data) {
    py::object unpickler =
        this_module_attr("RestrictedUnpickler")(imported("io").attr("BytesIO")(data));
    unpickler.attr("admitted") = private_attr(self, "_admitted");
    py::object entry = unpickler.attr("load")();
    py::object entry_type = private_attr(self, "_entry_type");
    if (!truthy(imported("builtins").attr("isinstance")(entry, entry_type))) {
        PyErr_SetObject(
            this_module_attr("ForeignCacheData").ptr(),
            py::str("the file holds a {}, not a {}")
                .format(py::type::of(entry).attr("__qualname__"), entry_type.attr("__qualname__"))
                .ptr());
        throw py::error_already_set();
    }
    return entry;
}

// Steps 4 to 8 of a load; a miss is None. The caller catches what escapes.
// With `source_bytes` the entry is checked against those bytes and the
// modification time taken before they were read, not against the file: a
// caller that has just read the file pays no second stat, read or hash.
py::object load_checked(py::object self, py::object path, py::object key, py::object source_bytes,
                        py::object source_mtime) {
    py::object folder = self.attr("folder");
    py::object file = folder / (py::str(key) + py::str(".pkl"));
    if (!truthy(file.attr("exists")())) return py::none();
    py::object data = file.attr("read_bytes")();
    py::object entry;
    auto failure = nb::run_catching([&] { entry = self.attr("load_entry")(data); });
    if (failure) {
        // Whatever cannot be restored goes: a later store rewrites it anyway.
        file.attr("unlink")(py::arg("missing_ok") = true);
        if (!failure->matches(this_module_attr("ForeignCacheData"))) throw std::move(*failure);
        py::object error = nb::exception_object(*failure);
        nb::ExceptionBeingHandled handling(error);
        self.attr("logger").attr("warning")(
            "Refused a cache file holding foreign data; it is removed.",
            py::arg("with_traceback") = true);
        return py::none();
    }
    py::object source = entry.attr("path");
    bool kept = !source_bytes.is_none();
    py::object mtime = kept ? py::object(py::float_(source_mtime)) : stat_mtime(source);
    if (!same(mtime, entry.attr("mtime"))) {
        py::object hash = md5_hex(kept ? source_bytes : read_bytes(source));
        if (!same(hash, entry.attr("content_hash"))) return py::none();
        // Touched but unchanged: the entry is written again with the new
        // modification time, so later lookups cost one stat again instead of
        // a read and a hash each.
        entry.attr("mtime") = mtime;
        write_entry_file(self, key, self.attr("dump_entry")(entry));
    }
    entry.attr("from_cache") = true;
    if (truthy(nb::profile().attr("test_kind"))) {
        nb::module(nb::kTestHooksModule)
            .attr("test_hooks")
            .attr("record_event")(self.attr("name"), path);
    }
    return entry;
}

py::object cache_load(py::object self, py::object path, py::object source_bytes,
                      py::object source_mtime) {
    if (!source_bytes.is_none() && source_mtime.is_none()) {
        raise_type(PyExc_TypeError,
                   "source_mtime is required with source_bytes: the modification time taken "
                   "before the bytes were read");
    }
    py::object key = private_attr(self, "_entry_type").attr("key_for")(path);
    if (!caching_on() || is_disabled(self)) return py::none();
    py::object entry;
    auto failure = nb::run_catching(
        [&] { entry = load_checked(self, path, key, source_bytes, source_mtime); });
    if (!failure) {
        if (entry.is_none()) note_miss(self, key);
        return entry;
    }
    note_miss(self, key);
    py::object error = nb::exception_object(*failure);
    if (!truthy(imported("builtins").attr("isinstance")(error, py::handle(PyExc_Exception)))) {
        throw std::move(*failure);
    }
    {
        nb::ExceptionBeingHandled handling(error);
        self.attr("logger").attr("warning")(py::str("Couldn't load ") + py::str(self.attr("name")),
                                            py::arg("with_traceback") = true);
    }
    if (is_unit_run()) throw std::move(*failure);
    return py::none();
}

// Whether the entry may have been built while an error was swallowed: store
// is called while an exception is being handled, or a guard handled an error
// between this key's miss and now. Such a result is likely incomplete, and
// once stored it would be served without the error ever showing again.
bool built_under_error(py::handle self, py::handle key) {
    // New reference or NULL; never sets an error.
    py::object being_handled = py::reinterpret_steal<py::object>(PyErr_GetHandledException());
    bool handling = being_handled && !being_handled.is_none();
    py::dict pending = private_attr(self, "_pending");
    py::object at_miss = pending.attr("pop")(key, py::none());
    if (handling) return true;
    if (at_miss.is_none()) return false;
    return at_miss.cast<std::uint64_t>() !=
           nb::handled_error_count().load(std::memory_order_relaxed);
}

void cache_store(py::object self, py::object entry) {
    if (!caching_on() || is_disabled(self)) return;
    py::object entry_type = private_attr(self, "_entry_type");
    if (!py::type::of(entry).is(entry_type)) {
        raise_type(PyExc_TypeError, py::str("{} is not the entry class of this cache ({})")
                                        .format(py::type::of(entry).attr("__qualname__"),
                                                entry_type.attr("__qualname__"))
                                        .cast<std::string>());
    }
    if (truthy(entry.attr("from_cache")) && !truthy(entry.attr("is_stale"))) return;
    py::object key = entry.attr("key");
    if (built_under_error(self, key)) {
        self.attr("logger").attr("debug")("Not storing an entry built while an error was handled.");
        return;
    }
    write_entry_file(self, key, self.attr("dump_entry")(entry));
}

py::object build_disk_cache(py::module_& module, py::handle entry_var) {
    py::module_ typing = imported("typing");
    py::object field = dataclass_field();
    py::object optional = typing.attr("Optional");
    py::object path_type = imported("pathlib").attr("Path");
    py::object generic = typing.attr("Generic")[entry_var];

    py::object cls =
        ClassBuilder(module, "DiskCache", py::make_tuple(generic))
            .doc(
                "One named cache under <root>/.tessaro/<name>, over the entry type E. Subclass it "
                "as DiskCache[YourEntry]; list in `admitted_classes` the further classes that "
                "your entries hold, which loading may then restore.")
            .annotation("root", path_type)
            .annotation("name", imported("builtins").attr("str"))
            .annotation("folder", path_type)
            .attr("folder", field(py::arg("init") = false))
            .annotation("info_file", optional[path_type])
            .attr("info_file", field(py::arg("init") = false, py::arg("default") = py::none()))
            .annotation("info", optional[module.attr("CacheInfo")])
            .attr("info", field(py::arg("init") = false, py::arg("default") = py::none()))
            .annotation("logger", typing.attr("Any"))
            .attr("logger", field(py::arg("init") = false))
            .attr("admitted_classes", py::tuple())
            .method("__post_init__", &cache_post_init)
            .method("prepare", &cache_prepare)
            .method("reset", &cache_reset)
            .method("on_reset", [](py::object) {})
            .method(
                "dump_entry",
                [](py::object, py::object entry) {
                    py::module_ pickle = imported("pickle");
                    return pickle.attr("dumps")(
                        entry, py::arg("protocol") = pickle.attr("HIGHEST_PROTOCOL"));
                },
                py::arg("entry"))
            .method("load_entry", &cache_load_entry, py::arg("data"))
            .method("store", &cache_store, py::arg("entry"))
            .method("load", &cache_load, py::arg("path"), py::kw_only(),
                    py::arg("source_bytes") = py::none(), py::arg("source_mtime") = py::none())
            .build();
    return dataclass_maker()(cls);
}

}  // namespace

void bind_disk_cache(py::module_& runtime_utils) {
    py::module_ module = make_submodule(
        runtime_utils, "disk_cache", "Data derived from source files, kept on disk between runs.");
    py::module_ typing = imported("typing");
    py::object entry = build_cache_entry(module);
    module.attr("CacheEntry") = entry;

    py::dict info_fields;
    info_fields["version"] = imported("builtins").attr("str");
    py::object info = typing.attr("TypedDict")("CacheInfo", info_fields);
    info.attr("__module__") = module.attr("__name__");
    module.attr("CacheInfo") = info;

    py::object entry_var = typing.attr("TypeVar")("E", py::arg("bound") = entry);
    entry_var.attr("__module__") = module.attr("__name__");
    module.attr("E") = entry_var;

    py::object foreign = ClassBuilder(module, "ForeignCacheData",
                                      py::make_tuple(imported("pickle").attr("UnpicklingError")))
                             .doc("A cache file names a class that the cache does not admit.")
                             .build();
    module.attr("ForeignCacheData") = foreign;
    module.attr("RestrictedUnpickler") = build_unpickler(module, foreign);
    module.attr("DiskCache") = build_disk_cache(module, entry_var);
    set_all(module, {"DiskCache"});
}

}  // namespace ts
