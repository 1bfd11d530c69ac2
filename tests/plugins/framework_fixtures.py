"""What the framework plug-in tests share: a manager that holds the
system's plug-in classes on the stand-in core, a recording stand-in for a
library function, a fake debugger bridge whose table names given functions,
and programs (a Flask site among them) run under the real reload core in a
fresh interpreter."""

import importlib
import os
import threading

import pytest

from tessaro.reloader import environ


class Recorder:
    """Stands in for a library function: records each call's arguments."""

    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


class Breakpoint:
    def __init__(self, func_name):
        self.func_name = func_name


class FakeBridge:
    """A debugger bridge whose breakpoint table holds one breakpoint in each
    named function of `path`."""

    py_db = True

    def __init__(self, path, *functions):
        self.table = {os.path.realpath(path): {line: Breakpoint(name) for line, name in enumerate(functions, 1)}}

    def breakpoints_copy(self):
        return dict(self.table)


@pytest.fixture
def system_manager(core, monkeypatch):
    """The stand-in core's manager with the system's plug-in classes; no
    page reload on start unless a test turns it on."""
    monkeypatch.setattr(environ.env, "page_reload_on_start", False)
    return core.plugin_manager


def announce(manager, *names):
    """Imports each module and announces it, as the import hook does; the
    last module."""
    module = None
    for name in names:
        module = importlib.import_module(name)
        manager.on_module_imported(module)
    return module


def free_port():
    """A loopback port nothing listens on now."""
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def message_after(plugin, action):
    """What a page connected to the plug-in's page reloader receives once
    action() has run (within 5 s)."""
    import websocket

    client = websocket.create_connection(f"ws://127.0.0.1:{plugin.page_reloader.port}", timeout=5)
    try:
        action()
        return client.recv()
    finally:
        client.close()


def plugin_named(manager, name):
    return next(plugin for plugin in manager.plugins if plugin.name == name)


@pytest.fixture
def close_reloaders():
    """close_reloaders(plugin) after the test closes its page reloader."""
    held = []
    yield held.append
    for plugin in held:
        if plugin.page_reloader is not None:
            plugin.page_reloader.close()


def in_thread(work, seconds=10):
    """Runs work() on another thread and returns its result."""
    box = {}
    thread = threading.Thread(target=lambda: box.update(result=work()), daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), "the thread did not finish"
    return box["result"]


CORE_TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "core")


def wait_for_port(port, process, seconds=30):
    """Waits until something accepts on the loopback port; fails early when
    the process has ended."""
    import socket
    import time

    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise AssertionError(f"the program ended with {process.returncode}: {process.stderr.read()}")
        with socket.socket() as probe:
            probe.settimeout(0.2)
            if probe.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    raise AssertionError(f"nothing accepted on port {port} within {seconds} s")


def save(path, text):
    """As an editor saves: a new file moved over the old one, its mtime a
    second on."""
    stamp = path.stat().st_mtime + 1 if path.exists() else None
    temporary = path.with_name(path.name + ".tmp")
    temporary.write_text(text)
    os.replace(temporary, path)
    if stamp:
        os.utime(path, (stamp, stamp))


@pytest.fixture
def run_under_core(tmp_path):
    """run_under_core(script, *args, port=P) runs the script as __main__
    under the real reload core in a fresh interpreter, from the script's
    folder (the core's root), as the command line will, and waits until
    port P accepts; the process is ended after the test."""
    import signal
    import subprocess
    import sys

    started = []

    def start(script, *args, port):
        environment = dict(os.environ, PYTHONPATH=os.pathsep.join([CORE_TESTS, os.environ.get("PYTHONPATH", "")]),
                           HOME=str(tmp_path / "home"), TS_PAGERELOADONSTART="False")
        code = f"import sys, core_fixtures; sys.argv[1:] = {list(args)!r}; core_fixtures.run_program({str(script)!r})"
        process = subprocess.Popen([sys.executable, "-c", code], cwd=os.path.dirname(script), env=environment,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   text=True, start_new_session=True)
        started.append(process)
        wait_for_port(port, process)
        return process

    yield start
    for process in started:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait(10)
        process.stderr.close()


FLASK_APP = """\
import sys

from flask import Flask, render_template

import views

app = Flask(__name__)
app.config["TEMPLATES_AUTO_RELOAD"] = True
app.add_url_rule("/", "index", views.index)
app.add_url_rule("/page", "page", lambda: render_template("page.html"))
app.run("127.0.0.1", int(sys.argv[1]))
"""

FLASK_VIEW = 'def index():\n    return "<html><head></head><body>{text}</body></html>"\n'
FLASK_TEMPLATE = "<!DOCTYPE html><html><head></head><body><p>{text}</p></body></html>"


@pytest.fixture
def flask_site(tmp_path, run_under_core):
    """A Flask app (views.py, templates/page.html) served under the core on
    a free port: (folder, port)."""
    folder = tmp_path / "site"
    (folder / "templates").mkdir(parents=True)
    (folder / "app.py").write_text(FLASK_APP)
    save(folder / "views.py", FLASK_VIEW.format(text="first view"))
    save(folder / "templates" / "page.html", FLASK_TEMPLATE.format(text="first page"))
    port = free_port()
    run_under_core(folder / "app.py", str(port), port=port)
    return folder, port


def expected_snippet(port):
    """The snippet of a page reloader on `port`."""
    from tessaro.reloader.plugins import PAGE_RELOADER_SNIPPET

    return (PAGE_RELOADER_SNIPPET.replace("{info}", "Tessaro page reloader").replace("{port}", str(port))
            .replace("{address}", "127.0.0.1"))


def fetch(url, headers=None):
    """(status, headers, body bytes) of a GET."""
    import urllib.error
    import urllib.request

    request = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()
