"""The builder of Python classes from C++, seen through its sample classes."""

import abc
import inspect
import pickle
import typing

import pytest

from tessaro.reloader import _classes_selftest as sample


def test_class_is_genuine_python_class():
    assert type(sample.Shape) is abc.ABCMeta
    assert sample.Square.__module__ == "tessaro.reloader._classes_selftest"
    assert sample.Square.__qualname__ == "Square"
    assert sample.Square.Inner.__qualname__ == "Square.Inner"
    assert sample.Shape.__annotations__ == {"sides": int}
    assert isinstance(sample.Square(3), sample.Shape)
    assert inspect.isclass(sample.Square)


def test_abstract_method_blocks_instantiation():
    assert sample.Shape.__abstractmethods__ == frozenset({"area"})
    with pytest.raises(TypeError, match="abstract"):
        sample.Shape()


def test_methods_bind_self_and_accept_keywords():
    square = sample.Square(3)
    assert square.area() == 9
    assert square.describe(prefix="sq") == "sq4:9"
    assert sample.Square.area(square) == 9


def test_property_classmethod_staticmethod():
    square = sample.Square(3)
    assert square.double == 6
    square.double = 10
    assert square.size == 5
    assert sample.Square.unit().size == 1
    assert sample.Square.kind() == square.kind() == "square"


def test_python_subclass_uses_super():
    class Tall(sample.Square):
        def area(self):
            return super().area() + 1

        def describe(self, prefix=""):
            return "tall " + super().describe(prefix)

    tall = Tall(2)
    assert tall.area() == 5
    assert tall.describe() == "tall 4:5"

    class Calls(sample.Shape):
        sides = 0

        def area(self):
            return super().area()

    assert Calls().area() == "abstract"


def test_instances_pickle_by_qualified_name():
    copy = pickle.loads(pickle.dumps(sample.Square(7)))
    assert type(copy) is sample.Square
    assert copy.area() == 49
    assert pickle.loads(pickle.dumps(sample.Square)) is sample.Square


def test_unimplemented_inherited_abstract_method_still_blocks():
    class Partial(sample.Shape):
        sides = 1

    with pytest.raises(TypeError, match="abstract"):
        Partial()
    assert getattr(sample.Shape.area, "__isabstractmethod__", False)


def test_a_metaclass_prepares_the_namespace_and_other_bases_resolve():
    assert [member.name for member in sample.Colour] == ["RED", "GREEN"]
    assert sample.Colour(2) is sample.Colour.GREEN
    assert sample.Box.__orig_bases__ == (typing.Generic[sample.Item],)
    assert sample.Box.__parameters__ == (sample.Item,)
    assert sample.Box[int]().__class__ is sample.Box


def test_abstract_classes_are_what_a_class_statement_makes():
    class Statement(metaclass=abc.ABCMeta):
        @abc.abstractmethod
        def area(self):
            pass

    class Polygon(Statement):
        def corners(self):
            pass

    for made, written in ((sample.Shape, Statement), (sample.Polygon, Polygon)):
        assert type(made) is abc.ABCMeta
        assert made.__abstractmethods__ == written.__abstractmethods__ == frozenset({"area"})
        assert type(made._abc_impl) is type(written._abc_impl)
        assert "_abc_impl" in vars(made) and made._abc_impl is not sample.Shape.__base__.__dict__.get("_abc_impl")
    assert sample.Square.__abstractmethods__ == frozenset()
    assert sample.Polygon._abc_impl is not sample.Shape._abc_impl

    class Registered:
        pass

    sample.Polygon.register(Registered)
    assert issubclass(Registered, sample.Polygon) and issubclass(Registered, sample.Shape)
    assert isinstance(Registered(), sample.Polygon)
    assert not issubclass(Registered, sample.Square)


def test_a_patched_abcmeta_new_still_makes_the_classes(run_python):
    result = run_python(
        """
import abc
made = []
original = abc.ABCMeta.__new__
def patched(mcls, name, bases, namespace, **kwargs):
    made.append(name)
    return original(mcls, name, bases, namespace, **kwargs)
abc.ABCMeta.__new__ = patched
from tessaro.reloader import _classes_selftest as sample
print(sorted(name for name in made if name in {"Shape", "Square", "Polygon"}))
print(sorted(sample.Polygon.__abstractmethods__))
"""
    )
    assert result.stdout.split("\n")[:2] == ["['Polygon', 'Shape', 'Square']", "['area']"]
