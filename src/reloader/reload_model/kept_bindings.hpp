// Which assignments an edit left alone, and the live objects they keep.
//
// A reload runs the whole new text in a sandbox, so every module-level and
// class-level assignment makes a new object there: a new lock, an empty
// cache, a new Flask app, a new in-memory database. Compared by value with
// the live one, most of them differ, and installing them would replace the
// running program's state by a fresh copy though the user never touched
// the statement. So a binding whose statement text the edit left unchanged
// is kept: the live object stays, with its contents, whatever the new text
// would compute (`X = compute()` after `compute` changed keeps X too). An
// edited statement is compared as before.
//
// A statement is unchanged when the lines of the one assignment that binds
// the name in the new text are, line for line, the old text's lines at the
// place the old key of the name puts its value. The new text's statements
// come from its parsed module's records (no parse; a new tree read from the
// disk cache has none, and its text is parsed once); the old side needs
// only its keys and lines, so an old tree read from the disk cache serves
// as well. A name bound by more than one statement of its body, or by
// anything but a plain or annotated assignment, is not kept; augmented
// assignments (`n += 1`, at the top or in a block) are not counted, for
// they update the value another statement made: such a name is kept when
// that statement is and each update stands as it did, on the same way, in
// both texts' statements (`COUNT = 0` before a main script's
// `while True: COUNT += 1`).
// A name bound inside one compound statement (if, try, with, for, while)
// has no key to place it by: it is kept when each statement inside that
// binds it (an assignment, an augmented one, a for loop's target, a with
// statement's `as`) stands, with the header and branch of every block
// around it, as it did in the old text's compound statement binding it,
// read from both texts' statements (an old tree read from the disk cache
// has its text parsed).
// A function such a statement made (`f = make()`) is code: the container
// comparison still patches it in place, which keeps the object too.
#pragma once

#include <pybind11/pybind11.h>

namespace ts::objects {

namespace py = pybind11;

// The names of the children of `new_container` (a node of the sandbox's
// tree: its module, or a class made by a class statement) whose binding
// statement is unchanged from the text of `old_container` (the live node of
// the same place). Empty for every other pair of containers. GIL: held; may
// run Python (reads syntax nodes); raises what reading them raises; new
// reference.
py::set kept_names(py::handle old_container, py::handle new_container);

// Makes the sandbox's objects built from kept names the live objects, so
// that a reload never splits one live object into two: called once the
// sandbox module `sandbox` (its node) has run and before its tree is
// built, with the node of the live module `live`. GIL: held; may run
// Python; raises what the lookups raise.
void share_kept_objects(py::handle live, py::handle sandbox);

}  // namespace ts::objects
