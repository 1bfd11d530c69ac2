"""Recording plug-in classes for the manager and base tests."""

from tessaro.reloader.plugins import FrameworkPlugin

HOOKS = ["enable", "on_module_imported", "on_before_reload", "on_other_modify", "on_after_reload",
         "get_object_kinds"]


def recording_class(name, log, kinds=(), **failures):
    """A plug-in class called `name` whose creation and hooks append
    (name, hook, *args) to `log`. `failures` maps "create" or a hook to the
    exception it raises; get_object_kinds gives `kinds`."""

    def hook(hook_name):
        def call(self, *args):
            log.append((name, hook_name, *args))
            if hook_name in failures:
                raise failures[hook_name]
            return list(kinds) if hook_name == "get_object_kinds" else None
        return call

    def post_init(self):
        log.append((name, "create"))
        if "create" in failures:
            raise failures["create"]
        FrameworkPlugin.__post_init__(self)

    body = {hook_name: hook(hook_name) for hook_name in HOOKS}
    body.update(name=name, __post_init__=post_init)
    return type(f"{name}Plugin", (FrameworkPlugin,), body)
