"""The settings library's package surface."""

import types

from tessaro.reloader import varbank

SURFACE = [
    "ctx_var", "Ctx", "computed_ctx_var", "CtxGroup",
    "env_var", "Environ", "computed_env_var", "EnvGroup",
    "VarbankError", "RedefinedVarError", "WrongTypeError", "NoTypeError", "NoValueError",
    "ComputedVarError", "UndefinedVarError", "ValidationErrors",
    "secret", "Secrets", "computed_secret", "SecretsGroup",
]
MODULES = {"ctx", "environ", "exceptions", "secrets", "vars"}


def test_exactly_the_twenty_names():
    public = {name for name in dir(varbank) if not name.startswith("_")}
    assert public - MODULES == set(SURFACE)
    for name in MODULES:
        module = getattr(varbank, name)
        assert isinstance(module, types.ModuleType)
        assert module.__name__ == f"tessaro.reloader.varbank.{name}"
    assert varbank.Environ is varbank.environ.Environ
    assert varbank.ValidationErrors is varbank.exceptions.ValidationErrors
    assert varbank.secret is varbank.secrets.secret
    assert not hasattr(varbank, "VarGroup") and not hasattr(varbank, "Group")
    assert not hasattr(varbank.exceptions, "__all__")


def test_submodules_import_by_name():
    import tessaro.reloader.varbank.environ as environ
    from tessaro.reloader.varbank.vars import ComputedMixin, FinalVar, Var, VarGroup, VarType  # noqa: F401

    assert environ.__all__ == ["env_var", "Environ", "computed_env_var", "EnvGroup"]
    assert environ.Group is VarGroup
