"""A Django program run with `python -m tessaro run`, editing its own files:
the app registry keeps the live model classes through edits of a models
file, a field change that is not applied in place leaves the live model
whole and says so (and a save that puts it back does not), and reverse()
finds a route a save added."""

import os
import subprocess
import sys

import pytest

pytest.importorskip("django")

MODELS = '''\
from django.db import models


class Item(models.Model):
    name = models.CharField(max_length=50)
    price = models.IntegerField(default=1)

    def label(self):
        return "v1"
'''

URLS = '''\
from django.http import HttpResponse
from django.urls import path


def a(request):
    return HttpResponse("a")


urlpatterns = [
    path("a/", a, name="a"),
]
'''

APP = '''\
import os
import sys
import time

import django
from django.conf import settings

settings.configure(INSTALLED_APPS=["shop"], ROOT_URLCONF="urls", SECRET_KEY="test only",
                   DATABASES={"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": ":memory:"}},
                   DEFAULT_AUTO_FIELD="django.db.models.AutoField")
django.setup()
from django.apps import apps
from django.urls import NoReverseMatch, reverse

from shop.models import Item
from tessaro.reloader.errors.test_hooks import test_hooks


def say(*words):
    # One write, on a line of its own: the watcher's thread prints the
    # reload's lines meanwhile.
    sys.stdout.write("\\n" + " ".join(map(str, words)) + "\\n")
    sys.stdout.flush()


def edited(name, old, new):
    """Saves the file as an editor does and waits for the reload's end."""
    count = test_hooks.reload_count
    with open(name) as current:
        text = current.read()
    with open(name + ".tmp", "w") as edit:
        edit.write(text.replace(old, new))
    stamp = os.stat(name).st_mtime + 1
    os.replace(name + ".tmp", name)
    os.utime(name, (stamp, stamp))
    deadline = time.monotonic() + 20
    while test_hooks.reload_count == count and time.monotonic() < deadline:
        time.sleep(0.02)


def registered():
    model = apps.get_model("shop", "Item")
    return model is Item, isinstance(model(), Item)


say("start", Item().label(), *registered())
edited("shop/models.py", 'return "v1"', 'return "v2"')
say("method", Item().label(), *registered())
edited("shop/models.py", "default=1", "default=5")
field = Item._meta.get_field("price")
say("field", Item.price.field is field, field.default, Item(name="x").price, *registered())
edited("shop/models.py", "default=5", "default=1")
say("back", Item.price.field is field, Item(name="x").price, *registered())
say("reverse", reverse("a"))
edited("urls.py", '    path("a/", a, name="a"),\\n', '    path("a/", a, name="a"),\\n    path("b/", a, name="b"),\\n')
try:
    route = reverse("b")
except NoReverseMatch:
    route = "NoReverseMatch"
say("route", route)
'''

STEPS = ("start", "method", "field", "back", "reverse", "route")


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    """The program's step lines and its whole output."""
    folder = tmp_path_factory.mktemp("django_site")
    (folder / "shop").mkdir()
    (folder / "shop" / "__init__.py").write_text("")
    (folder / "shop" / "models.py").write_text(MODELS)
    (folder / "urls.py").write_text(URLS)
    (folder / "app.py").write_text(APP)
    env = dict(os.environ, HOME=str(folder / "home"), TS_EVENTSGRACEPERIOD="0")
    result = subprocess.run([sys.executable, "-m", "tessaro", "run", "--file", "app.py"],
                            cwd=folder, env=env, capture_output=True, text=True, timeout=90)
    output = result.stdout + result.stderr
    assert result.returncode == 0, output
    lines = {line.split(" ")[0]: line for line in result.stdout.splitlines() if line.split(" ")[0] in STEPS}
    return lines, output


def test_a_models_edit_leaves_the_live_class_in_the_registry(run):
    lines, output = run
    assert lines["start"] == "start v1 True True", output
    assert lines["method"] == "method v2 True True", output
    assert "already registered" not in output


def test_a_field_change_keeps_the_live_field_and_says_it_needs_a_restart(run):
    lines, output = run
    # The descriptor is the live field's, as _meta's; the registry kept the
    # live class through the second edit too.
    assert lines["field"] == "field True 1 1 True True", output
    assert "the change to shop.models.Item.price was not applied; restart the program" in output
    # The save that puts the field back as the live model has it needs no
    # restart, and is not told it does.
    assert lines["back"] == "back True 1 True True", output
    assert output.count("was not applied") == 1, output


def test_reverse_finds_a_route_added_by_a_save(run):
    lines, output = run
    assert lines["reverse"] == "reverse /a/" and lines["route"] == "route /b/", output
