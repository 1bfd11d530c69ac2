// Compiling a new text without compiling again what its unchanged
// definitions compiled to.
//
// A reload runs the whole new text, so it used to compile all of it: for a
// one-function edit of a large module that was a quarter to a third of the
// reload, as much as importlib.reload's whole compile. Yet a top-level def or
// class statement whose text is unchanged compiles to the same code object
// again. What the compiler makes of it depends only on its text, its place,
// the file name, the future flags and which names the module's imports
// bind (3.11 compiles a call on an imported module's attribute otherwise
// than other method calls): at module level a function's free names are
// globals and a class body's cells are its own, so nothing else of the
// rest of the module enters its code. Code kept under other imports is
// dropped and the text compiled whole. So the body of each such definition is
// cut out of the text before compiling, and the throw-away code the cut
// statement compiles to is replaced, in the module code's constants, by the
// code the older text compiled it to. The module's own code is compiled from
// the text as always.
//
// The cut keeps every position the module's code records: the body's lines
// are blanked, and its last line holds a filler expression at the body's
// indentation that ends where the body ended, so the statement keeps its
// start, its end, its decorators', defaults' and bases' places, and the line
// count. A definition that moved takes its older code moved by as many
// lines. A changed definition's body is cut too and compiled on its own,
// from a text of its lines and the module's imports alone: so when the cut text is the one the
// older text cut to (an edit inside bodies), the module code that compiled
// to is taken over, and only the changed definitions are compiled.
// tests/reload_model/test_kept_code.py compares the result with a compile
// of the real text, constant by constant.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace ts::source {
class ParsedModule;
}

namespace ts::module_reload {

namespace py = pybind11;

// The code of `parsed`'s whole text (the module code a compile of it under
// `filename` makes, future flags included), compiled with the bodies of the
// definitions whose older code still fits cut out and that code put in
// their place; the statements then hold the code of the new text. Besides
// what its kept statements carry, a definition whose lines are those of one
// of `older` (the parsed module of the text before, or null) takes that
// one's code. Null when
// no definition has such code, or when anything does not fit (a text whose
// lines the compiler counts otherwise, a cut compile that fails, a stub not
// found): the caller compiles the text itself. GIL: held; runs the
// compiler; raises only what building the text's objects raises.
// With `left_out` (a flag per top-level statement), what is compiled is the
// text without those statements, their lines blank: the code of the module
// the statements left in make, as a main script's trial run executes it.
py::object compile_keeping_definitions(source::ParsedModule& parsed,
                                       const source::ParsedModule* older, py::handle filename,
                                       const std::vector<bool>* left_out = nullptr);

// Notes, for each def and class statement of `parsed` that holds no code
// for its place yet, what it compiled to in `code` (the module code of the
// whole text, compiled from it however): a later text keeping the statement
// takes that code over. GIL: held; runs no Python code but attribute reads
// of syntax nodes; raises what they raise.
void note_definition_code(source::ParsedModule& parsed, py::handle code);

// Takes `parsed`'s loaded code (see ParsedModule::loaded_code), once: its
// definitions' code is noted as note_definition_code notes it, and the
// module code is kept as the code of the text's cut, so that the first
// reload of an edit inside bodies compiles only the changed definitions, as
// later ones do. Nothing is taken from a tree not built whole from this
// text. GIL: held; raises what reading the syntax nodes raises.
void take_loaded_code(source::ParsedModule& parsed, py::handle filename);

}  // namespace ts::module_reload
