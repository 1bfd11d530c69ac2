// The stored form of a module's key tree: the disk cache's entry file for a
// parsed source.
//
// A hit must cost far less than parsing the file again, and the generic
// pickle of the tree does not: every key and span goes through a class
// lookup, __new__ and __setstate__ with a dictionary of its own, and every
// block span carries its map from character offsets to lines (one tuple per
// line of its body, so a class's lines are stored once for the class and
// again for each method). This form is a pickle of plain data only: a table
// of classes, a table of field-name lists and one tuple of values per
// object, with references between objects as indexes. The offset maps are
// left out; they follow from the lines and are built again once the lines
// are back (rebuild_line_maps).
//
// Loading admits no class at all, so nothing but builtin data is ever made
// from the file; the objects are then built by the classes of the model
// named in the table, and by no other.
#pragma once

#include <pybind11/pybind11.h>

namespace ts::source {

namespace py = pybind11;

// The bytes of the tree under `key`, or a null object when the tree holds
// something this form cannot describe (a class of someone else's making, a
// field value that is not plain data): the caller then stores the generic
// pickle. GIL: held.
py::object encode_key_tree(py::handle key);

// Whether `data` is in this form (a cheap test of its header).
bool is_key_tree_data(py::handle data);

// The root key rebuilt from bytes made by encode_key_tree. Raises ValueError
// for data that is not a well-formed tree and pickle's errors for a damaged
// file. The spans have no lines yet. GIL: held.
py::object decode_key_tree(py::handle data);

// Gives every block span in the tree under `key` that has no offset map one
// of its lines as they are now (built when first read). Call after
// set_source_lines. GIL: held.
void rebuild_line_maps(py::handle key);

}  // namespace ts::source
