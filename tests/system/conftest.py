"""Shared fixtures for the black-box tests.

The programs under test are found in ZELM_BIN_DIR (set by ctest); every test
gets its own temporary directory, so tests may run in parallel.
"""
import os
import pathlib

import pytest

BIN_DIR = pathlib.Path(os.environ.get("ZELM_BIN_DIR", pathlib.Path(__file__).resolve().parents[2] / "build" / "asan" / "bin"))
SOURCE_DIR = pathlib.Path(os.environ.get("ZELM_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))


@pytest.fixture
def bin_dir() -> pathlib.Path:
    return BIN_DIR


@pytest.fixture
def source_dir() -> pathlib.Path:
    return SOURCE_DIR
