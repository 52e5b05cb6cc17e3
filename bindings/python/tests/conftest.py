"""The tests run against the library that QUILVAR_LIBRARY names (the native build's)."""

import os

import pytest


@pytest.fixture
def work(tmp_path, monkeypatch):
    """A fresh folder, also the current one, with a small tree in it."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "tree" / "sub").mkdir(parents=True)
    (tmp_path / "tree" / "a.txt").write_bytes(b"alpha\n")
    (tmp_path / "tree" / "sub" / "numbers.txt").write_bytes(b"".join(b"%d\n" % i for i in range(30000)))
    (tmp_path / "tree" / "sub" / "random.bin").write_bytes(os.urandom(250_000))
    return tmp_path
