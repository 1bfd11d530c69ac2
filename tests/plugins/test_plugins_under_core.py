"""Plug-ins in a program run by the command line: a plug-in activated
through the real import hook whose on_after_reload raises does not undo the
hot reload of an edited function."""

import os
import subprocess
import sys

from tessaro.reloader.context import constants

APP = """
import os, sys, time
import mod
from tessaro.reloader.core_access import core_access
from tessaro.reloader.plugins import FrameworkPlugin


def say(*words):
    # One write, on a line of its own: the watcher's thread prints the
    # reload's lines meanwhile, and print() writes a line in pieces.
    sys.stdout.write("\\n" + " ".join(map(str, words)) + "\\n")
    sys.stdout.flush()


class Broken(FrameworkPlugin):
    name = "Broken"

    def on_after_reload(self, path, actions):
        say("hook", os.path.basename(path))
        raise RuntimeError("broken plug-in")


manager = core_access.core.plugin_manager
manager.plugin_classes.append(Broken)
import broken  # activates the plug-in through the import hook
say("active", *[plugin.name for plugin in manager.plugins])

# An editor's save: a new file put in place, its time moved on.
with open("mod.tmp", "w") as new:
    new.write("def f():\\n    return 2\\n")
stamp = os.stat("mod.py").st_mtime + 1
os.replace("mod.tmp", "mod.py")
os.utime("mod.py", (stamp, stamp))
deadline = time.monotonic() + 20
while mod.f() != 2 and time.monotonic() < deadline:
    time.sleep(0.02)
say("edited", mod.f())
time.sleep(1.0)
say("kept", mod.f())
"""


def test_a_failing_plugin_hook_leaves_the_reload_applied(tmp_path):
    (tmp_path / "app.py").write_text(APP)
    (tmp_path / "mod.py").write_text("def f():\n    return 1\n")
    (tmp_path / "broken.py").write_text("")
    env = dict(os.environ, HOME=str(tmp_path / "home"), TS_EVENTSGRACEPERIOD="0")
    result = subprocess.run([sys.executable, "-m", "tessaro", "run", "--file", "app.py"],
                            cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stdout.splitlines() if line.split(" ")[0] in ("active", "hook", "edited", "kept")]
    # The hook runs on the watcher's thread once the edit is applied, so it
    # may speak before or after the program sees the new value.
    assert lines[0] == "active Broken" and lines[-1] == "kept 2", result.stderr
    assert sorted(lines[1:-1]) == ["edited 2", "hook mod.py"], result.stderr
    # The failure was reported once; nothing was rolled back.
    output = result.stdout + result.stderr
    assert output.count(constants.INTERNAL_ERROR_TEXT) == 1, output
    assert constants.ROLLBACK_TEXT not in output


# A program that uses a framework late: until it imports one, no plug-in
# module is loaded (the manager lists its classes only when needed); the
# framework's first import still activates its plug-in. Nor does a start
# load what only a reload's hooks need (the public descriptions) or OpenSSL
# (through hashlib) for the caches' digests.
LATE_FRAMEWORK_APP = """
import sys
from tessaro.reloader.core_access import core_access

manager = core_access.core.plugin_manager
loaded = lambda: sorted(name.rsplit(".", 1)[1] for name in sys.modules
                        if name.startswith("tessaro.reloader.plugins."))
print("before", manager.plugins, *loaded())
print("unused", *[name for name in ("tessaro.reloader.public", "hashlib") if name in sys.modules])
import sqlalchemy.engine
print("after", *[plugin.name for plugin in manager.plugins])
print("waiting", *[cls.name for cls in manager.plugin_classes])
print("modules", *loaded())
"""


def test_plugin_modules_load_when_a_framework_is_first_imported(tmp_path):
    (tmp_path / "app.py").write_text(LATE_FRAMEWORK_APP)
    env = dict(os.environ, HOME=str(tmp_path / "home"))
    result = subprocess.run([sys.executable, "-m", "tessaro", "run", "--file", "app.py"],
                            cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = {line.split(" ")[0]: line for line in result.stdout.splitlines()}
    assert lines["before"] == "before [] plugin_manager", result.stdout
    assert lines["unused"] == "unused", result.stdout
    assert lines["after"] == "after Sqlalchemy", result.stdout
    assert lines["waiting"] == "waiting Flask Pandas Django", result.stdout
    assert "sqlalchemy_plugin" in lines["modules"].split(), result.stdout
