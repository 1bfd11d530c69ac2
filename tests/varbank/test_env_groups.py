"""Environment groups: naming, reading, errors, exports and the dump file."""

import os
import stat

import pytest

from tessaro.reloader.varbank import exceptions as ex
from tessaro.reloader.varbank.environ import ComputedEnvVar, EnvGroup, Environ, EnvVar, computed_env_var, env_var


@pytest.fixture
def environ(monkeypatch):
    """A private copy of the process environment, read and written by the library."""
    copy = dict(os.environ)
    monkeypatch.setattr(os, "environ", copy)
    return copy


class Db(EnvGroup):
    host_name: str = env_var("host")
    url: str = env_var("url", raw=True)


class Cache(EnvGroup):
    size_mb: int = env_var(1)


class Shop(Environ):
    max_items: int = env_var(10)
    data_dir: str = env_var("data", raw=True)
    db = Db()
    cache = Cache(raw=True)


NAMING = [
    ("shop", "max_items", "shop.max_items", "SHOP_MAXITEMS"),
    ("shop", "data_dir", "data_dir", "DATA_DIR"),
    ("shop", "db.host_name", "shop.db.host_name", "SHOP_DB_HOSTNAME"),
    ("shop", "db.url", "url", "URL"),
    ("shop", "cache.size_mb", "cache.size_mb", "CACHE_SIZEMB"),
    ("my_shop", "max_items", "my_shop.max_items", "MYSHOP_MAXITEMS"),
]


@pytest.mark.parametrize("root_name, path, fullname, env_name", NAMING)
def test_naming_rule(environ, root_name, path, fullname, env_name):
    for name in ("SHOP_MAXITEMS", "MYSHOP_MAXITEMS", "DATA_DIR", "SHOP_DB_HOSTNAME", "URL", "CACHE_SIZEMB"):
        environ.pop(name, None)
    environ[env_name] = "7" if path.endswith(("items", "size_mb")) else "from-env"
    shop = Shop(root_name)
    *groups, member = path.split(".")
    group = shop
    for name in groups:
        group = getattr(group, name)
    var = [child for child in group._children if child._name == member][0]
    assert (var._fullname, var._get_env_name()) == (fullname, env_name)
    assert getattr(group, member) in (7, "from-env")


class Flags(Environ):
    flag: bool = env_var(True)
    count: int = env_var(3)
    text: str = env_var("default")
    maybe: bool | None = env_var()


READS = [
    ("APP_FLAG", "True", "flag", True),
    ("APP_FLAG", "False", "flag", False),
    ("APP_FLAG", "true", "flag", False),
    ("APP_FLAG", "1", "flag", False),
    ("APP_FLAG", "None", "flag", True),
    ("APP_FLAG", "", "flag", True),
    ("APP_COUNT", "42", "count", 42),
    ("APP_TEXT", "None", "text", "default"),
    ("APP_TEXT", " spaced ", "text", " spaced "),
    ("APP_MAYBE", "True", "maybe", True),
    ("APP_MAYBE", "None", "maybe", None),
]


@pytest.mark.parametrize("key, text, member, value", READS)
def test_reading_texts(environ, key, text, member, value):
    environ[key] = text
    assert getattr(Flags("app"), member) == value


def test_a_conversion_failure_propagates(environ):
    environ["APP_COUNT"] = "many"
    with pytest.raises(ValueError):
        Flags("app")


@pytest.mark.parametrize("name", ["", None])
def test_root_needs_a_name(name):
    with pytest.raises(ex.VarbankError) as caught:
        Flags(name)
    assert type(caught.value) is ex.VarbankError
    assert str(caught.value) == "Root needs to have a name"
    with pytest.raises(ex.VarbankError, match="Root needs to have a name"):
        Flags()


class Inner(EnvGroup):
    level: int = env_var(1)


class Loaded(Environ):
    own: int = env_var(1)
    inner = Inner(name="renamed")
    needed: int = env_var()


def test_load_flag_per_group(environ):
    environ.update(APP_OWN="5", APP_INNER_LEVEL="6", APP_NEEDED="1")
    root = Loaded("app")
    assert (root.own, root.inner.level, root.needed) == (5, 6, 1)
    assert root.inner._name == "inner"
    unloaded = Loaded("app", load=False)
    assert (unloaded.own, unloaded.inner.level, unloaded.needed) == (1, 6, None)
    assert [type(e) for e in unloaded.errors] == [ex.NoValueError]
    del environ["APP_NEEDED"]
    with pytest.raises(ex.ValidationErrors):
        Loaded("app")


class Clash(Environ):
    a: int = env_var(1)
    a_b: int = env_var(2)
    ab: int = env_var(3)
    z: int = env_var(4)


def test_duplicate_environment_names(environ):
    root = Clash("app")
    found = root.errors
    assert [str(e) for e in found] == ['Variable "APP_AB" is redefined']
    root.validate()
    assert root.get_env_vars() == {"APP_A": "1", "APP_AB": "3", "APP_Z": "4"}
    assert list(root.get_env_vars()) == ["APP_A", "APP_AB", "APP_Z"]


def test_errors_list_redefinition_before_the_variables_own(environ):
    class Both(Environ):
        ab: int = env_var("x")
        a_b: int = env_var(1)

    root = Both("app", load=False)
    assert [type(e) for e in root.errors] == [ex.RedefinedVarError, ex.WrongTypeError]


class Exported(Environ):
    flag: bool = env_var(True)
    period: float = env_var(0.7)
    text: str = env_var("x")
    maybe: int | None = env_var()
    # Named to sort after `period`, which its getter reads.
    stamp: float = computed_env_var(lambda root: root.period * 10)
    inner = Inner()


def test_export_round_trip(environ):
    first = Exported("app")
    first.flag, first.period, first.text = False, 1.5, "a b"
    exported = first.get_env_vars()
    assert exported == {
        "APP_FLAG": "False", "APP_INNER_LEVEL": "1", "APP_MAYBE": "None", "APP_PERIOD": "1.5",
        "APP_STAMP": "15.0", "APP_TEXT": "a b"}
    untouched = environ.get("PATH")
    first.save_to_os_environ()
    assert {key: environ[key] for key in exported} == exported
    assert environ.get("PATH") == untouched
    second = Exported("app")
    assert (second.flag, second.period, second.text, second.maybe, second.inner.level) == (False, 1.5, "a b", None, 1)
    # A computed variable never reads its entry: it reports its getter.
    environ["APP_STAMP"] = "0"
    assert Exported("app").stamp == 15.0


@pytest.mark.parametrize("text", ["", "None"])
def test_texts_that_do_not_round_trip(environ, text):
    first = Exported("app")
    first.text = text
    first.save_to_os_environ()
    assert Exported("app").text == "x"


def test_invalid_tree_exports_nothing(environ, tmp_path):
    root = Loaded("app", load=False)
    before = dict(environ)
    for export in (root.get_env_vars, root.save_to_os_environ, lambda: root.dump(tmp_path / "new" / "x.env")):
        with pytest.raises(ex.ValidationErrors):
            export()
    assert environ == before
    assert list(tmp_path.iterdir()) == []


class Dumped(Environ):
    a: int = env_var(1, raw=True)
    b: str = env_var("x y", raw=True)


def test_dump_format_and_private_mode(environ, tmp_path):
    target = tmp_path / "deep" / "er" / "settings.env"
    Dumped("app").dump(target)
    assert target.read_bytes() == b'A="1"\nB="x y"'
    assert stat.S_IMODE(target.stat().st_mode) == 0o600
    existing = tmp_path / "existing.env"
    existing.write_text("old content that is longer")
    existing.chmod(0o644)
    Dumped("app").dump(str(existing))
    assert existing.read_text() == 'A="1"\nB="x y"'
    assert stat.S_IMODE(existing.stat().st_mode) == 0o600


def test_dump_escapes_values(environ, tmp_path):
    root = Dumped("app")
    root.b = 'say "hi" \\ $HOME `id`\nnext'
    root.dump(tmp_path / "x.env")
    assert (tmp_path / "x.env").read_text() == 'A="1"\nB="say \\"hi\\" \\\\ \\$HOME \\`id\\`\\nnext"'


def test_dump_of_a_nested_group_writes_the_whole_tree(environ, tmp_path):
    root = Exported("app")
    root.inner._dump(tmp_path / "x.env")
    keys = [line.split("=")[0] for line in (tmp_path / "x.env").read_text().split("\n")]
    assert keys == list(root.get_env_vars()) and "APP_FLAG" in keys


def test_empty_tree_dumps_an_empty_file(environ, tmp_path):
    class Empty(Environ):
        pass

    Empty("app").dump(tmp_path / "x.env")
    assert (tmp_path / "x.env").read_text() == ""


def test_flavour_classes():
    assert EnvVar.__bases__[0].__name__ == "Var" and EnvVar._raw is False
    assert [c.__name__ for c in ComputedEnvVar.__mro__[:4]] == ["ComputedEnvVar", "ComputedMixin", "EnvVar", "Var"]
    computed = computed_env_var(len, print, True)
    assert (computed._fget, computed._fset, computed._raw, computed._default) == (len, print, True, None)
    var = env_var(5, True, list)
    assert (var._default, var._raw, var._default_factory) == ([], True, list)
    group = EnvGroup()
    assert (group._name, group._raw, group._load) == (None, False, True)
