"""Reloads and rollbacks repeated on the real core: once the first rounds
have built what later ones reuse, a round leaves nothing behind."""

import sys

import pytest

from reload_support import load, save_and_reload

BODY = """\
LIMIT = {value}


def helper(a, b=2):
    return a + b + LIMIT


class Shape:
    sides = 3

    def area(self, size):
        return size * self.sides + LIMIT
"""

# What the second save of a round does to the text: nothing (no second
# save), a top-level error (rolled back) or a deleted function (refused).
ROUNDS = {
    "reload": None,
    "rollback": "\nraise RuntimeError('top level')\n",
    "refusal": "DELETE",
}


@pytest.mark.parametrize("failing", ROUNDS.values(), ids=ROUNDS.keys())
def test_a_round_of_saves_leaves_nothing_behind(make_core, project, config, leak_check, failing):
    core = make_core()
    module, path = load(project, "leak_mod", BODY.format(value=0))
    saves = 0

    def one_round():
        # Two texts in turn: caches keyed by a text's content stay the size
        # they are, and only what a round leaks adds up.
        nonlocal saves
        saves += 1
        value = 1 + saves % 2
        save_and_reload(core, path, BODY.format(value=value))
        assert module.helper(0, 0) == value
        if failing is not None:
            text = BODY.format(value=-1)
            text = text.replace("def helper", "def renamed") if failing == "DELETE" else text + failing
            save_and_reload(core, path, text)
            assert module.helper(0, 0) == value
        config.calls.clear()

    try:
        leak_check(one_round)
    finally:
        sys.modules.pop("leak_mod", None)
