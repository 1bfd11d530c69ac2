"""Nodes made one after another by makers that pass different fields."""

import pytest

from tessaro.reloader.reload_model import object_model as om

TEXT = "def g():\n    pass\n\ndef h():\n    pass\n"


def test_each_node_is_made_from_its_own_call_whatever_the_call_before_passed(tree):
    live = tree("making_mod", TEXT)
    # The plain reload object's maker passes no symbol, which a symbolic node needs.
    plain_create = om.ReloadObject.__dict__["create"].__func__
    made = []
    for name in ["g", "h", "h", "g"]:
        value = getattr(live.py_obj, name)
        node = om.SymbolicObject.create(obj_name=name, py_obj=value, parent=live)
        made.append((node.obj_name, node.py_obj is value, node.par is live, node.mod is live,
                     node.sym is live.sym.key.find(name)))
        with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'sym'"):
            plain_create(om.SymbolicObject, obj_name=name, py_obj=value, parent=live)
    assert made == [(name, True, True, True, True) for name in ["g", "h", "h", "g"]]
