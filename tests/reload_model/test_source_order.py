"""A symbolic container orders any mapping as the sort of all its names would."""

import types

import pytest


def in_source_order(known, mapping):
    """The rule itself: names the source lacks by their place among all names
    sorted, the source's names at (position + 1) * 10000, a stable sort."""
    names = list(mapping.keys())
    positions = {}
    for position, name in enumerate(known):
        positions.setdefault(name, position)
    text = {name: at for at, name in enumerate(sorted(names))}
    return sorted(names, key=lambda name: (positions[name] + 1) * 10000
                  if name in positions else text[name])


class Lookup:
    """A mapping that is no dict: its keys in the given order."""

    def __init__(self, items):
        self.items = dict(items)

    def keys(self):
        return list(self.items)

    def __getitem__(self, name):
        return self.items[name]


# Enough undefined names that the last ones' text positions pass the first
# defined name's key: "z" then sits among them.
MANY = {f"a{index:05d}": index for index in range(10_050)}

CASES = {
    "dict": {"y": 2, "b": 0, "z": 1, "a": 0},
    "proxy": types.MappingProxyType({"y": 2, "__doc__": None, "z": 1, "_b": 0, "B": 3}),
    "not a dict": Lookup([("z", 1), ("c", 0), ("y", 2), ("a", 0)]),
    "undefined past the step": {"z": 1, **MANY, "y": 2},
    "undefined past the step, defined last": {**MANY, "y": 2, "z": 1},
}


@pytest.mark.parametrize("mapping", CASES.values(), ids=CASES.keys())
def test_any_mapping_follows_the_sort_of_all_its_names(tree, mapping):
    node = tree("ordered", "z = 1\ny = 2\n")
    ordered = node.order_by_source(mapping)
    assert list(ordered) == in_source_order(["z", "y"], mapping)
    assert all(ordered[name] is mapping[name] for name in ordered)


def test_names_that_do_not_sort_fail_as_sorting_them_does(tree):
    node = tree("ordered", "z = 1\ny = 2\n")
    with pytest.raises(TypeError):
        node.order_by_source({"z": 1, 3: 0, "b": 2})
