"""A Flask app under the stand-in core, open in headless Chromium: a saved
template reloads the page, which then shows the new text. Skipped with the
browser's reason only when Chromium cannot start (a failure under CI)."""

import os

import pytest

from framework_fixtures import free_port, run_under_core  # noqa: F401
from test_page_snippet_browser import browser, deadline_wait  # noqa: F401

pytest.importorskip("flask")

APP = """\
import sys

from flask import Flask, render_template

app = Flask(__name__)
app.config["TEMPLATES_AUTO_RELOAD"] = True


@app.route("/")
def index():
    return render_template("page.html")


if __name__ == "__main__":
    app.run("127.0.0.1", int(sys.argv[1]))
"""

TEMPLATE = "<!DOCTYPE html><html><head><title>t</title></head><body><p>{text}</p></body></html>"


def save(path, text):
    """As an editor saves: a temporary file moved over the old one."""
    temporary = path.with_name(path.name + ".tmp")
    temporary.write_text(text)
    os.replace(temporary, path)


def test_a_saved_template_reloads_the_flask_page(browser, run_under_core, tmp_path):
    (tmp_path / "app.py").write_text(APP)
    (tmp_path / "templates").mkdir()
    template = tmp_path / "templates" / "page.html"
    save(template, TEMPLATE.format(text="first text"))
    port = free_port()
    process = run_under_core(tmp_path / "app.py", str(port), port=port)
    browser.open(f"http://127.0.0.1:{port}/")
    assert browser.evaluate("document.body.innerText") == "first text"
    assert browser.event("Network.webSocketHandshakeResponseReceived", 10), "the page did not connect"

    save(template, TEMPLATE.format(text="second text"))
    run_under_core.command(process, f"modify {template}")
    assert browser.event("Page.loadEventFired", 10), "the page did not reload"
    deadline_wait(lambda: browser.evaluate("document.body.innerText") == "second text", 10, "the new text")
