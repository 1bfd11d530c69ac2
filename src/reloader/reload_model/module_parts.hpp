// The parts of tessaro.reloader.reload_model.module_reload beside the
// bytecode snapshot: the module kind (ModuleObject), the sandbox that runs a
// changed file's new text in a fresh module (SandboxModule, ModuleKindName),
// the action that brings a loaded module up to date (ModuleUpdate) and the
// core's table of loaded modules (ModuleRegistry).
//
// Every class is a genuine Python dataclass made with ClassBuilder: the
// module kind derives from the object model's SymbolicContainer, the update
// from ReloadAction, and both are subclassed by tests and read by other
// subsystems through their Python attributes.
//
// A reload of one file, as ModuleUpdate runs it:
// 1. the live module's tree is rebuilt from the live module (process_module);
// 2. a SandboxModule reads and parses the file once (its ParsedModule is
//    registered in the source registry at once), compiles that tree and runs
//    it in a fresh module, with builtins put back afterwards;
// 3. the two trees are compared and the actions executed;
// 4. the live module moves onto the sandbox's parsed module.
// Until step 4 nothing of the live module or the source registry is left
// changed by a failure: the registry's entries for the path are put back
// before the error leaves, and undo moves all of it back.
//
// All functions: GIL held; they run Python code and may raise.
#pragma once

#include <pybind11/pybind11.h>

namespace ts::module_reload {

namespace py = pybind11;

// The classes, as built (never the ones a test binds in their place).
struct Classes {
    py::object module_object;
    py::object sandbox;
    py::object update;
    py::object registry;
};
Classes& classes();

// Builders, in this order: each fills its slot of `classes()` and binds the
// class on `module`.
void build_module_object(py::module_& module);
void build_sandbox_module(py::module_& module);
void build_module_update(py::module_& module);
void build_module_registry(py::module_& module);

// --- shared by the module kind and the sandbox ---------------------------------

// The running core's code injector, or None.
py::object code_injector();

// The source pass of the import hook, or null when the hook was never
// imported (then no module waits for its tree). GIL: held; raises.
py::object import_hook_source_pass();

// The syntax tree of a module node's parsed module (kept on it after a
// key-cache hit, so the add actions reuse the one parse).
py::object module_tree(py::object self);

// compile() of a user's tree, or of the source bytes it was read from: a
// SyntaxError or ValueError (what compile raises for user text the parser
// accepts: a top-level `return`, a late `__future__` import) is the user's,
// logged as "User Error" and raised as UserCodeError; any other error
// propagates unchanged.
py::object compile_user_tree(py::object tree, py::handle filename);

// The injected code of `tree` for the module node: the injector rewrites a
// copy (it works in place and the tree is shared).
py::object inject_copy(py::object injector, py::object self, py::object tree);

// A snapshot of `code` for the module node's file, stored in the registry's
// bytecode cache; hash and mtime come from the bytes the parse read.
// `injected` says whether the code carries reload guards.
void store_snapshot(py::object self, py::object code, bool injected);
// The same store as a callable with no arguments, for later: it holds the
// cache, the path, the code and the stamp, not the module node.
py::object snapshot_writer(py::object self, py::object code, bool injected);

// Builds the module node's source tree from the bytes it kept, when it has
// none yet (through the import hook's source pass when it is built).
void ensure_tree(py::object self);

// Runs a module body's code in `namespace_` as the import machinery does
// (through _call_with_frames_removed); StopExecution ends it normally.
void run_module_body(py::handle code, py::handle namespace_);

// The source bytes and mtime that the module node's parsed module read, as
// keyword arguments for the disk cache.
py::dict read_stamp(py::object self);

}  // namespace ts::module_reload
