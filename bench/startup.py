"""What running a program under the engine costs at start-up.

Run with the built package on the path, for instance:

    PYTHONPATH=build/pkg /usr/bin/python3 bench/startup.py [--runs 11] [--large]

It writes a program: a package of 200 modules and about 40,000 lines
(functions, classes with methods and properties, decorators, dataclasses,
constants, imports between the modules and of common stdlib modules), a
script that imports them all, and an empty script.

As a user starts: whole processes, `python -m tessaro run app.py` against
`python app.py`, bytecode cached on both sides (one run of each first leaves
__pycache__ and the project's .tessaro behind), runs interleaved, medians of
wall time and peak RSS, for the 200-module program, the empty program and,
with --large, a program of 2,000 modules and about 400,000 lines. The script
prints how long its own imports took, so the loader's share shows beside the
whole process. Targets: 200 modules <= 1.5x wall and <= 1.5x peak RSS; empty
program <= plain + 40 ms and <= plain + 6 MiB; 2,000 modules <= 1.5x wall.
Then, from one more start, how much of the extension (and of libstdc++) is
resident at the program's first line, code and other pages apart.

In process (as before): the script run as __main__ through
ReloadingSourceLoader under the import hook with a stand-in core of the real
collaborators, and under the real Core created, started and run as a run
does, both without the command line; warm and cold (__pycache__ and .tessaro
removed before each run); then how long the background source pass takes to
build every module's tree, and the cost of one import of a loaded module.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
import types
from pathlib import Path

HERE = Path(__file__).resolve().parent
FIXTURES = HERE.parent / "tests" / "imports"
STDLIB = ["os", "re", "json", "functools", "itertools", "collections", "typing", "pathlib", "enum", "logging"]


def module_text(index, lines_per_module):
    """One module of about `lines_per_module` lines."""
    parts = [f'"""Generated module {index}."""', "", "import dataclasses", "import functools"]
    parts += [f"import {STDLIB[index % len(STDLIB)]}", f"import {STDLIB[(index + 3) % len(STDLIB)]}"]
    if index:
        parts.append(f"from gen import m{index - 1:03d} as previous")
    if index > 7:
        parts.append(f"from gen.m{index - 7:03d} import CONSTANT_0 as far")
    parts += ["", ""]
    block = 0
    # Blocks of 56 lines: three or four, 200 lines a module on average.
    blocks = round((lines_per_module - 10) / 56 - 0.4) + (1 if index % 5 < 2 else 0)
    while block < blocks:
        parts += textwrap.dedent(f"""\
            CONSTANT_{block} = {block} * {index + 1}
            NAMES_{block} = ("a{block}", "b{block}", "c{block}")


            def helper_{block}(value, scale=2):
                total = 0
                for step in range(value):
                    if step % 3 == 0:
                        total += step * scale
                    else:
                        total -= CONSTANT_{block}
                return total


            @functools.lru_cache(maxsize=None)
            def cached_{block}(value):
                return helper_{block}(value) + len(NAMES_{block})


            @dataclasses.dataclass
            class Record{block}:
                name: str
                size: int = 0
                tags: tuple = ()

                def scaled(self, factor):
                    return self.size * factor


            class Service{block}:
                limit = CONSTANT_{block}

                def __init__(self, name):
                    self.name = name
                    self._count = 0

                @property
                def count(self):
                    return self._count

                @count.setter
                def count(self, value):
                    self._count = max(0, value)

                @staticmethod
                def make(name):
                    return Service{block}(name)

                @classmethod
                def default(cls):
                    return cls("default")

                def run(self, values):
                    return [helper_{block}(v) for v in values if v < self.limit]


            """).split("\n")
        block += 1
    return "\n".join(parts) + "\n"


def make_project(root, modules, lines):
    package = root / "gen"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("")
    per_module = lines // modules
    for index in range(modules):
        (package / f"m{index:03d}.py").write_text(module_text(index, per_module))
    imports = "\n".join(f"import gen.m{index:03d}" for index in range(modules))
    # The script times its own imports: the loader's share of the start.
    (root / "main.py").write_text(
        f"import time\n_started = time.perf_counter()\n{imports}\nIMPORTS = time.perf_counter() - _started\n\n"
        f"if __name__ == \"__main__\":\n    TOTAL = gen.m000.CONSTANT_0\n    print(\"imports\", IMPORTS)\n")
    (root / "empty.py").write_text("")
    return sum(len(path.read_text().splitlines()) for path in root.rglob("*.py"))


RUNNER = textwrap.dedent("""\
    import sys, time
    sys.path[:0] = [{fixtures!r}, {root!r}]
    from pathlib import Path
    from hook_fixtures import StandInCore, publish, run_as_main
    from tessaro.reloader.imports import import_hook
    from tessaro.reloader.plugins.plugin_manager import FrameworkPluginManager
    core = publish(StandInCore(Path({root!r})))
    core.plugin_manager = FrameworkPluginManager(core)
    core.watcher.start()
    import_hook.install_import_hook()
    run_as_main(Path({root!r}) / {script!r})
    if {measure_pass!r}:
        import_hook.source_pass.idle_delay = 0.0
        start = time.perf_counter()
        assert import_hook.source_pass.wait_idle(600)
        print("pass", time.perf_counter() - start, len(core.source_registry.modules_by_path))
    core.watcher.stop()
    """)


# The same program started as a run starts it: the real Core created on the
# project (no debugger, so no frame engine), started and run; the target runs
# the script as __main__ and the run ends through the orderly exit.
CORE_RUNNER = textwrap.dedent("""\
    import sys
    sys.path[:0] = [{fixtures!r}, {root!r}]
    from pathlib import Path
    from hook_fixtures import run_as_main
    from tessaro.reloader.core.core import Core
    from tessaro.reloader.environ import env
    env.print_logo = False

    class Target:
        def report_info(self):
            return {{"module": "__main__", "file": {script!r}}}

        def run_as_main(self):
            run_as_main(Path({root!r}) / {script!r})

    core = Core(Path({root!r}), Target())
    core.start()
    core.run()
    """)


def runner(root, script, measure_pass):
    return RUNNER.format(fixtures=str(FIXTURES), root=str(root), script=script, measure_pass=measure_pass)


def run_once(command, root, env):
    """Wall time, peak RSS (KiB), output and CPU time (user + system) of one
    fresh process. CPU time is shown beside wall time: on a loaded machine
    it varies less."""
    start = time.perf_counter()
    process = subprocess.Popen(command, cwd=root, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    out = process.stdout.read().decode()
    err = process.stderr.read().decode()
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit(f"{command[:2]} failed ({process.returncode}):\n{out}\n{err}")
    return wall, usage.ru_maxrss, out, usage.ru_utime + usage.ru_stime


def clean(root):
    for cache in root.rglob("__pycache__"):
        shutil.rmtree(cache)
    shutil.rmtree(root / ".tessaro", ignore_errors=True)


def measure(root, runs, cold, env):
    python = sys.executable
    plain = [python, str(root / "main.py")]
    hooked = [python, "-c", runner(root, "main.py", False)]
    engine = [python, "-c", runner(root, "empty.py", False)]
    under_core = [python, "-c", CORE_RUNNER.format(fixtures=str(FIXTURES), root=str(root), script="main.py")]
    results = {"plain": [], "hook": [], "engine": [], "core": []}
    if not cold:  # leave both caches behind once
        run_once(plain, root, env)
        run_once(hooked, root, env)
        run_once(under_core, root, env)
    for _ in range(runs):
        for name, command in (("plain", plain), ("hook", hooked), ("engine", engine), ("core", under_core)):
            if cold:
                clean(root)
            results[name].append(run_once(command, root, env)[:2])
    return {name: (statistics.median(w for w, _ in values), statistics.median(r for _, r in values))
            for name, values in results.items()}


def import_statement_cost(calls=200_000):
    """Per-call cost of an import of a loaded module: plain, then through
    tracked_import with a stand-in core whose real plug-in manager has seen
    the module among a thousand others."""
    sys.path.insert(0, str(FIXTURES))
    import builtins

    from hook_fixtures import StandInCore, publish
    from tessaro.reloader.imports import import_hook

    from tessaro.reloader.plugins.plugin_manager import FrameworkPluginManager

    with tempfile.TemporaryDirectory() as folder:
        core = publish(StandInCore(Path(folder)))
        core.plugin_manager = FrameworkPluginManager(core)
        for index in range(1000):  # a program's worth of modules seen before
            core.plugin_manager.on_module_imported(types.ModuleType(f"seen{index}"))
        core.plugin_manager.on_module_imported(sys.modules["os"])
        results = []
        for function in (import_hook.saved_import, import_hook.tracked_import):
            start = time.perf_counter()
            for _ in range(calls):
                function("os", None, None, (), 0)
            results.append((time.perf_counter() - start) / calls * 1e9)
        from tessaro.reloader.context import constants

        setattr(builtins, constants.CORE_BUILTIN_NAME, None)
    return results


def imports_time(out):
    """The script's own figure for its imports, in seconds, or None."""
    for line in out.splitlines():
        if line.startswith("imports "):
            return float(line.split()[1])
    return None


def as_user_starts(root, runs, env, scripts):
    """Whole processes as a user starts them, interleaved: for every script,
    `python script` and `python -m tessaro run script`, each run once first so
    that both leave their caches. Medians of wall, peak RSS and the script's
    own import time."""
    python = sys.executable
    commands = {}
    for script in scripts:
        commands[(script, "plain")] = [python, script]
        commands[(script, "engine")] = [python, "-m", "tessaro", "run", script]
    for command in commands.values():
        run_once(command, root, env)
    samples = {key: [] for key in commands}
    for _ in range(runs):
        for key, command in commands.items():
            samples[key].append(run_once(command, root, env))
    figures = {}
    for key, values in samples.items():
        imports = [t for t in (imports_time(out) for _, _, out, _ in values) if t is not None]
        figures[key] = (statistics.median(w for w, _, _, _ in values), statistics.median(r for _, r, _, _ in values),
                        statistics.median(imports) if imports else None,
                        statistics.median(c for _, _, _, c in values))
    return figures


def print_user_figures(label, figures, script):
    plain_wall, plain_rss, plain_imports, plain_cpu = figures[(script, "plain")]
    wall, rss, imports, cpu = figures[(script, "engine")]
    line = (f"{label}: plain {plain_wall * 1000:.0f} ms, {plain_rss / 1024:.1f} MiB; "
            f"engine {wall * 1000:.0f} ms, {rss / 1024:.1f} MiB; "
            f"wall x{wall / plain_wall:.2f} (+{(wall - plain_wall) * 1000:.0f} ms), "
            f"rss x{rss / plain_rss:.2f} (+{(rss - plain_rss) / 1024:.1f} MiB); "
            f"cpu {plain_cpu * 1000:.0f} ms against {cpu * 1000:.0f} ms (x{cpu / plain_cpu:.2f})")
    if imports is not None and plain_imports is not None:
        line += f"; its imports {imports * 1000:.0f} ms against {plain_imports * 1000:.0f} ms plain"
    print(line, flush=True)


def extension_build(env):
    """Which extension the runs load, its size and whether it carries debug
    information: a development build (`make build`) does, an install does not."""
    found = subprocess.run([sys.executable, "-c", "import tessaro.reloader as r; print(r.__file__)"],
                           env=env, capture_output=True, text=True)
    if found.returncode != 0:
        return "extension: not importable"
    path = found.stdout.strip()
    try:
        sections = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True).stdout
        debug = "with debug information" if ".debug_info" in sections else "without debug information"
    except OSError:
        debug = "debug information unknown (no readelf)"
    return f"extension: {path}, {os.path.getsize(path) / 2**20:.1f} MiB, {debug}"


# Run as the program under the engine: the resident share of every mapping
# of the libraries that the engine brings, at the program's first line.
RESIDENT_PROBE = """\
import os, sys
extension = os.path.realpath(sys.modules["tessaro.reloader"].__file__)
sizes, current = {}, None
for line in open("/proc/self/smaps"):
    fields = line.split()
    if not fields[0].endswith(":"):
        path = fields[5] if len(fields) > 5 else ""
        current = "extension" if path == extension else "libstdc++" if "libstdc++" in path else None
        kind = "code" if "x" in fields[1] else "other"
    elif fields[0] == "Rss:" and current:
        sizes.setdefault(current, {"code": 0, "other": 0})[kind] += int(fields[1])
print("resident", *[f"{name}={kib['code']}/{kib['other']}" for name, kib in sizes.items()])
"""


def resident_code(root, env):
    """KiB of the extension's (and libstdc++'s) code and other pages resident at
    the program's first line: a start touches code where its calls land, and
    the kernel maps a file's pages in blocks around each page touched."""
    (root / "resident_probe.py").write_text(RESIDENT_PROBE)
    out = run_once([sys.executable, "-m", "tessaro", "run", "resident_probe.py"], root, env)[2]
    for line in out.splitlines():
        if line.startswith("resident "):
            figures = []
            for item in line.split()[1:]:
                name, kib = item.split("=")
                code, other = (int(value) / 1024 for value in kib.split("/"))
                figures.append(f"{name} {code:.1f} MiB code, {other:.1f} MiB other")
            return "; ".join(figures)
    return "not measured"


def load():
    return "load average " + ", ".join(f"{value:.2f}" for value in os.getloadavg())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--modules", type=int, default=200)
    parser.add_argument("--lines", type=int, default=40_000)
    parser.add_argument("--runs", type=int, default=11, help="interleaved runs as a user starts")
    parser.add_argument("--large", action="store_true", help="also a program of 2,000 modules")
    parser.add_argument("--in-process-runs", type=int, default=5)
    parser.add_argument("--cold-runs", type=int, default=3)
    parser.add_argument("--no-in-process", action="store_true", help="only the figures as a user starts")
    arguments = parser.parse_args()
    env = dict(os.environ)
    env.pop("PYTHONDONTWRITEBYTECODE", None)  # warm means __pycache__ exists
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p)
    print(f"python {sys.version.split()[0]}; {os.cpu_count()} cpus; {load()}", flush=True)
    print(extension_build(env), flush=True)
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder).resolve() / "proj"
        count = make_project(root, arguments.modules, arguments.lines)
        print(f"project: {arguments.modules} modules, {count} lines", flush=True)
        figures = as_user_starts(root, arguments.runs, env, ["main.py", "empty.py"])
        print(f"as a user starts ({arguments.runs} interleaved runs, bytecode cached):")
        print_user_figures(f"  {arguments.modules} modules", figures, "main.py")
        print_user_figures("  empty program", figures, "empty.py")
        print(f"  resident at the first line: {resident_code(root, env)}", flush=True)
        if arguments.large:
            large = Path(folder).resolve() / "large"
            count = make_project(large, 2000, 400_000)
            runs = max(3, arguments.runs // 2)
            figures = as_user_starts(large, runs, env, ["main.py"])
            print_user_figures(f"  2000 modules, {count} lines ({runs} runs)", figures, "main.py")
        if not arguments.no_in_process:
            in_process(root, arguments, env)
        print(load())
    if not arguments.no_in_process:
        plain, tracked = import_statement_cost()
        print(f"import of a loaded module: plain {plain:.0f} ns, through tracked_import {tracked:.0f} ns")


def in_process(root, arguments, env):
    """The core created in the process, without the command line."""
    for label, cold, runs in (("warm", False, arguments.in_process_runs), ("cold", True, arguments.cold_runs)):
        if runs <= 0:
            continue
        figures = measure(root, runs, cold, env)
        (plain_wall, plain_rss), (hook_wall, hook_rss) = figures["plain"], figures["hook"]
        engine_wall, engine_rss = figures["engine"]
        print(f"in process, {label} ({runs} runs): plain {plain_wall * 1000:.0f} ms, {plain_rss / 1024:.1f} MiB; "
              f"hook {hook_wall * 1000:.0f} ms, {hook_rss / 1024:.1f} MiB; "
              f"wall x{hook_wall / plain_wall:.2f}, rss x{hook_rss / plain_rss:.2f}; "
              f"engine alone (empty target) {engine_wall * 1000:.0f} ms, {engine_rss / 1024:.1f} MiB")
        core_wall, core_rss = figures["core"]
        print(f"in process, {label}, under the real Core: {core_wall * 1000:.0f} ms, {core_rss / 1024:.1f} MiB; "
              f"wall x{core_wall / plain_wall:.2f}, rss x{core_rss / plain_rss:.2f}", flush=True)
    passes = []
    for _ in range(3):
        out = run_once([sys.executable, "-c", runner(root, "main.py", True)], root, env)[2]
        passes.append(pass_time(out))
    print(f"background pass, warm caches: median {statistics.median(passes) * 1000:.0f} ms for "
          f"{arguments.modules + 2} modules")
    clean(root)
    out = run_once([sys.executable, "-c", runner(root, "main.py", True)], root, env)[2]
    print(f"background pass, cold caches: {pass_time(out) * 1000:.0f} ms", flush=True)


def pass_time(out):
    for line in out.splitlines():
        if line.startswith("pass "):
            return float(line.split()[1])
    raise SystemExit(f"no pass figure in:\n{out}")


if __name__ == "__main__":
    main()
