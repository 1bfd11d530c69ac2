"""A Flask app run with `python -m tessaro run`, changed by real file
writes: a saved view gives the new response and reloads the pages, a saved
template too."""

import time

import pytest
import websocket

from framework_fixtures import FLASK_TEMPLATE, FLASK_VIEW, fetch, flask_site, run_under_core, save  # noqa: F401

pytest.importorskip("flask")


def until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {seconds} s: {what}")
        time.sleep(0.1)


def body(url):
    return fetch(url)[2].decode()


def test_saved_view_and_template_reach_the_page(flask_site):
    folder, port = flask_site
    base = f"http://127.0.0.1:{port}"
    assert "first view" in body(base + "/") and "Tessaro page reloader" in body(base + "/")
    client = websocket.create_connection(f"ws://127.0.0.1:{port + 4512}", timeout=10)
    try:
        save(folder / "views.py", FLASK_VIEW.format(text="second view"))
        assert client.recv() == "reload"
        until(lambda: "second view" in body(base + "/"), 10, "the new view's response")

        save(folder / "templates" / "page.html", FLASK_TEMPLATE.format(text="second page"))
        assert client.recv() == "reload"
        assert "second page" in body(base + "/page")
    finally:
        client.close()


ROUTED_APP = """\
import sys

from flask import Flask

app = Flask(__name__)
app.config["SEEN"] = []


@app.route("/")
def index():
    app.config["SEEN"].append(1)
    return "index " + str(len(app.config["SEEN"]))
ADDED

app.run("127.0.0.1", int(sys.argv[1]))
"""

ADDED_ROUTE = '''

@app.route("/new")
def new():
    return "new route"
'''


def test_a_route_added_by_a_save_is_served(tmp_path, run_under_core):
    """The running server serves the app it was given: an edit of app.py
    keeps that app (with its state), and the new route lands on it."""
    from framework_fixtures import free_port

    folder = tmp_path / "routed"
    folder.mkdir()
    save(folder / "app.py", ROUTED_APP.replace("ADDED", ""))
    port = free_port()
    run_under_core(folder / "app.py", str(port), port=port)
    base = f"http://127.0.0.1:{port}"
    # The page reloader's snippet comes first in a text answer.
    assert body(base + "/").endswith("index 1")  # the app has handled a request
    assert fetch(base + "/new")[0] == 404
    save(folder / "app.py", ROUTED_APP.replace("ADDED", ADDED_ROUTE))
    until(lambda: fetch(base + "/new")[0] == 200, 10, "the added route")
    assert body(base + "/new").endswith("new route")
    assert body(base + "/").endswith("index 2")  # the same app, with what it held
