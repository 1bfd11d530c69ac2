#include "runtime_utils/platform_signals.hpp"

#include <array>
#include <string_view>

#include "support/submodule.hpp"

namespace ts {

namespace {

constexpr const char* kModuleName = "tessaro.reloader.runtime_utils.platform_signals";

// Linux's list; macOS has the same without SIGRTMIN, the first entry.
constexpr std::array<const char*, 15> kPosixSignals = {
    "SIGRTMIN", "SIGHUP",  "SIGQUIT", "SIGILL",  "SIGINT",  "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",   "SIGUSR1", "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM",
};
constexpr std::array<const char*, 6> kWindowsSignals = {
    "SIGILL", "SIGINT", "SIGABRT", "SIGFPE", "SIGSEGV", "SIGTERM",
};

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

template <std::size_t N>
py::list lookup(const std::array<const char*, N>& names, std::size_t first) {
    py::object members = py::module_::import("signal").attr("Signals");
    py::list result;
    for (std::size_t i = first; i < N; ++i) {
        py::object member = py::getattr(members, names[i], py::none());
        if (!member.is_none()) result.append(member);
    }
    return result;
}

py::object platform_module() { return py::module_::import(kModuleName); }

bool platform_is(const char* name) {
    return py::str(platform_module().attr("__platform__")).cast<std::string>() == name;
}

}  // namespace

std::string platform_name_for(const std::string& identifier) {
    std::string_view id(identifier);
    if (starts_with(id, "linux")) return kPlatformLinux;
    if (starts_with(id, "darwin")) return kPlatformDarwin;
    if (starts_with(id, "win32") || starts_with(id, "cygwin") || starts_with(id, "msys")) {
        return kPlatformWindows;
    }
    if (id.find("bsd") != std::string_view::npos || starts_with(id, "dragonfly")) {
        return kPlatformBsd;
    }
    return kPlatformUnknown;
}

const char* separator_for(const std::string& platform) {
    return platform == kPlatformWindows ? "\\" : "/";
}

py::list signals_for(const std::string& platform) {
    if (platform == kPlatformLinux) return lookup(kPosixSignals, 0);
    if (platform == kPlatformDarwin) return lookup(kPosixSignals, 1);
    if (platform == kPlatformWindows) return lookup(kWindowsSignals, 0);
    return py::list();
}

std::string current_platform() {
    return py::str(platform_module().attr("__platform__")).cast<std::string>();
}

void register_platform_signals(py::module_& package) {
    py::module_ module = make_submodule(
        package, "platform_signals",
        "The platform name, the path separator and the signals the system handles, fixed at load.");
    module.attr("PLATFORM_WINDOWS") = kPlatformWindows;
    module.attr("PLATFORM_LINUX") = kPlatformLinux;
    module.attr("PLATFORM_BSD") = kPlatformBsd;
    module.attr("PLATFORM_DARWIN") = kPlatformDarwin;
    module.attr("PLATFORM_UNKNOWN") = kPlatformUnknown;

    module.def(
        "detect_platform_name",
        [](py::object identifier) {
            if (identifier.is_none()) identifier = py::module_::import("sys").attr("platform");
            return platform_name_for(identifier.cast<std::string>());
        },
        py::arg("identifier") = py::none(),
        "The platform name of the running system, or of the given sys.platform identifier.");
    module.def("is_linux", [] { return platform_is(kPlatformLinux); });
    module.def("is_bsd", [] { return platform_is(kPlatformBsd); });
    module.def("is_darwin", [] { return platform_is(kPlatformDarwin); });
    module.def("is_windows", [] { return platform_is(kPlatformWindows); });
    module.def(
        "separator_for_platform",
        [](const std::string& platform) { return separator_for(platform); }, py::arg("platform"),
        "The path separator used on the named platform.");
    module.def(
        "signals_for_platform", [](const std::string& platform) { return signals_for(platform); },
        py::arg("platform"), "A new list of the signals handled on the named platform.");

    // Fixed once, in this order: name, separator, signals.
    std::string platform = module.attr("detect_platform_name")().cast<std::string>();
    module.attr("__platform__") = platform;
    module.attr("path_separator") = separator_for(platform);
    module.attr("handled_signals") = signals_for(platform);
}

}  // namespace ts
