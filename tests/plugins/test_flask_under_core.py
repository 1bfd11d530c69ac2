"""A Flask app run by the real reload core in a fresh interpreter (as the
command line will run it), changed by real file writes: a saved view gives
the new response and reloads the pages, a saved template too."""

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
