import pytest

from cli_fixtures import Run


@pytest.fixture
def tessaro(tmp_path):
    return Run(tmp_path)
