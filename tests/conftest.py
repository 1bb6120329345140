"""Shared fixtures: the local CDN, a private package home, fresh module state."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from cdn import CDN  # noqa: E402


@pytest.fixture(scope="session")
def cdn_server():
    server = CDN().start()
    yield server
    server.stop()


@pytest.fixture
def cdn(cdn_server):
    """The local CDN with no routes and zeroed hit counts."""
    cdn_server.reset()
    yield cdn_server
    cdn_server.reset()


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A private package home: paths.get_home() and get_fonts_dir() point below tmp_path."""
    h = tmp_path / "home"
    monkeypatch.setenv("VELMORA_HOME", str(h))
    return h
