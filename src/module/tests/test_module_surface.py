import inspect
import os
import pathlib
import re
import shutil
import subprocess

import pytest

import varnick
from conftest import check_rebuilds, random_bytes

SOURCE = b"ABCDEFGHIJ"


def diff(files, source: bytes, target: bytes, *block_size):
    return varnick.calculate_diff_infos(files.write("source", source), files.write("target", target), *block_size)


def records(result):
    return [(i["target_offset"], i["target_size"], i["source_offset"]) for i in result["infos"]]


def test_constants_and_docstrings():
    constants = {name: getattr(varnick, name) for name in dir(varnick) if name.startswith("DIFF_")}
    assert constants == {
        "DIFF_ERROR": -1, "DIFF_SAME": 0, "DIFF_DIFF": 1, "DIFF_NEW": 2, "DIFF_DELETE": 3, "DIFF_RENAME": 4,
    }
    assert varnick.__doc__ is None
    assert varnick.calculate_diff_infos.__doc__ == "Calculate diff infos by rolling hash algorithm."
    public = {name for name in dir(varnick) if not name.startswith("__")}
    functions = {"delta", "patch", "signature", "delta_from_signature",
                 "file_delta", "file_patch", "file_signature", "file_delta_from_signature", "fetch"}
    assert public == {*constants, "calculate_diff_infos", *functions, "DeltaError", "WrongSourceError",
                      "FetchError"}


def test_fetch_is_there_with_or_without_libcurl(tmp_path):
    # A build with fetch reads the signature first, a missing file here; one
    # built without says what it lacks, and so does one that opens the
    # system's libcurl (every build but one configured to link it) on a
    # system without it. Nothing is written.
    out = tmp_path / "out"
    try:
        varnick.fetch("http://127.0.0.1:9/x", out, signature=tmp_path / "missing.vsig")
    except NotImplementedError as error:
        assert str(error) == "this varnick was built without fetch (it needs libcurl)"
    except FileNotFoundError as error:
        assert error.filename == str(tmp_path / "missing.vsig")
    except OSError as error:
        assert str(error).startswith("fetch needs libcurl"), error
    else:
        raise AssertionError("fetched from nowhere")
    assert os.listdir(tmp_path) == []
    assert issubclass(varnick.FetchError, OSError)
    assert (varnick.FetchError("x").status, varnick.FetchError("x").url) == (None, None)


def test_signature_and_version():
    signature = inspect.signature(varnick.calculate_diff_infos)
    assert str(signature) == "(source_path, target_path, block_size=0, /)"
    assert all(p.kind is p.POSITIONAL_ONLY for p in signature.parameters.values())
    pyproject = pathlib.Path(__file__).resolve().parents[3] / "pyproject.toml"
    declared = re.search(r'^version = "([^"]+)"$', pyproject.read_text(), re.MULTILINE).group(1)
    assert varnick.__version__ == declared


def test_only_the_init_function_is_exported():
    if shutil.which("nm") is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run(["nm", "-D", "--defined-only", varnick.__file__],
                             capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in listing.splitlines() if line.strip()] == ["PyInit_varnick"]


@pytest.mark.parametrize("args, kwargs, error", [
    ((), {}, TypeError),
    (("a",), {}, TypeError),
    ((1, "b"), {}, TypeError),
    (("a", None), {}, TypeError),
    (("a", bytearray(b"b")), {}, TypeError),
    (("a\0", "b"), {}, ValueError),
    (("a", b"b\0"), {}, ValueError),
    ((pathlib.Path("a\0"), "b"), {}, ValueError),
    (("a", "b", "4"), {}, TypeError),
    (("a", "b", 2**31), {}, OverflowError),
    (("a", "b", 4, 5), {}, TypeError),
    (("a", "b"), {"block_size": 4}, TypeError),
    ((), {"source_path": "a", "target_path": "b"}, TypeError),
])
def test_argument_errors_come_from_the_interpreter(args, kwargs, error):
    with pytest.raises(error):
        varnick.calculate_diff_infos(*args, **kwargs)


@pytest.mark.parametrize("block_size", [-1, -2**31, 2**26 + 1, 2**31 - 1])
def test_block_sizes_the_scan_cannot_handle_are_refused(files, block_size):
    # Refused before any file is looked at: neither path exists.
    with pytest.raises(ValueError, match=r"^block_size must be 0 or between 1 and 67108864$"):
        varnick.calculate_diff_infos(files.path("no-source"), files.path("no-target"), block_size)


def test_largest_block_size_is_accepted(files):
    result = diff(files, SOURCE, SOURCE, 2**26)
    assert records(result) == [(0, 10, 0)]


@pytest.mark.parametrize("target, state, expected", [
    (b"", varnick.DIFF_NEW, []),
    (SOURCE, varnick.DIFF_SAME, [(0, 10, 0)]),
    (b"qrstuvwxyz", varnick.DIFF_NEW, [(0, 10, -1)]),
    (b"ABCDxEFGH", varnick.DIFF_DIFF, [(0, 4, 0), (4, 1, -1), (5, 4, 4)]),
    (b"xyABCDEFGHzIJ", varnick.DIFF_DIFF, [(0, 2, -1), (2, 8, 0), (10, 3, -1)]),
    (b"ABCDABCDEFGHIJ", varnick.DIFF_SAME, [(0, 4, 0), (4, 10, 0)]),
])
def test_states_and_records(files, target, state, expected):
    result = diff(files, SOURCE, target, 4)
    assert result["state"] == state
    assert records(result) == expected


def test_result_layout_and_types(files):
    result = diff(files, SOURCE, b"xyABCDEFGHzIJ", 4)
    assert list(result) == ["state", "infos"]
    assert type(result["state"]) is int and type(result["infos"]) is list
    for info in result["infos"]:
        assert list(info) == ["target_offset", "target_size", "source_offset"]
        assert all(type(value) is int for value in info.values())


def test_refinement_widens_matches(files):
    result = diff(files, b"0123456789ABCDEF", b"xx23456789yy", 4)
    assert result["state"] == varnick.DIFF_DIFF
    assert records(result) == [(0, 2, -1), (2, 8, 2), (10, 2, -1)]


class PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("convert", [str, pathlib.Path, os.fsencode, PathLike, lambda p: PathLike(os.fsencode(p))],
                         ids=["str", "Path", "bytes", "PathLike-str", "PathLike-bytes"])
def test_paths_as_python_passes_them(files, convert):
    source = files.write("source", SOURCE)
    target = files.write("target", b"ABCDxEFGH")
    result = varnick.calculate_diff_infos(convert(source), convert(target), 4)
    assert records(result) == [(0, 4, 0), (4, 1, -1), (5, 4, 4)]
    with pytest.raises(RuntimeError) as raised:
        varnick.calculate_diff_infos(convert(source), convert(files.path("missing")), 4)
    assert str(raised.value) == "[Varnick] Can't open file: " + files.path("missing")


def test_file_names_that_are_not_utf8(files):
    # os.listdir gives such names as str with surrogate escapes.
    name = b"caf\xe9-\xff"
    (files.root / os.fsdecode(name)).write_bytes(SOURCE)
    listed = [n for n in os.listdir(files.root) if os.fsencode(n) == name]
    assert listed and "\udce9" in listed[0]
    path = os.path.join(str(files.root), listed[0])
    assert records(varnick.calculate_diff_infos(path, path, 4)) == [(0, 10, 0)]
    assert records(varnick.calculate_diff_infos(os.fsencode(path), path, 4)) == [(0, 10, 0)]


def special_files(files):
    fifo = files.path("fifo")
    os.mkfifo(fifo)
    return {"missing": files.path("missing"), "empty name": files.path(""), "directory": str(files.root),
            "fifo without a writer": fifo, "/dev/zero": "/dev/zero", "/dev/null": "/dev/null"}


@pytest.mark.parametrize("kind", ["missing", "empty name", "directory", "fifo without a writer", "/dev/zero",
                                  "/dev/null"])
def test_target_that_cannot_be_read_raises(files, kind):
    # Refused at once: neither a pipe's open nor an endless device holds the call.
    source = files.write("source", SOURCE)
    target = special_files(files)[kind]
    with pytest.raises(RuntimeError) as raised:
        varnick.calculate_diff_infos(source, target, 4)
    assert str(raised.value) == "[Varnick] Can't open file: " + target


@pytest.mark.parametrize("kind", ["missing", "directory", "fifo without a writer", "/dev/zero", "/dev/urandom"])
def test_source_that_cannot_be_read_makes_everything_new(files, kind):
    target = files.write("target", SOURCE)
    source = {**special_files(files), "/dev/urandom": "/dev/urandom"}[kind]
    for block_size in ([], [4]):
        result = varnick.calculate_diff_infos(source, target, *block_size)
        assert result == {"state": varnick.DIFF_NEW,
                          "infos": [{"target_offset": 0, "target_size": 10, "source_offset": -1}]}


def test_proc_files_whose_size_reads_zero_are_read_whole(files):
    # /proc/self/maps reports a size of 0 but has content; compared with a
    # copy of itself taken just before, its first block at least matches.
    with open("/proc/self/maps", "rb") as maps:
        copy = files.write("copy", maps.read())
    result = varnick.calculate_diff_infos("/proc/self/cmdline", "/proc/self/cmdline", 1)
    assert result["state"] == varnick.DIFF_SAME and result["infos"][0]["target_offset"] == 0
    assert sum(i["target_size"] for i in result["infos"]) == len(open("/proc/self/cmdline", "rb").read())
    assert varnick.calculate_diff_infos(copy, "/proc/self/maps", 16)["infos"][0]["source_offset"] == 0


def test_default_block_size_is_64_for_small_sources(files):
    source = random_bytes(1000, 1)
    # A target holding the source's first 64 bytes and then new bytes reveals
    # the block length: one block of 64 matches, the rest is new.
    target = source[:64] + b"\xff" * 80
    implicit = diff(files, source, target)
    assert implicit == diff(files, source, target, 0)
    assert records(implicit) == [(0, 64, 0), (64, 80, -1)]
    assert records(diff(files, source, source[:63])) == [(0, 63, -1)]


def test_unrelated_and_identical_default_block_size(files):
    source = random_bytes(100_000, 2)
    assert diff(files, source, source) == {
        "state": varnick.DIFF_SAME, "infos": [{"target_offset": 0, "target_size": 100_000, "source_offset": 0}]}
    other = random_bytes(50_000, 3)
    assert records(diff(files, source, other)) == [(0, 50_000, -1)]


@pytest.mark.slow
def test_offsets_beyond_four_gib_arrive_exactly(files):
    # Holes read as zeros. The source is 4 GiB of zeros and then a marked
    # block; the target repeats the zero blocks, then the marked block.
    block = 65536
    marker = random_bytes(block, 4)
    source = files.sparse("source", 2**32 + block, [(2**32, marker)])
    target = files.sparse("target", 2**32 + 3 * block, [(2**32 + block, marker)])
    result = varnick.calculate_diff_infos(source, target, block)
    assert result["state"] == varnick.DIFF_SAME
    # Every zero block matches the lowest zero block, at 0, and none
    # continues the one before it in the source, so none merges.
    expected = [(i * block, block, 0) for i in range(2**32 // block + 1)]
    expected += [(2**32 + block, block, 2**32), (2**32 + 2 * block, block, 0)]
    assert records(result) == expected


@pytest.mark.slow
def test_a_match_record_longer_than_four_gib(files):
    # A sparse file whose 64 KiB blocks all differ (each carries its number),
    # compared with itself: one record of more than 2^32 bytes.
    block = 65536
    size = 2**32 + 3 * block + 100
    regions = [(i * block, i.to_bytes(8, "little")) for i in range(size // block + 1)]
    path = files.sparse("source", size, regions)
    result = varnick.calculate_diff_infos(path, path, block)
    assert result == {"state": varnick.DIFF_SAME,
                      "infos": [{"target_offset": 0, "target_size": size, "source_offset": 0}]}
