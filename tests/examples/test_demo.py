"""`make demo`'s driver ends by itself and leaves the checkout as it was."""

import importlib.util
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
DRIVER = ROOT / "examples" / "demo" / "drive.py"


def load_driver():
    spec = importlib.util.spec_from_file_location("demo_driver", DRIVER)
    driver = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(driver)
    return driver


def snapshot():
    return {path.name: path.read_bytes() for path in sorted(DRIVER.parent.iterdir())}


def test_demo_shows_a_hot_reload():
    before = snapshot()
    env = {k: v for k, v in os.environ.items() if k not in ("TS_RUN", "TS_FULLRELOADONDESYNC")}
    result = subprocess.run([sys.executable, str(DRIVER)], cwd=ROOT, env=env, capture_output=True, text=True,
                            timeout=90)
    assert snapshot() == before
    if not load_driver().have_core():
        assert (result.returncode, result.stdout.splitlines()[-1]) == (
            1, "The reload core is missing from this build (tessaro.reloader.core), so there is nothing "
               "to hot reload yet.")
        return
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Hot reload: the greeting changed while the count went on" in result.stdout
