"""Page reloaders started on a free port, and WebSocket clients that are
closed after the test."""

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
