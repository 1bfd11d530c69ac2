from debugger_fixtures import bridge, fake_pydevd, real_pydevd, sleeps  # noqa: F401
