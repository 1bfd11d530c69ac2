"""Traceback cleaning: the system's own frames and the frozen import frames go,
the user's frames and the message stay."""

import importlib.util
import textwrap

import pytest

from tessaro.reloader.errors import error_guards as g
from tessaro.reloader.runtime_utils import interpreter_glue

PKG = str(interpreter_glue.package_folder())


def text(body):
    return textwrap.dedent(body).lstrip("\n").replace("{PKG}", PKG)


CASES = {
    "nothing to clean": (
        """
        Traceback (most recent call last):
          File "/home/u/app.py", line 3, in <module>
            main()
        ValueError: x
        """,
        None,
    ),
    "system and frozen frames": (
        """
        Traceback (most recent call last):
          File "/home/u/app.py", line 3, in <module>
            main()
          File "{PKG}/core.py", line 10, in run
            self.step()
          File "<frozen importlib._bootstrap>", line 1178, in _find_and_load
          File "<frozen importlib._bootstrap_external>", line 940, in exec_module
          File "/home/u/mod.py", line 2, in <module>
            1/0
        ZeroDivisionError: division by zero
        """,
        """
        Traceback (most recent call last):
          File "/home/u/app.py", line 3, in <module>
            main()
          File "/home/u/mod.py", line 2, in <module>
            1/0
        ZeroDivisionError: division by zero
        """,
    ),
    "blank line before a frozen frame": (
        """
        Traceback (most recent call last):
          File "/home/u/app.py", line 3, in <module>
            main()

          File "<frozen importlib._bootstrap>", line 1178, in _find_and_load
        KeyError: 'k'
        """,
        """
        Traceback (most recent call last):
          File "/home/u/app.py", line 3, in <module>
            main()
        KeyError: 'k'
        """,
    ),
    "carets go with their system frame only": (
        """
        Traceback (most recent call last):
          File "{PKG}/core.py", line 5, in run
            handler(x)
            ^^^^^^^^^^
          File "/home/u/app.py", line 15, in handler
            y = x["a"] + x["b"]
                         ~^^^^^
        KeyError: 'b'
        """,
        """
        Traceback (most recent call last):
          File "/home/u/app.py", line 15, in handler
            y = x["a"] + x["b"]
                         ~^^^^^
        KeyError: 'b'
        """,
    ),
    "a message naming a system file stays": (
        """
        Traceback (most recent call last):
          File "/home/u/app.py", line 1, in <module>
            import thing
        ImportError: cannot import name 'x' from '{PKG}/plugins.py'
        """,
        None,
    ),
    "a sibling folder is not the system's": (
        """
        Traceback (most recent call last):
          File "{PKG}_extra/mod.py", line 1, in <module>
            run()
        ValueError: x
        """,
        None,
    ),
    "an undecodable file name": (
        """
        Traceback (most recent call last):
          File "/home/u/caf\udce9.py", line 3, in <module>
            main()
          File "{PKG}/core.py", line 10, in run
            self.step()
        ValueError: x
        """,
        """
        Traceback (most recent call last):
          File "/home/u/caf\udce9.py", line 3, in <module>
            main()
        ValueError: x
        """,
    ),
    "exception group margins": (
        """
          + Exception Group Traceback (most recent call last):
          |   File "/home/u/app.py", line 10, in <module>
          |     f()
          |   File "{PKG}/core.py", line 8, in f
          |     raise ExceptionGroup("grp", [e])
          |     ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^
          | ExceptionGroup: grp (1 sub-exception)
          +-+---------------- 1 ----------------
            | Traceback (most recent call last):
            |   File "{PKG}/core.py", line 3, in inner
            |     raise ValueError("bad value")
            |   File "/home/u/lib.py", line 3, in check
            |     fail()
            | ValueError: bad value
            +------------------------------------
        """,
        """
          + Exception Group Traceback (most recent call last):
          |   File "/home/u/app.py", line 10, in <module>
          |     f()
          | ExceptionGroup: grp (1 sub-exception)
          +-+---------------- 1 ----------------
            | Traceback (most recent call last):
            |   File "/home/u/lib.py", line 3, in check
            |     fail()
            | ValueError: bad value
            +------------------------------------
        """,
    ),
}


@pytest.mark.parametrize("given, expected", CASES.values(), ids=CASES.keys())
def test_clean_traceback(given, expected):
    given = text(given)
    assert g.clean_traceback(given) == (given if expected is None else text(expected))


def test_the_last_line_stays_even_when_it_is_a_system_frame():
    given = text("""
        Traceback (most recent call last):
          File "{PKG}/core.py", line 5, in run
        """)
    assert g.clean_traceback(given).endswith(f'File "{PKG}/core.py", line 5, in run\n')


def test_printed_traceback_skips_frames_from_the_system_folder(tmp_path, monkeypatch, capfd):
    system = tmp_path / "system"
    system.mkdir()
    (system / "runner.py").write_text("def run(callback):\n    return callback()\n")
    spec = importlib.util.spec_from_file_location("runner_for_test", system / "runner.py")
    runner = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(runner)
    monkeypatch.setattr(interpreter_glue, "package_folder", lambda: system)

    def users_callback():
        raise LookupError("missing setting")

    try:
        runner.run(users_callback)
    except LookupError as error:
        g.print_clean_traceback(error)
    err = capfd.readouterr().err
    assert "runner.py" not in err and "callback()" not in err
    assert "in users_callback" in err and "LookupError: missing setting" in err
