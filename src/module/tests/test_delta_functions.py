"""delta, patch, signature and delta_from_signature over buffers, files and
file objects: round trips, the command's formats both ways, and refusals."""
import array
import inspect
import io
import mmap
import os
import shutil
import socket
import stat
import sys
import textwrap
import subprocess
import threading

import pytest

import varnick
from conftest import random_bytes

VARNICK = shutil.which("varnick")
needs_the_command = pytest.mark.skipif(VARNICK is None, reason="the varnick command is not installed")

BASE = random_bytes(200_000, 1)
EDITED = BASE[:5000] + b"new bytes" + BASE[5100:150_000] + random_bytes(3000, 2) + BASE[150_000:]
PAIRS = {
    "edited": (BASE, EDITED),
    "identical": (BASE, BASE),
    "unrelated": (BASE, random_bytes(50_000, 3)),
    "empty source": (b"", EDITED[:1000]),
    "empty target": (BASE, b""),
    "both empty": (b"", b""),
    "tiny": (b"abc", b"abcd"),
}
BUFFERS = [bytes, bytearray, memoryview, lambda data: array.array("B", data)]


def command(*args):
    completed = subprocess.run([VARNICK, *map(str, args)], capture_output=True, timeout=120)
    assert completed.returncode == 0, completed.stderr
    return completed


def listing(directory):
    return sorted(os.listdir(directory))


@pytest.mark.parametrize("pair", PAIRS)
@pytest.mark.parametrize("kind", range(len(BUFFERS)))
def test_buffers_round_trip(pair, kind):
    source, target = PAIRS[pair]
    as_buffer = BUFFERS[kind]
    delta = varnick.delta(as_buffer(source), as_buffer(target))
    assert type(delta) is bytes and varnick.patch(as_buffer(source), as_buffer(delta)) == target
    signature = varnick.signature(as_buffer(source), block_size=64)
    from_signature = varnick.delta_from_signature(as_buffer(signature), as_buffer(target), level=1)
    assert varnick.patch(source, from_signature) == target


def test_an_mmap_is_read_in_place(files):
    path = files.write("source", BASE)
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        delta = varnick.delta(mapped, EDITED, level=19, block_size=128)
        assert varnick.patch(mapped, delta) == EDITED


@needs_the_command
def test_the_commands_formats_both_ways(files):
    source, target = files.write("source", BASE), files.write("target", EDITED)
    # The module's bytes, applied by the command.
    files.write("module.delta", varnick.delta(BASE, EDITED))
    command("patch", source, files.path("module.delta"), files.path("rebuilt"))
    assert open(files.path("rebuilt"), "rb").read() == EDITED
    files.write("module.sig", varnick.signature(BASE))
    command("delta", "--signature", files.path("module.sig"), target, files.path("from-sig.delta"))
    assert varnick.patch(BASE, open(files.path("from-sig.delta"), "rb").read()) == EDITED
    # The command's, applied by the module; the same bytes either way.
    command("delta", source, target, files.path("command.delta"))
    command_delta = open(files.path("command.delta"), "rb").read()
    assert varnick.patch(BASE, command_delta) == EDITED
    assert command_delta == varnick.delta(BASE, EDITED)
    command("signature", source, files.path("command.sig"))
    assert open(files.path("command.sig"), "rb").read() == varnick.signature(BASE)
    # The file functions write what the command writes.
    varnick.file_delta(source, target, files.path("file.delta"))
    varnick.file_signature(source, files.path("file.sig"))
    varnick.file_delta_from_signature(files.path("file.sig"), target, files.path("file-sig.delta"))
    assert open(files.path("file.delta"), "rb").read() == command_delta
    assert open(files.path("file.sig"), "rb").read() == varnick.signature(BASE)
    command("patch", source, files.path("file-sig.delta"), files.path("rebuilt2"))
    assert open(files.path("rebuilt2"), "rb").read() == EDITED


@needs_the_command
@pytest.mark.parametrize("keywords, options", [
    ({"for_fetch": True}, ["--for-fetch"]),
    ({"for_fetch": True, "block_size": 2048}, ["--for-fetch", "--block-size", 2048]),
    ({"for_fetch": False, "block_size": 2048}, ["--block-size", 2048]),
])
def test_file_signature_for_fetch_writes_what_the_command_writes(files, keywords, options):
    # 3 MiB, so that fetch's block length (from the size) is not the
    # default one and the version 2 digests are cut short.
    source = files.write("source", random_bytes(3 << 20, 5))
    command("signature", *options, source, files.path("command.sig"))
    streamed = io.BytesIO()
    varnick.file_signature(source, streamed, **keywords)
    varnick.file_signature(source, files.path("module.sig"), **keywords)
    expected = open(files.path("command.sig"), "rb").read()
    assert streamed.getvalue() == open(files.path("module.sig"), "rb").read() == expected
    plain = io.BytesIO()
    varnick.file_signature(source, plain, block_size=keywords.get("block_size", 0))
    assert (plain.getvalue() != expected) == keywords["for_fetch"]


class ReadOnly:
    """A stream with read() alone, as some HTTP and archive readers are."""

    def __init__(self, data):
        self.stream = io.BytesIO(data)

    def read(self, n=-1):
        return self.stream.read(min(n, 1000))


class Collector:
    """A writer whose write() returns nothing, as many ad-hoc ones do."""

    def __init__(self):
        self.chunks = []

    def write(self, data):
        self.chunks.append(bytes(data))


@pytest.mark.parametrize("pair", ["edited", "empty target"])
def test_file_functions_over_paths_and_file_objects(files, pair):
    source_bytes, target_bytes = PAIRS[pair]
    source, target = files.write("source", source_bytes), files.write("target", target_bytes)
    streamed = io.BytesIO()
    varnick.file_delta(source, target, streamed, level=5)
    collected = Collector()
    varnick.file_delta(source, target, collected, level=5)
    assert b"".join(collected.chunks) == streamed.getvalue() == varnick.delta(source_bytes, target_bytes, level=5)
    varnick.file_patch(source, ReadOnly(streamed.getvalue()), files.path("rebuilt"))
    assert open(files.path("rebuilt"), "rb").read() == target_bytes
    signature = io.BytesIO()
    varnick.file_signature(source, signature, block_size=256)
    delta = io.BytesIO()
    varnick.file_delta_from_signature(io.BytesIO(signature.getvalue()), target, delta)
    delta.seek(0)
    varnick.file_patch(source, delta, files.path("rebuilt2"))
    assert open(files.path("rebuilt2"), "rb").read() == target_bytes


def test_a_delta_streamed_through_a_socket(files):
    source, target = files.write("source", BASE), files.write("target", EDITED)
    sender, receiver = socket.socketpair()
    failures = []

    def send():
        try:
            with sender, sender.makefile("wb") as out:
                varnick.file_delta(source, target, out)
        except Exception as error:  # reported by the main thread
            failures.append(error)

    thread = threading.Thread(target=send)
    thread.start()
    with receiver, receiver.makefile("rb") as incoming:
        varnick.file_patch(source, incoming, files.path("rebuilt"))
    thread.join()
    assert not failures and open(files.path("rebuilt"), "rb").read() == EDITED


def test_paths_as_python_passes_them(files):
    import pathlib
    source, target = files.write("source", BASE), files.write("target", EDITED)
    varnick.file_delta(pathlib.Path(source), os.fsencode(target), pathlib.Path(files.path("d")))
    varnick.file_patch(os.fsencode(source), pathlib.Path(files.path("d")), files.path("-"))
    assert open(files.path("-"), "rb").read() == EDITED


class TextRead:
    def read(self, n=-1):
        return "text"


class Closed(io.BytesIO):
    pass


def closed_file():
    stream = io.BytesIO(b"x")
    stream.close()
    return stream


@pytest.mark.parametrize("call, error", [
    (lambda f: varnick.delta("text", b""), TypeError),
    (lambda f: varnick.delta(b"", None), TypeError),
    (lambda f: varnick.patch(b"", 5), TypeError),
    (lambda f: varnick.delta(memoryview(BASE)[::2], b""), ValueError),
    (lambda f: varnick.signature(memoryview(bytearray(100))[::-1]), ValueError),
    (lambda f: varnick.delta(b"", b"", level=0), ValueError),
    (lambda f: varnick.delta(b"", b"", level=20), ValueError),
    (lambda f: varnick.delta(b"", b"", block_size=-1), ValueError),
    (lambda f: varnick.signature(b"", block_size=(64 << 20) + 1), ValueError),
    (lambda f: varnick.delta(b"", b"", 3), TypeError),
    (lambda f: varnick.file_delta(f.source, f.target, f.path("d"), progress=5), TypeError),
    (lambda f: varnick.file_delta(f.source, f.target, 3.5), TypeError),
    (lambda f: varnick.file_delta(f.source, f.target, io.StringIO()), TypeError),
    (lambda f: varnick.file_delta(f.source, f.target, closed_file()), ValueError),
    (lambda f: varnick.file_patch(f.source, io.BytesIO(b""), io.BytesIO()), TypeError),
    (lambda f: varnick.file_patch(f.source, open(f.source), f.path("o")), TypeError),
    (lambda f: varnick.file_patch(f.source, TextRead(), f.path("o")), TypeError),
    (lambda f: varnick.file_patch(f.source, closed_file(), f.path("o")), ValueError),
    (lambda f: varnick.file_patch(f.source + "\0", f.source, f.path("o")), ValueError),
    (lambda f: varnick.file_signature(f.source, object()), TypeError),
])
def test_bad_arguments_are_refused(files, call, error):
    files.source, files.target = files.write("source", BASE), files.write("target", EDITED)
    before = listing(files.root)
    with pytest.raises(error):
        call(files)
    assert listing(files.root) == before


def test_help_and_signatures():
    expected = {
        "delta": "(source, target, *, level=3, block_size=0)",
        "patch": "(source, delta)",
        "signature": "(source, *, block_size=0)",
        "delta_from_signature": "(signature, target, *, level=3)",
        "file_delta": "(source_path, target_path, delta, *, level=3, block_size=0, progress=None)",
        "file_patch": "(source_path, delta, output_path, *, progress=None)",
        "file_signature": "(source_path, signature, *, block_size=0, for_fetch=False, progress=None)",
        "file_delta_from_signature": "(signature, target_path, delta, *, level=3, progress=None)",
    }
    for name, text in expected.items():
        function = getattr(varnick, name)
        assert str(inspect.signature(function)) == text and function.__doc__
    assert issubclass(varnick.DeltaError, ValueError) and issubclass(varnick.WrongSourceError, varnick.DeltaError)


DELTA = varnick.delta(BASE, EDITED)
SIGNATURE = varnick.signature(BASE, block_size=1024)


@pytest.mark.parametrize("delta, offset", [
    (b"", 0),
    (b"VNKDELTX" + DELTA[8:], 0),
    (DELTA[:40], 40),
    (DELTA + b"trailing", None),
])
def test_malformed_deltas_name_their_offset(files, delta, offset):
    with pytest.raises(varnick.DeltaError) as raised:
        varnick.patch(BASE, delta)
    assert raised.value.offset == offset or (offset is None and raised.value.offset is not None)
    assert str(raised.value).startswith("corrupt delta: ") and type(raised.value) is varnick.DeltaError
    source, path = files.write("source", BASE), files.write("bad.delta", delta)
    before = listing(files.root)
    with pytest.raises(varnick.DeltaError) as from_file:
        varnick.file_patch(source, path, files.path("out"))
    assert str(from_file.value).startswith(f"corrupt delta '{path}': ")
    assert from_file.value.offset == raised.value.offset and listing(files.root) == before


@pytest.mark.parametrize("signature, offset", [
    (b"NOTASIGN" + SIGNATURE[8:], 0),
    (SIGNATURE[:30], None),
    (SIGNATURE + b"x", None),
])
def test_malformed_signatures_name_their_offset(files, signature, offset):
    with pytest.raises(varnick.DeltaError) as raised:
        varnick.delta_from_signature(signature, EDITED)
    assert str(raised.value).startswith("corrupt signature: ") and isinstance(raised.value.offset, int)
    if offset is not None:
        assert raised.value.offset == offset
    target, path = files.write("target", EDITED), files.write("bad.sig", signature)
    before = listing(files.root)
    with pytest.raises(varnick.DeltaError, match=f"^corrupt signature '{path}': "):
        varnick.file_delta_from_signature(path, target, files.path("out"))
    assert listing(files.root) == before


def test_a_wrong_source_is_refused_before_anything_is_written(files):
    with pytest.raises(varnick.WrongSourceError, match="wrong source") as raised:
        varnick.patch(BASE[:-1] + b"?", DELTA)
    assert raised.value.offset is None
    # From 1 MiB on, the target is hashed beside the rebuilding.
    large = bytes(range(256)) * (36 << 10)
    large_delta = varnick.delta(large, large[:1000] + b"x" + large[1000:])
    with pytest.raises(varnick.WrongSourceError, match="wrong source"):
        varnick.patch(large[:-1] + b"?", large_delta)
    other, delta = files.write("other", EDITED), files.write("d", DELTA)
    before = listing(files.root)
    with pytest.raises(varnick.WrongSourceError):
        varnick.file_patch(other, delta, files.path("out"))
    assert listing(files.root) == before


@pytest.mark.parametrize("call, error, name", [
    (lambda f: varnick.file_delta(f.path("missing"), f.target, f.path("d")), FileNotFoundError, "missing"),
    (lambda f: varnick.file_delta(f.source, f.root, f.path("d")), IsADirectoryError, ""),
    (lambda f: varnick.file_patch(f.source, f.path("missing"), f.path("o")), FileNotFoundError, "missing"),
    (lambda f: varnick.file_patch(f.source, f.delta, f.path("no/such/dir")), FileNotFoundError, "no/such/dir"),
    (lambda f: varnick.file_signature(f.path("missing"), f.path("s")), FileNotFoundError, "missing"),
    (lambda f: varnick.file_delta_from_signature(f.path("missing"), f.target, f.path("d")), FileNotFoundError,
     "missing"),
])
def test_file_errors_are_os_errors_by_kind(files, call, error, name):
    files.source, files.target = files.write("source", BASE), files.write("target", EDITED)
    files.delta = files.write("delta", DELTA)
    before = listing(files.root)
    with pytest.raises(error) as raised:
        call(files)
    assert raised.value.errno is not None and raised.value.filename == (files.path(name) if name else str(files.root))
    assert listing(files.root) == before


@pytest.mark.parametrize("output", ["source", "source link", "delta"])
def test_an_output_that_is_an_input_is_refused(files, output):
    source, delta = files.write("source", BASE), files.write("delta", DELTA)
    os.symlink(source, files.path("source link"))
    with pytest.raises(OSError, match="same file as the"):
        varnick.file_patch(source, delta, files.path(output))
    assert open(source, "rb").read() == BASE and open(delta, "rb").read() == DELTA
    with open(source, "r+b") as same, pytest.raises(OSError, match="same file as the source"):
        varnick.file_delta(source, delta, same)
    assert open(source, "rb").read() == BASE


def test_a_device_is_never_replaced_and_modes_are_kept(files):
    source, target, delta = files.write("source", BASE), files.write("target", EDITED), files.write("delta", DELTA)
    with pytest.raises(OSError, match="refusing to replace"):
        varnick.file_patch(source, delta, "/dev/null")
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)
    files.write("existing", b"old")
    os.chmod(files.path("existing"), 0o640)
    varnick.file_patch(source, delta, files.path("existing"))
    assert open(files.path("existing"), "rb").read() == EDITED
    assert stat.S_IMODE(os.stat(files.path("existing")).st_mode) == 0o640
    varnick.file_delta(source, target, files.path("existing"))
    assert stat.S_IMODE(os.stat(files.path("existing")).st_mode) == 0o640


def test_progress_reports_and_ends_at_the_total(files):
    source = files.write("source", random_bytes(4 << 20, 4))
    target = files.write("target", random_bytes(24 << 20, 5))
    calls = []

    def progress(done, total):
        calls.append((done, total, threading.get_ident()))

    varnick.file_delta(source, target, files.path("d"), progress=progress)
    varnick.file_patch(source, files.path("d"), files.path("rebuilt"), progress=progress)
    varnick.file_signature(target, files.path("sig"), progress=progress)
    assert {ident for _, _, ident in calls} == {threading.get_ident()}
    ends = [(done, total) for done, total, _ in calls if done == total]
    assert ends == [(24 << 20, 24 << 20)] * 3, ends
    assert all(done <= total == 24 << 20 for done, total, _ in calls)


@pytest.mark.parametrize("function", ["file_delta", "file_patch", "file_signature", "file_delta_from_signature"])
def test_progress_that_raises_stops_and_leaves_nothing(files, function):
    source, target = files.write("source", BASE), files.write("target", EDITED)
    delta, signature = files.write("delta", DELTA), files.write("sig", SIGNATURE)
    args = {
        "file_delta": (source, target, files.path("out")),
        "file_patch": (source, delta, files.path("out")),
        "file_signature": (source, files.path("out")),
        "file_delta_from_signature": (signature, target, files.path("out")),
    }[function]
    before = listing(files.root)

    class Stop(Exception):
        pass

    def progress(done, total):
        raise Stop(done)

    with pytest.raises(Stop):
        getattr(varnick, function)(*args, progress=progress)
    assert listing(files.root) == before


def test_what_a_file_object_raises_propagates(files):
    source, target = files.write("source", BASE), files.write("target", EDITED)

    class Broken:
        def write(self, data):
            raise BrokenPipeError("reader went away")

        def read(self, n):
            raise ConnectionResetError("peer reset")

    with pytest.raises(BrokenPipeError):
        varnick.file_delta(source, target, Broken())
    with pytest.raises(ConnectionResetError):
        varnick.file_patch(source, Broken(), files.path("out"))
    assert not os.path.exists(files.path("out"))


UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer reserves more address space than any limit here")
def test_exhausted_memory_is_memory_error_and_leaves_nothing(files):
    source = files.path("source")
    with open(source, "wb") as sparse:
        sparse.truncate(1 << 30)
    target = files.write("target", b"x" * 1000)
    code = textwrap.dedent(f"""
        import mmap, resource, varnick
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        opened = open({source!r}, "rb")
        mapped = mmap.mmap(opened.fileno(), 0, access=mmap.ACCESS_READ)
        for call in (lambda: varnick.file_delta({source!r}, {target!r}, {files.path("out")!r}, block_size=1),
                     lambda: varnick.delta(mapped, b"x" * 1000, block_size=1)):
            try:
                call()
                print("returned")
            except MemoryError:
                print("MemoryError")
    """)
    shown = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.split() == ["MemoryError", "MemoryError"]
    assert listing(files.root) == ["source", "target"]
