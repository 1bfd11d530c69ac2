"""Action and node records: texts, names, equality, and the execution and
rollback protocols."""

import dataclasses

import pytest

from object_model_fixtures import ModuleNode, Variable
from tessaro.reloader.reload_model import object_model as om


@dataclasses.dataclass(repr=False)
class Namespaced(Variable):
    namespace = "django"
    type_name = "Setting"


def module_node(name="pkg.mod"):
    return ModuleNode(mod=None, py_obj=None, obj_name=name, par=None, sym=None)


def test_exports_and_hidden_classes():
    from tessaro.reloader import reload_model

    assert om.__all__ == ["ReloadAction", "ReloadObject", "ObjectContainer", "ForeignObject"]
    for name in om.__all__:
        assert getattr(reload_model, name) is getattr(om, name)
    for name in ["ObjectNode", "SymbolicObject", "SymbolicContainer"]:
        assert not hasattr(reload_model, name) and hasattr(om, name)


@pytest.mark.parametrize(
    "kind, name, under_class, text, relative, qualified",
    [
        (Variable, "x", False, "Variable: pkg.mod.x", "x", "pkg.mod.x"),
        (Namespaced, "x", False, "django.Setting: pkg.mod.x", "x", "pkg.mod.x"),
        (Variable, "f", True, "Variable: pkg.mod.K.f", "K.f", "pkg.mod.K.f"),
    ],
    ids=["plain", "namespace", "in-class"],
)
def test_node_texts(kind, name, under_class, text, relative, qualified):
    module = module_node()
    parent = module
    if under_class:
        parent = om.SymbolicContainer(mod=module, py_obj=None, obj_name="K", par=module, sym=None)
    node = kind(mod=module, py_obj=1, obj_name=name, par=parent)
    assert (node.text(), repr(node), node.relative_name, node.qualified_name()) == (text, text, relative, qualified)
    assert kind.Add(obj=node, par=parent).text() == f"Add {text}"
    assert node.full_name == node.text().split(": ")[1]


def test_module_level_names():
    module = module_node()
    assert Variable.instantiate(module, 1, "x", module) == Variable(mod=module, py_obj=1, obj_name="x", par=module)
    # A node without parent is named by its name, unconverted.
    assert module.full_name == "pkg.mod" and module.relative_name == ""
    # The dot is always there.
    assert om.ReloadObject.qualified_name(module) == "pkg.mod."
    key = Variable(mod=module, py_obj=1, obj_name=3, par=None)
    assert key.full_name == 3


def test_anonymised_texts(switch_profile):
    module = module_node("shop.cart")
    node = Variable(mod=module, py_obj=1, obj_name="total", par=module)
    anonymous = node.anonymised_text()
    assert anonymous.startswith("Variable: ") and "cart" not in anonymous and anonymous.count(".") == 2
    assert Variable.Update(obj=node, new=node).anonymised_text() == f"Update {anonymous}"


@pytest.mark.parametrize(
    "value, primitive",
    [(None, True), ("s", True), (True, True), (3, True), (3.5, True), (str, True), (bool, True), (int, True),
     (float, True), (b"s", False), ([], False), (type("Sub", (int,), {})(3), False), (object(), False)],
)
def test_is_primitive(value, primitive):
    assert om.ObjectNode.is_primitive(value) is primitive


def test_node_equality_and_hash():
    module = module_node()
    one = Variable(mod=module, py_obj=1, obj_name="x", par=module)
    other = om.ForeignObject(mod=module, py_obj=2, obj_name="x", par=module)
    # ReloadObject's own equality: by full name, whatever the live objects.
    assert om.ReloadObject.__eq__(one, other) and module == module_node()
    # A kind that declares no equality compares as a record.
    assert one == Variable(mod=module, py_obj=1, obj_name="x", par=module)
    assert one != Variable(mod=module, py_obj=2, obj_name="x", par=module)
    assert one != other and one != "pkg.mod.x"
    for node in (one, other, module):
        with pytest.raises(TypeError):
            hash(node)


def test_action_equality():
    module = module_node()
    node = Variable(mod=module, py_obj=1, obj_name="x", par=module)
    twin = Variable(mod=module, py_obj=1, obj_name="x", par=module)
    assert Variable.Update(obj=node, new=node) == Variable.Update(obj=twin, new=twin)
    assert Variable.Add(obj=node, par=module) != Variable.Delete(obj=node, par=module)
    assert om.ObjectNode.Add(obj=node) != Variable.Add(obj=node, par=module)
    assert Variable.Add(obj=node, par=module) != "Add Variable: pkg.mod.x"
    with pytest.raises(TypeError):
        hash(Variable.Add(obj=node, par=module))


@pytest.mark.parametrize("operation", ["execute", "applies", "equals"])
def test_base_action_leaves_operations_to_kinds(operation):
    action = om.ReloadAction(obj=None)
    call = {"execute": lambda: action.execute([]), "applies": lambda: om.ReloadAction.applies(old=1, new=2),
            "equals": lambda: action.equals(action)}[operation]
    with pytest.raises(NotImplementedError) as raised:
        call()
    assert raised.value.args == ()


def test_missing_parent_is_a_bare_assertion():
    module = module_node()
    orphan = Variable(mod=module, py_obj=1, obj_name="x", par=None)
    for call in (orphan.delete_actions, lambda: Variable.Update(obj=orphan, new=orphan).execute([]),
                 lambda: Variable.Update(obj=orphan, new=orphan).undo()):
        with pytest.raises(AssertionError) as raised:
            call()
        assert raised.value.args == ()


def test_public_forms():
    module = module_node()
    node = Variable(mod=module, py_obj=5, obj_name="x", par=module)
    record = node.public_kind()
    assert (type(record).__name__, record.py_obj, record.fullname, record.name, record.namespace) == (
        "Object", 5, "pkg.mod.x", "x", "")
    assert type(record.module).__name__ == "Module"
    deep = Variable.DeepUpdate(obj=node, new=node).public_kind()
    assert type(deep).__name__ == "DeepUpdate" and deep.obj == record
    with pytest.raises(TypeError, match="multiple values"):
        node.public_wrap(type(record), name="again")


def test_log_writes_the_anonymised_text(messages):
    module = module_node("shop.cart")
    node = Variable(mod=module, py_obj=1, obj_name="total", par=module)
    action = Variable.Update(obj=node, new=node)
    action.log()
    assert ("INFO", action.anonymised_text(), {}) in messages
    assert all("cart" not in message for _, message, _ in messages)


# --- execution and rollback -------------------------------------------------------


@dataclasses.dataclass(repr=False)
class Step(om.ReloadAction):
    """Appends to a shared journal; may fail after recording."""

    label: str = ""
    journal: list = None
    fail: bool = False
    order: int = 100

    @property
    def action_order(self):
        return self.order

    def execute(self, executed):
        self.record_executed(executed)
        self.journal.append(("execute", self.label))
        if self.fail:
            raise RuntimeError(self.label)

    def before_undo(self):
        self.journal.append(("before_undo", self.label))

    def undo(self):
        super().undo()
        self.journal.append(("undo", self.label))

    def text(self):
        return self.label


def run(actions, executed):
    """The module update's walk: sorted by order, executed in turn,
    after_execute after each."""
    ordered = sorted(actions, key=lambda action: action.action_order, reverse=True)
    for action in ordered:
        action.execute(executed)
        action.after_execute()


def roll_back(executed):
    for action in executed:
        action.before_undo()
    for action in reversed(executed):
        action.undo()


def test_order_then_production_order():
    journal = []
    actions = [Step(None, "m1", journal, order=50), Step(None, "a", journal), Step(None, "m2", journal, order=50),
               Step(None, "b", journal)]
    executed = []
    run(actions, executed)
    assert [label for _, label in journal] == ["a", "b", "m1", "m2"]
    assert [action.label for action in executed] == ["a", "b", "m1", "m2"]


def test_rollback_of_three_and_of_a_failed_action():
    journal = []
    executed = []
    with pytest.raises(RuntimeError):
        run([Step(None, "1", journal), Step(None, "2", journal), Step(None, "3", journal, fail=True),
             Step(None, "4", journal)], executed)
    journal.clear()
    roll_back(executed)
    assert journal == [("before_undo", "1"), ("before_undo", "2"), ("before_undo", "3"), ("undo", "3"),
                       ("undo", "2"), ("undo", "1")]


def test_generic_actions_only_record_themselves():
    module = module_node()
    node = Variable(mod=module, py_obj=1, obj_name="x", par=module)
    executed = []
    for action in (om.ObjectNode.Add(obj=node), om.ObjectNode.Update(obj=node, new=node),
                   om.ObjectNode.Delete(obj=node)):
        action.execute(executed)
        assert executed[-1] is action
    om.ObjectNode.Add(obj=node).undo()
    om.ObjectNode.Delete(obj=node).undo()
