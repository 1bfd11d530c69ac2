"""The plan of a tree built from an old one reads the old text's lines as
they are when it is made: lines read for an earlier plan are not served
once the old module's lines are other objects."""

from source_index_fixtures import core, project  # noqa: F401
from tessaro.reloader import source

OLD = "def f():\n    return 1\n\n\ndef g():\n    return 3\n"
NEW = OLD.replace("return 1", "return 2")


def test_a_plan_reads_the_old_lines_anew_once_they_changed(core, project):
    path = project("lines.py", OLD)
    old = source.ParsedModule(path=path, module_name="lines")
    old.preprocess_module()
    project("lines.py", NEW)
    new = source.ParsedModule(path=path, module_name="lines")
    plan = new.reuse_plan(old)
    assert [index for index, _ in plan["kept"]] == [1]
    assert [index for index, _ in new.reuse_plan(old)["kept"]] == [1]  # the same lines again
    # g's line of the old text made another str: g is no longer the new text's.
    old.span.source_lines[5] = "    return 4\n"
    plan = new.reuse_plan(old)
    assert plan is None or 1 not in [index for index, _ in plan["kept"]]
    # And back, as a new str of the same text: g is kept again.
    old.span.source_lines[5] = "".join(["    return ", "3\n"])
    assert [index for index, _ in new.reuse_plan(old)["kept"]] == [1]
