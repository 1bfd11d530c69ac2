// The names that rewritten user code and the engine share. The guards are
// generated from these, the injector publishes the builtins under them, and
// the next steps of the engine (marking and restarting frames) read the same
// ones, so none is spelt twice.
#pragma once

namespace ts::frames {

// The frame local that marks a frame for reload. Guards read it as a string
// literal, so it is among the constants of every guarded code object: that
// is how guarded code is told from plain code (is_injected).
inline constexpr const char* kModeLocal = "__ts_mode__";
inline constexpr const char* kMementosLocal = "__mementos__";
inline constexpr const char* kSysBuiltin = "__ts_sys__";
inline constexpr const char* kIndentUnit = "    ";

// Values of the mode local (CodeInjector.FrameReloadMode).
inline constexpr const char* kRestart = "Restart";
inline constexpr const char* kDrop = "Drop";
inline constexpr const char* kStale = "Stale";

// Names that the guards leave in a class or module namespace while its body
// runs; the body's end removes them (release_namespace).
inline constexpr const char* kResultLocal = "__ts_result__";
inline constexpr const char* kReturnLocal = "__ts_return__";
inline constexpr const char* kPassLocal = "__ts_pass__";

// builtins entries read by guarded code.
inline constexpr const char* kArmedBuiltin = "__ts_armed__";
inline constexpr const char* kReleaseBuiltin = "__ts_release__";
inline constexpr const char* kEndBodyBuiltin = "__ts_end_body__";
inline constexpr const char* kSleepBuiltin = "__ts_sleep__";
inline constexpr const char* kParkedBuiltin = "__ts_parked__";
inline constexpr const char* kReturnFromModuleBuiltin = "__ReturnFromModule__";
inline constexpr const char* kFunctionMementosBuiltin = "__create_function_mementos__";
inline constexpr const char* kModuleMementosBuiltin = "__create_module_mementos__";
inline constexpr const char* kClassMementosBuiltin = "__create_class_mementos__";
inline constexpr const char* kMethodHandlerBuiltin = "__method_frame_reload_handler__";
inline constexpr const char* kFunctionHandlerBuiltin = "__function_frame_reload_handler__";
inline constexpr const char* kModuleHandlerBuiltin = "__module_frame_reload_handler__";
inline constexpr const char* kClassHandlerBuiltin = "__class_frame_reload_handler__";

inline constexpr const char* kFrameReloadModule = "tessaro.reloader.frames.frame_reload";

}  // namespace ts::frames
