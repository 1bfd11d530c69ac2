"""The Django plug-in: runserver's ports and reloader switch over recording
commands, the served responses of a real runserver run with `python -m
tessaro run`, the transaction guard asked for through a real
memento factory with a fake debugger bridge, and what a reload's trial run
of a models file may leave in Django's app registry and on the live models."""

import os
import sys
import types

import pytest

from framework_fixtures import (FakeBridge, Recorder, announce, close_reloaders, expected_snippet,  # noqa: F401
                                fetch, free_port, in_thread, message_after, plugin_named, run_under_core,
                                save, system_manager)

django = pytest.importorskip("django")
from django.conf import settings  # noqa: E402

RUNSERVER = "django.core.management.commands.runserver"

# Django 3.2's request parsing imports the deprecated cgi module.
pytestmark = pytest.mark.filterwarnings("ignore:'cgi' is deprecated:DeprecationWarning")


@pytest.fixture(scope="module")
def configured(tmp_path_factory):
    """Django configured in this process on an SQLite file with a table."""
    if not settings.configured:
        database = tmp_path_factory.mktemp("django") / "db.sqlite3"
        settings.configure(DEBUG=True, SECRET_KEY="test only", ALLOWED_HOSTS=["127.0.0.1"], INSTALLED_APPS=[],
                           DATABASES={"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": str(database)}})
        django.setup()
    from django.db import connection

    with connection.cursor() as cursor:
        cursor.execute("CREATE TABLE IF NOT EXISTS items (name TEXT)")
    return connection


@pytest.fixture
def commands(monkeypatch):
    """runserver's handle and get_handler replaced by recorders (put back
    after the test), BaseHandler.get_response put back after it."""
    from django.core.handlers.base import BaseHandler
    from django.core.management.commands import runserver

    recorders = types.SimpleNamespace(handle=Recorder("handled"), get_handler=Recorder("handler"))
    monkeypatch.setattr(runserver.Command, "handle", recorders.handle)
    monkeypatch.setattr(runserver.Command, "get_handler", recorders.get_handler)
    monkeypatch.setattr(BaseHandler, "get_response", BaseHandler.get_response)
    recorders.command = runserver.Command()
    return recorders


@pytest.fixture
def django_plugin(system_manager, commands, close_reloaders):
    announce(system_manager, "django", "django.core.management", RUNSERVER)
    plugin = plugin_named(system_manager, "Django")
    close_reloaders(plugin)
    return plugin


@pytest.mark.parametrize("addrport, expected", [
    ("127.0.0.1:P", "P"),
    ("P", "P"),
    ("[::1]:P", "P"),
    (None, 8000),
    ("", 8000),
    ("localhost:port", None),
])
@pytest.mark.parametrize("use_reloader", [True, False])
def test_handle_records_the_port_and_switches_the_reloader_off(django_plugin, commands, crash_reports, addrport,
                                                               expected, use_reloader):
    port = free_port()
    text = None if addrport is None else addrport.replace("P", str(port))
    assert commands.command.handle(addrport=text, use_reloader=use_reloader) == "handled"
    assert commands.handle.calls == [((commands.command,), {"addrport": text, "use_reloader": False})]
    if expected is None:
        assert django_plugin.server_port is None and len(crash_reports.events) == 1
    else:
        assert django_plugin.server_port == (port if expected == "P" else expected)
        assert crash_reports.events == []


def test_get_handler_starts_the_page_reloader_on_the_recorded_port(django_plugin, commands, crash_reports):
    port = free_port()
    # Before handle: reported, and Django still gets its handler.
    assert commands.command.get_handler(use_threading=True) == "handler"
    assert django_plugin.page_reloader is None and len(crash_reports.events) == 1
    commands.command.handle(addrport=str(port), use_reloader=True)
    assert commands.command.get_handler(use_threading=True) == "handler"
    assert django_plugin.page_reloader.port == port + django_plugin.page_reloader_port_offset
    assert commands.get_handler.calls[-1] == ((commands.command,), {"use_threading": True})


def test_a_second_announcement_installs_no_second_wrapper(django_plugin, system_manager, commands):
    from django.core.management.commands import runserver

    handle = runserver.Command.handle
    system_manager.on_module_imported(__import__(RUNSERVER, fromlist=["Command"]))
    django_plugin.patch_runserver_handle()
    assert runserver.Command.handle is handle and handle.__wrapped__ is commands.handle


def test_a_command_loaded_through_importlib_is_announced(system_manager, commands, monkeypatch):
    import sys

    from django.core import management
    from django.core.management import commands as package

    monkeypatch.setattr(management, "load_command_class", management.load_command_class)
    # A fresh load of the module, as `manage.py runserver` makes; the old one
    # comes back after the test.
    monkeypatch.setattr(package, "runserver", package.runserver)
    monkeypatch.delitem(sys.modules, RUNSERVER)
    announce(system_manager, "django", "django.core.management")
    plugin = plugin_named(system_manager, "Django")
    command = management.load_command_class("django.core", "runserver")
    assert command.handle.__ts_plugin__ is plugin and command.get_handler.__ts_plugin__ is plugin
    assert sys.modules[RUNSERVER] in system_manager.announced_modules


def test_template_changes_and_reloads_reload_the_pages_once_the_server_runs(django_plugin, commands):
    django_plugin.on_other_modify("/site/templates/page.html")  # no server yet: nothing
    django_plugin.on_after_reload("/site/views.py", [])
    commands.command.handle(addrport=str(free_port()))
    commands.command.get_handler()
    assert message_after(django_plugin, lambda: django_plugin.on_other_modify("/site/templates/page.html")) == "reload"
    assert message_after(django_plugin, lambda: django_plugin.on_after_reload("/site/views.py", [])) == "reload"


# --- the transaction guard --------------------------------------------------

USER_FILE = """\
def guarded():
    return __create_function_mementos__()


def unguarded():
    return __create_function_mementos__()
"""


@pytest.fixture
def user(core, system_manager, injector, configured, tmp_path, monkeypatch):
    """The user's module, with a breakpoint in `guarded`; the plug-in
    active; DJANGO_SETTINGS_MODULE set."""
    monkeypatch.setenv("DJANGO_SETTINGS_MODULE", "site.settings")
    path = tmp_path / "app.py"
    path.write_text(USER_FILE)
    module = types.ModuleType("app")
    exec(compile(USER_FILE, str(path), "exec", dont_inherit=True), module.__dict__)
    core.debugger_bridge = FakeBridge(path, "guarded")
    module.path = path
    announce(system_manager, "django")
    yield module
    with configured.cursor() as cursor:
        cursor.execute("DELETE FROM items")


def insert(connection, name):
    with connection.cursor() as cursor:
        cursor.execute("INSERT INTO items VALUES (%s)", [name])


def names(connection):
    with connection.cursor() as cursor:
        cursor.execute("SELECT name FROM items ORDER BY name")
        return [row[0] for row in cursor.fetchall()]


@pytest.mark.parametrize("case", ["no settings module", "no breakpoint", "a breakpoint elsewhere"])
def test_no_guard(user, core, monkeypatch, case):
    if case == "no settings module":
        monkeypatch.delenv("DJANGO_SETTINGS_MODULE")
    if case == "a breakpoint elsewhere":
        core.debugger_bridge = FakeBridge(user.path, "other")
    function = user.unguarded if case == "no breakpoint" else user.guarded
    assert function() == []


def test_restore_undoes_the_first_run_and_the_rerun_keeps_its_writes(user, configured):
    [guard] = user.guarded()
    insert(configured, "first run")
    guard.restore()
    assert names(configured) == [] and not configured.in_atomic_block
    [again] = user.guarded()
    insert(configured, "second run")
    again.cleanup()
    assert names(configured) == ["second run"] and not configured.in_atomic_block


def test_restore_twice_and_cleanup_after_restore_only_log(user, configured, records):
    [guard] = user.guarded()
    insert(configured, "x")
    records.clear()
    guard.restore()
    guard.restore()
    guard.cleanup()
    assert [r.getMessage() for r in records] == ["Restoring memento", "Restoring memento", "Cleaning up memento"]
    assert names(configured) == [] and not configured.in_atomic_block


def test_cleanup_keeps_the_writes_and_settles_once(user, configured):
    [guard] = user.guarded()
    insert(configured, "kept")
    guard.cleanup()
    guard.cleanup()  # a second exit event
    guard.restore()  # a later restart marks no other block
    assert names(configured) == ["kept"] and not configured.in_atomic_block


def test_an_inner_restore_undoes_only_the_inner_writes(user, configured):
    [outer] = user.guarded()
    insert(configured, "outer")
    [inner] = user.guarded()
    insert(configured, "inner")
    inner.restore()
    assert names(configured) == ["outer"] and configured.in_atomic_block
    outer.cleanup()
    assert names(configured) == ["outer"] and not configured.in_atomic_block


# --- runserver under the reload core ----------------------------------------

PAGE = ("<!DOCTYPE html><html><head><title>Site</title></head><body>" + "Served by Django. " * 20
        + "</body></html>")

SITE = {
    "manage.py": """\
import os
import sys

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "site_settings")
from django.core.management import execute_from_command_line

execute_from_command_line(sys.argv)
""",
    "site_settings.py": """\
from pathlib import Path

BASE = Path(__file__).resolve().parent
DEBUG = True
SECRET_KEY = "test only"
ALLOWED_HOSTS = ["127.0.0.1"]
ROOT_URLCONF = "site_urls"
INSTALLED_APPS = {apps!r}
MIDDLEWARE = ["django.middleware.common.CommonMiddleware"]
TEMPLATES = [{{"BACKEND": "django.template.backends.django.DjangoTemplates", "DIRS": [BASE / "templates"]}}]
DATABASES = {{"default": {{"ENGINE": "django.db.backends.sqlite3", "NAME": BASE / "db.sqlite3"}}}}
STATIC_URL = "/static/"
""",
    "site_urls.py": """\
import os

from django.http import FileResponse, HttpResponse, JsonResponse, StreamingHttpResponse
from django.shortcuts import render
from django.urls import path
from django.views.decorators.gzip import gzip_page

urlpatterns = [
    path("", lambda request: render(request, "page.html")),
    path("json", lambda request: JsonResponse({"page": "<head>"})),
    path("gzip", gzip_page(lambda request: render(request, "page.html"))),
    path("stream", lambda request: StreamingHttpResponse(["<head>", "streamed"], content_type="text/html")),
    path("file", lambda request: FileResponse(open("templates/page.html", "rb"), content_type="text/html")),
    path("pid", lambda request: HttpResponse(str(os.getpid()), content_type="text/plain")),
]
""",
}


@pytest.mark.parametrize("apps", [["django.contrib.staticfiles"], []], ids=["staticfiles", "bare"])
def test_runserver_under_the_core(run_under_core, tmp_path, apps):
    import gzip
    import json

    import websocket

    for name, text in SITE.items():
        (tmp_path / name).write_text(text.format(apps=apps) if name == "site_settings.py" else text)
    (tmp_path / "templates").mkdir()
    (tmp_path / "templates" / "page.html").write_text(PAGE)
    port = free_port()
    process = run_under_core(tmp_path / "manage.py", "runserver", f"127.0.0.1:{port}", port=port)
    base = f"http://127.0.0.1:{port}/"

    status, headers, body = fetch(base)
    snippet = expected_snippet(port + 4512)
    assert status == 200 and body.decode() == PAGE.replace("<head>", snippet + "<head>", 1)
    assert int(headers["Content-Length"]) == len(body)
    assert json.loads(fetch(base + "json")[2]) == {"page": "<head>"}
    status, headers, body = fetch(base + "gzip", {"Accept-Encoding": "gzip"})
    assert headers["Content-Encoding"] == "gzip" and gzip.decompress(body).decode() == PAGE
    assert fetch(base + "stream")[2] == b"<head>streamed"
    assert fetch(base + "file")[2] == PAGE.encode()
    # Django's reloader is off: no child of Django's (RUN_MAIN set) serves.
    served_by = int(fetch(base + "pid")[2])
    with open(f"/proc/{served_by}/environ", "rb") as environ:
        assert b"RUN_MAIN=" not in environ.read()
    assert int(fetch(base + "pid")[2]) == served_by

    client = websocket.create_connection(f"ws://127.0.0.1:{port + 4512}", timeout=10)
    try:
        save(tmp_path / "templates" / "page.html", PAGE.replace("Served", "Saved"))
        assert client.recv() == "reload"
        assert "Saved by Django" in fetch(base)[2].decode()
    finally:
        client.close()


def test_an_exception_event_inside_the_frames_own_block_leaves_it_alone(user, configured):
    from django.db import transaction

    [guard] = user.guarded()
    insert(configured, "before")
    with pytest.raises(KeyError):
        with transaction.atomic():
            insert(configured, "inner")
            guard.cleanup()  # an exception event while the user's block runs
            raise KeyError("the block fails")
    guard.cleanup()  # the frame returns
    # The user's block undid only its own write.
    assert names(configured) == ["before"] and not configured.in_atomic_block


def test_a_restart_out_of_the_frames_own_block_rolls_it_back_too(user, configured):
    from django.db import transaction

    [guard] = user.guarded()
    insert(configured, "first run")
    transaction.atomic().__enter__()  # the restart jumps out: no exit
    insert(configured, "inside")
    guard.restore()
    assert names(configured) == [] and not configured.in_atomic_block and configured.savepoint_ids == []


# --- a reload's trial run and Django's app registry --------------------------
#
# The plug-in's two reload hooks stand for a reload of `reloaded_models.py`;
# a class statement between them on the same thread stands for the trial run
# of the new text (a class the module does not bind), or for the engine's
# run of a new class statement in the live module (one it binds).

LABEL = "reloaded"


@pytest.fixture
def models_file(core, system_manager, configured, tmp_path, monkeypatch):
    """(plug-in, live module, path) of a models file known to the core; its
    models leave Django's registry after the test."""
    from django.apps import apps

    module = types.ModuleType("reloaded_models")
    monkeypatch.setitem(sys.modules, module.__name__, module)
    path = str(tmp_path / "reloaded_models.py")
    core.module_registry = {path: {module.__name__: None}}
    announce(system_manager, "django")
    yield plugin_named(system_manager, "Django"), module, path
    apps.all_models.pop(LABEL, None)
    apps.clear_cache()


def define(module, name, bind=True, **fields):
    """Runs a model's class statement for `module`; binds the class there
    unless it is a trial run's."""
    from django.db import models

    meta = type("Meta", (), {"app_label": LABEL})
    cls = type(name, (models.Model,), {"__module__": module.__name__, "Meta": meta, **fields})
    if bind:
        setattr(module, name, cls)
    return cls


def registered(name):
    from django.apps import apps

    return apps.all_models[LABEL].get(name.lower())


@pytest.mark.parametrize("case", ["a live model's trial", "a new model's trial, then its live run",
                                  "a new model's trial, then a failure", "another thread"])
def test_a_reload_leaves_the_live_models_registered(models_file, case):
    from django.db import models

    plugin, module, path = models_file
    live = define(module, "Item")
    plugin.on_before_reload(path)
    # A new model's many-to-many field makes a model of its own, which its
    # module does not bind.
    def new():
        return {"items": models.ManyToManyField(f"{LABEL}.Item")}

    if case == "a live model's trial":
        define(module, "Item", bind=False)
        expected = {"Item": live}
    elif case == "a new model's trial, then its live run":
        define(module, "Tag", bind=False, **new())
        tag = define(module, "Tag", **new())
        expected = {"Item": live, "Tag": tag, "Tag_items": tag.items.through}
    elif case == "a new model's trial, then a failure":
        define(module, "Tag", bind=False, **new())
        # The core calls no hook after a failed reload: the next reload's
        # first hook settles it.
        plugin.on_before_reload(path)
        expected = {"Item": live, "Tag": None, "Tag_items": None}
    else:
        # The program's own threads keep Django's behaviour.
        with pytest.warns(RuntimeWarning, match="already registered"):
            again = in_thread(lambda: define(module, "Item", bind=False))
        expected = {"Item": again}
    plugin.on_after_reload(path, [])
    assert {name: registered(name) for name in expected} == expected


def test_what_the_trial_gave_the_live_models_is_put_back(models_file, capfd):
    from django.db import models

    plugin, module, path = models_file
    target = define(module, "Target")
    holder = define(module, "Holder", target=models.ForeignKey(f"{LABEL}.Target", models.CASCADE),
                    count=models.IntegerField(default=1))
    before = {"target": dict(vars(target)), "holder": dict(vars(holder))}
    plugin.on_before_reload(path)
    trial = define(module, "Holder", bind=False, target=models.ForeignKey(f"{LABEL}.Target", models.CASCADE),
                   other=models.ForeignKey(f"{LABEL}.Target", models.CASCADE, related_name="others"),
                   count=models.IntegerField(default=5))
    # The trial's relations reached the live target; the engine gave the
    # live holder the changed field's descriptor and the new field's.
    assert vars(target)["holder_set"].rel.related_model is trial and "others" in vars(target)
    holder.count = vars(trial)["count"]
    holder.other = vars(trial)["other"]
    changed = [types.SimpleNamespace(obj=types.SimpleNamespace(full_name=f"reloaded_models.Holder.{name}"))
               for name in ("count", "other")]
    plugin.on_after_reload(path, changed)
    assert dict(vars(target)) == before["target"] and dict(vars(holder)) == before["holder"]
    assert holder.count.field is holder._meta.get_field("count") and holder._meta.get_field("count").default == 1
    # Only what the reload said it changed is named.
    notice = capfd.readouterr().err
    assert "the change to reloaded_models.Holder.count, reloaded_models.Holder.other was not applied" in notice
    assert "holder_set" not in notice and "others" not in notice
