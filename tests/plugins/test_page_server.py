"""The page reloader's server, through PageReloader and a WebSocket client."""

import errno
import os
import socket
import subprocess
import sys
import time

import pytest
import websocket

from tessaro.reloader.errors.test_hooks import test_hooks
from tessaro.reloader.plugins import PageReloader
from tessaro.reloader.plugins.page_reloader import WebSocketServer


def listening_addresses(port):
    """The IPv4 addresses on which a socket of this machine listens on port."""
    found = []
    with open("/proc/net/tcp") as table:
        for line in table.read().splitlines()[1:]:
            local, state = line.split()[1], line.split()[3]
            address, hex_port = local.split(":")
            if state == "0A" and int(hex_port, 16) == port:
                found.append(socket.inet_ntoa(bytes.fromhex(address)[::-1]))
    return found


def other_local_addresses():
    """Addresses of this machine other than 127.0.0.1: another loopback
    address, and the outward one when there is a route (no packet is sent)."""
    addresses = ["127.0.0.2"]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        try:
            probe.connect(("10.255.255.255", 9))
            addresses.append(probe.getsockname()[0])
        except OSError:
            pass
    return addresses


def test_listens_on_loopback_only(reloader):
    port = reloader.server.port
    assert listening_addresses(port) == ["127.0.0.1"]
    for address in other_local_addresses():
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection((address, port), timeout=5).close()


def test_a_taken_port_fails_and_leaves_nothing_listening(logger, free_port, records):
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", free_port))
        failed = PageReloader("127.0.0.1", free_port, logger)
        with pytest.raises(OSError) as raised:
            failed.start()
        assert raised.value.errno == errno.EADDRINUSE
        assert failed.server is None and failed.snippet == ""
        assert listening_addresses(free_port) == []
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", free_port), timeout=5).close()
    assert [r.getMessage() for r in records] == [f"(Pages) Starting reload websocket server on port {free_port}"]


@pytest.mark.parametrize("port", [70000, -1, 2**70])
def test_a_port_out_of_range_overflows(logger, port):
    with pytest.raises(OverflowError):
        PageReloader("127.0.0.1", port, logger).start()


@pytest.mark.parametrize("host, error", [("localhost", ValueError), ("::1", ValueError), (None, TypeError)])
def test_the_host_is_an_ipv4_address(host, error):
    # Not an OSError: the caller's next-port loop must not take it for a taken port.
    with pytest.raises(error):
        WebSocketServer(host, 0)


def test_reload_reaches_every_client_and_is_counted(reloader, connect, records):
    first, second = connect(reloader.server.port), connect(reloader.server.port)
    first.send("what clients send is ignored")
    count = test_hooks.page_reload_count
    reloader.reload_page()
    assert (first.recv(), second.recv()) == ("reload", "reload")
    assert test_hooks.page_reload_count == count + 1
    assert "(Pages) Reloading page" in [r.getMessage() for r in records]


def test_reload_without_clients_still_logs_and_counts(reloader, records):
    count = test_hooks.page_reload_count
    reloader.reload_page()
    assert test_hooks.page_reload_count == count + 1
    assert [r.getMessage() for r in records] == ["(Pages) Reloading page"]


def test_a_reloader_never_started_cannot_reload(logger):
    with pytest.raises(RuntimeError, match="not been started"):
        PageReloader("127.0.0.1", 0, logger).reload_page()


def test_an_oversized_frame_closes_only_its_client(reloader, connect, is_closed):
    big, other = connect(reloader.server.port), connect(reloader.server.port)
    big.send("x" * 5 * 1024)
    assert is_closed(big)
    reloader.reload_page()
    assert other.recv() == "reload"


def test_the_65th_client_is_closed_at_once(reloader, connect, is_closed):
    clients = [connect(reloader.server.port) for _ in range(64)]
    try:
        extra = connect(reloader.server.port)
    except (websocket.WebSocketException, OSError):
        pass
    else:
        assert is_closed(extra)
    reloader.reload_page()
    assert {clients[0].recv(), clients[-1].recv()} == {"reload"}


def test_reload_with_delay_returns_before_the_reload(reloader, connect):
    client = connect(reloader.server.port)
    started = time.monotonic()
    reloader.reload_with_delay(1.0)
    client.settimeout(0.5)
    with pytest.raises(websocket.WebSocketTimeoutException):
        client.recv()
    client.settimeout(5)
    assert client.recv() == "reload"
    assert time.monotonic() - started >= 0.95


# The child prints its port, waits for the parent's client, then starts the
# delayed reload and leaves its main thread; the interpreter waits for the
# reload thread, and the exit hook closes the server only after that.
DELAYED_AT_EXIT = """
import sys, threading
from tessaro.reloader.context import logging_facility
from tessaro.reloader.plugins import PageReloader
reloader = PageReloader("127.0.0.1", 0, logging_facility.logger.prefixed("Pages"))
reloader.start()
print(reloader.server.port, threading.active_count(), flush=True)
sys.stdin.readline()
reloader.reload_with_delay(1.0)
"""

# A forked child leaves through the exit hook too; the parent's server must
# neither hang it nor stop serving.
FORK_AT_EXIT = """
import os, sys
import websocket
from tessaro.reloader.context import logging_facility
from tessaro.reloader.plugins import PageReloader
reloader = PageReloader("127.0.0.1", 0, logging_facility.logger.prefixed("Pages"))
reloader.start()
client = websocket.create_connection(f"ws://127.0.0.1:{reloader.server.port}", timeout=5)
pid = os.fork()
if pid == 0:
    sys.exit(0)
_, status = os.waitpid(pid, 0)
reloader.reload_page()
print(os.waitstatus_to_exitcode(status), client.recv(), flush=True)
"""


def child(code):
    return subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))


def test_a_delayed_reload_is_sent_before_the_process_exits(connect):
    with child(DELAYED_AT_EXIT) as process:
        try:
            port, threads = process.stdout.readline().split()
            # The server's thread is no Python thread.
            assert threads == "1"
            client = connect(int(port))
            process.stdin.write("go\n")
            process.stdin.flush()
            assert client.recv() == "reload"
            assert process.wait(timeout=30) == 0, process.stderr.read()
        finally:
            process.kill()


def test_a_forked_child_exits_and_the_parent_goes_on_serving():
    with child(FORK_AT_EXIT) as process:
        try:
            out, err = process.communicate(timeout=30)
            assert (process.returncode, out.split()) == (0, ["0", "reload"]), err
        finally:
            process.kill()
