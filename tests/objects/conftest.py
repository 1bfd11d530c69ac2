from object_model_fixtures import core, messages, module_updates, project, tree  # noqa: F401
