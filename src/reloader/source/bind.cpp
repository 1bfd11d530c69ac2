// The source model's Python surface: the package tessaro.reloader.source
// with the span, key and wrapper classes, the wrapper table and the module
// constants.
//
// Classes are registered in the order the model defines them, nested classes
// (FunctionNode.NodeKey, BlockNode.SourceSpan, ...) inside their owners, so
// that __qualname__ and pickling by qualified name work.
#include <pybind11/pybind11.h>

#include <unordered_map>

#include "bindings.hpp"
#include "source/keys.hpp"
#include "source/line_diff.hpp"
#include "source/native.hpp"
#include "source/nodes.hpp"
#include "source/parsed_module.hpp"
#include "source/registry.hpp"
#include "source/spans.hpp"
#include "support/pybind_private.hpp"
#include "support/state.hpp"
#include "support/submodule.hpp"

namespace ts {

namespace source {

namespace {

using pybind_private::is_new_style_constructor;
using pybind_private::value_and_holder;

// Carries a type as a value. The generic lambda `simple` in bind_wrappers deduces its template
// parameter from an argument, so it is called with Tag<SliceNode>{} and reads the class back
// through decltype(tag)::type.
template <class T>
struct Tag {
    using type = T;
};

// --- state for the disk cache ------------------------------------------------

template <class Native>
py::dict state_of(const Native& native, py::handle self) {
    // Native fields and instance attributes share one flat dict, native first. An attribute in
    // __dict__ with the same name as a saved field therefore overwrites that field's entry.
    py::dict state;
    native.save(state);
    // The None default covers instances without a __dict__. A plain bound class has none unless it
    // was declared with dynamic attributes, while an instance of an ordinary Python subclass does,
    // and that is where its own attributes live.
    py::object extra = py::getattr(self, "__dict__", py::none());
    if (!extra.is_none()) {
        for (auto item : py::reinterpret_borrow<py::dict>(extra)) state[item.first] = item.second;
    }
    return state;
}

// The pickling pair of a span or key class. Pickle protocol 2 and later
// make the instance with cls.__new__ and hand the state to __setstate__,
// which pybind11 runs as a constructor: the C++ object is built from the
// state there, so the stream names nothing but the model's own classes.
template <class T, class Cls>
void def_state(Cls& cls) {
    // Takes `self` as a Python object, not as T&, because state_of needs the instance's __dict__
    // as well as the C++ object. dynamic_cast gives null both for a null pointer and for an object
    // that is not a T, so both end in a TypeError instead of a null dereference.
    cls.def("__getstate__", [](py::object self) {
        T* native = dynamic_cast<T*>(Family<typename T::FamilyRoot>::get().cast(self));
        if (native == nullptr) throw py::type_error("not initialised");
        return state_of(*native, self);
    });
    cls.def(
        "__setstate__",
        [](value_and_holder& v_h, py::dict state) {
            // The instance made by cls.__new__ has no C++ object yet, so this must come before
            // load(). The same holds for the __init__ functions below: is_new_style_constructor
            // makes pybind11 pass the raw value_and_holder instead of converting `self` to a C++
            // reference.
            T& native = construct_native<T>(v_h);
            // load() works on a shallow copy because the loop below depends on what it leaves
            // behind. The caller's dict keeps its entries, so the same state can be applied again.
            py::dict rest(state.attr("copy")());
            native.load(rest);
            // Whatever is left belongs to a Python subclass.
            py::handle self(reinterpret_cast<PyObject*>(v_h.inst));
            // Goes through setattr rather than writing __dict__, so properties and __setattr__ of
            // a subclass see the value. A name the instance cannot hold raises from __setstate__.
            // A field added to save() must also be taken out by load(), or it arrives here as a
            // plain attribute.
            for (auto item : rest) py::setattr(self, item.first, item.second);
        },
        is_new_style_constructor(), py::arg("state"));
}

// --- helpers for fields ------------------------------------------------------

template <class S>
auto line_getter(std::optional<long long> S::*field, const char* name) {
    // The getter relies on raise_unset not returning, since the next line dereferences the
    // optional. `name` is captured as a bare pointer that lives as long as the bound property, so
    // callers must pass a string literal or something equally long-lived.
    return [field, name](const S& span) -> long long {
        if (!(span.*field)) raise_unset(name);
        return *(span.*field);
    };
}

// Writes a line field and then reports the change, in that order, so that changed() sees the new
// value. The parameter is a plain integer: Python can replace a line number but cannot set it back
// to unset, because None fails the argument conversion.
template <class S>
auto line_setter(std::optional<long long> S::*field) {
    return [field](S& span, long long value) {
        span.*field = value;
        span.changed();
    };
}

// The object counterpart of line_getter. A py::object tests false only when it holds no pointer at
// all, so a field set to None counts as set and is returned; only a field never assigned raises.
template <class S>
auto object_getter(py::object S::*field, const char* name) {
    return [field, name](const S& span) -> py::object {
        if (!(span.*field)) raise_unset(name);
        return span.*field;
    };
}

// Accepts whatever Python object is given, None included, with no conversion or type check. As in
// line_setter, changed() follows the store.
template <class S>
auto object_setter(py::object S::*field) {
    return [field](S& span, py::object value) {
        span.*field = std::move(value);
        span.changed();
    };
}

// Builds a new list on each call. Appending to `node.children` in Python therefore changes only
// that temporary list; a real child has to go through add_child.
py::list objects_of(const std::vector<NodeRef>& refs) {
    py::list listed;
    for (const NodeRef& ref : refs) listed.append(ref.object);
    return listed;
}

// The strict form of node_ref, for places where the wrapper itself is needed, such as a child or
// an assignment's target. node_ref alone reports a missing wrapper with a null `node`, and the
// constructors below use it for `parent`, so no TypeError is raised from here for a parent.
NodeRef require_node(py::object object) {
    NodeRef ref = node_ref(std::move(object));
    if (ref.node == nullptr) throw py::type_error("expected a wrapper of the source model");
    return ref;
}

// Sets the class attributes that build_wrapper_table later reads. Each syntax class is looked up
// by name in the running Python's `ast`, and a name missing there raises and stops the import of
// the extension. List only names that exist on every Python this is built for.
void set_class_info(py::handle cls, std::initializer_list<const char*> ast_classes,
                    const char* type_name) {
    py::module_ ast = cached_import("ast");
    py::list types;
    for (const char* ast_class : ast_classes) types.append(ast.attr(ast_class));
    py::setattr(cls, "node_types", types);
    py::setattr(cls, "ast_type_name", py::str(type_name));
}

// --- constructors ------------------------------------------------------------

template <class T, class Cls>
void statement_init(Cls& cls) {
    // Binds the constructor shared by the syntax wrappers. post_init() has to stay last, since the
    // module, parent and syntax node are in place only after init_statement(). The arguments are
    // keyword-only, so their order can change without breaking Python callers, but their names
    // cannot.
    cls.def(
        "__init__",
        [](value_and_holder& v_h, py::object module, py::object parent, py::object ast_node) {
            T& node = construct_native<T>(v_h);
            node.init_statement(std::move(module), node_ref(std::move(parent)),
                                std::move(ast_node));
            node.post_init();
        },
        is_new_style_constructor(), py::kw_only(), py::arg("module"), py::arg("parent"),
        py::arg("ast_node"));
    // Also pairs the Python class with a C++ factory for the same T. ImportedName and VariableDef
    // bind their own __init__ with other arguments and do not pass through here, so they get no
    // such entry from this function.
    register_creator(cls, &create_statement<T>);
}

// Gives a key class its family entry, constructor and pickling pair. The Family entry is made on
// the family rooted at NamedNode, whose root type bind_named_node sets before it calls this for
// the first time. A new key class needs this call as well as its py::class_ declaration.
template <class K, class Cls>
void key_class(Cls& cls) {
    Family<NamedNode>::get().add<K>();
    cls.def(
        "__init__",
        [](value_and_holder& v_h, py::str name, py::str dotted_name, py::object span,
           py::str kind) {
            K& key = construct_native<K>(v_h);
            key.init(text_of(name), text_of(dotted_name), std::move(span), text_of(kind));
        },
        is_new_style_constructor(), py::arg("name"), py::arg("dotted_name"), py::arg("span"),
        py::arg("kind"));
    def_state<K>(cls);
}

// The span counterpart of key_class, on the family rooted at PicklableMixin. The constructor takes
// only the source lines; line numbers and indents are assigned afterwards through the properties,
// and reading one that is still unset raises.
template <class S, class Cls>
void span_class(Cls& cls) {
    Family<PicklableMixin>::get().add<S>();
    cls.def(
        "__init__",
        [](value_and_holder& v_h, py::object source_lines) {
            S& span = construct_native<S>(v_h);
            span.set_source_lines(std::move(source_lines));
        },
        is_new_style_constructor(), py::arg("source_lines"));
    def_state<S>(cls);
}

// --- spans -------------------------------------------------------------------

py::dict span_fields(const PicklableMixin& span, py::handle self) {
    // The fields that __eq__ compares. The source lines are added on top of state_of, which alone
    // is what __getstate__ returns, so two spans with equal line numbers over different text are
    // not equal.
    py::dict state = state_of(span, self);
    state["source_lines"] = span.source_lines();
    return state;
}

// For methods that take `self` as a Python object because they also need its type or __dict__.
// Those skip pybind11's own conversion of `self`, so the null check has to be made here.
PicklableMixin& span_of(py::handle self) {
    PicklableMixin* span = native_span(self);
    if (span == nullptr) throw py::type_error("expected a span of the source model");
    return *span;
}

py::class_<PicklableMixin> bind_plain_span(py::module_& model) {
    py::class_<PicklableMixin> plain(model, "PicklableMixin");
    Family<PicklableMixin>::get().set_root_type(reinterpret_cast<PyTypeObject*>(plain.ptr()));
    span_class<PicklableMixin>(plain);
    plain
        .def_property(
            "source_lines", [](const PicklableMixin& span) { return span.source_lines(); },
            [](PicklableMixin& span, py::object lines) { span.set_source_lines(std::move(lines)); })
        .def_property("lineno", line_getter(&PicklableMixin::lineno, "lineno"),
                      line_setter(&PicklableMixin::lineno))
        .def(
            "__eq__",
            [](py::object self, py::object other) -> py::object {
                PicklableMixin* that = native_span(other);
                // Types must match exactly: a BlockNode.SourceSpan never equals a
                // ClassNode.SourceSpan, even with the same fields. NotImplemented, unlike False,
                // lets Python ask the other operand first and then fall back to identity. As no
                // __hash__ is bound beside this __eq__, pybind11 sets it to None and spans cannot
                // be dict keys.
                if (that == nullptr || Py_TYPE(other.ptr()) != Py_TYPE(self.ptr())) {
                    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                }
                return py::bool_(span_fields(span_of(self), self).equal(span_fields(*that, other)));
            })
        .def("__repr__", [](py::object self) {
            const PicklableMixin& span = span_of(self);
            std::string text =
                py::str(py::type::of(self).attr("__qualname__")).cast<std::string>() + "(";
            if (span.lineno) text += "lineno=" + std::to_string(*span.lineno);
            return text + ")";
        });
    return plain;
}

void bind_nested_spans(py::handle base_ast_node, py::handle block_node, py::handle decorated_node,
                       py::handle function_node, py::handle class_node, py::handle lambda_node) {
    // All six classes are called SourceSpan and differ only in the owner they are nested in, so
    // lookup on a wrapper class finds the nearest one: FunctionNode.SourceSpan hides the one of
    // DecoratedNode, and a wrapper without its own inherits its base's. Each C++ base must be
    // registered before the class derived from it, which fixes the order below.
    py::class_<SourceSpan, PicklableMixin> plain_span(base_ast_node, "SourceSpan");
    span_class<SourceSpan>(plain_span);

    py::class_<BlockSpan, SourceSpan> block(block_node, "SourceSpan");
    span_class<BlockSpan>(block);
    block
        .def_property("first_line", line_getter(&BlockSpan::first_line, "first_line"),
                      line_setter(&BlockSpan::first_line))
        .def_property("header_line", line_getter(&BlockSpan::header_line, "header_line"),
                      line_setter(&BlockSpan::header_line))
        .def_property(
            "char_line_map",
            [](const BlockSpan& span) -> py::object {
                // The check asks line_map() and not the stored object, and the setter goes through
                // set_line_map() instead of assigning the member. Keep both on that route, so that
                // the check and the returned object speak of the same map.
                if (!span.line_map()) raise_unset("char_line_map");
                return span.char_line_map;
            },
            [](BlockSpan& span, py::object map) {
                span.set_line_map(std::move(map));
                span.changed();
            })
        .def_property("end_line", line_getter(&BlockSpan::end_line, "end_line"),
                      line_setter(&BlockSpan::end_line))
        .def_property("header_indent", object_getter(&BlockSpan::header_indent, "header_indent"),
                      object_setter(&BlockSpan::header_indent))
        .def_property("body_indent", object_getter(&BlockSpan::body_indent, "body_indent"),
                      object_setter(&BlockSpan::body_indent))
        .def_property(
            "is_one_liner", [](const BlockSpan& span) { return span.is_one_liner; },
            [](BlockSpan& span, bool value) {
                // A plain bool has no unset state, so the getter does not raise before detection
                // has run. The setter exists only to call changed(), which def_readwrite would not
                // do.
                span.is_one_liner = value;
                span.changed();
            })
        .def_property_readonly("lines", &BlockSpan::lines)
        .def_property_readonly("text", &BlockSpan::text)
        .def_property_readonly("header_lines", &BlockSpan::header_lines)
        .def_property_readonly("header_text", &BlockSpan::header_text)
        .def_property_readonly("full_text", &BlockSpan::full_text)
        .def_property_readonly("full_lines", &BlockSpan::full_lines)
        .def("lines_in_char_range", &BlockSpan::lines_in_char_range, py::arg("start"),
             py::arg("end"));

    py::class_<DecoratedSpan, BlockSpan> decorated(decorated_node, "SourceSpan");
    span_class<DecoratedSpan>(decorated);
    decorated.def_property_readonly("decorator_lines", &DecoratedSpan::decorator_lines)
        .def_property_readonly("decorators", &DecoratedSpan::decorators);

    py::class_<FunctionSpan, DecoratedSpan> function(function_node, "SourceSpan");
    span_class<FunctionSpan>(function);
    // These members are written directly, with no call to changed(), unlike the line and indent
    // fields of BlockSpan. If something derived comes to depend on them, they need setters of the
    // object_setter kind. The same goes for the two text fields of LambdaSpan.
    function.def_readwrite("positional_params", &FunctionSpan::positional_params)
        .def_readwrite("keyword_only_params", &FunctionSpan::keyword_only_params)
        .def_readwrite("var_keyword_param", &FunctionSpan::var_keyword_param);

    py::class_<ClassSpan, DecoratedSpan> class_span(class_node, "SourceSpan");
    span_class<ClassSpan>(class_span);

    py::class_<LambdaSpan, SourceSpan> lambda(lambda_node, "SourceSpan");
    span_class<LambdaSpan>(lambda);
    lambda.def_readwrite("full_text", &LambdaSpan::full_text)
        .def_readwrite("text", &LambdaSpan::text);
}

// --- keys --------------------------------------------------------------------

py::class_<NamedNode> bind_named_node(py::module_& model) {
    // The root of the key classes. Children and parent are bound through accessor functions and
    // not as raw members, so assignments from Python run set_children and set_parent. `root`
    // returns self() because root() yields a C++ reference and Python must get the existing
    // object.
    py::class_<NamedNode> cls(model, "NamedNode", collected<NamedNode>());
    Family<NamedNode>::get().set_root_type(reinterpret_cast<PyTypeObject*>(cls.ptr()));
    key_class<NamedNode>(cls);
    cls.def_property(
           "name", [](const NamedNode& key) { return key.name; },
           [](NamedNode& key, py::str name) { key.name = text_of(name); })
        .def_property_readonly("dotted_name",
                               [](const NamedNode& key) { return key.dotted_name_object(); })
        .def_readwrite("span", &NamedNode::span)
        .def_property(
            "origin_name", [](const NamedNode& key) { return key.origin_name; },
            [](NamedNode& key, py::str origin) { key.origin_name = text_of(origin); })
        .def_property(
            "kind", [](const NamedNode& key) { return key.kind; },
            [](NamedNode& key, py::str kind) { key.kind = text_of(kind); })
        .def_property(
            "children", [](const NamedNode& key) { return key.children(); },
            [](NamedNode& key, py::object children) { key.set_children(std::move(children)); })
        .def_readwrite("in_main_guard", &NamedNode::in_main_guard)
        .def_readonly("other_binding", &NamedNode::other_binding)
        .def_property(
            "parent", [](const NamedNode& key) { return key.parent(); },
            [](NamedNode& key, py::object parent) { key.set_parent(std::move(parent)); })
        .def("sort_children", &NamedNode::sort_children)
        .def(
            "find", [](const NamedNode& key, py::str dotted_name) { return key.find(dotted_name); },
            py::arg("dotted_name"))
        .def("set_source_lines", &NamedNode::set_source_lines, py::arg("source_lines"))
        .def("__eq__", [](const NamedNode& key, py::handle other) { return key.equals(other); })
        .def("__hash__", &NamedNode::hash)
        .def("__repr__", [](const NamedNode& key) { return key.dotted_name_object(); })
        .def_property_readonly("qualified_name", &NamedNode::qualified_name)
        .def_property_readonly("root", [](const NamedNode& key) { return key.root().self(); })
        .def_property_readonly("descendants",
                               [](const NamedNode& key) { return key.collect_descendants(""); })
        .def_property_readonly("relative_descendants", &NamedNode::collect_relative_descendants)
        .def("is_foreigner", &NamedNode::is_foreigner)
        .def(
            "collect_descendants",
            [](const NamedNode& key, py::str prefix) {
                return key.collect_descendants(text_of(prefix));
            },
            py::arg("prefix") = "")
        .def("collect_relative_descendants", &NamedNode::collect_relative_descendants)
        .def(
            "add_child",
            [](NamedNode& key, py::object child, bool first) { key.add_child(child, first); },
            py::arg("key"), py::arg("first") = false)
        .def(
            "clone_under",
            [](const NamedNode& key, py::object new_parent, long long line_number, py::str kind) {
                // The key being cloned is taken as const and the new parent as a Python object,
                // which require_key turns into the native key, as VariableDef::attach_key does
                // with its holder.
                return key.clone_under(require_key(new_parent), line_number, text_of(kind));
            },
            py::arg("new_parent"), py::arg("line_number"), py::arg("kind"));
    return cls;
}

// --- wrappers ----------------------------------------------------------------

void bind_wrappers(py::module_& model) {
    // Spans and keys come first because later classes name them as bases: SymbolKey derives from
    // NamedNode and the nested spans from PicklableMixin. pybind11 raises when a class is declared
    // with a base it does not know yet, and the same rule orders the wrappers below.
    bind_plain_span(model);
    bind_named_node(model);

    // BaseAstNode
    py::class_<BaseAstNode> base(model, "BaseAstNode", collected<BaseAstNode>());
    Family<BaseAstNode>::get().set_root_type(reinterpret_cast<PyTypeObject*>(base.ptr()));
    // Module, parent and children are read-only from Python. Links are made by the constructors
    // and by add_child, which takes only real wrappers, so each entry in `children` has a native
    // node behind it when it came in this way.
    base.def_property_readonly("module", [](const BaseAstNode& node) { return node.module; })
        .def_property_readonly("parent", [](const BaseAstNode& node) { return node.parent.object; })
        .def_property_readonly("children",
                               [](const BaseAstNode& node) { return objects_of(node.children); })
        .def_readwrite("in_main_guard", &BaseAstNode::in_main_guard)
        .def_property(
            "span", [](const BaseAstNode& node) { return node.span(); },
            [](BaseAstNode& node, py::object span) { node.set_span(std::move(span)); })
        .def_readwrite("processed", &BaseAstNode::processed)
        .def("fully_processed", &BaseAstNode::fully_processed)
        .def("make_span", &BaseAstNode::make_span)
        .def("fill_span", &BaseAstNode::fill_span)
        .def("is_in_function", &BaseAstNode::is_in_function)
        .def("defined_names", &BaseAstNode::defined_names)
        .def("register_key", &BaseAstNode::register_key)
        .def(
            "process", [](BaseAstNode& node, py::object node_types) { node.process(node_types); },
            py::arg("node_types") = py::none())
        .def("resolve_references", &BaseAstNode::resolve_references)
        .def_property_readonly("dotted_name", &BaseAstNode::dotted_name)
        .def(
            "add_child",
            [](BaseAstNode& node, py::object child, bool first) {
                node.add_child(require_node(child), first);
            },
            py::arg("child"), py::arg("first") = false)
        .def("enclosing_scope", &BaseAstNode::enclosing_scope);
    Family<BaseAstNode>::get().add<BaseAstNode>();

    // SymbolNode
    py::class_<SymbolNode, BaseAstNode> symbol(model, "SymbolNode");
    Family<BaseAstNode>::get().add<SymbolNode>();
    // `key` may be None. VariableDef::build_key, for one, returns without making a key when its
    // target is not a plain name, as in `obj.x = 1`, and attach_key then does nothing. Code that
    // reads this property has to allow for that.
    symbol.def_readwrite("key", &SymbolNode::key)
        .def("build_key", &SymbolNode::build_key)
        .def(
            "make_key",
            [](SymbolNode& node, py::str name, py::str dotted_name, py::object span, py::str kind) {
                return node.make_key(text_of(name), text_of(dotted_name), std::move(span),
                                     text_of(kind));
            },
            py::kw_only(), py::arg("name"), py::arg("dotted_name"), py::arg("span"),
            py::arg("kind"))
        .def("attach_key", &SymbolNode::attach_key);
    // Nested so that a wrapper class finds its key class by attribute lookup. Classes with their
    // own NodeKey hide this one; DictNode and VariableDef, which declare none, inherit it.
    py::class_<SymbolKey, NamedNode> symbol_key(symbol, "NodeKey");
    key_class<SymbolKey>(symbol_key);

    // StatementNode
    py::class_<StatementNode, BaseAstNode> statement(model, "StatementNode");
    Family<BaseAstNode>::get().add<StatementNode>();
    statement
        .def_property_readonly("ast_node", [](const StatementNode& node) { return node.ast_node; })
        .def_property(
            "child_ast_nodes", [](StatementNode& node) { return node.child_ast_nodes_list(); },
            [](StatementNode& node, py::object nodes) { node.child_ast_nodes = std::move(nodes); })
        .def("collect_children", &StatementNode::collect_children)
        .def_static("wrapper_class", &wrapper_class, py::arg("node"))
        .def("set_span_lineno", &StatementNode::set_span_lineno)
        .def(
            "wrap_child",
            [](StatementNode& node, py::handle ast_node, py::object parent) {
                return node.wrap_child(ast_node, node_ref(std::move(parent))).object;
            },
            py::arg("node"), py::arg("parent"));

    // NamedMixin
    py::class_<NamedMixin> named(model, "NamedMixin");
    // `name` is optional, and repr raises the same unset error as the property when it is missing.
    // A debugger or log line that prints a wrapper before its name is set will therefore fail.
    named
        .def_property(
            "name",
            [](const NamedMixin& node) {
                if (!node.name) raise_unset("name");
                return *node.name;
            },
            [](NamedMixin& node, py::str name) {
                node.name = text_of(name);
                // NamedMixin is not itself a wrapper, but the wrappers that use it also derive
                // from BaseAstNode. dynamic_cast crosses from one base to the other, and the
                // remembered dotted name is dropped because it was built with the old name. An
                // object with no wrapper part gives null and needs nothing more.
                if (auto* wrapper = dynamic_cast<BaseAstNode*>(&node))
                    wrapper->forget_dotted_name();
            })
        .def("__repr__", [](const NamedMixin& node) {
            if (!node.name) raise_unset("name");
            return *node.name;
        });

    // Neither StatementNode nor BaseAstNode binds a __repr__ here, so the one from NamedMixin is
    // found and a NameNode for `total` prints as just "total".
    py::class_<ExpressionNode, StatementNode, NamedMixin> expression(model, "ExpressionNode");
    Family<BaseAstNode>::get().add<ExpressionNode>();

    py::class_<UnknownSyntaxNode, StatementNode> unknown(model, "UnknownSyntaxNode");
    Family<BaseAstNode>::get().add<UnknownSyntaxNode>();
    statement_init<UnknownSyntaxNode>(unknown);
    // This class is not a SymbolNode and would otherwise have no attach_key at all. The empty
    // method lets a caller invoke it on unknown syntax without a type test.
    unknown.def("attach_key", [](UnknownSyntaxNode&) {});
    // ast.AST is the base of the syntax classes, but a dict matches the exact class only: looking
    // up ast.Pass in the wrapper table does not reach this entry. Falling back to it takes an
    // explicit step in the lookup.
    set_class_info(unknown, {"AST"}, "UnknownSyntax");

    // Definitions.
    py::class_<BlockNode, SymbolNode, StatementNode, NamedMixin> block(model, "BlockNode");
    Family<BaseAstNode>::get().add<BlockNode>();
    block.def("find_end_line", &BlockNode::find_end_line)
        .def("find_header_line", &BlockNode::find_header_line)
        .def("find_header_end", &BlockNode::find_header_end)
        .def("build_char_line_map", &BlockNode::build_char_line_map)
        .def("detect_one_liner", &BlockNode::detect_one_liner)
        .def("find_indents", &BlockNode::find_indents);
    py::class_<BlockKey, SymbolKey> block_key(block, "NodeKey");
    key_class<BlockKey>(block_key);

    py::class_<DecoratedNode, BlockNode> decorated(model, "DecoratedNode");
    Family<BaseAstNode>::get().add<DecoratedNode>();
    decorated
        .def_property_readonly(
            "decorators", [](const DecoratedNode& node) { return objects_of(node.decorators); })
        .def("collect_decorators", &DecoratedNode::collect_decorators);
    py::class_<DecoratedKey, BlockKey> decorated_key(decorated, "NodeKey");
    key_class<DecoratedKey>(decorated_key);

    py::class_<FunctionNode, DecoratedNode> function(model, "FunctionNode");
    Family<BaseAstNode>::get().add<FunctionNode>();
    statement_init<FunctionNode>(function);
    // `async def` is a definition like `def`: its function object is patched
    // in place the same way (only the frames it runs keep their code).
    set_class_info(function, {"FunctionDef", "AsyncFunctionDef"}, "Function");
    // Plain class attributes, shared by both syntax classes above, so `keyword` is "def" for an
    // `async def` too. ClassNode sets its own `keyword`.
    py::setattr(function, "property_kind", py::str("Property"));
    py::setattr(function, "keyword", py::str("def"));
    function
        .def(
            "build_accessor_key",
            [](FunctionNode& node, py::str name) { node.build_accessor_key(text_of(name)); },
            py::arg("name"))
        .def("collect_params", &FunctionNode::collect_params);
    py::class_<FunctionKey, DecoratedKey> function_key(function, "NodeKey");
    key_class<FunctionKey>(function_key);
    function_key.def("anonymised_info", &FunctionKey::anonymised_info);

    // Statements.
    py::class_<ExprNode, StatementNode> expr(model, "ExprNode");
    Family<BaseAstNode>::get().add<ExprNode>();
    statement_init<ExprNode>(expr);
    set_class_info(expr, {"Expr"}, "Expr");
    expr.def_property_readonly("end_line", [](const ExprNode& node) {
        return node.ast_node.attr("lineno").cast<long long>();
    });

    py::class_<ReturnNode, StatementNode> return_node(model, "ReturnNode");
    Family<BaseAstNode>::get().add<ReturnNode>();
    statement_init<ReturnNode>(return_node);
    set_class_info(return_node, {"Return"}, "Return");

    py::class_<IfNode, StatementNode> if_node(model, "IfNode");
    Family<BaseAstNode>::get().add<IfNode>();
    statement_init<IfNode>(if_node);
    set_class_info(if_node, {"If"}, "If");

    py::class_<TryNode, StatementNode> try_node(model, "TryNode");
    Family<BaseAstNode>::get().add<TryNode>();
    statement_init<TryNode>(try_node);
    set_class_info(try_node, {"Try", "TryStar"}, "Try");

    py::class_<IfExpNode, IfNode> if_exp(model, "IfExpNode");
    Family<BaseAstNode>::get().add<IfExpNode>();
    statement_init<IfExpNode>(if_exp);
    // Needed although IfNode already has this information. Without it IfExpNode would inherit
    // node_types with ast.If, and because it follows IfNode in build_wrapper_table, ordinary `if`
    // statements would be mapped to the conditional expression's wrapper. AnnAssignNode and
    // TupleNode need their own for the same reason.
    set_class_info(if_exp, {"IfExp"}, "IfExp");

    // Imports.
    py::class_<ImportedName, SymbolNode> imported(model, "ImportedName");
    Family<BaseAstNode>::get().add<ImportedName>();
    imported
        .def(
            "__init__",
            [](value_and_holder& v_h, py::object module, py::object parent, py::str from_module,
               py::object name, long long line_number) {
                ImportedName& node = construct_native<ImportedName>(v_h);
                // The class's own fields are filled before init_base() and post_init(), as
                // make_variable_def does for a variable record, so neither step can see them
                // unset.
                node.from_module = text_of(from_module);
                node.alias = std::move(name);
                node.line_number = line_number;
                node.init_base(std::move(module), node_ref(std::move(parent)));
                node.post_init();
            },
            is_new_style_constructor(), py::kw_only(), py::arg("module"), py::arg("parent"),
            py::arg("from_module"), py::arg("name"), py::arg("line_number"))
        .def_property_readonly("from_module",
                               [](const ImportedName& node) { return node.from_module; })
        .def_property_readonly("name", [](const ImportedName& node) { return node.alias; })
        .def_property_readonly("line_number",
                               [](const ImportedName& node) { return node.line_number; })
        .def("__eq__", [](py::handle self, py::handle other) { return self.is(other); })
        .def("__hash__", [](const ImportedName& node) {
            // Equality is identity, so two records of the same import share a hash but stay
            // separate entries in a set. That still keeps the rule that equal objects hash alike.
            // The hash has to be bound explicitly, since pybind11 sets __hash__ to None on a class
            // that defines only __eq__. Both hashed fields are read-only in Python, so the value
            // stays stable there.
            return py::hash(py::make_tuple(py::str(node.from_module), node.alias));
        });
    // Only the type name is set, not node_types, since these records are not made from a syntax
    // class of their own. Such a class must stay out of the list in build_wrapper_table, which
    // reads node_types from each name. VariableDef and NullNode are in the same position.
    py::setattr(imported, "ast_type_name", py::str("Imported"));

    py::class_<ImportNode, StatementNode> import_node(model, "ImportNode");
    Family<BaseAstNode>::get().add<ImportNode>();
    statement_init<ImportNode>(import_node);
    set_class_info(import_node, {"Import"}, "Import");
    import_node.def_readonly("aliases", &ImportNode::aliases);

    py::class_<ImportFromNode, StatementNode> import_from(model, "ImportFromNode");
    Family<BaseAstNode>::get().add<ImportFromNode>();
    statement_init<ImportFromNode>(import_from);
    set_class_info(import_from, {"ImportFrom"}, "ImportFrom");
    import_from
        .def_property_readonly("from_module",
                               [](const ImportFromNode& node) { return node.from_module; })
        .def_readonly("aliases", &ImportFromNode::aliases);

    // Classes, displays, literals, calls.
    py::class_<ClassNode, DecoratedNode> class_node(model, "ClassNode");
    Family<BaseAstNode>::get().add<ClassNode>();
    statement_init<ClassNode>(class_node);
    set_class_info(class_node, {"ClassDef"}, "Class");
    py::setattr(class_node, "keyword", py::str("class"));
    py::class_<ClassKey, DecoratedKey> class_key(class_node, "NodeKey");
    key_class<ClassKey>(class_key);

    // Has a key through SymbolNode but no NamedMixin, so unlike the block definitions it offers no
    // `name` property.
    py::class_<DictNode, SymbolNode, StatementNode> dict_node(model, "DictNode");
    Family<BaseAstNode>::get().add<DictNode>();
    statement_init<DictNode>(dict_node);
    set_class_info(dict_node, {"Dict"}, "Dict");

    py::class_<ConstantNode, StatementNode> constant(model, "ConstantNode");
    Family<BaseAstNode>::get().add<ConstantNode>();
    statement_init<ConstantNode>(constant);
    // The legacy literal classes still exist on 3.11 (parsing never makes
    // them); they are listed for the table's sake.
    set_class_info(constant, {"Constant", "Num", "Str", "NameConstant"}, "Constant");
    constant.def_readonly("constant_value", &ConstantNode::constant_value);

    py::class_<CallNode, ExpressionNode> call(model, "CallNode");
    Family<BaseAstNode>::get().add<CallNode>();
    statement_init<CallNode>(call);
    set_class_info(call, {"Call"}, "Call");

    // Lambdas, names, attributes.
    py::class_<LambdaNode, StatementNode> lambda(model, "LambdaNode");
    Family<BaseAstNode>::get().add<LambdaNode>();
    statement_init<LambdaNode>(lambda);
    set_class_info(lambda, {"Lambda"}, "Lambda");
    lambda.def("read_source_block", &LambdaNode::read_source_block)
        .def("extract_body_text", &LambdaNode::extract_body_text);

    py::class_<NameNode, ExpressionNode> name_node(model, "NameNode");
    Family<BaseAstNode>::get().add<NameNode>();
    statement_init<NameNode>(name_node);
    set_class_info(name_node, {"Name"}, "Name");

    py::class_<AttributeNode, ExpressionNode> attribute(model, "AttributeNode");
    Family<BaseAstNode>::get().add<AttributeNode>();
    statement_init<AttributeNode>(attribute);
    set_class_info(attribute, {"Attribute"}, "Attribute");
    attribute
        .def_property_readonly("value_node",
                               [](const AttributeNode& node) { return node.value_node.object; })
        .def_readonly("attr_name", &AttributeNode::attr_name);

    // Subscripts and operators.
    auto simple = [&](auto tag, const char* name, const char* ast_class) {
        using T = typename decltype(tag)::type;
        // The local py::class_ handle ends with the lambda, but the type lives on as an attribute
        // of the module. One string serves as both the syntax class and the type name, so a
        // wrapper where the two differ, or which needs methods of its own, has to be written out
        // in full.
        py::class_<T, StatementNode> cls(model, name);
        Family<BaseAstNode>::get().add<T>();
        statement_init<T>(cls);
        set_class_info(cls, {ast_class}, ast_class);
    };
    simple(Tag<SubscriptNode>{}, "SubscriptNode", "Subscript");
    simple(Tag<SliceNode>{}, "SliceNode", "Slice");
    simple(Tag<IndexNode>{}, "IndexNode", "Index");
    simple(Tag<BinOpNode>{}, "BinOpNode", "BinOp");
    simple(Tag<BoolOpNode>{}, "BoolOpNode", "BoolOp");
    simple(Tag<UnaryOpNode>{}, "UnaryOpNode", "UnaryOp");

    // Assignments.
    py::class_<VariableDef, SymbolNode> variable(model, "VariableDef");
    Family<BaseAstNode>::get().add<VariableDef>();
    variable
        .def(
            "__init__",
            [](value_and_holder& v_h, py::object module, py::object parent, py::object target,
               py::object value) {
                VariableDef& node = construct_native<VariableDef>(v_h);
                // Target and value must be real wrappers here, or a TypeError is raised;
                // defined_names() later adds both as children of the record.
                node.target = require_node(std::move(target));
                node.value = require_node(std::move(value));
                node.init_base(std::move(module), node_ref(std::move(parent)));
                node.post_init();
            },
            is_new_style_constructor(), py::kw_only(), py::arg("module"), py::arg("parent"),
            py::arg("target"), py::arg("value"))
        .def_property_readonly("target", [](const VariableDef& node) { return node.target.object; })
        .def_property_readonly("value", [](const VariableDef& node) { return node.value.object; });

    py::class_<AssignNode, StatementNode> assign(model, "AssignNode");
    Family<BaseAstNode>::get().add<AssignNode>();
    statement_init<AssignNode>(assign);
    set_class_info(assign, {"Assign"}, "Assign");
    // Handles one target and adds its records. `a, b = 1, 2` pairs by position and gives two
    // records, a with 1 and b with 2; with unequal lengths the surplus is dropped. `a, b = f()`
    // gives two records that share the call's wrapper. In `a = b = 1` it runs once per target and
    // wraps the value again each time.
    assign.def("bind_target", &AssignNode::bind_target, py::arg("ast_target"));

    // Inherits bind_target from AssignNode in Python but collects its names on its own: `x: int =
    // 1` gives one record, and `x: int` without a value gives none.
    py::class_<AnnAssignNode, AssignNode> ann_assign(model, "AnnAssignNode");
    Family<BaseAstNode>::get().add<AnnAssignNode>();
    statement_init<AnnAssignNode>(ann_assign);
    set_class_info(ann_assign, {"AnnAssign"}, "AnnAssign");

    py::class_<ListNode, StatementNode> list_node(model, "ListNode");
    Family<BaseAstNode>::get().add<ListNode>();
    statement_init<ListNode>(list_node);
    set_class_info(list_node, {"List"}, "List");

    // Being a ListNode here does not make lists and tuples alike for assignments, where is_tuple
    // tests the exact class. `(a, b) = 1, 2` is split into two records, while `[a, b] = 1, 2`
    // stays one record whose target is the list, and build_key makes no key for it.
    py::class_<TupleNode, ListNode> tuple_node(model, "TupleNode");
    Family<BaseAstNode>::get().add<TupleNode>();
    statement_init<TupleNode>(tuple_node);
    set_class_info(tuple_node, {"Tuple"}, "Tuple");

    // A null object, falsy; nothing builds one.
    py::class_<NullNode, BaseAstNode> null_node(model, "NullNode");
    Family<BaseAstNode>::get().add<NullNode>();
    // The Python side of the falseness that bind_target tests natively with truthy(); the two
    // answers have to agree.
    null_node.def("__bool__", [](const NullNode&) { return false; });
    py::setattr(null_node, "ast_type_name", py::str("UnknownNode"));

    // Comes last because each span class is created inside its owner, and all six owners must
    // already exist.
    bind_nested_spans(base, block, decorated, function, class_node, lambda);
}

// The wrapper table: for each concrete wrapper class in definition order,
// each of its syntax classes maps to it (a later class wins).
void build_wrapper_table(py::module_& model) {
    py::dict table;
    for (const char* name :
         {"UnknownSyntaxNode", "FunctionNode",  "ExprNode",   "ReturnNode",     "IfNode",
          "TryNode",           "IfExpNode",     "ImportNode", "ImportFromNode", "ClassNode",
          "DictNode",          "ConstantNode",  "CallNode",   "LambdaNode",     "NameNode",
          "AttributeNode",     "SubscriptNode", "SliceNode",  "IndexNode",      "BinOpNode",
          "BoolOpNode",        "UnaryOpNode",   "AssignNode", "AnnAssignNode",  "ListNode",
          "TupleNode"}) {
        // Classes are fetched back from the module by name, so a misspelt or unregistered entry
        // raises during import. A new concrete wrapper has to be added to this list, after its
        // base, or parsing cannot find it through the table.
        py::object cls = model.attr(name);
        for (py::handle ast_class : cls.attr("node_types")) {
            // False entries in node_types, such as None, are skipped. A wrapper with several
            // syntax classes gets one entry for each: ast.Try and ast.TryStar both lead to
            // TryNode.
            if (ts::truthy(ast_class)) table[ast_class] = cls;
        }
    }
    model.attr("ast_wrappers") = table;
}

}  // namespace

}  // namespace source

void bind_source(py::module_& extension) {
    py::module_ model =
        make_submodule(extension, "source",
                       "The source model: wrappers of parsed syntax nodes and the key tree of "
                       "definitions.");
    model.attr("FOREIGNER_KIND") = py::str(source::FOREIGNER_KIND);
    // PyErr_NewException returns a new reference, so it is stolen; borrowing it would leak one.
    // The dotted name is split into __module__ and __name__, which must match the attribute it is
    // stored under for the exception to be pickled by name.
    model.attr("SourceProcessError") = py::reinterpret_steal<py::object>(check(PyErr_NewException(
        "tessaro.reloader.source.SourceProcessError", PyExc_Exception, nullptr)));
    source::bind_wrappers(model);
    // The bound is given as a string, which TypeVar keeps as a forward reference, so nothing here
    // checks that it names the class.
    model.attr("T") =
        py::module_::import("typing").attr("TypeVar")("T", py::arg("bound") = "BaseAstNode");
    // Has to follow bind_wrappers, because it reads the finished classes and their node_types back
    // from the module.
    source::build_wrapper_table(model);
    set_all(model, {"LambdaNode", "FunctionNode", "ClassNode"});
    // The parsed module, the registry of parsed modules and the line diff.
    source::bind_parsed_module(model);
    source::bind_registry(model);
    source::bind_line_diff(model);
    set_all(model, {"ParsedModule", "LambdaNode", "FunctionNode", "ClassNode", "SourceRegistry",
                    "diff_source_lines"});
}

}  // namespace ts
