import logging

import pytest

from tessaro.reloader.context import logging_facility, run_profile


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
