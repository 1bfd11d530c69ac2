"""PageReloader as a record, its snippet, inject_snippet, and what importing
the plug-ins package leaves out."""

import dataclasses

import pytest

from tessaro.reloader import plugins
from tessaro.reloader.plugins import PAGE_RELOADER_SNIPPET, PageReloader
from tessaro.reloader.plugins import page_reloader


def test_the_record_and_the_package():
    assert [f.name for f in dataclasses.fields(PageReloader)] == ["host", "port", "logger", "server", "snippet"]
    fresh = PageReloader("127.0.0.1", 4512, None)
    assert (fresh.server, fresh.snippet, fresh.info) == (None, "", "Tessaro page reloader")
    assert plugins.PageReloader is page_reloader.PageReloader
    assert plugins.PAGE_RELOADER_SNIPPET is page_reloader.PAGE_RELOADER_SNIPPET
    assert plugins.__all__[:6] == ["FrameworkPlugin", "PluginMemento", "FrameworkPluginManager",
                                   "WebFrameworkPlugin", "PageReloader", "PAGE_RELOADER_SNIPPET"]


def test_the_started_snippet_names_the_reloader_and_its_address(reloader):
    port = reloader.server.port
    assert reloader.snippet == PAGE_RELOADER_SNIPPET.replace("{info}", "Tessaro page reloader").replace(
        "{port}", str(port)).replace("{address}", "127.0.0.1")
    assert reloader.snippet.startswith("\n<!--Tessaro page reloader-->\n<script type=\"text/javascript\">\n")
    assert f'"ws://127.0.0.1:{port}"' in reloader.snippet
    # The server speaks no TLS: an https page asking for wss:// would never connect.
    assert "wss" not in PAGE_RELOADER_SNIPPET
    assert "// <![CDATA[  <-- For SVG support\n" in PAGE_RELOADER_SNIPPET
    assert PAGE_RELOADER_SNIPPET.endswith("// ]]>\n</script>\n")


S = "[S]"


@pytest.mark.parametrize("html, expected", [
    ("<html><head><title>t</title>", "<html>[S]<head><title>t</title>"),
    ('<html><HEAD lang="en">', '<html>[S]<HEAD lang="en">'),
    ("<html><head\n>", "<html>[S]<head\n>"),
    ("<header>x</header>", "[S]<header>x</header>"),
    ("<headline><head>", "<headline>[S]<head>"),
    ("<head>a</head><head>b", "[S]<head>a</head><head>b"),
    ("<!DOCTYPE html>\n<p>x", "<!DOCTYPE html>[S]\n<p>x"),
    ("\n  <!doctype html><body>", "\n  <!doctype html>[S]<body>"),
    ("<!DOCTYPE html><html><head>", "<!DOCTYPE html><html>[S]<head>"),
    ("<p>x</p><!DOCTYPE html>", "[S]<p>x</p><!DOCTYPE html>"),
    ("<!DOCTYPE html", "[S]<!DOCTYPE html"),
    ("plain text", "[S]plain text"),
    ("", "[S]"),
    ("\u00e9\u4e2d<head>", "\u00e9\u4e2d[S]<head>"),
    ("\udcff<head>", "\udcff[S]<head>"),
], ids=["head", "capitals and attributes", "newline after head", "header alone", "headline then head",
        "second head left", "doctype without head", "doctype after whitespace", "doctype and head",
        "doctype not leading", "unclosed doctype", "plain text", "empty", "non-ascii", "lone surrogate"])
def test_inject_snippet(html, expected):
    reloader = PageReloader("127.0.0.1", 0, None)
    reloader.snippet = S
    assert reloader.inject_snippet(html) == expected


def test_a_reloader_never_started_leaves_pages_alone():
    page = "<!DOCTYPE html><html><head></head></html>"
    assert PageReloader("127.0.0.1", 0, None).inject_snippet(page) == page


def test_importing_the_package_brings_in_no_framework_and_starts_nothing(run_python):
    result = run_python(
        "import sys, threading\n"
        "import tessaro.reloader.plugins\n"
        "import tessaro.reloader.plugins.page_reloader\n"
        "tessaro.reloader.plugins.FrameworkPluginManager(None)\n"
        "left = [m for m in ('pkg_resources', 'importlib.metadata', 'flask', 'django', 'sqlalchemy', 'pandas',\n"
        "                    'websocket') if m in sys.modules]\n"
        "assert not left, left\n"
        "assert threading.active_count() == 1\n")
    assert (result.stdout, result.stderr) == ("", "")
