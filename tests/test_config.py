"""BaseConfig as the user's tessaro_config.py sees it."""

import dataclasses
import inspect
import typing
from pathlib import Path

import pytest

from tessaro.reloader.config import BaseConfig
from tessaro.reloader.public import Action, Function, Update

HOOKS = {
    "on_start": {"argv": typing.List[str]},
    "before_full_reload": {"path": typing.List[Path]},
    "before_reload": {"path": Path},
    "after_reload": {"path": Path, "actions": typing.List[Action]},
    "before_rollback": {"path": Path, "actions": typing.List[Action]},
    "after_rollback": {"path": Path, "actions": typing.List[Action]},
}


@pytest.fixture
def restored_lists():
    """Puts the class-level lists back as they were: the core's insertion
    changes them in place, for every test that runs later."""
    saved = {name: list(getattr(BaseConfig, name)) for name in ("watched_paths", "ignored_paths")}
    yield
    for name, content in saved.items():
        getattr(BaseConfig, name)[:] = content


def hook_args(hook):
    values = {"argv": ["prog", "-x"], "path": Path("/src/app.py")}
    values["actions"] = [Update(Function(None, None, "f", "app.f", ""))]
    if hook == "before_full_reload":
        values["path"] = [Path("/src/a.py"), Path("/src/b.py")]
    return [values[name] for name in HOOKS[hook]]


def test_config_overriding_one_hook_gets_none_from_the_others():
    seen = []

    class Config(BaseConfig):
        def after_reload(self, path, actions):
            seen.append((path, actions))
            return super().after_reload(path, actions)

    config = Config()
    for hook in HOOKS:
        assert getattr(config, hook)(*hook_args(hook)) is None
    assert seen == [tuple(hook_args("after_reload"))]
    # Keywords work as for a def, and every parameter is required.
    assert config.on_start(argv=[]) is None
    for hook in HOOKS:
        with pytest.raises(TypeError):
            getattr(config, hook)()


# Calls a hook refuses: (hook, through an instance, args, kwargs). The
# instance is the first argument when the call goes through one.
BAD_HOOK_CALLS = [
    ("on_start", True, (), {}),
    ("on_start", True, ([], []), {}),
    ("on_start", True, ([],), {"argv": []}),
    ("on_start", True, (1, 2), {"argv": 3}),
    ("on_start", True, (), {"argv": [], "other": 1}),
    ("on_start", True, (), {"other": 1, "argv": []}),
    ("on_start", True, (), {"self": 1}),
    ("on_start", False, (), {}),
    ("on_start", False, (), {"argv": []}),
    ("after_reload", True, (Path("a.py"),), {"path": Path("b.py")}),
    ("after_reload", True, (), {"actions": []}),
    ("after_reload", True, (Path("a.py"),), {}),
    ("after_reload", True, (1, 2, 3), {"path": 1}),
    ("after_reload", True, (1, 2, 3, 4), {}),
    ("before_full_reload", False, (BaseConfig(), [], []), {}),
]


@pytest.mark.parametrize("hook, bound, args, kwargs", BAD_HOOK_CALLS)
def test_hook_calls_are_refused_as_binding_the_signature_refuses(hook, bound, args, kwargs):
    config = BaseConfig()
    function = getattr(config if bound else BaseConfig, hook)
    with pytest.raises(TypeError) as theirs:
        inspect.signature(getattr(BaseConfig, hook)).bind(*((config,) if bound else ()), *args,
                                                          **kwargs)
    with pytest.raises(TypeError) as mine:
        function(*args, **kwargs)
    assert str(mine.value) == str(theirs.value)


@pytest.mark.parametrize("hook", list(HOOKS))
def test_hooks_carry_real_signatures(hook):
    function = getattr(BaseConfig, hook)
    assert typing.get_type_hints(function) == {**HOOKS[hook], "return": type(None)}
    parameters = list(inspect.signature(function).parameters.values())
    assert [p.name for p in parameters] == ["self", *HOOKS[hook]]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in parameters)
    # Bound through an instance, `self` is gone, as for a method.
    assert list(inspect.signature(getattr(BaseConfig(), hook)).parameters) == list(HOOKS[hook])
    assert function.__qualname__ == f"BaseConfig.{hook}"


def test_class_annotations_are_the_typing_objects():
    assert BaseConfig.__annotations__ == {
        "watched_paths": typing.List[str],
        "ignored_paths": typing.List[str],
        "full_reload_on_desync": typing.Optional[bool],
        "verbose": typing.Optional[bool],
    }
    watched = BaseConfig.__annotations__["watched_paths"]
    assert typing.get_origin(watched) is list and typing.get_args(watched) == (str,)
    assert typing.get_args(BaseConfig.__annotations__["verbose"]) == (bool, type(None))
    assert typing.get_type_hints(BaseConfig.after_reload)["actions"] == typing.List[Action]


def test_plain_class_with_defaults():
    assert BaseConfig.__bases__ == (object,)
    assert BaseConfig.__module__ == "tessaro.reloader.config"
    assert not dataclasses.is_dataclass(BaseConfig)
    config = BaseConfig()
    assert (config.full_reload_on_desync, config.verbose) == (None, None)
    assert config.watched_paths is BaseConfig.watched_paths
    assert config.ignored_paths is BaseConfig.ignored_paths
    assert BaseConfig.watched_paths is not BaseConfig.ignored_paths


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"verbose": True}), ((None, None), {})])
def test_base_config_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError):
        BaseConfig(*args, **kwargs)


def test_core_insertion_reaches_the_shared_list_only(restored_lists):
    class Sharing(BaseConfig):
        pass

    class Own(BaseConfig):
        watched_paths = ["src/**/*.py"]

    sharing, own = Sharing(), Own()
    # What the core does with its configuration's list when it is created.
    sharing.watched_paths.insert(0, "**/*.py")
    own.watched_paths.insert(0, "**/*.py")

    assert BaseConfig.watched_paths[0] == "**/*.py"
    assert BaseConfig().watched_paths is sharing.watched_paths
    assert own.watched_paths == ["**/*.py", "src/**/*.py"]
    assert "src/**/*.py" not in BaseConfig.watched_paths


def test_user_init_need_not_call_the_base():
    class Config(BaseConfig):
        def __init__(self):
            self.verbose = False

    config = Config()
    assert config.verbose is False and BaseConfig.verbose is None
    assert config.full_reload_on_desync is None
    assert config.before_reload(Path("a.py")) is None
