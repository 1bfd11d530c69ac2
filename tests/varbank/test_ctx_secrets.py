"""Context and secrets trees."""

import pytest

from tessaro.reloader.varbank import ctx as ctx_module
from tessaro.reloader.varbank import exceptions as ex
from tessaro.reloader.varbank import secrets as secrets_module
from tessaro.reloader.varbank import vars as V
from tessaro.reloader.varbank.ctx import Ctx, CtxGroup, computed_ctx_var, ctx_var
from tessaro.reloader.varbank.secrets import Secrets, SecretsGroup, SecretVar, computed_secret, secret


class Log(CtxGroup):
    level: int = ctx_var(1)
    beta: int = ctx_var()


class App(Ctx):
    zeta: int = ctx_var()
    alpha: int = ctx_var()
    log = Log(name="other")


def test_context_tree_builds_without_validating():
    app = App("app")
    assert app.log._name == "log"
    assert [e.var_name for e in app.errors] == ["app.alpha", "app.log.beta", "app.zeta"]
    with pytest.raises(ex.ValidationErrors):
        app.validate()
    app.alpha, app.zeta, app.log.beta = 1, 2, 3
    assert app.errors == [] and app.validate() is None
    app.alpha = "text"
    assert [type(e) for e in app.errors] == [ex.WrongTypeError]
    app.alpha = 1
    assert app.errors == []
    with pytest.raises(ex.UndefinedVarError):
        app.log.undeclared = 1
    assert [e.var_name for e in App().errors][0] == ".alpha"


def test_context_module_names():
    assert ctx_module.__all__ == ["ctx_var", "Ctx", "computed_ctx_var", "CtxGroup"]
    assert ctx_module.Group is V.VarGroup
    assert ctx_module.ComputedCtxVar.__bases__ == (V.ComputedMixin, ctx_module.CtxVar)
    computed = computed_ctx_var(len, print)
    assert (computed._fget, computed._fset, computed._default) == (len, print, None)


@pytest.fixture
def answers(monkeypatch):
    """Replaces the prompt through the module's `getpass` name."""
    asked = []
    replies = {}

    def fake_getpass(prompt):
        asked.append(prompt)
        return replies.get(prompt, "answer")

    monkeypatch.setattr(secrets_module, "getpass", fake_getpass)
    return asked, replies


class Db(SecretsGroup):
    password: str = secret()


class Keys(Secrets):
    token: str = secret()
    api_key: str = secret()
    db = Db()
    kept: str = secret("set in code", value_from_input=True)
    quiet: str = secret(value_from_input=False)
    zero: int = secret(0)
    empty: str = secret("")
    made: str = secret(default_factory=lambda: "made")


def test_prompts_in_full_name_order(answers):
    asked, replies = answers
    replies.update({"app.zero: ": "42", "app.empty: ": ""})
    keys = Keys("app")
    assert asked == ["app.api_key: ", "app.db.password: ", "app.empty: ", "app.made: ", "app.token: ",
                     "app.zero: "]
    assert (keys.kept, keys.quiet, keys.zero, keys.empty, keys.made) == ("set in code", None, 42, "", "answer")
    assert [str(e) for e in keys.errors] == ['Expected value of type "str" for var "app.quiet" not None']
    Keys("app")
    assert len(asked) == 12


def test_prompt_conversions_and_failures(answers):
    asked, replies = answers

    class Typed(Secrets):
        a_flag: bool = secret()
        b_flag: bool = secret()
        count: int = secret()
        later: str = secret()

    replies.update({".a_flag: ": "true", ".b_flag: ": "True", ".count: ": "7"})
    typed = Typed()
    assert (typed.a_flag, typed.b_flag, typed.count) == (False, True, 7)
    replies[".count: "] = "many"
    asked.clear()
    with pytest.raises(ValueError):
        Typed()
    assert ".later: " not in asked


def test_secret_variants(answers):
    asked, replies = answers
    stored = []

    class Mixed(Secrets):
        computed: str = computed_secret(lambda root: "from getter", lambda root, new: stored.append(new))
        direct: str = SecretVar(default="kept?")

    mixed = Mixed("m")
    assert asked == ["m.computed: ", "m.direct: "]
    assert stored == ["answer"] and mixed.computed == "from getter"
    assert vars(mixed)["direct"]._value == "answer"
    assert secret("x")._value_from_input is False
    assert computed_secret(value_from_input=False)._value_from_input is False

    class Broken(Secrets):
        plain: str = ctx_var()

    with pytest.raises(AttributeError):
        Broken()

    class Untyped(Secrets):
        value = secret()

    with pytest.raises(TypeError):
        Untyped()


def test_secrets_module_names():
    assert secrets_module.__all__ == ["secret", "Secrets", "computed_secret", "SecretsGroup"]
    assert secrets_module.Group is V.VarGroup
    import getpass

    assert "getpass" in dir(secrets_module)
    assert secrets_module.getpass is getpass.getpass
    assert "ComputedVarError" in secrets_module.ComputedSecretVar.__doc__
