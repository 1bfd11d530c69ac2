"""Mapping a line of a block's old source to its new source."""

import difflib
import itertools
import random

import pytest

from source_index_fixtures import core, load, project  # noqa: F401
from tessaro.reloader import source
from tessaro.reloader.source import diff_source_lines

names = itertools.count()


def character_diff(old_span, new_span, line):
    """The character-level comparison of whole bodies, written out with
    difflib: what the native diff must give for small bodies."""
    matcher = difflib.SequenceMatcher(isjunk=lambda c: c == "\n", a=old_span.text, b=new_span.text)
    result = old_span.first_line
    old_text, new_text = old_span.text + "\n", new_span.text + "\n"
    target = len("".join(old_text.splitlines(True)[: line - old_span.first_line]))
    for tag, i1, i2, j1, j2 in matcher.get_opcodes():
        chunk = new_text[j1:j2]
        if line in old_span.lines_in_char_range(i1, i2):
            if tag == "equal":
                result += old_text[i1:target].count("\n")
            elif tag == "replace":
                result += chunk.count("\n")
            break
        if tag != "delete":
            result += chunk.count("\n")
    return result + new_span.first_line - old_span.first_line


@pytest.fixture
def module_span(core, project):
    def make(text):
        path = project(f"m{next(names)}.py", text.encode(), raw=True)
        return source.ParsedModule(path=path, module_name=path.stem).span

    return make


@pytest.fixture
def function_span(core, project):
    """The span of f in a module of `above` blank lines and then f."""

    def make(body, above=0):
        text = "\n" * above + "def f():\n" + "".join(f"    {line}\n" for line in body)
        module = load(core.source_registry, project(f"f{next(names)}.py", text.encode(), raw=True),
                      f"f{next(names)}")
        return module.key.children["f"].span

    return make


BODY = ["a = 1", "b = 2", "c = 3", "d = 4", "e = 5", "return a"]


# Old body, new body, index of the old body line, index of the new body line.
@pytest.mark.parametrize(
    "old, new, index, expected",
    [
        (BODY, BODY, 4, 4),
        (BODY, BODY[:2] + ["x = 0", "y = 0"] + BODY[2:], 4, 6),  # lines inserted above
        (BODY, BODY[:2] + ["x = 0", "y = 0"] + BODY[2:], 1, 1),  # ... and below
        (BODY, BODY[:1] + BODY[2:], 4, 3),  # a line deleted above
        (BODY, BODY[:1] + BODY[3:], 2, 1),  # inside a deleted run: where it stood
        (BODY, BODY[:3] + ["d = 40"] + BODY[4:], 3, 3),  # edited in place
        (BODY, BODY[:3] + ["d = (", "    4)"] + BODY[4:], 4, 5),  # edited over two lines
        (BODY, BODY[3:5] + BODY[:3] + BODY[5:], 1, 3),  # a block moved down
        (BODY, BODY[3:5] + BODY[:3] + BODY[5:], 5, 5),
    ],
)
def test_small_bodies(function_span, old, new, index, expected):
    old_span, new_span = function_span(old), function_span(new)
    line = old_span.first_line + index
    assert diff_source_lines(old_span, new_span, line) == new_span.first_line + expected
    assert diff_source_lines(old_span, new_span, line) == character_diff(old_span, new_span, line)


def test_block_moved_down_the_file(function_span):
    old_span, new_span = function_span(BODY), function_span(BODY, above=7)
    assert [diff_source_lines(old_span, new_span, old_span.first_line + i) for i in range(len(BODY))] == [
        new_span.first_line + i for i in range(len(BODY))]


def test_edge_lines(module_span):
    assert diff_source_lines(module_span(""), module_span(""), 1) == 1
    old, new = module_span("a = 1\nb = 2\n"), module_span("a = 1\nb = 2\nc = 3\n")
    # Outside the old body: the new body's last line.
    assert diff_source_lines(old, new, 40) == 3 == character_diff(old, new, 40)


def test_random_edits_match_the_character_comparison(module_span):
    generator = random.Random(8)
    pool = ["x = 1", "y = x + 2", "", "    z = y", "def g():", "    return 1", "# note", "w = [x, y]"]
    for _ in range(100):
        # Up to 40 lines: long enough for the automatic junk rule (200 characters).
        old = [generator.choice(pool) for _ in range(generator.randint(1, 40))]
        new = list(old)
        for _ in range(generator.randint(1, 3)):
            where = generator.randint(0, len(new))
            action = generator.choice(["insert", "delete", "edit"])
            if action == "insert" or not new:
                new.insert(where, generator.choice(pool))
            elif action == "delete":
                del new[min(where, len(new) - 1)]
            else:
                new[min(where, len(new) - 1)] += " + 1"
        old_span, new_span = module_span("\n".join(old) + "\n"), module_span("\n".join(new) + "\n")
        for line in range(1, len(old) + 2):
            assert diff_source_lines(old_span, new_span, line) == character_diff(old_span, new_span, line), (
                old, new, line)


def test_large_module_maps_lines_after_an_edit(module_span):
    lines = [f"value_{i} = {i} * {i % 7}" for i in range(6000)]
    edited = lines[:3000] + ["inserted_a = 1", "inserted_b = 2", "inserted_c = 3"] + lines[3000:]
    edited[4200] = "value_4197 = 'changed'"
    old, new = module_span("\n".join(lines) + "\n"), module_span("\n".join(edited) + "\n")
    assert diff_source_lines(old, new, 10) == 10
    assert diff_source_lines(old, new, 4501) == 4504
    assert diff_source_lines(old, new, 4198) == 4201  # the edited line itself
    assert diff_source_lines(old, new, 6000) == 6003
