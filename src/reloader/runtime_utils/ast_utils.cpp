// Syntax-tree helpers.
//
// Line stamping: 3.11's compile checks positions ("AST node line range (2, 1)
// is not valid" is a ValueError), so a stamped node gets end_lineno equal to
// lineno, and, since the node now sits on one line, an end column that is
// not before its start column. The walk is iterative (long operator chains
// nest deeply) and keeps no per-node state: Load(), Store() and the
// operator nodes are process-wide singletons shared by every tree.
#include "runtime_utils/ast_utils.hpp"

#include <utility>
#include <vector>

#include "support/submodule.hpp"

namespace ts {

py::object compile_to_ast(py::object source, py::object filename, py::object mode) {
    py::object only_ast = py::module_::import("_ast").attr("PyCF_ONLY_AST");
    return py::module_::import("builtins")
        .attr("compile")(source, filename, mode, only_ast, py::arg("dont_inherit") = true);
}

// The compiler is asked rather than told: only some features still set a
// flag (3.11 records `annotations` and `barry_as_FLUFL`; `generator_stop`
// and the older ones are mandatory and set nothing), and a flag passed that
// the module's own compile would not set lands in every code object's
// co_flags, so the code would differ from a fresh import's. The opening
// statements are compiled alone, with no future passed in, and their
// code's future bits are the answer. A feature the compiler refuses is the
// whole text's error, reported by its own compile: here it gives 0.
int future_flags(py::handle tree) {
    py::module_ ast = py::module_::import("ast");
    if (!py::isinstance(tree, ast.attr("Module"))) return 0;
    py::object import_from = ast.attr("ImportFrom");
    py::object expr = ast.attr("Expr");
    py::object constant = ast.attr("Constant");
    py::list lead;
    bool imports = false;
    for (py::handle statement : tree.attr("body")) {
        if (py::isinstance(statement, import_from)) {
            py::object module = statement.attr("module");
            if (module.is_none() || !py::str(module).equal(py::str("__future__"))) break;
            imports = true;
        } else if (py::len(lead) != 0 || !py::isinstance(statement, expr) ||
                   !py::isinstance(statement.attr("value"), constant) ||
                   !PyUnicode_Check(statement.attr("value").attr("value").ptr())) {
            break;
        }
        lead.append(statement);
    }
    if (!imports) return 0;
    py::module_ future = py::module_::import("__future__");
    int all_features = 0;
    for (py::handle name : future.attr("all_feature_names"))
        all_features |= future.attr(name).attr("compiler_flag").cast<int>();
    py::object code;
    try {
        code = py::module_::import("builtins")
                   .attr("compile")(ast.attr("Module")(py::arg("body") = lead,
                                                       py::arg("type_ignores") = py::list()),
                                    "<future>", "exec", py::arg("dont_inherit") = true);
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_SyntaxError) || error.matches(PyExc_ValueError)) return 0;
        throw;
    }
    return code.attr("co_flags").cast<int>() & all_features;
}

py::list parse_statements(py::object source) {
    py::object tree = compile_to_ast(source, py::str("<unknown>"), py::str("exec"));
    return py::list(tree.attr("body"));
}

py::object set_line_numbers(py::object tree, py::object line) {
    py::object ast_type = py::module_::import("ast").attr("AST");
    py::str lineno("lineno"), end_lineno("end_lineno");
    py::str col_offset("col_offset"), end_col_offset("end_col_offset");
    py::str fields_name("_fields");

    auto is_node = [&](py::handle value) {
        return PyObject_IsInstance(value.ptr(), ast_type.ptr()) == 1;
    };
    auto stamp = [&](py::handle node) {
        py::setattr(node, lineno, line);
        py::setattr(node, end_lineno, line);
        py::object start = py::getattr(node, col_offset, py::none());
        py::object end = py::getattr(node, end_col_offset, py::none());
        if (PyLong_Check(start.ptr()) && PyLong_Check(end.ptr()) &&
            PyObject_RichCompareBool(end.ptr(), start.ptr(), Py_LT) == 1) {
            py::setattr(node, end_col_offset, start);
        }
    };

    // Post order: a node is stamped once all of its children are, children
    // in field order and list order.
    std::vector<std::pair<py::object, bool>> stack;
    stack.emplace_back(tree, false);
    while (!stack.empty()) {
        auto [node, expanded] = std::move(stack.back());
        stack.pop_back();
        if (expanded) {
            stamp(node);
            continue;
        }
        stack.emplace_back(node, true);
        std::vector<py::object> children;
        py::object fields = py::getattr(node, fields_name, py::tuple());
        for (py::handle field : fields) {
            py::object value = py::getattr(node, field, py::none());
            if (is_node(value)) {
                children.push_back(value);
            } else if (PyList_Check(value.ptr())) {
                for (py::handle item : value) {
                    if (is_node(item)) children.push_back(py::reinterpret_borrow<py::object>(item));
                }
            }
        }
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            stack.emplace_back(*it, false);
    }
    return tree;
}

void bind_ast_utils(py::module_ package) {
    py::module_ module =
        make_submodule(package, "ast_utils", "Parsing source to syntax trees; line stamping.");
    py::object ast = py::module_::import("ast");
    module.attr("T") =
        py::module_::import("typing").attr("TypeVar")("T", py::arg("bound") = ast.attr("AST"));
    module.def("compile_to_ast", &compile_to_ast, py::arg("source"),
               py::arg("filename") = "<unknown>", py::arg("mode") = "exec",
               "The syntax tree of `source`, parsed by the interpreter's compiler.");
    module.def("set_line_numbers", &set_line_numbers, py::arg("tree"), py::arg("line"),
               "Stamps `line` as the line of every node of `tree`; returns `tree`.");
    module.def("future_flags", &future_flags, py::arg("tree"),
               "The compiler flags of the `from __future__` imports that open the module `tree`.");
    module.def("parse_statements", &parse_statements, py::arg("source"),
               "The top-level statements of `source`, in source order.");
}

}  // namespace ts
