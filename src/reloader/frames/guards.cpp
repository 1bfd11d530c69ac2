// Reload guards and their passes (see the header).
//
// The function guard's fast path. The guard of 12-odd statements that tests
// `'__ts_mode__' in locals()` on every call made fib(25) four times slower:
// locals() copies every fast local into a dict. The guard here is one test
// of a builtins flag, `__ts_armed__`, which is false unless an active
// plug-in offers mementos or a frame has been marked for reload:
//
//     def f(a, *rest, b, **kw):
//         """docstring, kept first"""
//         global g                      # hoisted, see below
//         if not __ts_armed__:          # the guard's line: the body's first
//             <body as written>
//         else:
//             if '__ts_mode__' in locals():
//                 ...Restart / Drop branches, returning before the try...
//             __mementos__ = __create_function_mementos__()
//             try:
//                 <a copy of the body>
//             finally:
//                 if __mementos__:
//                     __ts_release__(__mementos__)
//
// An ordinary call runs two instructions (LOAD_GLOBAL, a jump not taken)
// before the body as written, and no clean-up at its returns. The price is
// code size: each guarded body is compiled twice. The plain copy comes first
// so that a jump to one of its lines (the debugger's "set next statement")
// lands in the copy that has no `finally` reading `__mementos__`.
//
// Because the body appears twice, `global` and `nonlocal` statements of the
// function's own scope are hoisted ahead of the guard, and replaced by `pass`
// where a block would be left empty: a second `global x` after a use of x
// is a SyntaxError.
// Hoisting does not change their meaning, which holds for the whole scope.
//
// Line numbers. A debugger must see the line events of the plain code and
// no more. The guards used to carry the `def` (or `class`) line, so a step
// into a call stopped on the `def` line on entry and again on return, and a
// breakpoint on a `def` line fired on every call. CPython 3.11 emits a line
// event when an instruction's line differs from the previous one's, and
// none for an instruction without a line. So the guard's tests carry the
// line of the body's first statement (the event that line gets anyway), and
// the code that runs after the body (the `finally` clean-up, the end of a
// class body) carries no line: the compiler gives such an instruction the
// line of the one before it, or none on an exception path.
#include "frames/guards.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "frames/names.hpp"
#include "runtime_utils/ast_utils.hpp"
#include "source/native.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"

namespace ts::frames {

namespace {

std::string quoted(const char* text) { return std::string("'") + text + "'"; }

// A frame whose new code failed parks in the Restart branch until an edit
// releases it, then runs the handler again. It used to loop for ever in
// `while True: sleep()`, which only a jump could leave: a thread the IDE had
// resumed after the error stop was never restarted by a later fix. The
// retry and the return share the guard's line with the code before them and
// come after no backward jump, so a retry that works emits no line event in
// the old frame; one that fails jumps back to the park, and that back edge
// is its error stop. `__ts_parked__` turns the frame's line events off once
// the park has made its error stop (code_injector.cpp).
std::string function_guard_text() {
    const std::string mode = quoted(kModeLocal);
    const std::string mementos = kMementosLocal;
    const std::string handler_call = std::string(kResultLocal) + " = " + kMethodHandlerBuiltin +
                                     "([], {}, locals().get(" + quoted(kMementosLocal) +
                                     ") or [])\n";
    return std::string("if not ") + kArmedBuiltin + ":\n" +
           "    pass\n"
           "else:\n"
           "    if " +
           mode + " in locals():\n" + "        if locals()[" + mode + "] == " + quoted(kRestart) +
           ":\n" + "            " + handler_call + "            while " + kResultLocal +
           ".error:\n" + "                while " + kParkedBuiltin + "():\n" +
           "                    " + kSleepBuiltin + "()\n" + "                " + handler_call +
           "            return " + kResultLocal + ".ret\n" + "        elif locals()[" + mode +
           "] == " + quoted(kDrop) + ":\n" + "            return None\n" + "    " + mementos +
           " = " + kFunctionMementosBuiltin + "()\n" +
           "    try:\n"
           "        pass\n"
           "    finally:\n"
           "        if " +
           mementos + ":\n" + "            " + kReleaseBuiltin + "(" + mementos + ")\n";
}

// A debugger stops a class body at the first event of its first line, which
// is the guard's test now, before the mementos exist: a restart from there
// hands over none.
std::string class_guard_text() {
    const std::string mode = quoted(kModeLocal);
    const std::string ind = kIndentUnit;
    return "if " + mode + " in locals():\n" + ind + "if locals()[" + mode +
           "] == " + quoted(kRestart) + ":\n" + ind + ind + kResultLocal + " = " +
           kClassHandlerBuiltin + "(locals().get(" + quoted(kMementosLocal) + ") or [])\n" + ind +
           ind + "if " + kResultLocal + ".error:\n" + ind + ind + ind + "while True:\n" + ind +
           ind + ind + ind + kSleepBuiltin + "()\n" + ind + ind + "else: " + kReturnLocal +
           " = locals().update(" + kResultLocal + ".ret)\n" + ind + "elif locals()[" + mode +
           "] == " + quoted(kDrop) + ":\n" + ind + ind + kPassLocal + " = True\n" + "else:\n" +
           ind + kMementosLocal + " = " + kClassMementosBuiltin + "()\n" + kEndBodyBuiltin +
           "(locals())\n";
}

std::string module_guard_text() {
    const std::string mode = quoted(kModeLocal);
    const std::string end = std::string(kEndBodyBuiltin) + "(globals())";
    return "if " + mode + " in locals():\n" + "   if locals()[" + mode +
           "] == " + quoted(kRestart) + ":\n" + "        " + kResultLocal + " = " +
           kModuleHandlerBuiltin + "(" + kMementosLocal + ")\n" + "        if " + kResultLocal +
           ".error:\n" + "            while True:\n" + "                " + kSleepBuiltin + "()\n" +
           "        else:\n" + "            globals().update(" + kResultLocal + ".ret.__dict__);" +
           end + ";raise " + kReturnFromModuleBuiltin + "\n" + "   elif locals()[" + mode +
           "] == " + quoted(kDrop) + ":\n" + "        " + end + ";raise " +
           kReturnFromModuleBuiltin + "\n" + kMementosLocal + " = " + kModuleMementosBuiltin +
           "()\n" + end + "\n";
}

// The parsed templates and the node classes the passes test against.
struct GuardKit {
    bool ready = false;
    py::object function_guard;  // [If]
    py::object class_guard;     // [If, end call]
    py::object module_guard;    // [If, mementos assignment, end call]
    py::object super_anchor;    // [If]
    py::object deepcopy;
    py::object function_def, class_def, async_function_def, import_from, expr, constant, global,
        nonlocal, pass, name, load, starred;
};

GuardKit& kit() {
    GuardKit& k = State::get().slot<GuardKit>();
    if (k.ready) return k;
    py::module_ ast = py::module_::import("ast");
    k.function_guard = parse_statements(py::str(function_guard_text()));
    k.class_guard = parse_statements(py::str(class_guard_text()));
    k.module_guard = parse_statements(py::str(module_guard_text()));
    k.super_anchor = parse_statements(py::str("if False:\n    super()\n"));
    k.deepcopy = py::module_::import("copy").attr("deepcopy");
    k.function_def = ast.attr("FunctionDef");
    k.class_def = ast.attr("ClassDef");
    k.async_function_def = ast.attr("AsyncFunctionDef");
    k.import_from = ast.attr("ImportFrom");
    k.expr = ast.attr("Expr");
    k.constant = ast.attr("Constant");
    k.global = ast.attr("Global");
    k.nonlocal = ast.attr("Nonlocal");
    k.pass = ast.attr("Pass");
    k.name = ast.attr("Name");
    k.load = ast.attr("Load");
    k.starred = ast.attr("Starred");
    k.ready = true;
    return k;
}

bool is_a(py::handle node, const py::object& type) { return source::is_instance(node, type); }

py::object copy_of(const py::object& statement) { return kit().deepcopy(statement); }

bool is_docstring(py::handle statement) {
    GuardKit& k = kit();
    if (!is_a(statement, k.expr)) return false;
    py::object value = statement.attr("value");
    return is_a(value, k.constant) && PyUnicode_Check(value.attr("value").ptr());
}

bool is_future_import(py::handle statement) {
    if (!is_a(statement, kit().import_from)) return false;
    py::object module = statement.attr("module");
    return !module.is_none() && py::str(module).cast<std::string>() == "__future__";
}

py::object stamped(py::object node, int line) { return set_line_numbers(node, py::int_(line)); }

// The compiler's "no line": -1 in the tree.
constexpr int kNoLine = -1;

// The line of the first statement in `body` (a docstring left in front of
// the guard emits no code), or `fallback`: the line its first instruction
// carries, which for a decorated definition is its first decorator's.
int first_statement_line(const py::list& body, int fallback) {
    if (py::len(body) == 0) return fallback;
    py::object first = body[0];
    int line = first.attr("lineno").cast<int>();
    for (py::handle decorator : py::getattr(first, "decorator_list", py::list())) {
        line = std::min(line, decorator.attr("lineno").cast<int>());
    }
    return line;
}

// A node at `line`, column 0; set_line_numbers cannot add a missing column.
py::object located(const py::object& type, int line, py::kwargs fields) {
    fields["lineno"] = line;
    fields["end_lineno"] = line;
    fields["col_offset"] = 0;
    fields["end_col_offset"] = 0;
    return type(**fields);
}

py::object load_name(py::handle name, int line) {
    py::kwargs fields;
    fields["id"] = name;
    fields["ctx"] = kit().load();
    return located(kit().name, line, fields);
}

// The statement lists directly below a statement, in field order.
std::vector<py::list> statement_lists(py::handle statement) {
    std::vector<py::list> lists;
    for (const char* field : {"body", "handlers", "orelse", "finalbody", "cases"}) {
        py::object value = py::getattr(statement, field, py::none());
        if (!PyList_Check(value.ptr())) continue;
        py::list items = py::reinterpret_borrow<py::list>(value);
        if (std::string(field) == "handlers" || std::string(field) == "cases") {
            for (py::handle item : items) {
                py::object body = py::getattr(item, "body", py::none());
                if (PyList_Check(body.ptr()))
                    lists.push_back(py::reinterpret_borrow<py::list>(body));
            }
        } else {
            lists.push_back(items);
        }
    }
    return lists;
}

// The statements directly below a statement (a snapshot: visits may replace
// the lists of the nodes they rewrite).
std::vector<py::object> child_statements(py::handle statement) {
    std::vector<py::object> children;
    for (const py::list& list : statement_lists(statement)) {
        for (py::handle item : list) children.push_back(py::reinterpret_borrow<py::object>(item));
    }
    return children;
}

// Identity set of the nodes a pass has handled. Holds them, so that no
// address is reused while the pass runs.
class Seen {
public:
    bool add(const py::object& node) {
        if (!ids_.insert(node.ptr()).second) return false;
        held_.push_back(node);
        return true;
    }

private:
    std::unordered_set<PyObject*> ids_;
    std::vector<py::object> held_;
};

// Takes the global and nonlocal statements of one scope out of their lists
// (a list left empty gets a `pass` at the statement's place) and returns
// them, in order. Nested scopes keep theirs.
void take_declarations(const py::list& statements, std::vector<py::object>& taken) {
    GuardKit& k = kit();
    py::list kept;
    bool changed = false;
    for (py::handle item : statements) {
        py::object statement = py::reinterpret_borrow<py::object>(item);
        if (is_a(statement, k.global) || is_a(statement, k.nonlocal)) {
            taken.push_back(statement);
            changed = true;
            continue;
        }
        kept.append(statement);
        if (!is_a(statement, k.function_def) && !is_a(statement, k.async_function_def) &&
            !is_a(statement, k.class_def)) {
            for (const py::list& list : statement_lists(statement)) take_declarations(list, taken);
        }
    }
    if (!changed) return;
    if (py::len(kept) == 0) {
        py::object placeholder = k.pass();
        py::object first = taken.back();
        for (const char* field : {"lineno", "col_offset", "end_lineno", "end_col_offset"}) {
            placeholder.attr(field) = first.attr(field);
        }
        kept.append(placeholder);
    }
    statements[py::slice(0, static_cast<Py_ssize_t>(py::len(statements)), 1)] = kept;
}

// Splits a leading docstring off `body` (a list the caller owns).
py::list take_docstring(py::list& body) {
    py::list lead;
    if (py::len(body) > 0 && is_docstring(body[0])) {
        lead.append(body[0]);
        body = py::list(body[py::slice(1, static_cast<Py_ssize_t>(py::len(body)), 1)]);
    }
    return lead;
}

py::list concat(std::initializer_list<py::handle> lists) {
    py::list all;
    for (py::handle list : lists) {
        for (py::handle item : list) all.append(item);
    }
    return all;
}

// Restart passes every argument: the positional-only and ordinary ones and
// *args as the list, keyword-only ones and **kwargs as the dict, so that
// the handler's `new(*P, **K)` binds as the first call did.
void fill_restart_arguments(py::handle call, py::handle arguments, int line) {
    py::list positional;
    for (const char* field : {"posonlyargs", "args"}) {
        for (py::handle arg : arguments.attr(field))
            positional.append(load_name(arg.attr("arg"), line));
    }
    py::object vararg = arguments.attr("vararg");
    if (!vararg.is_none()) {
        py::kwargs fields;
        fields["value"] = load_name(vararg.attr("arg"), line);
        fields["ctx"] = kit().load();
        positional.append(located(kit().starred, line, fields));
    }
    py::list keys, values;
    for (py::handle arg : arguments.attr("kwonlyargs")) {
        py::kwargs fields;
        fields["value"] = arg.attr("arg");
        keys.append(located(kit().constant, line, fields));
        values.append(load_name(arg.attr("arg"), line));
    }
    py::object kwarg = arguments.attr("kwarg");
    if (!kwarg.is_none()) {
        keys.append(py::none());
        values.append(load_name(kwarg.attr("arg"), line));
    }
    py::list args = call.attr("args");
    args[0].attr("elts") = positional;
    args[1].attr("keys") = keys;
    args[1].attr("values") = values;
}

// The class guard's `if`, for the class pass to visit.
py::object place_class_guard(py::object node) {
    py::list body(node.attr("body"));
    py::list lead = take_docstring(body);
    int line = first_statement_line(body, node.attr("lineno").cast<int>());
    py::list guard = copy_of(kit().class_guard);
    py::object test = stamped(guard[0], line);
    stamped(guard[1], kNoLine);
    test.attr("orelse") = concat({test.attr("orelse"), body});
    node.attr("body") = concat({lead, guard});
    return test;
}

void insert_super_anchor(const py::object& function) {
    py::list body = function.attr("body");
    size_t at = py::len(body) > 0 && is_docstring(body[0]) ? 1 : 0;
    // The line of the statement it goes in front of: the guard takes its
    // line from the body's first statement, which the anchor becomes.
    int line = at < py::len(body) ? py::object(body[at]).attr("lineno").cast<int>()
                                  : function.attr("lineno").cast<int>();
    py::object anchor = stamped(copy_of(kit().super_anchor[py::int_(0)]), line);
    body.insert(at, anchor);
}

// Visits the statements below `node` down to the first node of `type` on
// each path, as a NodeTransformer with one visit method does, and hands each
// such node not seen yet to `act`; nothing below it is visited.
template <class Act>
void visit_first(const py::object& node, const py::object& type, Seen& seen, const Act& act) {
    if (is_a(node, type)) {
        if (seen.add(node)) act(node);
        return;
    }
    for (const py::object& child : child_statements(node)) visit_first(child, type, seen, act);
}

void guard_function(const py::object& node) { inject_function_guard(node); }

// Whether a class statement names NamedTuple among its bases. Its class is
// made by namedtuple(), which does not hand `__classcell__` on to
// type.__new__: a method with a `__class__` cell makes the class statement
// fail ("__class__ not set defining ..."), so its methods get no anchor.
bool derives_from_named_tuple(const py::object& cls) {
    for (py::handle base : cls.attr("bases")) {
        py::object name = py::getattr(base, "id", py::none());
        if (name.is_none()) name = py::getattr(base, "attr", py::none());
        if (!name.is_none() && py::str(name).equal(py::str("NamedTuple"))) return true;
    }
    return false;
}

// The anchor pass below one guarded class: every `def` reached without
// passing through another `def`, in nested classes too.
void anchor_methods(const py::object& node, Seen& seen, bool skip) {
    for (const py::object& child : child_statements(node)) {
        if (is_a(child, kit().function_def)) {
            if (seen.add(child) && !skip) insert_super_anchor(child);
        } else if (is_a(child, kit().class_def)) {
            anchor_methods(child, seen, derives_from_named_tuple(child));
        } else {
            anchor_methods(child, seen, skip);
        }
    }
}

}  // namespace

py::object inject_function_guard(py::object node) {
    int line = node.attr("lineno").cast<int>();
    py::list body(node.attr("body"));
    py::list lead = take_docstring(body);
    std::vector<py::object> declarations;
    take_declarations(body, declarations);
    for (const py::object& declaration : declarations) lead.append(declaration);
    if (py::len(body) == 0) body.append(located(kit().pass, line, py::kwargs()));

    int guard_line = first_statement_line(body, line);
    py::object guard = copy_of(kit().function_guard[py::int_(0)]);
    py::list armed = guard.attr("orelse");
    py::list restart = armed[0].attr("body")[py::int_(0)].attr("body");
    fill_restart_arguments(restart[0].attr("value"), node.attr("args"), guard_line);
    // The call made again once the parked frame is released.
    py::list retry = restart[1].attr("body");
    fill_restart_arguments(retry[1].attr("value"), node.attr("args"), guard_line);
    stamped(guard, guard_line);
    for (py::handle statement : py::list(armed[2].attr("finalbody"))) {
        stamped(py::reinterpret_borrow<py::object>(statement), kNoLine);
    }
    guard.attr("body") = body;
    armed[2].attr("body") = kit().deepcopy(body);
    lead.append(guard);
    node.attr("body") = lead;
    return node;
}

py::object inject_class_guard(py::object node) {
    place_class_guard(node);
    return node;
}

py::object inject_module_guard(py::object node) {
    py::list body(node.attr("body"));
    py::list lead;
    size_t start = 0;
    if (py::len(body) > 0 && is_docstring(body[0])) lead.append(body[start++]);
    while (start < py::len(body) && is_future_import(body[start])) lead.append(body[start++]);
    py::list rest(
        body[py::slice(static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(py::len(body)), 1)]);
    // The guard shares a line that runs anyway, so that a debugger sees the
    // line events of the plain module: the docstring and the imports in
    // front keep their own lines, and the end call runs on no line. Stamped
    // on line 1 with the end call, a module's first line stopped a second
    // time when its body ended, and a docstring on line 2 never stopped.
    // The guard's line is also where a parked module frame loops: with a
    // docstring alone in front (the common lead) that is still the line of
    // the first code, where its error breakpoint goes.
    int line = py::len(lead) > 0 ? py::object(lead[py::len(lead) - 1]).attr("lineno").cast<int>()
                                 : first_statement_line(rest, 1);
    py::list guard = copy_of(kit().module_guard);
    stamped(guard[0], line);
    stamped(guard[1], line);
    py::object end = stamped(guard[2], kNoLine);
    node.attr("body") = concat({lead, guard[py::slice(0, 2, 1)], rest, py::make_tuple(end)});
    return node;
}

py::object add_super_references(py::object tree) {
    Seen seen;
    visit_first(tree, kit().class_def, seen, [&](const py::object& cls) {
        anchor_methods(cls, seen, derives_from_named_tuple(cls));
    });
    return tree;
}

py::object prepare_tree(py::object tree) { return add_super_references(tree); }

py::object inject_guards(py::object tree) {
    if (!is_a(tree, py::module_::import("ast").attr("Module"))) {
        throw py::type_error("inject_guards expects an ast.Module, got " +
                             std::string(Py_TYPE(tree.ptr())->tp_name));
    }
    tree = prepare_tree(tree);
    Seen seen;
    inject_module_guard(tree);
    // A class pass, whose method pass guards the functions in each guarded
    // class body, then the function pass.
    visit_first(tree, kit().class_def, seen, [&](const py::object& cls) {
        visit_first(place_class_guard(cls), kit().function_def, seen, guard_function);
    });
    visit_first(tree, kit().function_def, seen, guard_function);
    return tree;
}

}  // namespace ts::frames
