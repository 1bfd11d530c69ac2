"""The program of test_real_packages, run as `driver.py` under `python -m tessaro run`
in a project that holds copies of installed packages.

It imports the modules named on its command line and keeps a reference to every
top-level function and every function of every top-level class of them (methods,
static and class methods, property accessors, cached properties). Then, for each
line "check <save>" on its standard input, it compares each held function, the one
the module shows now in the same place, and any function a save added, with a fresh
compile of the module's file as it is on disk: `co_code`, `co_consts` and `co_flags`
must be those of the new text. Names that showed one function before (`__copy__ =
copy` in a class) must still show one, and the module-level and class-level values
the program started with (a lock, a cache, a counter) must still be there: the
edits change function bodies only. It answers with one line "CHECK <json>".

A decorated function is followed to the functions of the file that it wraps: through
`__wrapped__` (functools.wraps) and through the cells of a wrapper's closure (a
decorator that keeps the function it was given). Left out, because a fresh compile of
the file could not be compared with them: functions made at run time (a decorator's
inner wrapper, a closure: their qualified name has "<locals>"), and functions whose
code comes from another file (the methods that attrs generates, a wrapper made by a
decorator of another module).
"""

import importlib
import json
import sys
import threading
import time
import types

FIELDS = ("co_code", "co_consts", "co_flags")


def code_table(path):
    """Qualified name -> code objects of that name, in the order of the text."""
    with open(path, "rb") as source:
        text = source.read()
    table = {}
    pending = [compile(text, path, "exec", dont_inherit=True)]
    while pending:
        code = pending.pop(0)
        for const in code.co_consts:
            if isinstance(const, types.CodeType):
                table.setdefault(const.co_qualname, []).append(const)
                pending.append(const)
    return table


def reach(value):
    """(steps, function) for the function and the functions it wraps, outermost
    first; `steps` says how each was reached ("w" through __wrapped__, "c<i>"
    through cell i of the closure)."""
    found = []
    pending = [("", value)]
    while pending and len(found) < 16:
        steps, function = pending.pop(0)
        if not isinstance(function, types.FunctionType) or any(function is f for _, f in found):
            continue
        found.append((steps, function))
        pending.append((steps + "w", getattr(function, "__wrapped__", None)))
        for index, cell in enumerate(function.__closure__ or ()):
            try:
                pending.append((steps + f"c{index}", cell.cell_contents))
            except ValueError:  # an empty cell
                pass
    return found


def accessors(member):
    """(role, function) for each function a class member carries."""
    if isinstance(member, types.FunctionType):
        return [("function", member)]
    found = []
    if isinstance(member, type):
        return found
    for role in ("__func__", "fget", "fset", "fdel", "func"):
        inner = getattr(member, role, None)
        if isinstance(inner, types.FunctionType):
            found.append((role, inner))
    return found


def members(module):
    """(where, function) for the functions the module shows; `where` is the path
    of names, roles and steps that leads to the function from the module."""
    for name, value in list(vars(module).items()):
        if isinstance(value, type):
            if value.__module__ != module.__name__ or value.__qualname__ != name:
                continue
            for member_name, member in list(vars(value).items()):
                for role, function in accessors(member):
                    for steps, inner in reach(function):
                        yield (name, member_name, role, steps), inner
        else:
            for steps, inner in reach(value):
                yield (name, None, "function", steps), inner


def follow(module, where):
    """The function found along `where` in the module as it is now, or None."""
    name, member_name, role, steps = where
    value = vars(module).get(name)
    if member_name is not None:
        member = vars(value).get(member_name) if isinstance(value, type) else None
        value = dict(accessors(member)).get(role) if member is not None else None
    return dict(reach(value)).get(steps)


def own(module, function):
    code = function.__code__
    return code.co_filename == module.__file__ and "<locals>" not in code.co_qualname


class Held:
    def __init__(self, module, where, function, index):
        self.module = module
        self.where = where
        self.function = function
        self.qualname = function.__code__.co_qualname
        self.index = index

    def label(self):
        return f"{self.module.__name__}:{self.qualname}#{self.index}"


def hold(module):
    table = code_table(module.__file__)
    held = []
    for where, function in members(module):
        if not own(module, function):
            continue
        code = function.__code__
        lines = [candidate.co_firstlineno for candidate in table.get(code.co_qualname, [])]
        if code.co_firstlineno in lines:
            held.append(Held(module, where, function, lines.index(code.co_firstlineno)))
    return held


def compare(code, expected):
    return [field for field in FIELDS if getattr(code, field) != getattr(expected, field)]


def check(modules, held):
    tables = {module.__name__: code_table(module.__file__) for module in modules}
    stale = []
    for entry in held:
        candidates = tables[entry.module.__name__].get(entry.qualname, [])
        if entry.index >= len(candidates):
            stale.append({"ref": entry.label(), "kind": "held", "fields": ["gone from the text"]})
            continue
        expected = candidates[entry.index]
        fields = compare(entry.function.__code__, expected)
        if fields:
            stale.append({"ref": entry.label(), "kind": "held", "fields": fields})
        live = follow(entry.module, entry.where)
        if live is None:
            stale.append({"ref": entry.label(), "kind": "live", "fields": ["missing"]})
        elif live is not entry.function:
            fields = compare(live.__code__, expected)
            if fields:
                stale.append({"ref": entry.label(), "kind": "live", "fields": fields})

    # Places that showed one function before show one now.
    groups = {}
    for entry in held:
        groups.setdefault(id(entry.function), []).append(entry)
    for entries in groups.values():
        if len({id(follow(entry.module, entry.where)) for entry in entries}) > 1:
            places = [".".join(part for part in entry.where[:2] if part) for entry in entries]
            stale.append({"ref": entries[0].module.__name__ + ":" + " / ".join(places), "kind": "split",
                          "fields": ["not one object"]})

    # Functions that none of the held ones stands for: those a save added.
    held_at = {(entry.module.__name__, entry.where) for entry in held}
    for module in modules:
        table = tables[module.__name__]
        for where, function in members(module):
            if (module.__name__, where) in held_at or not own(module, function):
                continue
            code = function.__code__
            expected = [c for c in table.get(code.co_qualname, []) if c.co_firstlineno == code.co_firstlineno]
            fields = compare(code, expected[0]) if expected else ["not in the text"]
            if fields:
                stale.append({"ref": f"{module.__name__}:{code.co_qualname}", "kind": "added", "fields": fields})
    return stale


def is_dunder(name):
    return name.startswith("__") and name.endswith("__")


# A value of these types is told by its value, not by the object: the
# program's own code rebinds a counter (`cls_counter += 1`, run by the new text of
# another module too) without replacing any state.
VALUES = (int, float, complex, str, bytes, bool, type(None), tuple, frozenset, range)


def state(modules):
    """(place, value) for the module-level and class-level objects that are not
    functions or their descriptors: what the running program made of the
    module's statements (a lock, a cache, a sentinel), which an edit of function
    bodies leaves as they are."""
    found = []
    for module in modules:
        for name, value in list(vars(module).items()):
            if is_dunder(name):
                continue
            if isinstance(value, type):
                if value.__module__ != module.__name__ or value.__qualname__ != name:
                    continue
                for member_name, member in list(vars(value).items()):
                    if not is_dunder(member_name) and not accessors(member) and not isinstance(member, type):
                        found.append((f"{module.__name__}:{name}.{member_name}", member))
            elif not isinstance(value, types.FunctionType):
                found.append((f"{module.__name__}:{name}", value))
    return [(place, value) for place, value in found if not isinstance(value, VALUES)]


def replaced(modules, kept):
    """The places whose value is no longer the object it was."""
    now = dict(state(modules))
    return [{"ref": place, "kind": "replaced", "fields": ["gone" if place not in now else type(value).__name__]}
            for place, value in kept if now.get(place, kept) is not value]


def wait_for_idle_file_events(seconds=30):
    """The reload of a save runs on the watcher's file-event thread: a check
    starts once no such thread runs."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not any(t.name == "tessaro-file-events" and t.is_alive() for t in threading.enumerate()):
            return
        time.sleep(0.01)


def show_error_tracebacks():
    """Prints the traceback of every internal error the system logs, so that a
    failing test shows where it happened."""
    try:
        import logging

        from tessaro.reloader.context import logging_facility
    except ImportError:
        return

    class Show(logging.Handler):
        def emit(self, record):
            trace = getattr(record, "data", {}).get("traceback")
            if trace:
                for line in str(trace).splitlines():
                    print("TRACE", line, flush=True)

    logging_facility.logger.base_logger.addHandler(Show(level=logging.ERROR))


def main():
    show_error_tracebacks()
    modules = [importlib.import_module(name) for name in sys.argv[1:]]
    held = [entry for module in modules for entry in hold(module)]
    counts = {}
    for entry in held:
        counts[entry.module.__name__] = counts.get(entry.module.__name__, 0) + 1
    kept = state(modules)
    before = check(modules, held)
    print("READY " + json.dumps({"held": counts, "stale": before}), flush=True)
    for line in sys.stdin:
        words = line.split()
        if words[:1] != ["check"]:
            continue
        wait_for_idle_file_events()
        stale = check(modules, held) + replaced(modules, kept)
        report = {"save": words[1], "checked": len(held), "stale": stale}
        print("CHECK " + json.dumps(report), flush=True)


main()
