"""The SQLAlchemy plug-in: the engine records, and the transaction guard
asked for through the memento factory of a real code injector, with a fake
debugger bridge, on an SQLite file that takes SAVEPOINTs as documented
(pysqlite's own transaction handling off, BEGIN emitted on begin)."""

import threading
import types

import pytest

from framework_fixtures import FakeBridge, announce, in_thread, plugin_named, system_manager  # noqa: F401

sqlalchemy = pytest.importorskip("sqlalchemy")
from sqlalchemy import event, text  # noqa: E402
from sqlalchemy.engine import base as engine_base  # noqa: E402
from sqlalchemy.orm import Session, scoped_session, sessionmaker  # noqa: E402

USER_FILE = """\
shared = None


def guarded(first=None, second=None):
    return __create_function_mementos__()


def unguarded(first=None, second=None):
    return __create_function_mementos__()
"""


@pytest.fixture
def database(tmp_path, monkeypatch):
    """database(name): an engine on a new SQLite file with a table `items`;
    one file per session that writes, as SQLite locks the whole file."""
    monkeypatch.setattr(engine_base.Engine, "__init__", engine_base.Engine.__init__)
    made = []

    def create(name):
        engine = sqlalchemy.create_engine(f"sqlite:///{tmp_path / name}.sqlite", connect_args={"timeout": 1})

        @event.listens_for(engine, "connect")
        def no_pysqlite_transactions(dbapi_connection, record):
            dbapi_connection.isolation_level = None

        @event.listens_for(engine, "begin")
        def begin(connection):
            connection.exec_driver_sql("BEGIN")

        with engine.begin() as connection:
            connection.exec_driver_sql("CREATE TABLE items (name TEXT)")
        made.append(engine)
        return engine

    yield create
    for engine in made:
        engine.dispose()


@pytest.fixture
def engine(database):
    return database("data")


@pytest.fixture
def other(database):
    return database("other")


@pytest.fixture
def user(core, system_manager, injector, tmp_path, engine):
    """The user's module, with a breakpoint in `guarded`; the plug-in active."""
    path = tmp_path / "app.py"
    path.write_text(USER_FILE)
    module = types.ModuleType("app")
    exec(compile(USER_FILE, str(path), "exec", dont_inherit=True), module.__dict__)
    core.debugger_bridge = FakeBridge(path, "guarded")
    announce(system_manager, "sqlalchemy")
    module.plugin = plugin_named(system_manager, "Sqlalchemy")
    return module


def names(engine):
    with engine.connect() as connection:
        return sorted(row[0] for row in connection.exec_driver_sql("SELECT name FROM items"))


def insert(session, name):
    session.execute(text("INSERT INTO items VALUES (:name)"), {"name": name})


def test_engines_made_after_the_announcement_are_recorded(system_manager, engine, tmp_path):
    plugin = announce(system_manager, "sqlalchemy") and plugin_named(system_manager, "Sqlalchemy")
    assert plugin.engines == [] and not hasattr(engine_base.Engine.__init__, "__ts_plugin__")
    announce(system_manager, "sqlalchemy.engine.base")
    made = sqlalchemy.create_engine(f"sqlite:///{tmp_path / 'other.sqlite'}")
    assert plugin.engines == [made] and engine_base.Engine.__init__.__globals__["__ts__patched__"]
    with pytest.raises(TypeError):
        engine_base.Engine()
    assert plugin.engines == [made]


class Unrecordable(list):
    def append(self, item):
        raise RuntimeError("cannot record")


def test_a_failure_to_record_is_reported_and_the_engine_still_made(system_manager, engine, tmp_path, crash_reports):
    announce(system_manager, "sqlalchemy", "sqlalchemy.engine.base")
    plugin = plugin_named(system_manager, "Sqlalchemy")
    plugin.engines = Unrecordable()
    made = sqlalchemy.create_engine(f"sqlite:///{tmp_path / 'other.sqlite'}")
    assert isinstance(made, engine_base.Engine) and len(crash_reports.events) == 1


def test_no_breakpoint_no_savepoint(user, engine):
    session = Session(engine)
    assert user.unguarded(session) == []
    assert not session.in_nested_transaction()


def test_restore_rolls_back_newest_first_and_cleanup_commits(user, engine, other, records):
    first, second = Session(engine), Session(other)
    [guard] = user.guarded(first, second)
    entries = list(guard.nested_transactions)
    assert [entry.session for entry in entries] == [first, second]
    order = []
    for entry in entries:
        real = entry.rollback
        entry.rollback = lambda entry=entry, real=real: (order.append(entry.session), real())
    insert(first, "a")
    insert(second, "b")
    records.clear()
    guard.restore()
    assert order == [second, first] and guard.nested_transactions == []
    assert [r.getMessage() for r in records] == ["Restoring memento"]
    # The re-run's guard keeps its writes.
    [again] = user.guarded(first)
    insert(first, "a2")
    again.cleanup()
    first.commit()
    second.commit()
    assert names(engine) == ["a2"] and names(other) == []


def test_cleanup_commits_newest_first(user, engine, other):
    first, second = Session(engine), Session(other)
    [guard] = user.guarded(first, second)
    order = []
    for entry in guard.nested_transactions:
        real = entry.commit
        entry.commit = lambda entry=entry, real=real: (order.append(entry.session), real())
    insert(first, "a")
    insert(second, "b")
    guard.cleanup()
    guard.restore()  # settled already: nothing
    first.commit()
    second.commit()
    assert order == [second, first] and names(engine) == ["a"] and names(other) == ["b"]


class InactiveSession(Session):
    is_active = False


def test_inactive_sessions_and_ended_savepoints_are_skipped(user, engine):
    idle, active = InactiveSession(engine), Session(engine)
    [guard] = user.guarded(idle, active)
    assert [entry.session for entry in guard.nested_transactions] == [active]
    insert(active, "kept")
    active.commit()  # the user's code ends the savepoint
    guard.restore()
    active.commit()
    assert guard.nested_transactions == [] and names(engine) == ["kept"]


def test_a_failing_rollback_is_reported_and_the_others_still_roll_back(user, engine, other, crash_reports):
    first, second = Session(engine), Session(other)
    [guard] = user.guarded(first, second)
    insert(first, "a")
    guard.nested_transactions[1].rollback = lambda: 1 / 0
    guard.restore()
    assert guard.nested_transactions == [] and len(crash_reports.events) == 1
    first.commit()
    assert names(engine) == []


def test_outer_and_inner_frames(user, engine):
    session = Session(engine)
    [outer] = user.guarded(session)
    insert(session, "outer")
    [inner] = user.guarded(session)
    insert(session, "inner")
    inner.restore()
    outer.cleanup()
    session.commit()
    assert names(engine) == ["outer"]


def test_only_the_frames_own_sessions_and_this_threads_scoped_session(user, engine, other):
    user.shared = scoped_session(sessionmaker(engine))
    mine = user.shared()
    elsewhere = in_thread(lambda: user.shared())  # another thread's session of the registry
    busy = Session(other)  # live, but out of the frame's reach
    insert(busy, "busy")
    [guard] = user.guarded()
    assert [entry.session for entry in guard.nested_transactions] == [mine]
    guard.restore()
    assert not elsewhere.in_transaction() and busy.in_transaction()
    busy.commit()
    assert names(other) == ["busy"]
    user.shared.remove()


def test_db_session_attribute_is_guarded(user, engine):
    db = types.SimpleNamespace(session=scoped_session(sessionmaker(engine)))
    own = db.session()
    [guard] = user.guarded(db)
    assert [entry.session for entry in guard.nested_transactions] == [own]
    guard.cleanup()
    db.session.remove()
