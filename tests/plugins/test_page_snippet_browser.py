"""The page-reload snippet in a real browser: headless Chromium, driven over
its DevTools protocol, loads a page from a loopback web server.

Outside CI (`CI` unset) the tests skip when chromium is missing or prints no
DevTools line; under CI that is a failure. Anything later fails.
"""

import http.server
import json
import os
import queue
import re
import shutil
import signal
import ssl
import subprocess
import threading
import time
import urllib.request

import pytest
import websocket

from tessaro.reloader.plugins import PAGE_RELOADER_SNIPPET, PageReloader

PAGE = """<!DOCTYPE html>
<html>
<head><link rel="stylesheet" href="/style.css"><title>Page</title></head>
<body><p>Page</p>
<script>var socket = "the page's own"; function connect() {}</script>
</body>
</html>
"""


def unavailable(reason, last_line):
    message = f"{reason}; the browser's last stderr line: {last_line!r}"
    if "CI" in os.environ:
        pytest.fail(message)
    pytest.skip(message)


def deadline_wait(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {seconds} s: {what}")
        time.sleep(0.05)


class DevTools:
    """One page target: commands by id, events kept in arrival order."""

    def __init__(self, url):
        # Chromium refuses DevTools connections whose Origin it does not allow.
        self.ws = websocket.create_connection(url, timeout=10, suppress_origin=True)
        self.next_id = 0
        self.events = []

    def receive(self, seconds):
        self.ws.settimeout(max(seconds, 0.001))
        try:
            message = json.loads(self.ws.recv())
        except websocket.WebSocketTimeoutException:
            return None
        if "id" not in message:
            self.events.append(message)
        return message

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            message = self.receive(deadline - time.monotonic())
            if message and message.get("id") == self.next_id:
                if "error" in message:
                    raise AssertionError(f"{method}: {message['error']}")
                return message["result"]
        raise AssertionError(f"{method}: no answer")

    def event(self, method, seconds):
        """The first kept or arriving event `method` within `seconds`
        (taken out), or None."""
        deadline = time.monotonic() + seconds
        while True:
            for index, event in enumerate(self.events):
                if event["method"] == method:
                    return self.events.pop(index)
            if time.monotonic() >= deadline:
                return None
            self.receive(deadline - time.monotonic())

    def evaluate(self, expression):
        return self.call("Runtime.evaluate", expression=expression, returnByValue=True)["result"].get("value")

    def open(self, url):
        self.events.clear()
        self.call("Page.navigate", url=url)
        assert self.event("Page.loadEventFired", 10), f"{url} did not load"
        self.evaluate("window.marker = 'before'")


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    executable = shutil.which("chromium")
    if executable is None:
        unavailable("chromium is not installed", "")
    process = subprocess.Popen(
        [executable, "--headless", "--no-sandbox", "--disable-gpu",
         f"--user-data-dir={tmp_path_factory.mktemp('chromium')}", "--remote-debugging-port=0"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
        start_new_session=True)
    lines = queue.Queue()
    reader = threading.Thread(target=lambda: [lines.put(line) for line in process.stderr], daemon=True)
    reader.start()
    session = None
    try:
        last_line, address = "", None
        deadline = time.monotonic() + 20
        while address is None and time.monotonic() < deadline:
            try:
                last_line = lines.get(timeout=max(deadline - time.monotonic(), 0.01)).rstrip("\n")
            except queue.Empty:
                break
            found = re.search(r"DevTools listening on (ws://\S+)", last_line)
            address = found and found.group(1)
        if address is None:
            unavailable("chromium printed no DevTools line within 20 s", last_line)
        port = re.match(r"ws://[^:/]+:(\d+)/", address).group(1)

        def page_target():
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=5) as answer:
                return next((t for t in json.load(answer) if t["type"] == "page"), None)

        target = deadline_wait(page_target, 10, "a page target")
        session = DevTools(target["webSocketDebuggerUrl"])
        session.call("Page.enable")
        session.call("Network.enable")
        # For the https page's self-signed certificate.
        session.call("Security.setIgnoreCertificateErrors", ignore=True)
        yield session
    finally:
        if session is not None:
            session.ws.close()
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()
        reader.join(5)
        process.stderr.close()


class Site:
    """A loopback web server: "/" gives `page`, "/style.css" a style sheet;
    `requests` lists the paths asked for."""

    def __init__(self, context=None):
        self.page = ""
        self.requests = []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                site.requests.append(self.path)
                if self.path.startswith("/style.css"):
                    body, kind = b"p { color: red }", "text/css"
                else:
                    body, kind = site.page.encode(), "text/html; charset=utf-8"
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.scheme = "http"
        if context is not None:
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
            self.scheme = "https"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path="/"):
        return f"{self.scheme}://127.0.0.1:{self.server.server_address[1]}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


@pytest.fixture
def site():
    served = Site()
    yield served
    served.close()


@pytest.fixture
def serving(site, reloader):
    """The page with the started reloader's snippet, open in the browser."""
    site.page = reloader.inject_snippet(PAGE)
    return site


def connected(reloader):
    deadline_wait(lambda: reloader.server.client_count >= 1, 5, "the page connects")


def reloads(browser, seconds=5):
    loaded = browser.event("Page.loadEventFired", seconds) is not None
    return loaded and browser.evaluate("window.marker") is None


def test_reload_reloads_the_page_in_standards_mode(browser, serving, reloader):
    browser.open(serving.url())
    assert browser.evaluate("document.compatMode") == "CSS1Compat"
    connected(reloader)
    reloader.reload_page()
    assert reloads(browser)
    # The page's own names are its own: the snippet keeps its names inside.
    assert browser.evaluate("socket") == "the page's own"


def test_reload_reloads_a_page_whose_address_has_a_fragment(browser, serving, reloader):
    browser.open(serving.url("/#part"))
    connected(reloader)
    reloader.reload_page()
    assert reloads(browser)


def test_refreshcss_replaces_the_cache_parameter(browser, serving, reloader):
    browser.open(serving.url())
    connected(reloader)
    sheet = "document.querySelector('link').href"
    plain = serving.url("/style.css")
    assert browser.evaluate(sheet) == plain
    pattern = re.escape(plain) + r"\?_cacheOverride=\d+"
    reloader.server.broadcast("refreshcss")
    first = deadline_wait(lambda: re.fullmatch(pattern, browser.evaluate(sheet)), 5, "the first refresh").group()
    reloader.server.broadcast("refreshcss")
    second = deadline_wait(lambda: browser.evaluate(sheet) != first and browser.evaluate(sheet), 5, "the second")
    assert re.fullmatch(pattern, second)
    deadline_wait(lambda: second.removeprefix(serving.url("")) in serving.requests, 5, "the sheet is fetched again")
    assert browser.event("Page.loadEventFired", 0) is None


def test_other_text_causes_no_load(browser, serving, reloader):
    browser.open(serving.url())
    connected(reloader)
    reloader.server.broadcast("reload please")
    assert browser.event("Page.loadEventFired", 1.0) is None
    assert browser.evaluate("window.marker") == "before"


def test_a_server_started_after_the_page_is_found(browser, site, logger, free_port):
    snippet = PAGE_RELOADER_SNIPPET.replace("{info}", PageReloader.info).replace(
        "{port}", str(free_port)).replace("{address}", "127.0.0.1")
    late = PageReloader("127.0.0.1", free_port, logger)
    site.page = PAGE.replace("<head>", snippet + "<head>")
    browser.open(site.url())
    started = time.monotonic()

    def attempts():
        browser.receive(0.1)
        return sum(event["method"] == "Network.webSocketCreated" for event in browser.events)

    # While nothing listens the page tries again twice a second, no faster:
    # the fifth attempt comes about 2 s after the first, made while loading.
    deadline_wait(lambda: attempts() >= 5, 5, "the page retries")
    assert time.monotonic() - started >= 1.2
    late.start()
    try:
        deadline_wait(lambda: late.server.client_count >= 1, 2, "the page finds the server")
        late.reload_page()
        assert reloads(browser)
    finally:
        late.close()


def test_an_https_page_connects_over_ws(browser, reloader, tmp_path):
    key, certificate = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key),
                    "-out", str(certificate)], check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    secure = Site(context)
    try:
        secure.page = reloader.inject_snippet(PAGE)
        browser.open(secure.url())
        connected(reloader)
        reloader.reload_page()
        assert reloads(browser)
    finally:
        secure.close()
