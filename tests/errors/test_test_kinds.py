"""TestKind: the kinds of test run, a str-valued enumeration."""

import enum
import pickle

import pytest

import tessaro.reloader.errors.test_hooks as hooks


def test_members_are_text_in_order():
    kind = hooks.TestKind
    assert issubclass(kind, str) and issubclass(kind, enum.Enum)
    assert [(m.name, m.value) for m in kind] == [
        ("unit", "unit"), ("integr", "integr"), ("e2e", "e2e"), ("cluster", "cluster")]
    assert kind.cluster == "cluster" and kind.unit != "cluster"
    assert kind("e2e") is kind.e2e
    assert all(kind)  # no member is empty text, so each one counts as set
    assert "TestKind" in hooks.__all__


def test_unknown_kind_is_refused_and_members_pickle():
    with pytest.raises(ValueError):
        hooks.TestKind("smoke")
    assert pickle.loads(pickle.dumps(hooks.TestKind.integr)) is hooks.TestKind.integr
