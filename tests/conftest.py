import os

import pytest


@pytest.fixture
def isolated_pip(monkeypatch):
    """pip sees only the index a test gives it, not this machine's mirrors,
    certificates or other settings, and never prompts."""
    for name in [name for name in os.environ if name.startswith("PIP_")]:
        monkeypatch.delenv(name)
    monkeypatch.setenv("PIP_CONFIG_FILE", os.devnull)
    monkeypatch.setenv("PIP_NO_INPUT", "1")
    monkeypatch.setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1")
