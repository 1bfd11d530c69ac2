"""Block spans: where a definition's decorators, header and body lie."""

import pytest

from tessaro.reloader import source as model

# (source, dotted name below the module, lineno, header_line, first body line, one-liner)
SPANS = [
    ("@first\n@second(\n    1)\ndef f():\n    return 1\n", "f", 1, 4, 5, False),
    ("def f(): return 1\n", "f", 1, 1, 1, True),
    ("class C: pass\n", "C", 1, 1, 1, True),
    ("def f(a,\n      b,\n      c):\n    pass\n", "f", 1, 1, 4, False),
    ("def f(key=lambda x: x[1:], other=[1, 2][0:1]):\n    pass\n", "f", 1, 1, 2, False),
    ("def f():  # a note: with a colon\n    pass\n", "f", 1, 1, 2, False),
    ("def f():\r\n    return 1\r\n", "f", 1, 1, 2, False),
    ("def f(): return 1\r\n", "f", 1, 1, 1, True),
    # A colon inside braces of a return annotation is no header end.
    ("def f() -> {'a': int}:\n    pass\n", "f", 1, 1, 2, False),
    ("def\tf():\n    pass\n", "f", 1, 1, 2, False),
    # A decorator argument line that starts with "def " is not the header.
    ('@doc("""\ndef fake\n""")\ndef f():\n    pass\n', "f", 1, 4, 5, False),
    # A continued line after the colon counts as the header's own line.
    ("def f(): \\\n    return 1\n", "f", 1, 1, 1, True),
    ("class C:\n\n    @property\n    # comment\n    def f(self):\n        return 1\n", "C.f.fget", 3, 5, 6, False),
]


@pytest.mark.parametrize("text, dotted, lineno, header_line, first_line, one_liner", SPANS)
def test_block_span_lines(parse, text, dotted, lineno, header_line, first_line, one_liner):
    span = parse(text).key.find(dotted).span
    assert (span.lineno, span.header_line, span.first_line, span.is_one_liner) == (
        lineno, header_line, first_line, one_liner)
    lines = text.splitlines(keepends=True)
    assert span.end_line == len(lines)
    if not one_liner:
        # Decorators, header and body tile the definition.
        assert span.decorator_lines + span.header_lines + span.lines == lines[lineno - 1:]


def test_block_span_texts(parse):
    module = parse("""\
        class Box:
            @first
            @second
            def area(self,
                     scale):  # note
                # leading comment
                return 1

            def one(self): return 2
    """)
    area = module.key.find("Box.area").span
    assert area.decorators == "    @first\n    @second"
    assert area.header_text == "    def area(self,\n             scale):  # note"
    assert area.text == "        # leading comment\n        return 1"
    assert area.full_text.startswith("    @first\n") and area.full_text.endswith("return 1")
    assert area.full_lines[0] == "    @first\n" and not area.full_lines[-1].endswith("\n")
    assert (area.header_indent, area.body_indent) == ("    ", "        ")
    one = module.key.find("Box.one").span
    assert one.header_lines == one.lines == ["    def one(self): return 2\n"]
    assert (one.body_indent, one.decorators, one.decorator_lines) == ("", "", [])
    assert module.key.find("Box").span.lines[0] == "    @first\n"


def test_char_line_map_and_ranges(parse):
    span = parse("def f():\n\n    a = 1\n    bb = 2\n").key.find("f").span
    assert span.char_line_map == {(0, 1): 2, (1, 11): 3, (11, 22): 4}
    # Midpoints 0, 6 and 16: a lone line end at offset 0 is left out.
    assert span.lines_in_char_range(0, len(span.text)) == [3, 4]
    assert span.lines_in_char_range(6, 16) == [4]


def test_line_map_is_of_the_lines_the_span_was_made_from(parse):
    # The map is built when first read; lines set later do not reach it.
    span = parse("def f():\n    a = 1\n").key.find("f").span
    span.source_lines = ["def f():\n", "    longer = 1\n"]
    assert span.char_line_map == {(0, 10): 2}
    assert span.text == "    longer = 1"


def test_texts_follow_changed_fields():
    lines = ["def f():\n", "    a\n", "    b\n"]
    span = model.BlockNode.SourceSpan(lines)
    span.lineno = span.header_line = 1
    span.first_line, span.end_line = 2, 3
    assert span.text == "    a\n    b"
    span.first_line = 3
    assert span.text == "    b"
    span.source_lines = ["def f():\n", "    a\n", "    c\n"]
    assert span.text == "    c" and span.full_text == "def f():\n    a\n    c"
