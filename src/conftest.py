import os
import pathlib
import random

import pytest


class Files:
    """Writes fixture files into one temporary folder and rebuilds targets."""

    def __init__(self, root: pathlib.Path):
        self.root = root

    def write(self, name: str, data: bytes) -> str:
        path = self.root / name
        path.write_bytes(data)
        return str(path)

    def sparse(self, name: str, size: int, regions=()) -> str:
        """A file of `size` bytes, holes except for (offset, bytes) regions."""
        path = self.root / name
        with open(path, "wb") as out:
            out.truncate(size)
            for offset, data in regions:
                out.seek(offset)
                out.write(data)
        return str(path)

    def path(self, name: str) -> str:
        return str(self.root / name)


@pytest.fixture
def files(tmp_path):
    return Files(tmp_path)


def random_bytes(length: int, seed: int) -> bytes:
    # getrandbits rather than randbytes, which Python 3.8 lacks.
    return random.Random(seed).getrandbits(8 * length).to_bytes(length, "little") if length else b""


def check_rebuilds(source: bytes, target: bytes, result: dict) -> None:
    """Records cover the target from 0 without gaps or empty records, and every
    match equals the source's bytes, so source plus new bytes give the target."""
    rebuilt = bytearray()
    for info in result["infos"]:
        assert info["target_offset"] == len(rebuilt)
        assert info["target_size"] > 0
        start, size = info["target_offset"], info["target_size"]
        if info["source_offset"] == -1:
            rebuilt += target[start:start + size]
        else:
            piece = source[info["source_offset"]:info["source_offset"] + size]
            assert piece == target[start:start + size], f"match at {start} differs from the source"
            rebuilt += piece
    assert bytes(rebuilt) == target


def pytest_report_header(config):
    import varnick
    return f"varnick module: {varnick.__file__}"


@pytest.fixture(autouse=True, scope="session")
def _module_under_test():
    # The sanitizer run points the tests at its own build; make sure that is
    # the module they import.
    expected = os.environ.get("VARNICK_EXPECT_MODULE")
    if expected:
        import varnick
        assert os.path.dirname(os.path.abspath(varnick.__file__)) == os.path.abspath(expected), varnick.__file__
