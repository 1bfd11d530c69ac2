"""Frame metadata in code constants and the injected code record."""

import types

import pytest

from frame_fixtures import code_objects
from tessaro.reloader.frames import frame_reload
from tessaro.reloader.runtime_utils.code_object_tools import CodeRecord

FrameMetadata = frame_reload.FrameMetadata
InjectedCode = frame_reload.InjectedCode


def with_constants(code, *extra):
    return code.replace(co_consts=code.co_consts + extra)


def plain_code():
    return compile("x = b'data'\n", "<test>", "exec")


@pytest.mark.parametrize(
    "extra, expected",
    [
        ((), None),
        ((b"__ts_frame_metadata__mod.f\0f",), FrameMetadata("mod.f", "f")),
        ((FrameMetadata("mod.f", "f").to_bytes(), FrameMetadata("mod.g", "g").to_bytes()),
         FrameMetadata("mod.g", "g")),
        # A later constant that is not an entry does not hide the entry.
        ((FrameMetadata("mod.f", "f").to_bytes(), b"plain", "text"), FrameMetadata("mod.f", "f")),
        # The marker inside a user's bytes literal does not make an entry.
        ((b"user __ts_frame_metadata__mod.f\0f",), None),
        ((FrameMetadata("mod.ü", "ü").to_bytes(),), FrameMetadata("mod.ü", "ü")),
    ],
    ids=["none", "one", "last-wins", "later-plain-constants", "marker-inside", "utf-8"],
)
def test_load(extra, expected):
    assert FrameMetadata.load(with_constants(plain_code(), *extra)) == expected


def test_record_identity_and_errors():
    first, other_local = FrameMetadata("mod.f", "f"), FrameMetadata("mod.f", "g")
    assert hash(first) == hash(other_local) and first != other_local
    assert FrameMetadata.marker == b"__ts_frame_metadata__"
    assert first.to_bytes() == b"__ts_frame_metadata__mod.f\0f"
    with pytest.raises(ValueError, match="damaged frame metadata"):
        FrameMetadata.load(with_constants(plain_code(), b"__ts_frame_metadata__no-separator"))
    with pytest.raises(TypeError, match="expects a code object"):
        FrameMetadata.load("not code")


def metadata_by_name(code):
    return {c.co_qualname: FrameMetadata.load(c) for c in code_objects(code)}


FIXTURE = """\
def first(): return 1
import functools

def deco(f):
    return f

@deco
@functools.lru_cache
def decorated(a):
    def nested():
        return a
    square = lambda v: v * v
    return [square(n) for n in range(a)], nested

@deco
class Decorated:
    def method(self):
        return 2
"""


def test_injected_module_metadata(inject):
    code, parsed = inject(FIXTURE)
    metadata = metadata_by_name(code)
    assert metadata["<module>"] == FrameMetadata("mod", "")
    # The module starts on line 1 with `first`: both entries, the module's last.
    entries = [c for c in code.co_consts if isinstance(c, bytes)]
    assert [FrameMetadata.load(code.replace(co_consts=(e,))) for e in entries] == [
        FrameMetadata("mod.first", "first"), FrameMetadata("mod", "")]
    assert metadata["first"] == FrameMetadata("mod.first", "first")
    assert metadata["decorated"] == FrameMetadata("mod.decorated", "decorated")
    assert metadata["Decorated"] == FrameMetadata("mod.Decorated", "Decorated")
    assert metadata["Decorated.method"] == FrameMetadata("mod.Decorated.method", "Decorated.method")
    # Unguarded code gets none: it cannot be restarted.
    for name in ["decorated.<locals>.nested", "decorated.<locals>.<lambda>",
                 "decorated.<locals>.<listcomp>"]:
        assert metadata[name] is None, name


def test_one_line_definitions_share_their_line(inject):
    # A class and its method on one line: the later entry wins for both.
    code, _ = inject("x = 0\nclass A: m = lambda self: 1\nclass B:\n    def m(self): pass\n")
    metadata = metadata_by_name(code)
    assert metadata["A"] == FrameMetadata("mod.A", "A")
    assert metadata["B.m"] == FrameMetadata("mod.B.m", "B.m")
    assert metadata["A.<lambda>"] is None


def test_injected_code_record(inject):
    code, parsed = inject("class A:\n    def m(self):\n        return [i for i in ()]\n")
    record = InjectedCode(code)
    assert repr(record) == "" and type(record).__mro__[1] is CodeRecord
    (cls_record,) = record.children.values()
    assert type(cls_record) is InjectedCode and repr(cls_record) == "A"
    (method,) = cls_record.children.values()
    (comprehension,) = method.children.values()
    assert type(method) is InjectedCode and type(comprehension) is CodeRecord
    assert type(InjectedCode.create(compile("y = 1", "<t>", "exec"))) is CodeRecord


def test_rebuild_swaps_children_and_skips_lines_without_entry(parse, injector):
    import ast
    parsed = parse("x = 1\ndef f():\n    return 1\n")
    tree = injector.inject_guards(ast.parse(parsed.key.path.read_text()))
    record = InjectedCode(compile(tree, str(parsed.key.path), "exec"))
    count = len(record.code.co_consts)
    record.rebuild_with_metadata({2: parsed.key.descendants["mod.f"]})
    # No entry for line 1: the module code gets none, but holds the rebuilt f.
    assert FrameMetadata.load(record.code) is None and len(record.code.co_consts) == count
    (function,) = [c for c in record.code.co_consts if isinstance(c, types.CodeType)]
    assert FrameMetadata.load(function) == FrameMetadata("mod.f", "f")
