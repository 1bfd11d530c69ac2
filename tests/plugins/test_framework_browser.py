"""A Flask app under the real reload core, open in headless Chromium: a
saved view and a saved template each reload the page, which then shows the
new text. Skipped with the browser's reason only when Chromium cannot start
(a failure under CI)."""

import pytest

from framework_fixtures import FLASK_TEMPLATE, FLASK_VIEW, flask_site, run_under_core, save  # noqa: F401
from test_page_snippet_browser import browser, deadline_wait  # noqa: F401

pytest.importorskip("flask")


@pytest.mark.parametrize("path, edited, text, shown", [
    ("/", "views.py", FLASK_VIEW, "view"),
    ("/page", "templates/page.html", FLASK_TEMPLATE, "page"),
])
def test_a_save_reloads_the_flask_page(browser, flask_site, path, edited, text, shown):
    folder, port = flask_site
    browser.open(f"http://127.0.0.1:{port}{path}")
    assert browser.evaluate("document.body.innerText") == f"first {shown}"
    assert browser.event("Network.webSocketHandshakeResponseReceived", 10), "the page did not connect"
    save(folder / edited, text.format(text=f"second {shown}"))
    assert browser.event("Page.loadEventFired", 10), "the page did not reload"
    deadline_wait(lambda: browser.evaluate("document.body.innerText") == f"second {shown}", 10, "the new text")
