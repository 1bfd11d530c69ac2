// tessaro.reloader.reload_model.object_kinds: the kinds of live objects a
// module holds, and how each is brought up to date by a reload.
//
// - Functions (FunctionObject) are patched in place: the live function keeps
//   its identity and takes the new code, defaults, keyword defaults,
//   annotations and docstring, so every holder of it runs the new body.
//   Only a changed decorator line or a change of type replaces it (a deep
//   update, built against the live module's globals, never the sandbox's).
// - Wrapped functions (decorated closures, lru_cache wrappers, callable
//   objects storing the function) patch the function behind the wrapper;
//   lambdas are functions compared by text. A function bound under another
//   name is a MockedFunctionObject, rebound like a variable.
// - Variables and references are rebound; dictionaries and lists keep their
//   identity and are patched in place; a changed tuple replaces the old one
//   everywhere it is held; imports and `__all__` are rebound.
//
// How a function kind finds its function (get_function), unwraps a wrapper
// and recognises its objects is a strategy picked per kind from one table
// (kFunctionKinds), not inherited through the class order, so a member kind
// that combines a mixin with another base gets exactly the operations it
// names. A kind's actions are its nested classes (Update, Move, Add,
// DeepUpdate), looked up on the node's class when compare makes them, so a
// derived kind replaces an action by nesting its own.
//
// All operations: GIL held; they run Python code and may raise.
#pragma once

#include <pybind11/pybind11.h>

#include "support/pyclass.hpp"

namespace ts {

namespace py = pybind11;

// Gives a class being built the operations of the function kind named
// `row` ("FunctionObject", "DecoratedClosureObject", "CachedFunctionObject",
// "DecoratedCallableObject", "LambdaObject", or a mixin's name): its
// recogniser is_kind_of, get_function, wrapper_chain and, for the wrapped
// kinds, unwrap. For kinds that combine a function strategy with another
// base (the member kinds). Throws std::invalid_argument for another name.
// GIL: held.
void add_function_strategy(ClassBuilder& builder, const char* row);

// Lets the walks call the get_function that add_function_strategy gave the
// class `cls` under `row` without the interpreter, as they call the
// function kinds' own (a reload asks it of every method and accessor,
// several times). A subclass that defines its own is still asked through
// Python. Call once the class is final. GIL: held; throws
// std::invalid_argument for an unknown row.
void note_function_strategy(py::handle cls, const char* row);

// The objects from `start` (a wrapper the node's live object holds, such as
// a classmethod's __func__) down to the function the node patches: the
// function its definition made, found by its code through __wrapped__ and
// closure cells, else the innermost one reached. GIL: held; runs Python
// (attribute reads); may raise. New reference.
py::list wrapped_function_chain(py::object node, py::object start);

// The syntax tree of a parsed module: its own, or after a disk-cache hit one
// parse of its text, kept for the next caller. GIL: held; may raise. New
// reference.
py::object module_syntax_tree(py::object parsed);

// The code of `statement`, one top-level statement of the module text whose
// syntax tree is `tree`, compiled alone as a module of that statement: with
// the file's positions, the future features `tree` imports, and, with the
// frame engine on, reload guards (on a copy, unless `rewritable` says the
// statement is the caller's own). GIL: held; runs Python; compile errors
// propagate unchanged. New reference.
py::object compile_alone(py::object statement, py::object tree, py::handle path,
                         bool rewritable = false);

// Creates `<package>.object_kinds` (package: tessaro.reloader.reload_model)
// and fills it; imports the object model by its dotted name. GIL: held.
void register_object_kinds(py::module_& package);

}  // namespace ts
