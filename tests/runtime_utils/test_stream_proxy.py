"""The stderr proxy, the patched marker and the swap context managers."""

import io
import sys
import textwrap
import typing
import warnings

import pytest

from tessaro.reloader.runtime_utils import interpreter_glue as glue


def own_function(source, name, patched=False):
    """A function whose code file lies in the package folder."""
    filename = str(glue.package_folder() / "own_module.py")
    namespace = {"__ts__patched__": True} if patched else {}
    exec(compile(textwrap.dedent(source), filename, "exec"), namespace)
    return namespace[name]


def test_user_writes_pass_and_own_writes_are_dropped():
    buffer = io.StringIO()
    proxy = glue.StreamProxy(buffer)
    assert proxy.write("user\n") == 5
    own_write = own_function("def write(stream, text):\n    return stream.write(text)\n", "write")
    assert own_write(proxy, "own\n") == 0
    patched_write = own_function("def write(stream, text):\n    return stream.write(text)\n",
                                 "write", patched=True)
    assert patched_write(proxy, "patched\n") == 8
    # A user callback called from own code is still dropped: the chain runs
    # through the system.
    call = own_function("def call(f):\n    return f()\n", "call")
    assert call(lambda: proxy.write("nested\n")) == 0
    proxy.writelines(["a", "b"])
    assert buffer.getvalue() == "user\npatched\nab"


def test_folder_itself_and_neighbours_are_not_own():
    folder = glue.package_folder()
    proxy = glue.StreamProxy(io.StringIO())
    for filename in (str(folder), str(folder) + "_extra/x.py", "<string>"):
        namespace = {}
        exec(compile("def write(s, t):\n    return s.write(t)\n", filename, "exec"), namespace)
        assert namespace["write"](proxy, "x") == 1, filename


def test_members_and_forwarding():
    class Stream(io.StringIO):
        flushed = 0

        def flush(self):
            Stream.flushed += 1

        def isatty(self):
            return True

        def fileno(self):
            return 7

    stream = Stream()
    proxy = glue.StreamProxy(stream)
    assert isinstance(proxy, typing.TextIO)
    proxy.flush()
    assert Stream.flushed == 1 and proxy.isatty() is True and proxy.fileno() == 7
    assert (proxy.name, proxy.mode, proxy.closed, proxy.writable(), proxy.readable()) == (
        "std", "", False, True, None)
    assert proxy.errors is None and proxy.encoding == stream.encoding
    with proxy as bound:
        assert bound is None
    # Without a stream the proxy forwards to the initial stderr.
    assert glue.StreamProxy().fileno() == sys.__stderr__.fileno()


def test_mark_patched():
    target = type("Target", (), {})()
    replacement = own_function("def replacement():\n    return 1\n", "replacement")
    glue.mark_patched(target, "hook", replacement)
    assert target.hook is replacement
    assert replacement.__globals__["__ts__patched__"] is True
    frame = sys._getframe()
    assert glue.is_patched_frame(frame) is False
    with pytest.raises(AttributeError):
        glue.mark_patched(target, "other", len)
    assert target.other is len


@pytest.mark.parametrize("manager, installed", [
    (glue.stderr_proxied, lambda: isinstance(sys.stderr, glue.StreamProxy)),
    (glue.initial_stderr, lambda: sys.stderr is sys.__stderr__),
])
def test_stderr_swaps_restore_the_previous_stream(manager, installed):
    before = sys.stderr
    with manager() as bound:
        assert bound is None and installed()
    assert sys.stderr is before
    with pytest.raises(KeyError):
        with manager():
            raise KeyError
    assert sys.stderr is before


def test_nested_proxies_and_warnings_silenced():
    before = sys.stderr
    with glue.stderr_proxied():
        outer = sys.stderr
        with glue.stderr_proxied():
            assert sys.stderr is not outer
        assert sys.stderr is outer
    assert sys.stderr is before
    original = warnings.warn
    with pytest.raises(RuntimeError):
        with glue.warnings_silenced():
            assert warnings.warn("ignored") is None
            raise RuntimeError
    assert warnings.warn is original


def test_user_thread_reaches_fd2_and_compile_warning_does_not(run_python):
    result = run_python(textwrap.dedent("""\
        import sys, threading
        from tessaro.reloader.runtime_utils import interpreter_glue as glue
        from tessaro.reloader.runtime_utils import code_object_tools as tools
        with glue.stderr_proxied():
            thread = threading.Thread(target=lambda: print(sys.stderr.write("user thread\\n")))
            thread.start()
            thread.join()
        tools.compile_silently("x = 1 is 1", filename="quiet.py", mode="exec")
        sys.stderr.write("between\\n")
        compile("y = 2 is 2", "loud.py", "exec")
        """))
    assert result.stdout == "12\n"
    lines = result.stderr.splitlines()
    assert lines[:2] == ["user thread", "between"]
    assert "loud.py" in result.stderr and "quiet.py" not in result.stderr


def test_overlapping_blocks_leave_no_proxy_behind():
    # Two threads whose blocks interleave: A enters, B enters, A leaves,
    # B leaves. B found A's proxy, which must not come back.
    before = sys.stderr
    first, second = glue.stderr_proxied(), glue.stderr_proxied()
    first.__enter__()
    second.__enter__()
    first.__exit__(None, None, None)
    second.__exit__(None, None, None)
    assert sys.stderr is before
