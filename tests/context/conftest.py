import logging

import pytest

from tessaro.reloader.context import logging_facility, run_profile


@pytest.fixture
def records():
    """Records that reach the shared logger's library logger during a test."""
    collected = []

    class Collect(logging.Handler):
        def emit(self, record):
            collected.append(record)

    handler = Collect()
    base = logging_facility.logger.base_logger
    base.addHandler(handler)
    yield collected
    base.removeHandler(handler)


@pytest.fixture
def switch_profile(monkeypatch):
    """Makes current_profile return profiles with the given switches on
    (DevSwitches fields go to the shared `dev` record)."""
    real = run_profile.current_profile
    dev_fields = run_profile.DevSwitches.__annotations__

    def switch(**fields):
        def profile_with_switches():
            profile = real()
            for name, value in fields.items():
                setattr(profile.dev if name in dev_fields else profile, name, value)
            return profile

        monkeypatch.setattr(run_profile, "current_profile", profile_with_switches)

    return switch


@pytest.fixture
def new_logger():
    """Builds facades under the profile in place; closes their log files."""
    made = []

    def build():
        facade = logging_facility.Logger()
        made.append(facade)
        return facade

    yield build
    for facade in made:
        for handler in facade.base_logger.handlers:
            handler.close()
