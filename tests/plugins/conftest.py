"""Page reloaders started on a free port, and WebSocket clients that are
closed after the test."""

import builtins
import socket

import pytest
import websocket

from tessaro.reloader.context import logging_facility
from tessaro.reloader.plugins import PageReloader


def pick_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def free_port():
    return pick_port()


@pytest.fixture
def logger():
    return logging_facility.logger.prefixed("Pages")


@pytest.fixture
def reloader(logger):
    started = PageReloader("127.0.0.1", pick_port(), logger)
    started.start()
    yield started
    started.close()


@pytest.fixture
def connect():
    """connect(port) opens a client whose reads give up after 5 s."""
    opened = []

    def open_client(port):
        client = websocket.create_connection(f"ws://127.0.0.1:{port}", timeout=5)
        opened.append(client)
        return client

    yield open_client
    for client in opened:
        # shutdown closes the socket also when the server has closed first.
        client.shutdown()


@pytest.fixture
def is_closed():
    """is_closed(client): whether the server has ended the client's
    connection (a timeout is no end)."""

    def ended(client):
        try:
            return client.recv() == ""
        except websocket.WebSocketTimeoutException:
            return False
        except (websocket.WebSocketException, OSError):
            return True

    return ended


class Watcher:
    def __init__(self):
        self.patterns = []

    def add_watched_path(self, pattern):
        self.patterns.append(pattern)


class Injector:
    """Counts refresh_guards calls, as the code injector is told of each
    activation."""

    def __init__(self):
        self.refreshes = 0

    def refresh_guards(self):
        self.refreshes += 1


class PluginCore:
    """What the plug-ins need of the reload core: the watcher, the manager,
    the class index and, when a test sets one, the debugger bridge."""

    def __init__(self, root):
        from tessaro.reloader.plugins import FrameworkPluginManager
        from tessaro.reloader.reload_model.class_index import ClassIndex

        self.root = root
        self.watcher = Watcher()
        self.debugger_bridge = None
        self.code_injector = Injector()
        self.plugin_manager = FrameworkPluginManager(self)
        self.class_index = ClassIndex(self)


@pytest.fixture
def core(stand_in_core):
    return stand_in_core(PluginCore)


@pytest.fixture
def manager(core):
    """The stand-in core's manager, waiting for no plug-in class."""
    core.plugin_manager.plugin_classes.clear()
    return core.plugin_manager


@pytest.fixture
def injector(core):
    """A real code injector on the stand-in core; what it put in builtins is
    taken out again."""
    from tessaro.reloader.frames import frame_reload

    saved = dict(vars(builtins))
    core.code_injector = frame_reload.CodeInjector(core=core, debugger=None)
    yield core.code_injector
    for name in set(vars(builtins)) - set(saved):
        delattr(builtins, name)
    for name, value in saved.items():
        if vars(builtins).get(name) is not value:
            setattr(builtins, name, value)
