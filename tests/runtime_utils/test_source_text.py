"""Bracket counting, indentation, line prefixing and string splitting."""

import pytest

from tessaro.reloader.runtime_utils.source_text_utils import (
    BracketCounter,
    TripleQuoteTracker,
    first_line_indent,
    indent_text,
    prefix_lines,
    split_multiline_strings,
)

Q = '"""'


@pytest.mark.parametrize("tokens, depth", [
    ([], 0),
    ([")"], -1),
    (["(", "(", ")"], 1),
    (["(", "(", ")", ")"], 0),
    (["(", "x", "[", ","], 1),
    ([")", "("], 0),
])
def test_bracket_counter(tokens, depth):
    counter = BracketCounter("(", ")")
    for token in tokens:
        counter.feed(token)
    assert counter.depth == depth and counter.is_balanced is (depth == 0)


def test_bracket_counter_record():
    a, b = BracketCounter("(", ")"), BracketCounter("(", ")")
    assert a == b and repr(a) == "BracketCounter(opener='(', closer=')', depth=0)"
    b.feed("(")
    assert a != b and hash(a) == hash(b) and len({a, b}) == 2
    same = BracketCounter("|", "|")
    for token in "|||":
        same.feed(token)
    assert same.depth == 3


@pytest.mark.parametrize("text, indent", [
    ("", ""),
    ("\n  \n\t\n", ""),
    ("\n  \n\tcode\n", "\t"),
    ("\r  \r\tcode", "\t"),
    ("\r\n  \x0c\n    x = 1\n  y\n", "    "),
    ("x\n    y", ""),
])
def test_first_line_indent(text, indent):
    assert first_line_indent(text) == indent


@pytest.mark.parametrize("text, expected", [
    ("", "--"),
    ("a\n\nb", "--a\n--\n--b"),
    ("x = " + Q + "abc\ndef\nghi" + Q + " + y\nz\n",
     "--x = " + Q + "abc\ndef\nghi" + Q + " + y\n--z\n"),
    # A docstring's lines are all prefixed: only strings opened after text
    # hold the prefix back.
    ("    " + Q + "Summary\n    text\n    " + Q + "\n",
     "--    " + Q + "Summary\n--    text\n--    " + Q + "\n"),
])
def test_indent_text(text, expected):
    assert indent_text(text, "--") == expected


def test_prefix_lines_keeps_its_argument():
    lines = ["a\n", "b\n"]
    assert prefix_lines(lines, "# ") == ["# a\n", "# b\n"] and lines == ["a\n", "b\n"]
    assert prefix_lines([], "# ") == ["# "]


@pytest.mark.parametrize("lines, in_string, in_leading", [
    (["x = " + Q + "abc"], True, False),
    (["    " + Q + "summary"], False, True),
    ([Q + "summary." + Q], False, False),
    (["x = " + Q + "abc" + Q], False, False),
    (["y = '" + Q + "'"], False, False),
    (["x = " + Q + "abc", "abc" + Q], False, False),
    (["    " + Q + "summary", "text", "end" + Q], False, False),
    (["    " + Q + "summary", "text"], False, True),
])
def test_triple_quote_tracker(lines, in_string, in_leading):
    tracker = TripleQuoteTracker(Q)
    for line in lines:
        tracker.feed_line(line)
    assert (tracker.in_string, tracker.in_leading_string) == (in_string, in_leading)
    assert tracker == TripleQuoteTracker(Q) or lines
    with pytest.raises(TypeError):
        hash(tracker)


SPLIT_CASES = [
    # The plain case: each line becomes a piece of its own.
    (["x = " + Q + "abc\n", "def\n", "ghi" + Q + " + y\n"],
     ["x = (" + Q + "abc\\n" + Q + "\n", Q + "def\\n" + Q + "\n", Q + "ghi" + Q + ") + y\n"]),
    # Opening line ending in the delimiter; closing line starting with it.
    (["x = " + Q + "\n", "  a\n", Q + "\n"],
     ["x = (" + Q + "\\n" + Q + "\n", Q + "  a\\n" + Q + "\n", ")\n"]),
    # Prefixed strings keep their prefix on every piece.
    (["x = b" + Q + "a\n", "b" + Q + "\n"],
     ["x = (b" + Q + "a\\n" + Q + "\n", "b" + Q + "b" + Q + ")\n"]),
    (["x = f" + Q + "{1}\n", "{2}" + Q + "\n"],
     ["x = (f" + Q + "{1}\\n" + Q + "\n", "f" + Q + "{2}" + Q + ")\n"]),
    (["x = Rb'''a\\d\n", "b'''\n"],
     ["x = (Rb'''a\\d''' b\"\\n\"\n", "Rb'''b''')\n"]),
    # A line continuation inside the string adds no newline.
    (["x = " + Q + "a\\\n", "b" + Q + "\n"],
     ["x = (" + Q + "a" + Q + "\n", Q + "b" + Q + ")\n"]),
    # A comment holding a triple quote is not a string.
    (["x = 1  # " + Q + "\n", "y = 2\n"], None),
    # Docstrings, one-line strings and strings at the start of a line stay.
    (["def f():\n", "    " + Q + "Doc\n", "    more\n", "    " + Q + "\n"], None),
    (["x = " + Q + "one line" + Q + "\n"], None),
    (["x = '''a\n", "b''' + " + Q + "c\n", "d" + Q + "\n"],
     ["x = ('''a\\n'''\n", "'''b''') + (" + Q + "c\\n" + Q + "\n", Q + "d" + Q + ")\n"]),
    ([], None),
]


@pytest.mark.parametrize("lines, expected", SPLIT_CASES)
def test_split_multiline_strings(lines, expected):
    source = "".join(lines)
    work = list(lines)
    assert split_multiline_strings(work) is None
    assert work == (expected if expected is not None else lines)
    assert len(work) == len(lines)
    if "def " not in source and source:
        before, after = {}, {}
        exec(source.replace("+ y", "+ 'y'"), before)
        exec("".join(work).replace("+ y", "+ 'y'"), after)
        assert before["x"] == after["x"]


def test_split_multiline_strings_to_the_end():
    lines = ["x = " + Q + "abc\n", "def\n", "ghi"]
    split_multiline_strings(lines)
    assert lines == ["x = (" + Q + "abc\\n" + Q + "\n", Q + "def\\n" + Q + "\n",
                     Q + "ghi\\n" + Q + "\n"]


@pytest.mark.parametrize("lines", [
    # A raw piece cannot end in a quote.
    ["x = r" + Q + 'say "hi"\n', "end" + Q + "\n"],
    # A replacement field that spans lines cannot be cut.
    ["x = f" + Q + "a{1 +\n", "2}b" + Q + "\n"],
])
def test_split_keeps_strings_it_cannot_split_faithfully(lines):
    work = list(lines)
    split_multiline_strings(work)
    assert work == lines
