"""The web-framework plug-in base: the page reloader on the web server's
port plus the offset, or the next free port, and the page reload after a
hot reload."""

import contextlib
import errno
import socket

import pytest

from tessaro.reloader.errors.test_hooks import test_hooks
from tessaro.reloader.frames import frame_reload
from tessaro.reloader.plugins import WebFrameworkPlugin

OFFSET = 4512


class Web(WebFrameworkPlugin):
    name = "Web"


class FailingInjection(Web):
    """Its first injections raise the given errors."""

    def __post_init__(self):
        super().__post_init__()
        self.failures = []

    def inject_page_reloader(self):
        super().inject_page_reloader()
        if self.failures:
            raise self.failures.pop(0)


@contextlib.contextmanager
def taken(count):
    """Yields a web server port P: P + 4512 and the `count` - 1 ports after
    it are held during the block, and the port after them was free."""
    for _ in range(50):
        with contextlib.ExitStack() as stack:
            try:
                first = stack.enter_context(socket.socket())
                first.bind(("127.0.0.1", 0))
                base = first.getsockname()[1]
                if count == 0:
                    first.close()
                for port in range(base + 1, base + count):
                    stack.enter_context(socket.socket()).bind(("127.0.0.1", port))
                if count:
                    with socket.socket() as probe:
                        probe.bind(("127.0.0.1", base + count))
            except OSError:
                continue
            yield base - OFFSET
            return
    raise AssertionError("no run of free ports")


def refused(port):
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    return True


@pytest.fixture
def started():
    """Reloaders a test started, closed after it."""
    made = []
    yield made
    for reloader in made:
        reloader.close()


@pytest.mark.parametrize("count", [1, 2])
def test_a_taken_port_moves_on_to_the_next(manager, records, started, count):
    plugin = Web(manager)
    records.clear()
    with taken(count) as port:
        reloader = plugin.create_page_reloader(port)
        started.append(reloader)
    assert reloader.port == reloader.server.port == port + OFFSET + count
    assert plugin.page_reloader is None  # the subclass stores it
    if count == 1:
        assert [r.getMessage() for r in records] == [
            f"(Web) Starting reload websocket server on port {port + OFFSET}",
            f"(Web) Couldn't create page reloader on {port + OFFSET} port",
            f"(Web) Starting reload websocket server on port {port + OFFSET + 1}",
            "(Web) Injecting page reloader"]
    # The raised offset lives on the instance only.
    assert plugin.page_reloader_port_offset == OFFSET + count
    assert WebFrameworkPlugin.page_reloader_port_offset == Web.page_reloader_port_offset == OFFSET
    assert WebFrameworkPlugin.page_reloader_host == plugin.page_reloader_host == "127.0.0.1"
    second = Web(manager)
    assert second.page_reloader_port_offset == OFFSET
    started.append(second.create_page_reloader(port))
    assert started[-1].port == port + OFFSET


def test_a_taken_port_at_injection_moves_on_and_closes_the_reloader(manager, records, started):
    plugin = FailingInjection(manager)
    plugin.failures.append(OSError(errno.EADDRINUSE, "taken by the framework"))
    with taken(0) as port:
        started.append(plugin.create_page_reloader(port))
    assert started[0].port == port + OFFSET + 1 and plugin.page_reloader_port_offset == OFFSET + 1
    assert refused(port + OFFSET)
    assert f"(Web) Couldn't create page reloader on {port + OFFSET} port" in [r.getMessage() for r in records]


@pytest.mark.parametrize("case", ["address not available", "injection not allowed", "port above 65535"])
def test_errors_another_port_cannot_cure_pass_at_once(manager, records, case):
    plugin = FailingInjection(manager)
    with taken(0) as port:
        if case == "address not available":
            plugin.page_reloader_host = "192.0.2.1"
            expected = OSError
        elif case == "injection not allowed":
            plugin.failures.append(PermissionError(errno.EACCES, "not allowed"))
            expected = PermissionError
        else:
            port, expected = 65536 - OFFSET, OverflowError
        with pytest.raises(expected) as raised:
            plugin.create_page_reloader(port)
    if expected is not OverflowError:
        assert raised.value.errno != errno.EADDRINUSE
    assert plugin.page_reloader_port_offset == OFFSET and "page_reloader_port_offset" not in vars(plugin)
    assert not any("Couldn't create" in r.getMessage() for r in records)
    if case == "injection not allowed":
        assert refused(port + OFFSET)  # the reloader that had started is closed


class OtherAction:
    pass


@pytest.mark.parametrize("actions, reloads", [
    ([], 1),
    ([OtherAction()], 1),
    ([OtherAction(), "update frame"], 0),
])
def test_after_a_reload_the_pages_reload_unless_a_frame_restarted(
        manager, started, connect, actions, reloads):
    update_frame = frame_reload.UpdateFrameAction
    actions = [update_frame.__new__(update_frame) if a == "update frame" else a for a in actions]
    plugin = Web(manager)
    with taken(0) as port:
        plugin.page_reloader = plugin.create_page_reloader(port)
    started.append(plugin.page_reloader)
    client = connect(plugin.page_reloader.port)
    before = test_hooks.page_reload_count
    assert plugin.on_after_reload("/p/a.py", actions) is None
    assert test_hooks.page_reload_count == before + reloads
    if reloads:
        assert client.recv() == "reload"


def test_before_the_web_server_starts_a_reload_does_nothing(manager):
    before = test_hooks.page_reload_count
    assert Web(manager).on_after_reload("/p/a.py", []) is None
    assert test_hooks.page_reload_count == before
