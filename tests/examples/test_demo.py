"""`make demo`'s driver ends by itself and leaves the checkout as it was."""

import os
import pathlib
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO = os.path.join(ROOT, "examples", "demo")


def snapshot():
    return {path.name: path.read_bytes() for path in sorted(pathlib.Path(DEMO).iterdir())}


def test_demo_shows_a_hot_reload():
    before = snapshot()
    env = {k: v for k, v in os.environ.items() if k not in ("TS_RUN", "TS_FULLRELOADONDESYNC")}
    result = subprocess.run([sys.executable, os.path.join(DEMO, "drive.py")], cwd=ROOT, env=env,
                            capture_output=True, text=True, timeout=90)
    assert snapshot() == before
    from importlib.util import find_spec

    try:
        built = find_spec("tessaro.reloader.core.core") is not None
    except ModuleNotFoundError:
        built = False
    if not built:
        assert (result.returncode, result.stdout.splitlines()[-1]) == (
            1, "The reload core is missing from this build (tessaro.reloader.core), so there is nothing "
               "to hot reload yet.")
        return
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Hot reload: the greeting changed while the count went on" in result.stdout
