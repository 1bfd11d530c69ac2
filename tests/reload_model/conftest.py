from module_reload_fixtures import modules, reload_core  # noqa: F401
from object_kinds_fixtures import kinds  # noqa: F401
from object_model_fixtures import core, messages, module_updates, project, tree  # noqa: F401
