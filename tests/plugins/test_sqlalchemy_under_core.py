"""A SQLAlchemy program run with `python -m tessaro run`: edits of the
module holding an in-memory engine and a declarative model keep the
database, its rows and the model's columns."""

import os
import subprocess
import sys

import pytest

pytest.importorskip("sqlalchemy")

DB = '''\
from sqlalchemy import Column, Integer, String, create_engine
from sqlalchemy.orm import declarative_base, sessionmaker

engine = create_engine("sqlite://")
Base = declarative_base()
Session = sessionmaker(bind=engine)


class Item(Base):
    __tablename__ = "items"
    id = Column(Integer, primary_key=True)
    name = Column(String)

    def label(self):
        return "old " + self.name


Base.metadata.create_all(engine)


def helper():
    return 1
'''

APP = '''\
import os
import sys
import time

import db


def say(*words):
    sys.stdout.write("\\n" + " ".join(map(str, words)) + "\\n")
    sys.stdout.flush()


def save(old, new):
    with open("db.py") as current:
        text = current.read()
    with open("db.tmp", "w") as edited:
        edited.write(text.replace(old, new))
    stamp = os.stat("db.py").st_mtime + 1
    os.replace("db.tmp", "db.py")
    os.utime("db.py", (stamp, stamp))


def wait(condition):
    deadline = time.monotonic() + 20
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.02)


def show(step):
    with db.Session() as session:
        items = session.query(db.Item).order_by(db.Item.id).all()
        say(step, len(items), *[item.label() for item in items], db.helper())


with db.Session() as session:
    session.add_all([db.Item(name="a"), db.Item(name="b")])
    session.commit()
show("start")
save('return "old " + self.name', 'return "new " + self.name')
wait(lambda: db.Item(name="x").label() == "new x")
show("method")
save("    return 1", "    return 2")
wait(lambda: db.helper() == 2)
show("function")
'''


def test_rows_and_queries_survive_edits_of_the_model_module(tmp_path):
    (tmp_path / "db.py").write_text(DB)
    (tmp_path / "app.py").write_text(APP)
    env = dict(os.environ, HOME=str(tmp_path / "home"), TS_EVENTSGRACEPERIOD="0")
    result = subprocess.run([sys.executable, "-m", "tessaro", "run", "--file", "app.py"],
                            cwd=tmp_path, env=env, capture_output=True, text=True, timeout=90)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = [line for line in result.stdout.splitlines() if line.split(" ")[0] in ("start", "method", "function")]
    assert lines == ["start 2 old a old b 1", "method 2 new a new b 1", "function 2 new a new b 2"], \
        result.stdout + result.stderr
