"""Running the installed varnick command, and building delta files by hand."""
import hashlib
import os
import pathlib
import pwd
import shutil
import subprocess
import tempfile

import pytest

from conftest import Files

VARNICK = shutil.which("varnick")
needs_the_command = pytest.mark.skipif(VARNICK is None, reason="the varnick command is not installed")
needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="device nodes need root")


def run(*args, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("timeout", 120)
    return subprocess.run([VARNICK, *(a if isinstance(a, (str, bytes)) else str(a) for a in args)], **kwargs)


@pytest.fixture
def unprivileged(tmp_path):
    """Files and a way to run the command for what root's privileges would
    hide (root reads and writes anything): run as root, a folder in the
    temporary folder that anyone may enter, and the command copied there
    (its own folder may be in /root) and run as `nobody`; run by anyone
    else, the test's own folder and the command as it is."""
    if os.geteuid() != 0:
        yield Files(tmp_path), run
        return
    try:
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("no user 'nobody' to run the command as")
    folder = tempfile.mkdtemp(prefix="varnick-unprivileged-")
    try:
        os.chmod(folder, 0o755)
        command = shutil.copy2(VARNICK, folder)

        def as_nobody():
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)

        def run_as_nobody(*args, **kwargs):
            kwargs.setdefault("capture_output", True)
            kwargs.setdefault("timeout", 120)
            return subprocess.run([command, *(a if isinstance(a, (str, bytes)) else str(a) for a in args)],
                                  preexec_fn=as_nobody, **kwargs)

        probe = run_as_nobody("--version", text=True)
        if probe.returncode != 0:
            pytest.skip(f"the command does not run as nobody: {probe.stderr.strip()}")
        yield Files(pathlib.Path(folder)), run_as_nobody
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def varint(value):
    out = bytearray()
    while True:
        out.append((value & 0x7F) | (0x80 if value > 0x7F else 0))
        value >>= 7
        if not value:
            return bytes(out)


# The example of docs/delta-format.md.
SOURCE = b"0123456789ABCDEF"
TARGET = b"xx23456789yy"


def header(source=SOURCE, target=TARGET, count=3, version=1, block=4, magic=b"VNKDELTA"):
    return (magic + varint(version) + varint(block) + varint(len(source)) + hashlib.sha256(source).digest()
            + varint(len(target)) + hashlib.sha256(target).digest() + varint(count))


GOOD = header() + b"\x01\x02xx" + b"\x00\x02\x08" + b"\x01\x02yy"


def new_data_delta(source: bytes, target_path: str, size: int, out_path: str) -> None:
    """A delta whose one record is `size` new bytes: those of the sparse (all
    zero) file written to `target_path`, for runs long enough to interrupt."""
    zeros_digest = hashlib.sha256()
    block = bytes(1 << 20)
    for _ in range(size >> 20):
        zeros_digest.update(block)
    with open(target_path, "wb") as target:
        target.truncate(size)
    with open(out_path, "wb") as out:
        out.write(b"VNKDELTA" + varint(1) + varint(4096) + varint(len(source)) + hashlib.sha256(source).digest()
                  + varint(size) + zeros_digest.digest() + varint(1) + b"\x01" + varint(size))
        out.truncate(out.tell() + size)
