"""The Flask plug-in on the stand-in core: activation and what it replaces,
the server wrappers' ports, the responses of a real werkzeug server, the
reload on start and the route scope."""

import gzip
import sys
import threading
import time
import types
import urllib.error
import urllib.request

import pytest
import websocket

from framework_fixtures import (Recorder, announce, close_reloaders, free_port, message_after,  # noqa: F401
                                plugin_named, system_manager)
from tessaro.reloader import environ
from tessaro.reloader.plugins import FlaskPlugin
from tessaro.reloader.runtime_utils import interpreter_glue

flask = pytest.importorskip("flask")
import waitress  # noqa: E402
import werkzeug.serving  # noqa: E402


@pytest.fixture
def servers(monkeypatch):
    """run_simple and serve replaced by recorders (put back after the test)."""
    recorders = types.SimpleNamespace(run_simple=Recorder(), serve=Recorder())
    monkeypatch.setattr(werkzeug.serving, "run_simple", recorders.run_simple)
    monkeypatch.setattr(waitress, "serve", recorders.serve)
    return recorders


@pytest.fixture
def dispatch(monkeypatch):
    """Flask.dispatch_request is put back after the test."""
    monkeypatch.setattr(flask.Flask, "dispatch_request", flask.Flask.dispatch_request)


@pytest.fixture
def flask_plugin(system_manager, servers, dispatch, close_reloaders):
    announce(system_manager, "flask", "flask.app")
    plugin = plugin_named(system_manager, "Flask")
    close_reloaders(plugin)
    return plugin


def test_importing_flask_creates_the_plugin_once_and_watches_html(core, system_manager, servers):
    system_manager.on_module_imported(types.ModuleType("flaskext"))
    assert system_manager.plugins == []
    announce(system_manager, "flask", "flask.json", "flask")
    assert [type(p) for p in system_manager.plugins] == [FlaskPlugin]
    assert core.watcher.patterns == ["**/*.html"]
    # Only flask.app replaces anything.
    assert werkzeug.serving.run_simple is servers.run_simple and waitress.serve is servers.serve


def test_flask_app_replaces_run_simple_then_serve_through_mark_patched(system_manager, servers, monkeypatch):
    marked = []
    real = interpreter_glue.mark_patched
    monkeypatch.setattr(interpreter_glue, "mark_patched",
                        lambda owner, name, function: (marked.append((owner, name)), real(owner, name, function)))
    announce(system_manager, "flask", "flask.app")
    assert marked == [(werkzeug.serving, "run_simple"), (waitress, "serve")]
    for wrapper, replaced in [(werkzeug.serving.run_simple, servers.run_simple), (waitress.serve, servers.serve)]:
        assert wrapper.__wrapped__ is replaced and wrapper.__globals__["__ts__patched__"] is True


def test_without_waitress_only_run_simple_is_replaced_quietly(system_manager, servers, monkeypatch, records):
    monkeypatch.setitem(sys.modules, "waitress", None)
    announce(system_manager, "flask")
    records.clear()
    system_manager.on_module_imported(sys.modules["flask.app"])
    assert werkzeug.serving.run_simple.__wrapped__ is servers.run_simple
    assert records == []


PORT = object()  # stands for the test's free port P


def fill(values, port):
    if isinstance(values, tuple):
        return tuple(fill(v, port) for v in values)
    if isinstance(values, dict):
        return {k: fill(v, port) for k, v in values.items()}
    if values is PORT:
        return port
    if isinstance(values, str) and "P" in values:
        return values.replace("P", str(port))
    return values


@pytest.mark.parametrize("server, args, kwargs, reloader_port, passed_kwargs", [
    ("run_simple", ("127.0.0.1", PORT, "app"), {}, PORT, {}),
    ("run_simple", ("127.0.0.1",), {"port": PORT, "application": "app"}, PORT, None),
    ("run_simple", ("127.0.0.1", PORT, "app"), {"port": 0}, PORT, None),
    ("run_simple", ("127.0.0.1", PORT, "app"), {"use_reloader": True}, PORT, {"use_reloader": False}),
    ("run_simple", ("127.0.0.1", "a bad port", "app"), {}, None, None),
    ("run_simple", ("127.0.0.1",), {"port": 0}, None, None),
    ("serve", ("app",), {"port": "P"}, PORT, None),
    ("serve", ("app",), {"listen": "127.0.0.1:P"}, PORT, None),
    ("serve", ("app",), {"listen": "[::1]:P 127.0.0.1:9"}, PORT, None),
    ("serve", ("app",), {}, 8080, None),
    ("serve", ("app",), {"port": "eighty"}, None, None),
])
def test_server_wrappers(flask_plugin, servers, crash_reports, server, args, kwargs, reloader_port,
                         passed_kwargs):
    port = free_port()
    args, kwargs = fill(args, port), fill(kwargs, port)
    wrapper = werkzeug.serving.run_simple if server == "run_simple" else waitress.serve
    wrapper(*args, **kwargs)
    # The server always starts, with the user's arguments (werkzeug's own
    # reloader off).
    expected_kwargs = kwargs if passed_kwargs is None else {**kwargs, **passed_kwargs}
    assert getattr(servers, server).calls == [(args, expected_kwargs)]
    reloader = flask_plugin.page_reloader
    if reloader_port is None:
        assert reloader is None and len(crash_reports.events) == 1
    else:
        base = port if reloader_port is PORT else reloader_port
        assert reloader.port == base + flask_plugin.page_reloader_port_offset
        assert crash_reports.events == []


def test_run_simple_positional_use_reloader_is_switched_off(flask_plugin, servers):
    port = free_port()
    werkzeug.serving.run_simple("127.0.0.1", port, "app", True)
    assert servers.run_simple.calls == [(("127.0.0.1", port, "app", False), {})]


# --- responses of a real werkzeug server ------------------------------------

PAGE = "<html><head><title>t</title></head><body>Hi</body></html>"


def make_app(static_folder):
    app = flask.Flask("pages", static_folder=str(static_folder))

    @app.route("/head")
    def head():
        return PAGE

    @app.route("/ok")
    def ok():
        return "OK"

    @app.route("/response")
    def response():
        return flask.Response(PAGE, content_type="text/html; charset=utf-8")

    @app.route("/json")
    def json():
        return flask.jsonify(page=PAGE)

    @app.route("/plain")
    def plain():
        return flask.Response(PAGE, mimetype="text/plain")

    @app.route("/tuple")
    def pair():
        return PAGE, 201

    @app.route("/stream")
    def stream():
        return flask.Response((part for part in ["<head>", "streamed"]), mimetype="text/html")

    @app.route("/gzip")
    def zipped():
        return flask.Response(gzip.compress(PAGE.encode()), content_type="text/html",
                              headers={"Content-Encoding": "gzip"})

    @app.route("/undecodable")
    def undecodable():
        return flask.Response(b"<head>\xff", content_type="text/html")

    @app.route("/gone")
    def gone():
        return flask.Response(PAGE, status=404, content_type="text/html")

    @app.route("/latin")
    def latin():
        return flask.Response("<head>é".encode("latin-1"), content_type="text/html; charset=latin-1")

    return app


@pytest.fixture
def served(flask_plugin, tmp_path):
    """The app served by a real werkzeug server after the run_simple wrapper
    has run; get(path) gives (status, headers, body bytes)."""
    (tmp_path / "static").mkdir()
    (tmp_path / "static" / "page.html").write_text(PAGE)
    port = free_port()
    werkzeug.serving.run_simple("127.0.0.1", port, None)
    server = werkzeug.serving.make_server("127.0.0.1", 0, make_app(tmp_path / "static"), threaded=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()

    def get(path):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{server.server_port}{path}", timeout=10) as answer:
                return answer.status, answer.headers, answer.read()
        except urllib.error.HTTPError as error:
            return error.code, error.headers, error.read()

    yield types.SimpleNamespace(get=get, reloader=flask_plugin.page_reloader)
    server.shutdown()
    thread.join(10)


@pytest.mark.parametrize("path, status, body", [
    ("/head", 200, lambda s: s.reloader.inject_snippet(PAGE).encode()),
    ("/ok", 200, lambda s: (s.reloader.snippet + "OK").encode()),
    ("/response", 200, lambda s: s.reloader.inject_snippet(PAGE).encode()),
    ("/json", 200, None),
    ("/plain", 200, lambda s: PAGE.encode()),
    ("/tuple", 201, lambda s: PAGE.encode()),
    ("/static/page.html", 200, lambda s: PAGE.encode()),
    ("/stream", 200, lambda s: b"<head>streamed"),
    ("/gzip", 200, lambda s: gzip.compress(PAGE.encode())),
    ("/latin", 200, lambda s: s.reloader.inject_snippet("<head>é").encode("latin-1")),
    ("/gone", 404, lambda s: PAGE.encode()),
    ("/undecodable", 200, lambda s: b"<head>\xff"),
])
def test_responses(served, path, status, body):
    got_status, headers, got = served.get(path)
    assert got_status == status
    if body is None:
        assert flask.json.loads(got) == {"page": PAGE}
    else:
        assert got == body(served)
    if headers.get("Content-Length"):
        assert int(headers["Content-Length"]) == len(got)


def test_before_a_server_starts_nothing_is_rewritten(flask_plugin):
    assert not hasattr(flask.Flask.dispatch_request, "__ts_plugin__")


def test_a_second_reloader_wraps_dispatch_request_once(flask_plugin, servers):
    werkzeug.serving.run_simple("127.0.0.1", free_port(), None)
    first = flask.Flask.dispatch_request
    old = flask_plugin.page_reloader
    waitress.serve(None, port=free_port())
    try:
        assert flask.Flask.dispatch_request is first and first.__wrapped__.__name__ == "dispatch_request"
        assert not hasattr(first.__wrapped__, "__ts_plugin__")
    finally:
        old.close()


@pytest.mark.parametrize("on_start, expected", [(True, "reload"), (False, None)])
def test_reload_on_start(flask_plugin, monkeypatch, on_start, expected):
    monkeypatch.setattr(environ.env, "page_reload_on_start", on_start)
    started = time.monotonic()
    werkzeug.serving.run_simple("127.0.0.1", free_port(), None)
    client = websocket.create_connection(f"ws://127.0.0.1:{flask_plugin.page_reloader.port}", timeout=3)
    try:
        if expected is None:
            with pytest.raises(websocket.WebSocketTimeoutException):
                client.recv()
        else:
            assert client.recv() == expected
            assert 0.9 <= time.monotonic() - started < 3
    finally:
        client.close()


def test_a_template_change_reloads_the_pages_once_serving(flask_plugin, system_manager):
    system_manager.on_other_modify("/project/templates/page.html")  # no reloader yet: nothing
    werkzeug.serving.run_simple("127.0.0.1", free_port(), None)
    modify = lambda: system_manager.on_other_modify("/project/templates/page.html")  # noqa: E731
    assert message_after(flask_plugin, modify) == "reload"


# --- patch_scope ------------------------------------------------------------

@pytest.mark.parametrize("fails", [False, True])
def test_routes_register_nothing_inside_the_patch_scope(flask_plugin, fails):
    app = flask.Flask("scoped")

    def view():
        return "v"

    with pytest.raises(KeyError) if fails else _nothing():
        with flask_plugin.patch_scope("a", "b") as pair:
            assert pair == ("a", "b")
            assert app.route("/inside")(view) is view
            if fails:
                raise KeyError("in the block")
    assert [rule.rule for rule in app.url_map.iter_rules()] == ["/static/<path:filename>"]
    assert "route" not in vars(flask.Flask)
    app.route("/after")(view)
    assert "/after" in [rule.rule for rule in app.url_map.iter_rules()]


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False
