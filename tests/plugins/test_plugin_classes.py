"""The system's plug-in classes, as a new manager holds them."""

from tessaro.reloader import plugins
from tessaro.reloader.plugins import plugin_manager


def test_a_manager_starts_with_the_four_plugin_classes_in_order(core):
    classes = core.plugin_manager.plugin_classes
    assert [cls.__name__ for cls in classes] == ["FlaskPlugin", "PandasPlugin", "DjangoPlugin", "SqlAlchemyPlugin"]
    assert [cls.name for cls in classes] == ["Flask", "Pandas", "Django", "Sqlalchemy"]
    assert classes is not plugin_manager.initial_plugin_classes()
    assert all(getattr(plugins, cls.__name__) is cls for cls in classes)
    assert issubclass(plugins.FlaskPlugin, plugins.WebFrameworkPlugin)
    assert issubclass(plugins.DjangoPlugin, plugins.WebFrameworkPlugin)
    assert issubclass(plugins.DjangoTransactionGuard, plugins.PluginMemento)
    assert issubclass(plugins.SqlAlchemyTransactionGuard, plugins.PluginMemento)
