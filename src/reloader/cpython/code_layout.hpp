// What the code-object tools need to know about code objects and dicts of
// CPython 3.11 in particular.
#pragma once

#include <pybind11/pybind11.h>

#include <array>

#include "cpython/version.hpp"

namespace ts::cpython {

namespace py = pybind11;

// The keyword fields of code.replace() on 3.11, in the positional order of
// types.CodeType's constructor (Objects/clinic/codeobject.c.h, code_new):
// 3.11 added co_qualname and co_exceptiontable and replaced co_lnotab by
// co_linetable, so there are eighteen where 3.9 had sixteen.
inline constexpr std::array<const char*, 18> code_field_names = {
    "co_argcount",  "co_posonlyargcount", "co_kwonlyargcount", "co_nlocals",
    "co_stacksize", "co_flags",           "co_code",           "co_consts",
    "co_names",     "co_varnames",        "co_filename",       "co_name",
    "co_qualname",  "co_firstlineno",     "co_linetable",      "co_exceptiontable",
    "co_freevars",  "co_cellvars",
};

// The attribute holding the line table (3.11: the compressed location table
// of Objects/locations.md; co_lnotab is only a computed, deprecated view).
inline constexpr const char* line_table_field = "co_linetable";

// co_firstlineno, read from the struct (Include/cpython/code.h). GIL: held;
// runs no Python code; cannot raise. `code` must be a code object.
int code_first_line(PyObject* code) noexcept;

// co_filename, co_name, co_qualname (borrowed strings) and co_flags, read
// from the struct (Include/cpython/code.h; co_qualname is new in 3.11). GIL:
// held; run no Python code; cannot raise.
PyObject* code_filename(PyCodeObject* code) noexcept;
PyObject* code_name(PyCodeObject* code) noexcept;
PyObject* code_qualname(PyCodeObject* code) noexcept;
int code_flags(PyCodeObject* code) noexcept;

// co_consts, read from the struct (Include/cpython/code.h): a borrowed tuple.
// GIL: held; runs no Python code; cannot raise. `code` must be a code object.
PyObject* code_constants(PyObject* code) noexcept;

// The code a compile of the same text `lines` lines further down makes of
// it: `code` and every code nested in it with co_firstlineno moved. 3.11's
// location table (Objects/locations.md) holds each entry's line as a delta
// from the one before, starting at co_firstlineno, and its end line as a
// delta from the start, so moving co_firstlineno moves every position.
// GIL: held; runs code.replace; raises what it raises; new reference.
py::object moved_code(py::handle code, long long lines);

// A location table with one statement's end moved: every location that
// starts after line `last` moves by `lines`, and one that ends where the
// statement ended, at (`last`, `end_column`), ends at (`last` + `lines`,
// `new_end_column`) instead. The result is the table the compiler writes
// for those positions (the same entries, each in the form it would choose).
// Empty when a location starts or ends on lines `first` to `last` otherwise
// (the statement's body, which a module code holds no location of), or the
// table cannot be read. 3.11's table (Objects/locations.md): an entry's
// first byte holds a form and a length; line deltas are signed varints from
// the entry before, columns one more than their offset. GIL: held; runs no
// Python code; raises only MemoryError.
py::bytes moved_statement_end(py::handle table, int first_line, long long first, long long last,
                              long long end_column, long long lines, long long new_end_column);

// Iterates `dict` like PyDict_Next and also gives the hash the dict stored
// for the key, so that copying entries never rehashes a code object (whose
// hash walks its bytecode and constants on every call). Relies on the
// private _PyDict_Next of Include/cpython/dictobject.h. GIL: held; runs no
// Python code; cannot raise. Borrowed key and value.
bool dict_next_with_hash(PyObject* dict, Py_ssize_t* pos, PyObject** key, PyObject** value,
                         Py_hash_t* hash) noexcept;

// Inserts with a known hash (private _PyDict_SetItem_KnownHash of
// Include/cpython/dictobject.h). Same semantics as PyDict_SetItem: an
// existing equal key keeps its position and key object, the value is
// replaced. GIL: held; may run Python code (key comparison); raises
// py::error_already_set.
void dict_set_known_hash(PyObject* dict, PyObject* key, PyObject* value, Py_hash_t hash);

}  // namespace ts::cpython
