"""Wrapper classes, the wrapper table, statements, names and lambdas."""

import ast

import pytest

from tessaro.reloader import source as model


def kinds(wrappers):
    return [type(wrapper).__name__ for wrapper in wrappers]


def test_surface():
    assert [name for name in model.__all__ if name.endswith("Node")] == ["LambdaNode", "FunctionNode", "ClassNode"]
    assert model.FOREIGNER_KIND == "Foreigner"
    assert issubclass(model.SourceProcessError, Exception) and str(model.SourceProcessError()) == ""
    for owner in (model.SymbolNode, model.BlockNode, model.FunctionNode, model.ClassNode):
        assert owner.NodeKey.__qualname__ == f"{owner.__name__}.NodeKey"
        assert issubclass(owner.NodeKey, model.NamedNode)
    assert model.FunctionNode.SourceSpan.__qualname__ == "FunctionNode.SourceSpan"
    assert model.SymbolNode.SourceSpan is model.BaseAstNode.SourceSpan
    assert issubclass(model.FunctionNode.SourceSpan, model.BlockNode.SourceSpan)
    assert model.FunctionNode.__mro__[:7] == (
        model.FunctionNode, model.DecoratedNode, model.BlockNode, model.SymbolNode, model.StatementNode,
        model.BaseAstNode, model.NamedMixin)
    assert (model.FunctionNode.ast_type_name, model.FunctionNode.keyword, model.ClassNode.keyword) == (
        "Function", "def", "class")
    assert model.NullNode.ast_type_name == "UnknownNode" and model.ImportedName.ast_type_name == "Imported"


def test_wrapper_table():
    table = model.ast_wrappers
    assert table[ast.FunctionDef] is table[ast.AsyncFunctionDef] is model.FunctionNode
    assert table[ast.Tuple] is model.TupleNode
    assert table[ast.TryStar] is table[ast.Try] is model.TryNode
    assert table[ast.Num] is table[ast.Constant] is model.ConstantNode and table[ast.Index] is model.IndexNode
    assert model.StatementNode not in table.values() and model.BlockNode not in table.values()
    for statement in ("for x in y: pass", "async for x in y: pass", "match x:\n case 1: pass", "x += 1"):
        node = ast.parse(statement).body[0]
        assert model.StatementNode.wrapper_class(node) is model.UnknownSyntaxNode


def test_unknown_syntax_is_a_leaf(parse):
    module = parse("for x in y:\n    def f(): pass\nmatch x:\n    case 1:\n        def g(): pass\n")
    assert kinds(module.children) == ["UnknownSyntaxNode", "UnknownSyntaxNode"]
    assert module.top().ast_type_name == "UnknownSyntax" and module.top().children == []
    assert module.key.children == {}


def test_process_once_and_node_types(wrap):
    module = wrap("def f(): pass\nx = g(1)\nclass C:\n    y = h()\n")
    for child in module.children:
        child.process()
    assert module.key.find("f") is not None
    function = module.top()
    key = function.key
    function.process()
    assert function.key is key and len(module.key.children) == 3

    module = wrap("class C:\n    y = h()\n    def m(self): pass\n")
    cls = module.top()
    cls.process([model.FunctionNode])
    assert cls.children[0].processed is False and cls.children[1].processed
    assert not cls.fully_processed() and module.key.find("C.m") is not None


def test_dotted_names_and_scopes(parse):
    module = parse("class Box:\n    if flag:\n        def area(self):\n            return 1\n")
    box = module.top()
    if_node = box.children[0]
    area = if_node.children[0]
    assert area.dotted_name == "pkg.mod.Box.area" and if_node.dotted_name == "pkg.mod.Box"
    assert area.enclosing_scope() is box and box.enclosing_scope() is module
    assert area.parent is if_node and if_node.parent is box and box.module is module


@pytest.mark.parametrize("test, guard", [
    ('__name__ == "__main__"', True),
    ("'__main__' == __name__", True),
    ('__name__ != "__main__"', False),
    ('__name__ in "__main__"', False),
    ('__name__ == entry_point', False),
    ('__name__ == "__main__" == x', False),
    ('__name__ == "__main__" and debug', False),
    ('__name__', False),
    ('__name__ == b"__main__"', False),
])
def test_main_guard(parse, test, guard):
    module = parse(f"if {test}:\n    def main(): pass\n    main()\nelse:\n    def other(): pass\n")
    if_node = module.top()
    # The else branch is modelled too, and runs on import: never guarded.
    assert [child.in_main_guard for child in if_node.children] == [guard, guard, False]
    assert module.key.find("main").in_main_guard is guard
    assert module.key.find("other").in_main_guard is False


def test_main_guard_marks_everything_below(parse):
    module = parse("""\
        if __name__ == "__main__":
            if other:
                x = f(y)
        value = a if __name__ == "__main__" else b
    """)
    inner = module.top().children[0]
    call = inner.children[0].children[0].value
    assert inner.in_main_guard and call.in_main_guard and call.children[0].in_main_guard
    assert module.key.find("x").in_main_guard
    if_exp = module.top(1).children[0].value
    assert [child.in_main_guard for child in if_exp.children] == [True, True, True]


def test_statement_children(parse):
    module = parse("""\
        try:
            A = 1
        except E:
            B = 2
        except F:
            C = 3
        else:
            D = 4
        finally:
            E = 5
        try:
            G = 1
        except* H:
            I = 2
        x = (first if cond else second)
        ok = not n
        both = a and b and c
        total = s[i] + t
    """)
    first_try = module.top()
    assert [child.ast_node.targets[0].id for child in first_try.children] == ["B", "C", "A", "D", "E"]
    assert [child.ast_node.targets[0].id for child in module.top(1).children] == ["I", "G"]
    values = [module.top(index).children[0].value for index in range(2, 6)]
    assert [repr(child) for child in values[0].children] == ["first", "cond", "second"]
    assert kinds(values[1].children) == ["NameNode"]
    assert kinds(values[2].children) == ["NameNode"] * 3
    assert kinds(values[3].children) == ["SubscriptNode", "NameNode"]
    assert kinds(values[3].children[0].children) == ["NameNode", "NameNode"]


def test_return_expr_and_slices(wrap):
    module = wrap("f(\n  1,\n  2)\nx = a[1:2]\ny = a[1:2, 3]\n")
    expr = module.top()
    assert expr.end_line == 1 and kinds(expr.child_ast_nodes) == ["Call"]
    for child in module.children:
        child.process()
    slice_node = module.top(1).children[0].value.children[1]
    assert isinstance(slice_node, model.SliceNode) and slice_node.children == []
    with pytest.raises(AttributeError):
        slice_node.span.lineno
    assert kinds(module.top(2).children[0].value.children) == ["NameNode", "TupleNode"]
    returns = ast.parse("def f():\n    return\ndef g():\n    return None\n").body
    bare = model.ReturnNode(module=module, parent=module, ast_node=returns[0].body[0])
    valued = model.ReturnNode(module=module, parent=module, ast_node=returns[1].body[0])
    assert bare.child_ast_nodes == [] and len(valued.child_ast_nodes) == 1


@pytest.mark.parametrize("expression, name", [
    ("os.path.join", "os.path.join"),
    ("os.path.join(a)", "os.path.join"),
    ("f()()", "f"),
    ("f().x", "f.x"),
    ("a[0].b", ""),
    ("a[0].b.c", ""),
    ("(lambda: 0)()", ""),
    ("handlers[0](x)", ""),
    ("value", "value"),
])
def test_names(wrap, expression, name):
    module = wrap(f"{expression}\n")
    module.top().process()
    assert module.top().children[0].name == name


def test_decorator_names(parse):
    module = parse("@a.b(1)\n@handlers[0]\n@(lambda f: f)\n@plain\ndef f(): pass\n")
    assert [d.name if isinstance(d, model.NamedMixin) else None for d in module.top().decorators] == [
        "a.b", None, None, "plain"]
    assert module.key.find("f").kind == "Function"


def test_call_shares_its_callee(wrap):
    module = wrap("x = f(a, b, key=c)\n")
    module.top().process()
    call = module.top().children[0].value
    assert kinds(call.children) == ["NameNode", "NameNode", "NameNode"] and repr(call) == "f"
    assert call.children[0].parent is call


def test_constants_and_dicts(parse):
    module = parse("a = 1\nb = 'text'\nc = None\nd = {**base, k: v}\n")
    values = [module.top(index).children[0].value for index in range(4)]
    assert [value.constant_value for value in values[:3]] == [1, "text", None]
    assert [repr(child) for child in values[3].children] == ["k", "base", "v"]
    assert values[3].key is None and module.key.find("d").kind == "Dict"


def test_lambdas_by_their_own_positions(parse):
    module = parse("""\
        pair = (lambda i: i[1:], lambda i: i[2:])
        one = lambda d: {'k': 1}
        multi = lambda a, b: (
            a + b)
    """)
    first, second = module.top().children[0].value.children
    assert (first.span.full_text, first.span.text) == ("lambda i: i[1:]", "i[1:]")
    assert (second.span.full_text, second.span.text) == ("lambda i: i[2:]", "i[2:]")
    one = module.key.find("one")
    assert one.kind == "Lambda" and one.span.text == "{'k': 1}"
    multi = module.key.find("multi").span
    assert multi.full_text == "lambda a, b: (\n    a + b)" and multi.text == "a + b"
    assert multi.lineno == 3 and isinstance(multi, model.LambdaNode.SourceSpan)


def test_attribute_chains_record_used_names(parse):
    package = parse("", name="pkg")
    parse("def run(): pass\n", name="pkg.util", registry=package.registry)
    module = parse("""\
        import os
        path = os.path.join
        run = pkg.util.run
        item = a[0].b.c
        def inside():
            return os.sep
    """, registry=package.registry)
    assert module.key.used_names == {"os.path", "os.path.join", "pkg.util", "pkg.util.run"}
