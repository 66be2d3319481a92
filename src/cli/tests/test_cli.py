"""The varnick command, run as installed: diff, delta and patch, their exit
statuses, and the delta files they read."""
import json
import os
import shutil
import subprocess

import pytest

import varnick
from cli_support import GOOD, SOURCE, TARGET, header, needs_the_command, run, varint
from conftest import random_bytes

pytestmark = needs_the_command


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
        "swapped halves": (base, base[10_000:] + base[:10_000]),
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
    assert sorted(os.listdir(files.root)) == ["delta", "output", "source", "target"]


@pytest.mark.parametrize("name", ["edited", "swapped halves", "identical"])
@pytest.mark.parametrize("block_size", [0, 1, 4, 64])
def test_diff_json_equals_the_module(files, name, block_size):
    source_bytes, target_bytes = pairs()[name]
    source, target = files.write("source", source_bytes), files.write("target", target_bytes)
    shown = run("diff", source, target, "--json", "--block-size", block_size, text=True)
    expected = varnick.calculate_diff_infos(source, target, block_size)
    assert shown.returncode == (0 if source_bytes == target_bytes else 1), shown.stderr
    assert shown.stdout == json.dumps(expected) + "\n"


@pytest.mark.parametrize("threads", ["1", "3", "--threads=2"])
def test_threads_change_nothing_but_the_time(files, threads):
    source_bytes, target_bytes = pairs()["edited"]
    source, target = files.write("source", source_bytes), files.write("target", target_bytes)
    words = [threads] if threads.startswith("--") else ["--threads", threads]
    shown = run(*words, "diff", source, target, "--json", "--block-size", 4, text=True)
    assert shown.returncode == 1, shown.stderr
    assert json.loads(shown.stdout) == varnick.calculate_diff_infos(source, target, 4)


# The exit status says whether the files are byte for byte identical, as
# cmp's does; the state is the engine's view of the records. Files made of
# the source's blocks in another order, or at block length 1 any two files,
# are "same" but differ. (Whole blocks of 64 bytes here, so that no short
# block at the end makes the state "diff".)
@pytest.mark.parametrize("name, block_size, status, state", [
    ("identical", 0, 0, "same"),
    ("empty both", 0, 0, "new"),
    ("edited", 0, 1, "diff"),
    ("unrelated", 0, 1, "new"),
    ("empty target", 0, 1, "new"),
    ("swapped halves", 0, 1, "same"),
    ("source twice", 0, 1, "same"),
    ("edited", 1, 1, "same"),
    ("one byte apart", 1, 1, "same"),
    ("identical", 1, 0, "same"),
])
def test_diff_exit_status_is_whether_the_files_are_identical(files, name, block_size, status, state):
    base = random_bytes(20_480, 32)
    extra = {"source twice": (base, base + base), "one byte apart": (b"abcab", b"abcba"),
             "swapped halves": (base, base[10_240:] + base[:10_240])}
    source_bytes, target_bytes = extra.get(name) or pairs()[name]
    shown = run("diff", files.write("source", source_bytes), files.write("target", target_bytes),
                "--block-size", block_size, text=True)
    assert shown.returncode == status, shown.stderr
    assert f"state: {state}\n" in shown.stdout
    assert "block length: " in shown.stdout and "reused" in shown.stdout and "elapsed" in shown.stdout


def test_two_names_of_one_file_are_identical(files):
    source = files.write("source", random_bytes(5000, 2))
    os.link(source, files.path("link"))
    assert run("diff", source, files.path("link")).returncode == 0
    assert run("diff", source, source).returncode == 0


@pytest.mark.parametrize("args, message", [
    (["diff", "{source}", "{missing}"], "cannot open '{missing}': No such file or directory"),
    (["diff", "{source}"], "expected 2 file names"),
    (["diff", "{source}", "{source}", "--block-size", "-1"], "--block-size must be"),
    (["diff", "{source}", "{source}", "--block-size", "67108865"], "--block-size must be"),
    (["diff", "{source}", "{source}", "--block-size", "12x"], "--block-size must be"),
    (["diff", "{source}", "{source}", "--frobnicate"], "unknown option --frobnicate"),
    (["frobnicate"], "unknown command"),
    (["--threads", "0", "diff", "{source}", "{source}"], "--threads must be between 1 and 1024"),
    (["--threads", "many", "diff", "{source}", "{source}"], "--threads must be between 1 and 1024"),
    (["--threads"], "--threads needs a value"),
    (["delta", "{source}", "{missing}", "{delta}"], "cannot open '{missing}': No such file or directory"),
    (["delta", "{missing}", "{source}", "{delta}"], "cannot open '{missing}': No such file or directory"),
    (["delta", "{source}", "{source}", "{delta}", "--json"], "unknown option --json"),
    (["delta", "{source}", "{source}", "{delta}", "--level", "0"], "--level must be between 1 and 19"),
    (["delta", "{source}", "{source}", "{delta}", "--level=20"], "--level must be between 1 and 19"),
    (["delta", "{source}", "{source}", "{delta}", "--level", "3x"], "--level must be between 1 and 19"),
    (["delta", "{source}", "{source}", "{delta}", "--level"], "--level needs a value"),
    (["diff", "{source}", "{source}", "--level", "3"], "unknown option --level"),
    (["patch", "{source}", "{source}", "{output}", "--level", "3"], "unknown option --level"),
    (["patch", "{source}", "{missing}", "{output}"], "cannot open '{missing}': No such file or directory"),
    (["patch", "{missing}", "{source}", "{output}"], "cannot open '{missing}': No such file or directory"),
    # An option that did nothing is no longer taken.
    (["patch", "{source}", "{source}", "{output}", "--quiet"], "unknown option --quiet"),
    (["patch", "{source}", "{source}", "{output}", "--block-size", "4"], "unknown option --block-size"),
])
def test_trouble_exits_with_2(files, args, message):
    names = {"source": files.write("source", b"abc" * 100), "missing": files.path("missing"),
             "delta": files.path("delta"), "output": files.path("output")}
    shown = run(*[a.format(**names) for a in args], text=True)
    assert shown.returncode == 2
    assert message.format(**names) in shown.stderr
    assert shown.stderr.startswith("varnick: ") or "usage:" in shown.stderr
    assert not os.path.exists(names["delta"]) and not os.path.exists(names["output"])


# The reason comes first and alone, then one line on where the usage is.
@pytest.mark.parametrize("args, reason, help", [
    (["delta", "s", "t", "d", "--level", "0"], "--level must be between 1 and 19", "varnick delta --help"),
    (["diff", "s", "t", "--block-size", "abc"], "--block-size must be 0 or between 1 and 67108864",
     "varnick diff --help"),
    (["patch", "s", "d"], "expected 3 file names, got 2", "varnick patch --help"),
    (["signature", "s", "x", "y"], "expected 2 file names, got 3", "varnick signature --help"),
    (["delta", "--signature", "x", "t", "d", "--block-size", "4"], "--block-size cannot be given with --signature",
     "varnick delta --help"),
    (["diff", "s", "t", "--frobnicate"], "unknown option --frobnicate", "varnick diff --help"),
    (["frobnicate"], "unknown command 'frobnicate'", "varnick --help"),
    ([], "no command given", "varnick --help"),
])
def test_a_usage_error_says_why_then_where_help_is(files, args, reason, help):
    shown = run(*args, text=True, cwd=files.root)
    assert shown.returncode == 2 and shown.stdout == ""
    first, pointer = shown.stderr.splitlines()
    assert first.startswith("varnick: " + reason)
    assert pointer == f"Try '{help}' for more information."


def test_help_and_version():
    for args in (["--help"], ["diff", "--help"], ["delta", "--help"], ["patch", "--help"], ["signature", "--help"]):
        shown = run(*args, text=True)
        assert shown.returncode == 0 and shown.stdout.startswith("usage: varnick")
    assert "--quiet" not in run("patch", "--help", text=True).stdout
    version = run("--version", text=True)
    assert version.returncode == 0 and version.stdout.startswith("varnick ")


# Whatever goes to standard output is checked: a full disk is trouble.
@pytest.mark.parametrize("args", [
    ["diff", "{source}", "{target}"],
    ["diff", "{source}", "{source}", "--json"],
    ["delta", "{source}", "{target}", "-"],
    ["signature", "{source}", "-"],
    ["--help"],
    ["--version"],
    ["patch", "--help"],
])
def test_a_full_standard_output_is_trouble(files, args):
    names = {"source": files.write("source", random_bytes(3000, 1)), "target": files.write("target", b"x" * 100)}
    with open("/dev/full", "wb") as full:
        shown = run(*[a.format(**names) for a in args], stdout=full, stderr=-1, capture_output=False, text=True,
                    cwd=files.root)
    assert shown.returncode == 2
    assert shown.stderr == "varnick: cannot write standard output: No space left on device\n"


@pytest.mark.parametrize("name, data, problem", [
    ("truncated header", GOOD[:30], "file ends inside the source digest at byte 30"),
    ("truncated record", GOOD[:-1], "new data runs past the end of the file at byte 84"),
    ("truncated varint", header(count=2) + b"\x01\x02xx\x00\x80", "file ends inside a copy's source offset at byte 83"),
    ("empty file", b"", "file ends inside the magic number at byte 0"),
    ("bad magic", b"VNKDELTB" + GOOD[8:], "bad magic number"),
    ("unknown version", header(version=4) + GOOD[len(header()):], "unsupported format version 4 at byte 8"),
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
    shown = run("patch", source, delta, output, text=True)
    assert shown.returncode == 2, shown.stderr
    assert problem in shown.stderr and " at byte " in shown.stderr, shown.stderr
    assert shown.stderr.startswith(f"varnick: corrupt delta '{delta}': ")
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
    shown = run("patch", wrong, delta, output, text=True)
    assert shown.returncode == 2 and "wrong source" in shown.stderr
    assert open(output, "rb").read() == b"old"
    for same, role in ((source, "the source"), (delta, "the delta")):
        shown = run("patch", source, delta, same, text=True)
        assert shown.returncode == 2 and f"it is the same file as {role}" in shown.stderr
    assert open(source, "rb").read() == SOURCE and open(delta, "rb").read() == GOOD
    assert sorted(os.listdir(files.root)) == ["delta", "output", "source", "wrong"]


@pytest.mark.parametrize("change", ["one byte", "one byte shorter", "one byte longer"])
def test_a_large_wrong_source_leaves_the_output_as_it_was(files, change):
    """From 1 MiB on, the source's SHA-256 is checked while the target is
    rebuilt into the temporary: a wrong source is still the reason given,
    and nothing of the rebuilt target is left behind."""
    data = random_bytes(9 << 20, 3)
    source, target = files.write("source", data), files.write("target", data[:5000] + b"edit" + data[5000:])
    assert run("delta", source, target, files.path("delta")).returncode == 0
    wrong = {"one byte": data[:-7] + b"?" + data[-6:], "one byte shorter": data[:-1],
             "one byte longer": data + b"!"}[change]
    files.write("source", wrong)
    output = files.write("output", b"old")
    before = sorted(os.listdir(files.root))
    shown = run("patch", source, files.path("delta"), output, text=True)
    assert shown.returncode == 2 and shown.stderr.startswith(f"varnick: wrong source: '{source}' has "), shown.stderr
    assert shown.stderr.count("\n") == 1
    assert open(output, "rb").read() == b"old" and sorted(os.listdir(files.root)) == before
    files.write("source", data)
    assert run("patch", source, files.path("delta"), output).returncode == 0
    assert open(output, "rb").read() == open(target, "rb").read()


def text_pair():
    lines = [b"%d: the line of a file that changes a little from one version to the next\n" % i for i in range(3000)]
    edited = lines[:500] + [b"a line that is new\n"] * 20 + lines[600:2000] + lines[2100:] + lines[:40]
    return b"".join(lines), b"".join(edited)


# Version 3 is written at every level, version 2 when asked; more effort
# gives a smaller file, and any of them is far smaller than the new bytes
# they carry.
def test_delta_levels_write_version_3(files):
    source_bytes, target_bytes = text_pair()
    source, target = files.write("source", source_bytes), files.write("target", target_bytes)
    sizes = {}
    for level, version in ((None, None), (1, None), (19, None), (None, "2"), (19, "3")):
        delta, output = files.path(f"delta{level}{version}"), files.path(f"output{level}{version}")
        options = (["--level", level] if level else []) + (["--format", version] if version else [])
        made = run("delta", source, target, delta, *options)
        assert made.returncode == 0, made.stderr
        data = open(delta, "rb").read()
        assert data[:9] == b"VNKDELTA" + (b"\x02" if version == "2" else b"\x03")
        assert run("patch", source, delta, output).returncode == 0
        assert open(output, "rb").read() == target_bytes
        sizes[level, version] = len(data)
    assert sizes[19, None] <= sizes[1, None] and sizes[None, None] < len(target_bytes) // 50
    assert run("delta", source, target, files.path("other"), "--format", "1").returncode == 2


@pytest.mark.parametrize("name", ["identical", "repeated"])
def test_identical_files_give_a_delta_of_a_header(files, name):
    data = random_bytes(300_000, 33) if name == "identical" else b"\0" * 1_000_003
    source = files.write("source", data)
    delta, output = files.path("delta"), files.path("output")
    assert run("delta", source, source, delta).returncode == 0
    assert os.path.getsize(delta) <= 200
    assert run("patch", source, delta, output).returncode == 0
    assert open(output, "rb").read() == data


# A version 2 delta made by the command and then broken is refused with one
# line naming the place, from a file and from a pipe, and no output is left.
def test_broken_version_2_deltas_are_refused(files):
    source_bytes, target_bytes = text_pair()
    source, target = files.write("source", source_bytes), files.write("target", target_bytes)
    good = files.path("good")
    assert run("delta", source, target, good).returncode == 0
    data = open(good, "rb").read()
    head = 8 + 1 + 1 + len(varint(len(source_bytes))) + 32 + len(varint(len(target_bytes))) + 32
    broken = {
        "cut short": data[:-3],
        "no end mark": data[:-1],
        "trailing byte": data + b"\0",
        "section altered": data[:head + 20] + bytes([data[head + 20] ^ 0x55]) + data[head + 21:],
        "batch head altered": data[:head] + b"\x7f" + data[head + 1:],
    }
    for name, bytes_ in broken.items():
        delta = files.write("delta", bytes_)
        for through_pipe in (False, True):
            output = files.path("output")
            if through_pipe:
                shown = run("patch", source, "-", output, input=bytes_)
            else:
                shown = run("patch", source, delta, output)
            assert shown.returncode == 2, (name, shown.stderr)
            assert shown.stderr.count(b"\n") == 1 and b" at byte " in shown.stderr, (name, shown.stderr)
            assert not os.path.exists(output), name
    assert sorted(os.listdir(files.root)) == ["delta", "good", "source", "target"]


@pytest.fixture
def loop_device(files):
    """A read-only loop device over 1 MiB of random bytes."""
    losetup = shutil.which("losetup") or "/usr/sbin/losetup"
    if os.geteuid() != 0 or not os.path.exists(losetup):
        pytest.skip("a loop device needs root and losetup")
    backing = files.write("backing", random_bytes(1 << 20, 34))
    made = subprocess.run([losetup, "--find", "--show", "--read-only", backing], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"no loop device here: {made.stderr.strip()}")
    device = made.stdout.strip()
    yield device
    subprocess.run([losetup, "--detach", device], capture_output=True)


ZERO_SIZED_ROLES = ["delta source", "delta target", "signature source", "signature's delta target"]


# A block device and a /proc file have a stat size of 0; they are read whole
# as inputs of every writing command, and what they gave is rebuilt. A /proc
# file that differs at each read (/proc/self/status: the command's own
# memory) still gives a delta of one reading of it.
@pytest.mark.parametrize("kind, role", [
    *[(kind, role) for kind in ("proc file", "block device") for role in ZERO_SIZED_ROLES],
    ("changing proc file", "delta target"),
    ("changing proc file", "signature's delta target"),
])
def test_inputs_whose_size_reads_zero(files, request, kind, role):
    special = {"proc file": "/proc/version", "changing proc file": "/proc/self/status"}.get(kind)
    special = special or request.getfixturevalue("loop_device")
    special_bytes = open(special, "rb").read()
    other_bytes = special_bytes[:3000] + random_bytes(5000, 35) + special_bytes[100:]
    other = files.write("other", other_bytes)
    delta, signature, output = files.path("delta"), files.path("signature"), files.path("output")
    source, target = (special, other) if role in ("delta source", "signature source") else (other, special)
    if role.startswith("delta"):
        steps = [["delta", source, target, delta]]
    else:
        steps = [["signature", source, signature], ["delta", "--signature", signature, target, delta]]
    for step in steps + [["patch", source, delta, output]]:
        shown = run(*step, text=True)
        assert shown.returncode == 0, (step, shown.stderr)
    rebuilt = open(output, "rb").read()
    if kind == "changing proc file":
        assert rebuilt.startswith(b"Name:\t")  # the command's, or qemu's under emulation
    else:
        assert rebuilt == (other_bytes if target == other else special_bytes)
