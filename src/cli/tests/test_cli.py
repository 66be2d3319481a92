"""The varnick command, run as installed: diff, delta and patch."""
import hashlib
import json
import os
import shutil
import subprocess

import pytest

import varnick
from conftest import random_bytes

VARNICK = shutil.which("varnick")
pytestmark = pytest.mark.skipif(VARNICK is None, reason="the varnick command is not installed")


def run(*args):
    return subprocess.run([VARNICK, *map(str, args)], capture_output=True, text=True, timeout=120)


def pairs():
    base = random_bytes(20_000, 30)
    edited = base[:5000] + b"INSERTED" + base[5000:12000] + base[12500:] + base[:700]
    return {
        "empty both": (b"", b""),
        "empty target": (base, b""),
        "empty source": (b"", base[:3000]),
        "identical": (base, base),
        "edited": (base, edited),
        "unrelated": (base, random_bytes(15_000, 31)),
        "repeated": (b"abcd" * 1000, b"abcd" * 1500 + b"x"),
    }


@pytest.mark.parametrize("name", list(pairs()))
@pytest.mark.parametrize("block_size", [0, 1, 7, 64, 100_000])
def test_delta_then_patch_rebuilds_the_target(files, name, block_size):
    source_bytes, target_bytes = pairs()[name]
    source, target = files.write("source", source_bytes), files.write("target", target_bytes)
    delta, output = files.path("delta"), files.path("output")
    made = run("delta", source, target, delta, "--block-size", block_size)
    assert made.returncode == 0, made.stderr
    patched = run("patch", source, delta, output)
    assert patched.returncode == 0, patched.stderr
    assert open(output, "rb").read() == target_bytes


@pytest.mark.parametrize("block_size", [0, 1, 4, 64])
def test_diff_json_equals_the_module(files, block_size):
    source_bytes, target_bytes = pairs()["edited"]
    source, target = files.write("source", source_bytes), files.write("target", target_bytes)
    shown = run("diff", source, target, "--json", "--block-size", block_size)
    expected = varnick.calculate_diff_infos(source, target, block_size)
    assert shown.returncode == (0 if expected["state"] == varnick.DIFF_SAME else 1), shown.stderr
    assert shown.stdout == json.dumps(expected) + "\n"


@pytest.mark.parametrize("name, status, words", [
    ("identical", 0, "state: same"),
    ("edited", 1, "state: diff"),
    ("unrelated", 1, "state: new"),
    ("empty target", 1, "state: new"),
])
def test_diff_summary_and_exit_status(files, name, status, words):
    source_bytes, target_bytes = pairs()[name]
    shown = run("diff", files.write("source", source_bytes), files.write("target", target_bytes))
    assert shown.returncode == status, shown.stderr
    assert words in shown.stdout
    assert "block length: 64" in shown.stdout and "reused" in shown.stdout and "elapsed" in shown.stdout


@pytest.mark.parametrize("args, message", [
    (["diff", "{source}", "{missing}"], "Can't open file: {missing}"),
    (["diff", "{source}"], "expected 2 file names"),
    (["diff", "{source}", "{source}", "--block-size", "-1"], "--block-size must be"),
    (["diff", "{source}", "{source}", "--block-size", "67108865"], "--block-size must be"),
    (["diff", "{source}", "{source}", "--block-size", "12x"], "--block-size must be"),
    (["diff", "{source}", "{source}", "--frobnicate"], "unknown option --frobnicate"),
    (["frobnicate"], "unknown command"),
    (["delta", "{source}", "{missing}", "{delta}"], "Can't open file: {missing}"),
    (["patch", "{source}", "{missing}", "{output}"], "Can't open file: {missing}"),
])
def test_trouble_exits_with_2(files, args, message):
    names = {"source": files.write("source", b"abc" * 100), "missing": files.path("missing"),
             "delta": files.path("delta"), "output": files.path("output")}
    shown = run(*[a.format(**names) for a in args])
    assert shown.returncode == 2
    assert message.format(**names) in shown.stderr
    assert shown.stderr.startswith("varnick: ") or "usage:" in shown.stderr
    assert not os.path.exists(names["delta"]) and not os.path.exists(names["output"])


def test_help_and_version():
    for args in (["--help"], ["diff", "--help"], ["delta", "--help"], ["patch", "--help"]):
        shown = run(*args)
        assert shown.returncode == 0 and shown.stdout.startswith("usage: varnick")
    version = run("--version")
    assert version.returncode == 0 and version.stdout.startswith("varnick ")


def varint(value):
    out = bytearray()
    while True:
        out.append((value & 0x7F) | (0x80 if value > 0x7F else 0))
        value >>= 7
        if not value:
            return bytes(out)


SOURCE = b"0123456789ABCDEF"
TARGET = b"xx23456789yy"


def header(source=SOURCE, target=TARGET, count=3, version=1, block=4, magic=b"VNKDELTA"):
    return (magic + varint(version) + varint(block) + varint(len(source)) + hashlib.sha256(source).digest()
            + varint(len(target)) + hashlib.sha256(target).digest() + varint(count))


GOOD = header() + b"\x01\x02xx" + b"\x00\x02\x08" + b"\x01\x02yy"


@pytest.mark.parametrize("name, data, problem", [
    ("truncated header", GOOD[:30], "file ends inside the source digest at byte 30"),
    ("truncated record", GOOD[:-1], "new data runs past the end of the file at byte 84"),
    ("truncated varint", header(count=2) + b"\x01\x02xx\x00\x80", "file ends inside a copy's source offset at byte 83"),
    ("empty file", b"", "file ends inside the magic number at byte 0"),
    ("bad magic", b"VNKDELTB" + GOOD[8:], "bad magic number"),
    ("unknown version", header(version=2) + GOOD[len(header()):], "unsupported format version 2 at byte 8"),
    ("zero block length", header(block=0) + GOOD[len(header()):], "block length 0 out of range"),
    ("varint overflow", b"VNKDELTA" + b"\xff" * 9 + b"\x02", "overflows 64 bits at byte 8"),
    ("overlong varint", b"VNKDELTA\x81\x00", "not in its shortest form at byte 8"),
    ("record count too large", header(count=10**12) + GOOD[len(header()):], "cannot fit in the file"),
    ("unknown kind", GOOD[:len(header())] + b"\x05\x02xx" + GOOD[len(header()) + 4:], "unknown record kind 5"),
    ("empty record", header(count=4) + b"\x00\x00\x00" + GOOD[len(header()):], "empty record"),
    ("copy past the source", header() + b"\x01\x02xx" + b"\x00\x0a\x08" + b"\x01\x02yy",
     "copy reaches past the end of the source"),
    ("past the target size", header() + b"\x01\x02xx" + b"\x00\x02\x08" + b"\x01\x03yyy",
     "records reach past the declared target size"),
    ("sizes short of the target", header(count=2) + b"\x01\x02xx" + b"\x00\x02\x08", "records cover 10 bytes"),
    ("new data past the end", header() + b"\x01\x02xx" + b"\x00\x02\x08" + b"\x01\x7fyy",
     "new data runs past the end of the file"),
    ("trailing bytes", GOOD + b"!", "trailing bytes after the last record at byte %d" % len(GOOD)),
])
def test_malformed_deltas_are_refused(files, name, data, problem):
    source, delta, output = files.write("source", SOURCE), files.write("delta", data), files.path("output")
    shown = run("patch", source, delta, output)
    assert shown.returncode == 2, shown.stderr
    assert problem in shown.stderr and " at byte " in shown.stderr, shown.stderr
    assert shown.stderr.count("\n") == 1
    assert not os.path.exists(output)
    assert sorted(os.listdir(files.root)) == ["delta", "source"]


def test_the_documented_example_is_accepted(files):
    source, delta, output = files.write("source", SOURCE), files.write("delta", GOOD), files.path("output")
    assert run("patch", source, delta, output).returncode == 0
    assert open(output, "rb").read() == TARGET


def test_wrong_source_or_output_is_refused_and_output_kept(files):
    source, delta, output = files.write("source", SOURCE), files.write("delta", GOOD), files.write("output", b"old")
    wrong = files.write("wrong", SOURCE[:-1] + b"!")
    shown = run("patch", wrong, delta, output)
    assert shown.returncode == 2 and "wrong source" in shown.stderr
    assert open(output, "rb").read() == b"old"
    for same in (source, delta):
        shown = run("patch", source, delta, same)
        assert shown.returncode == 2 and "must not be the source or the delta" in shown.stderr
    assert open(source, "rb").read() == SOURCE and open(delta, "rb").read() == GOOD
    assert sorted(os.listdir(files.root)) == ["delta", "output", "source", "wrong"]
