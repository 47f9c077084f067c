import importlib
import sys

import pytest

# Helpers in support.py assert too; let pytest explain their failures.
pytest.register_assert_rewrite("support")


@pytest.fixture(scope="session")
def native():
    """The shipped module, imported the way the application imports it."""
    return importlib.import_module("sorv_agent._sorv_agent")


@pytest.fixture(scope="session")
def testext():
    """The test-only extension over the boundary layer."""
    return importlib.import_module("_sorv_testext")


@pytest.fixture()
def Session(native):
    """The session class of the harness submodule."""
    return native.harness.Session
