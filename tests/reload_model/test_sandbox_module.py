"""The sandbox module: a changed file's new text run in a fresh module, with
builtins put back, a main module's main block left out, and only the
statements before the running one executed while the main thread still runs
the module's body."""

import ast
import builtins
import gc
import json
import os
import sys
import textwrap
import threading

import pytest

from module_reload_fixtures import RecordingInjector
from tessaro.reloader.errors import error_guards
from tessaro.reloader.imports.import_hook import MainModuleName
from tessaro.reloader.reload_model.module_reload import ModuleKindName, ModuleObject, SandboxModule


def sandbox(path, name):
    return SandboxModule(path=path, obj_name=name.rpartition(".")[2], fullname=name)


@pytest.mark.parametrize("file_name, package", [("__init__.py", True), ("__main__.py", True), ("mod.py", False)])
def test_package_spec_by_file_name(reload_core, tmp_path, file_name, package):
    path = tmp_path / file_name
    path.write_text("X = 1\n")
    made = sandbox(path, "made")
    assert (made.py_obj.__spec__.submodule_search_locations is not None) is package
    assert made.py_obj.__file__ == str(path) and "made" not in sys.modules
    assert made.kind_name is ModuleKindName.SANDBOX and made.source == "X = 1\n"


def test_main_sandbox_identity_and_fixed_node(reload_core, tmp_path):
    path = tmp_path / "main.py"
    path.write_text("X = 1\n")
    made = sandbox(path, "__main__")
    assert type(made.py_obj.__name__) is MainModuleName and made.py_obj.__name__ == "__main__"
    assert made.full_name == "__main__" and hash(made) == hash(made.name)
    node = made.sym
    made.set_node(object())
    assert made.sym is node and made.parsed_module is node
    assert made.child_kinds is reload_core.class_index.index[ModuleObject]


def test_builtins_come_back_by_difference(reload_core, tmp_path, monkeypatch):
    monkeypatch.setattr(builtins, "ts_changed", 1, raising=False)
    monkeypatch.setattr(builtins, "ts_removed", 1, raising=False)
    path = tmp_path / "b.py"
    path.write_text("import builtins\nbuiltins.ts_added = 1\nbuiltins.ts_changed = 2\ndel builtins.ts_removed\n"
                    "seen = (builtins.ts_added, builtins.ts_changed)\n")
    made = sandbox(path, "b")
    identity = builtins.__dict__
    made.load_module()
    assert made.py_obj.seen == (1, 2) and made.processed
    assert builtins.__dict__ is identity and not hasattr(builtins, "ts_added")
    assert (builtins.ts_changed, builtins.ts_removed) == (1, 1)


def test_the_body_runs_untraced(reload_core, tmp_path):
    path = tmp_path / "untraced.py"
    path.write_text("import sys\nseen = sys.gettrace()\n")
    made = sandbox(path, "untraced")

    def tracer(frame, event, arg):
        return None

    sys.settrace(tracer)
    try:
        made.load_module()
        after = sys.gettrace()
    finally:
        sys.settrace(None)
    assert made.py_obj.seen is None and after is tracer


def test_a_raising_body_fails_the_load_before_processing(reload_core, tmp_path, monkeypatch):
    monkeypatch.setattr(builtins, "ts_changed", 1, raising=False)
    path = tmp_path / "raising.py"
    path.write_text("import builtins\nbuiltins.ts_changed = 2\nX = 1\nraise KeyError('body')\n")
    made = sandbox(path, "raising")
    with pytest.raises(error_guards.UserCodeError):
        made.load_module()
    assert made.children == {} and not made.processed and builtins.ts_changed == 1


def test_an_emptied_file_is_read_again_then_taken_as_empty(reload_core, tmp_path, monkeypatch):
    monkeypatch.setattr(SandboxModule, "read_attempts", 3)
    monkeypatch.setattr(SandboxModule, "read_interval", 0.01)
    path = tmp_path / "__init__.py"
    path.write_text("")
    made = sandbox(path, "emptied")
    made.load_module()
    assert made.source == "" and made.children == {}

    monkeypatch.setattr(SandboxModule, "read_attempts", 500)
    writer = threading.Timer(0.05, path.write_text, args=("X = 1\n",))
    writer.start()
    made = sandbox(path, "filled")
    writer.join()
    assert made.source == "X = 1\n"


def test_a_main_sandbox_leaves_out_its_main_block_but_snapshots_it(reload_core, tmp_path):
    reload_core.code_injector = injector = RecordingInjector()
    path = tmp_path / "script.py"
    path.write_text("X = 1\nif __name__ == '__main__':\n    X = 2\nY = 3\n")
    made = sandbox(path, "__main__")
    made.load_module()
    assert (made.py_obj.X, made.py_obj.Y) == (1, 3)
    (_, whole), (_, executed) = injector.calls
    assert [type(s).__name__ for s in whole.body] == ["Assign", "If", "Assign"]
    assert [type(s).__name__ for s in executed.body] == ["Assign", "Assign"]
    assert len(list(reload_core.module_registry.bytecode_cache.folder.glob("*.pkl"))) == 1


def test_ended_frames_leave_the_frame_table(reload_core, tmp_path):
    def ended():
        return sys._getframe()

    frame = ended()
    path = tmp_path / "spans.py"
    path.write_text("X = 1\n")
    made = sandbox(path, "spans")
    SandboxModule.frame_spans[frame] = made.sym.span
    assert made.truncate_at_running_line(ast.parse("X = 1\n")) is None  # the test thread runs no module body
    assert frame not in SandboxModule.frame_spans
    del frame
    gc.collect()


# --- main scripts, run as __main__ in a fresh interpreter ------------------------

HARNESS = f'''
FIXTURES = {os.path.dirname(os.path.abspath(__file__))!r}
''' + '''
import builtins, importlib.util, json, os, pathlib, sys, threading, time
from tessaro.reloader import source
from tessaro.reloader.context import constants
from tessaro.reloader.reload_model import module_reload
from tessaro.reloader.reload_model.class_index import ClassIndex

HERE = pathlib.Path.cwd()
sys.path.insert(0, str(HERE))
sys.path.insert(1, FIXTURES)
sys.dont_write_bytecode = True
from module_reload_fixtures import reload_file as reload


class Plugins:
    def collect_object_kinds(self):
        return []


class Injector:
    def __init__(self):
        self.trees = []

    def inject_module(self, module, tree):
        self.trees.append(tree)
        return compile(tree, str(module.path), "exec", dont_inherit=True)

    def inject_guards(self, tree):
        return tree


class Core:
    root = HERE
    plugin_manager = Plugins()
    code_injector = None
    debugger_bridge = None


core = Core()
setattr(builtins, constants.CORE_BUILTIN_NAME, core)
core.source_registry = source.SourceRegistry(core)
core.module_registry = module_reload.ModuleRegistry(core)
core.class_index = ClassIndex(core)
stamp = [1_700_000_000]


def write(name, text):
    path = HERE / name
    temporary = path.with_name(name + ".tmp")
    temporary.write_text(text)
    os.replace(temporary, path)
    stamp[0] += 10
    os.utime(path, (stamp[0], stamp[0]))
    return path


def run_main(path):
    spec = importlib.util.spec_from_file_location("__main__", path)
    module = importlib.util.module_from_spec(spec)
    sys.modules["__main__"] = module
    node = core.module_registry.create_for(py_obj=module, path=path.absolute())
    node.parse()
    node.sym.process_module()
    node.load_module()
    return module


def wait_for(condition):
    deadline = time.monotonic() + 20
    while not condition():
        if time.monotonic() > deadline:
            raise SystemExit("timed out")
        time.sleep(0.01)


def report(**fields):
    print("RESULT " + json.dumps(fields), flush=True)
'''

COUNTER_MODULE = "hits = {}\nstop = False\n\n\ndef hit(name):\n    hits[name] = hits.get(name, 0) + 1\n"


@pytest.fixture
def main_script(tmp_path, run_python):
    """main_script(script, scenario): runs `scenario` (harness code) with the
    script written as main.py beside a counter module; the fields reported."""

    def run(script, scenario):
        (tmp_path / "counter.py").write_text(COUNTER_MODULE)
        (tmp_path / "main.py").write_text(textwrap.dedent(script))
        result = run_python(HARNESS + textwrap.dedent(scenario), timeout=60)
        lines = [line for line in result.stdout.splitlines() if line.startswith("RESULT ")]
        assert lines, result.stdout + result.stderr
        return json.loads(lines[-1][len("RESULT "):])

    return run


def test_a_main_script_whose_body_ended(main_script):
    fields = main_script('''\
        import counter
        counter.hit("body")


        def helper():
            return 1


        if __name__ == "__main__":
            counter.hit("main block")
        ''', '''
        core.code_injector = injector = Injector()
        ended = threading.Event()

        def reloader():
            ended.wait(20)
            import counter
            text = (HERE / "main.py").read_text().replace("return 1", "return 2")
            reload(write("main.py", text))
            import ast
            report(hits=counter.hits, helper=sys.modules["__main__"].helper(),
                   snapshot_has_main_block=any(isinstance(s, ast.If) for s in injector.trees[-2].body),
                   executed_has_main_block=any(isinstance(s, ast.If) for s in injector.trees[-1].body))

        worker = threading.Thread(target=reloader)  # not a daemon: it outlives the body
        worker.start()
        run_main(HERE / "main.py")
        ended.set()
        ''')
    assert fields == {"hits": {"body": 2, "main block": 1}, "helper": 2, "snapshot_has_main_block": True,
                      "executed_has_main_block": False}


LOOPING = '''\
import counter
import time
counter.hit("top")


def helper():
    return 1


while not counter.stop:
    time.sleep(0.01)
counter.hit("after")
'''


def test_a_main_script_looping_at_module_level(main_script):
    fields = main_script(LOOPING, '''
        def reloader():
            import counter
            wait_for(lambda: counter.hits.get("top"))
            main = sys.modules["__main__"]
            text = (HERE / "main.py").read_text()
            first = text.replace("import time", "import time\\nA = 1\\nB = 1\\nC = 1").replace("return 1", "return 2")
            reload(write("main.py", first))
            seen = [dict(counter.hits), main.helper()]
            second = first.replace("C = 1", "C = 1\\nD = 1\\nE = 1\\nF = 1").replace("return 2", "return 3")
            reload(write("main.py", second))
            seen += [dict(counter.hits), main.helper(), main.F]
            counter.stop = True
            report(seen=seen)

        worker = threading.Thread(target=reloader, daemon=True)
        worker.start()
        run_main(HERE / "main.py")
        worker.join(20)
        ''')
    first_hits, first_helper, second_hits, second_helper, f_value = fields["seen"]
    assert first_hits == {"top": 2} and first_helper == 2  # the loop and what follows it were cut
    assert second_hits == {"top": 3} and second_helper == 3 and f_value == 1


def test_a_main_script_serving_from_its_main_guard(main_script):
    fields = main_script('''\
        import counter
        import time
        counter.hit("top")


        def helper():
            return 1


        class Server:
            def serve_forever(self):
                counter.hit("serving")
                while not counter.stop:
                    time.sleep(0.01)


        if __name__ == "__main__":
            Server().serve_forever()
        counter.hit("after the guard")
        ''', '''
        def reloader():
            import counter
            wait_for(lambda: counter.hits.get("serving"))
            text = (HERE / "main.py").read_text().replace("return 1", "return 2")
            reload(write("main.py", text))
            seen = dict(counter.hits)
            helper = sys.modules["__main__"].helper()
            counter.stop = True
            report(hits=seen, helper=helper)

        worker = threading.Thread(target=reloader, daemon=True)
        worker.start()
        run_main(HERE / "main.py")
        worker.join(20)
        ''')
    assert fields == {"hits": {"top": 2, "serving": 1}, "helper": 2}


def test_a_reload_opens_parses_and_runs_a_file_once(main_script):
    fields = main_script("", '''
        write("a.py", "X = 1\\n\\n\\ndef g():\\n    return 1\\n")
        write("b.py", "import a\\nfrom a import X\\n\\n\\ndef use():\\n    return X\\n")
        import a, b
        for live in (a, b):
            node = core.module_registry.create_for(py_obj=live, path=pathlib.Path(live.__file__).absolute())
            node.parse()
            node.sym.process_module()
        paths = {str(HERE / "a.py"): "a", str(HERE / "b.py"): "b"}
        counts = {}

        def count(event, args):
            if event == "open" and isinstance(args[0], str) and args[0] in paths:
                key = (paths[args[0]], "open")
            elif event == "compile" and len(args) > 1 and args[1] in paths and isinstance(args[0], (str, bytes)):
                key = (paths[args[1]], "parse")
            elif event == "exec" and getattr(args[0], "co_filename", None) in paths and args[0].co_name == "<module>":
                key = (paths[args[0].co_filename], "exec")
            else:
                return
            counts[key] = counts.get(key, 0) + 1

        write("a.py", "X = 2\\n\\n\\ndef g():\\n    return 2\\n")
        sys.addaudithook(count)
        reload(HERE / "a.py")
        report(counts={f"{name} {what}": value for (name, what), value in sorted(counts.items())},
               use=b.use())
        ''')
    # b's text is unchanged: its tree is built from the old one, whose
    # statements' nodes are compiled without parsing the text again.
    assert fields == {"counts": {"a exec": 1, "a open": 1, "a parse": 1, "b exec": 1, "b open": 1}, "use": 2}


def test_a_main_script_keeps_its_line_numbers_through_edits_that_move_it(main_script):
    # The first edit moves every statement below the added function; the
    # second keeps the line count. Each reload's code reports the lines of
    # the text it was made from.
    fields = main_script('''\
        import counter
        import sys
        import time


        def helper():
            return sys._getframe().f_lineno


        def serve():
            counter.hit("serving")
            while not counter.stop:
                time.sleep(0.01)


        if __name__ == "__main__":
            serve()
        ''', '''
        def reloader():
            import counter
            wait_for(lambda: counter.hits.get("serving"))
            main = sys.modules["__main__"]
            text = (HERE / "main.py").read_text()
            seen = []
            for old, new in [("def helper", "def added():\\n    return 0\\n\\n\\ndef helper"),
                             ("return sys._getframe", "return 0 + sys._getframe")]:
                text = text.replace(old, new)
                reload(write("main.py", text))
                line = next(number for number, content in enumerate(text.splitlines(), 1) if "f_lineno" in content)
                seen.append([main.helper(), line, main.helper.__code__.co_firstlineno])
            counter.stop = True
            report(seen=seen)

        worker = threading.Thread(target=reloader, daemon=True)
        worker.start()
        run_main(HERE / "main.py")
        worker.join(20)
        ''')
    seen = fields["seen"]
    assert len(seen) == 2 and all(reported == line == first + 1 for reported, line, first in seen), seen


def test_a_running_main_scripts_trial_run_is_the_code_of_its_statements(main_script):
    # The trial run of a script still looping at module level compiles the
    # statements before the loop from the text with the rest blanked and
    # the kept definitions' code taken over: each function the program then
    # holds is what a compile of the whole new text makes of it.
    fields = main_script('''\
        import counter
        import sys
        import time


        def helper():
            return "one"


        def other(values=[1, 2]):
            return sum(values)


        class Box:
            def size(self):
                return 1


        counter.hit("looping")
        while not counter.stop:
            time.sleep(0.01)
        ''', '''
        def reloader():
            import counter, types
            wait_for(lambda: counter.hits.get("looping"))
            main = sys.modules["__main__"]
            text = (HERE / "main.py").read_text()
            compiled = []
            sys.addaudithook(lambda event, args: compiled.append(args[0]) if event == "compile"
                             and isinstance(args[0], bytes) and args[1] == str(HERE / "main.py") else None)
            checks = []
            for old, new in [('"one"', '"two"'), ("def helper", "X = 1\\n\\n\\ndef helper"),
                             ('"two"', '"three"')]:
                text = text.replace(old, new)
                last = len(compiled)
                reload(write("main.py", text))
                fresh = {}
                def walk(code):
                    fresh[code.co_qualname] = code
                    for constant in code.co_consts:
                        if isinstance(constant, types.CodeType):
                            walk(constant)
                walk(compile(text, str(HERE / "main.py"), "exec", dont_inherit=True))
                functions = [main.helper, main.other, main.Box.size]
                checks.append([function.__code__ == fresh[function.__code__.co_qualname] for function in functions])
            counter.stop = True
            # The last save's trial run: neither the loop nor the kept bodies.
            report(checks=checks, helper=main.helper(), cut=any(
                b"class Box" in source and b"sum(values)" not in source and b"counter.stop" not in source
                for source in compiled[last:]))

        worker = threading.Thread(target=reloader, daemon=True)
        worker.start()
        run_main(HERE / "main.py")
        worker.join(20)
        ''')
    assert fields["checks"] == [[True, True, True]] * 3 and fields["helper"] == "three" and fields["cut"]
