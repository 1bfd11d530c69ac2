"""Assignments at module and class level: variable records and their keys."""

import pytest

from tessaro.reloader import source as model


def variables(module):
    return {name: key.kind for name, key in module.key.relative_descendants.items()
            if key.kind not in ("Class", "Function", "Module")}


@pytest.mark.parametrize("text, expected", [
    ("x = 1", {"x": "Constant"}),
    ("x = y = f()", {"x": "Call", "y": "Call"}),
    ("a, b = 1, 2", {"a": "Constant", "b": "Constant"}),
    ("a, b = pair", {"a": "Name", "b": "Name"}),
    ("a, b, z = 1, 2", {"a": "Constant", "b": "Constant"}),
    ("a, b = 1, 2, 3", {"a": "Constant", "b": "Constant"}),
    ("[a, b] = 1, 2", {}),
    ("(a, b), z = (1, 2), 3", {"z": "Constant"}),
    ("a, *rest = 1, 2, 3", {"a": "Constant"}),
    ("obj.attr = 1\nitems[0] = 1", {}),
    ("x: int = 5", {"x": "Constant"}),
    ("x: int", {}),
    ("h = lambda e: e", {"h": "Lambda"}),
    ("t = (1, 2)\nl = [1]\nd = {}", {"t": "Tuple", "l": "List", "d": "Dict"}),
    ("s = a.b\nn = -1\no = x or y\nc = x + 1\ni = a[0]", {
        "s": "Attribute", "n": "UnaryOp", "o": "BoolOp", "c": "BinOp", "i": "Subscript"}),
    ("g = (i for i in x)\nq = x if y else z", {"g": "UnknownSyntax", "q": "IfExp"}),
    ("class Box:\n    size = 3\n    label: str = 'box'", {"Box.size": "Constant", "Box.label": "Constant"}),
    ("def f():\n    x = 1\nclass C:\n    def m(self):\n        self.y = 2\n        z = 3", {}),
    ("if flag:\n    x = 1\ntry:\n    y = 2\nexcept E:\n    y = None", {"x": "Constant", "y": "Constant"}),
])
def test_assignments(parse, text, expected):
    assert variables(parse(text)) == expected


def test_records_pair_targets_with_values(parse):
    module = parse("a, b = pair\nx = y = f()\n")
    first, second = module.top().children
    assert isinstance(first, model.VariableDef) and first.value is second.value
    assert first.children == [first.target, first.value] and first.target.parent is not first
    chained = module.top(1).children
    assert chained[0].value is not chained[1].value
    key = module.key.find("a")
    assert type(key) is model.SymbolNode.NodeKey and key.span is first.value.span


def test_annotated_assignment_under_a_main_guard(parse):
    module = parse('if __name__ == "__main__":\n    x: int = 1\n    y = 2\nz: int = 3\n')
    assert module.key.find("x").in_main_guard and module.key.find("y").in_main_guard
    assert not module.key.find("z").in_main_guard


def test_a_name_defined_twice_keeps_its_first_key(parse):
    # The tree's rule: an equal key (same dotted name) never replaces the one
    # already there.
    module = parse("def f(): pass\ndef f(): return 2\nx = None\nx = compute()\n")
    assert module.key.find("f").span.lineno == 1
    assert module.key.find("x").kind == "Constant"
