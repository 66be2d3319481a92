"""varnick fetch and varnick.fetch against nginx and against a server that
misbehaves, all on 127.0.0.1: the output is the new file, or the old one
untouched."""
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

import varnick

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "cli", "tests"))
from cli_support import VARNICK, needs_the_command, run  # noqa: E402
from fetch_servers import NGINX, FaultyServer, Nginx, parse_ranges  # noqa: E402

from conftest import random_bytes  # noqa: E402

pytestmark = needs_the_command

BLOCK = 1024
SIZE = 2 << 20


def edited(data: bytes, edits, seed: int = 7) -> bytes:
    """`data` with a few bytes changed at each offset of `edits`."""
    out = bytearray(data)
    for i, offset in enumerate(edits):
        out[offset:offset + 3] = random_bytes(3, seed + i)
    return bytes(out)


OLD = random_bytes(SIZE, 1)
# 20 scattered edits, an insertion of 5000 bytes and a deletion of 3000.
NEW = edited(OLD, range(50_000, SIZE, 100_000))
NEW = NEW[:700_000] + random_bytes(5000, 2) + NEW[700_000:1_500_000] + NEW[1_503_000:]


def supported():
    # --help works in every build; a fetch says when it was left out.
    result = run("fetch", "http://127.0.0.1:9/x", "/nonexistent/out", "--signature", "/nonexistent/x.vsig")
    return b"built without fetch" not in result.stderr


@pytest.fixture(scope="module")
def fetch_built():
    if not supported():
        pytest.skip("this varnick was built without fetch")


@pytest.fixture
def site(tmp_path, fetch_built):
    """A folder served by nginx holding NEW as `new` and its signature."""
    if NGINX is None:
        pytest.skip("nginx is not installed")
    root = tmp_path / "www"
    root.mkdir()
    (root / "new").write_bytes(NEW)
    # Format version 2, as a publisher makes it for fetching; the faulty
    # server's below is version 1, which fetch reads as well.
    assert run("signature", "--for-fetch", "--block-size", BLOCK, root / "new", root / "new.vsig").returncode == 0
    (tmp_path / "nginx").mkdir()
    server = Nginx(root, tmp_path / "nginx")
    yield server
    server.stop()


@pytest.fixture
def faulty(tmp_path, fetch_built):
    server = FaultyServer()
    server.files["new"] = NEW
    signature = tmp_path / "new.vsig"
    (tmp_path / "sig-src").write_bytes(NEW)
    assert run("signature", "--block-size", BLOCK, tmp_path / "sig-src", signature).returncode == 0
    server.files["new.vsig"] = signature.read_bytes()
    yield server
    server.stop()


def leftovers(folder):
    """Temporaries left in `folder`; the partial file an interrupted fetch
    keeps for the next is not one."""
    return [name for name in os.listdir(folder) if ".varnick-" in name and not name.endswith(".varnick-partial")]


def partial_of(output):
    return output.parent / f".{output.name}.varnick-partial"


def requested_bytes(requests) -> int:
    """The bytes of `new` that the (name, Range) pairs logged by the faulty
    server asked for; a request without Range asks for all."""
    total = 0
    for name, header in requests:
        if name == "new":
            ranges = parse_ranges(header, len(NEW)) if header else [(0, len(NEW) - 1)]
            total += sum(last - first + 1 for first, last in ranges)
    return total


def summary_numbers(stdout: bytes):
    # "OUTPUT: N bytes, L found locally, D downloaded in R requests (signature S bytes)"
    match = re.search(r": (\d+) bytes, (\d+) found locally, (\d+) downloaded in (\d+) requests", stdout.decode())
    assert match, stdout
    return dict(zip(("size", "local", "downloaded", "requests"), map(int, match.groups())))


def test_updates_the_old_copy_downloading_only_what_changed(site, tmp_path):
    out = tmp_path / "out"
    out.write_bytes(OLD)
    os.chmod(out, 0o640)
    result = run("fetch", site.url("new"), out)
    assert result.returncode == 0, result.stderr
    assert out.read_bytes() == NEW
    assert os.stat(out).st_mode & 0o777 == 0o640
    numbers = summary_numbers(result.stdout)
    logged = site.requests()
    body_bytes = sum(sent for _, sent, _ in logged)
    signature_size = (site.root / "new.vsig").stat().st_size
    # 20 edits of 3 bytes touch 1 or 2 blocks each; the insertion and the
    # deletion a few more: well under 64 KiB of the file's 2 MiB.
    assert numbers["downloaded"] < 64 << 10
    assert numbers["local"] + numbers["downloaded"] == len(NEW)
    # The ranges went in one multipart request besides the signature's.
    assert [status for status, _, _ in logged] == [200, 206]
    assert numbers["requests"] == 2
    assert body_bytes < signature_size + (80 << 10)
    assert leftovers(tmp_path) == []


def test_without_a_seed_downloads_everything_and_with_one_uses_it(site, tmp_path):
    out = tmp_path / "out"
    result = run("fetch", site.url("new"), out, "--connections", 3)
    assert result.returncode == 0, result.stderr
    assert out.read_bytes() == NEW
    assert summary_numbers(result.stdout)["downloaded"] == len(NEW)
    seed = tmp_path / "seed"
    seed.write_bytes(OLD)
    again = tmp_path / "again"
    result = run("fetch", site.url("new"), again, "--seed", seed, "--signature", site.root / "new.vsig")
    assert result.returncode == 0, result.stderr
    assert again.read_bytes() == NEW
    assert summary_numbers(result.stdout)["downloaded"] < 64 << 10
    # A fetch of what is already there downloads nothing but the signature.
    result = run("fetch", site.url("new"), again)
    assert result.returncode == 0 and summary_numbers(result.stdout)["downloaded"] == 0
    assert [status for status, _, _ in site.requests()][-1] == 200


LARGE_BLOCK = 4096


def large_pair():
    """24 MiB: large enough that the edits the scans reveal are downloaded
    while they run. NEW has 20 edits of 3 bytes, an insertion of 5000 bytes
    and a deletion of 3000, and 256 KiB of zeros where OLD has data, which
    OLD holds elsewhere: those are copied, never taken for an edit."""
    size = 24 << 20
    old = bytearray(random_bytes(size, 21))
    old[20 << 20:(20 << 20) + (512 << 10)] = bytes(512 << 10)
    new = bytearray(edited(bytes(old), range(1 << 20, 18 << 20, 850_000), seed=30))
    new[5 << 20:(5 << 20) + (256 << 10)] = bytes(256 << 10)
    new = new[:9_000_000] + random_bytes(5000, 22) + new[9_000_000:15_000_000] + new[15_003_000:]
    return bytes(old), bytes(new)


@pytest.mark.parametrize("seeds", ["the output", "a seed", "two seeds"])
def test_a_large_file_with_edits_arrives_downloading_only_the_edits(tmp_path, fetch_built, seeds):
    if NGINX is None:
        pytest.skip("nginx is not installed")
    old, new = large_pair()
    root = tmp_path / "www"
    root.mkdir()
    (root / "new").write_bytes(new)
    assert run("signature", "--for-fetch", "--block-size", LARGE_BLOCK, root / "new", root / "new.vsig").returncode == 0
    out, seed = tmp_path / "out", tmp_path / "seed"
    args = []
    if seeds == "the output":
        out.write_bytes(old)
    elif seeds == "a seed":
        seed.write_bytes(old)
        args = ["--seed", seed]
    else:
        # The output holds OLD's first half, the seed all of it: the blocks
        # of the second half are found only in the seed's scan.
        out.write_bytes(old[:len(old) // 2])
        seed.write_bytes(old)
        args = ["--seed", seed]
    (tmp_path / "nginx").mkdir()
    server = Nginx(root, tmp_path / "nginx")
    try:
        result = run("fetch", server.url("new"), out, *args)
        logged = server.requests()
    finally:
        server.stop()
    assert result.returncode == 0, result.stderr
    assert out.read_bytes() == new
    numbers = summary_numbers(result.stdout)
    assert numbers["local"] + numbers["downloaded"] == len(new)
    # The edits touch one or two blocks each, the insertion and deletion a
    # few more: under 200 KiB, where the zeros alone would be 256 KiB.
    assert numbers["downloaded"] < 200 << 10
    assert sum(sent for _, sent, _ in logged) < (root / "new.vsig").stat().st_size + (200 << 10)
    assert leftovers(tmp_path) == []


def test_a_file_that_no_longer_matches_its_signature_replaces_nothing(site, tmp_path):
    out = tmp_path / "out"
    out.write_bytes(OLD)
    changed = bytearray(NEW)
    changed[50_001] ^= 1  # in a block that changed, so downloaded
    (site.root / "new").write_bytes(bytes(changed))
    result = run("fetch", site.url("new"), out)
    assert result.returncode == 2
    assert b"SHA-256" in result.stderr and len(result.stderr.splitlines()) == 1
    (site.root / "new").write_bytes(NEW + b"more")
    result = run("fetch", site.url("new"), out)
    assert result.returncode == 2 and b"has changed" in result.stderr, result.stderr
    assert out.read_bytes() == OLD
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("name, message", [
    ("missing", b"HTTP 404 Not Found from http://127.0.0.1:"),
    ("moved/missing", b"HTTP 404 Not Found from http://127.0.0.1:"),
])
def test_http_errors_are_one_line(site, tmp_path, name, message):
    out = tmp_path / "out"
    out.write_bytes(OLD)
    result = run("fetch", site.url(name), out)
    assert result.returncode == 2
    assert result.stderr.startswith(b"varnick: " + message) and result.stderr.count(b"\n") == 1, result.stderr
    assert out.read_bytes() == OLD


def test_redirects_are_followed(site, tmp_path):
    out = tmp_path / "out"
    out.write_bytes(OLD)
    result = run("fetch", site.url("moved/new"), out)
    assert result.returncode == 0, result.stderr
    assert out.read_bytes() == NEW


@pytest.mark.parametrize("mode, times", [
    ("ignore-range", None),   # 200 and the whole body: still right
    ("single-range", None),   # one range where several were asked
    ("drop", 3),              # connections dropped mid-body, then fine
    ("stall", 1),             # a body that stops until the timeout
])
def test_a_server_that_misbehaves_still_gives_the_file(faulty, tmp_path, mode, times):
    faulty.mode, faulty.times = mode, times
    out = tmp_path / "out"
    out.write_bytes(OLD)
    result = run("fetch", faulty.url("new"), out, "--timeout", 1, timeout=30)
    assert result.returncode == 0, result.stderr
    assert out.read_bytes() == NEW
    if mode == "single-range":
        ranges = [r for name, r in faulty.requests if name == "new"]
        assert "," in ranges[0] and all("," not in r for r in ranges[1:])


@pytest.mark.parametrize("mode, url, message", [
    ("drop", "new", b"cannot fetch http://127.0.0.1:"),
    ("long", "new", b"bad answer from http://127.0.0.1:"),
    ("good", "status/500", b"HTTP 500"),
    ("good", "status/416", b"HTTP 416"),
])
def test_a_server_that_keeps_failing_leaves_the_old_file(faulty, tmp_path, mode, url, message):
    faulty.mode = mode
    out = tmp_path / "out"
    out.write_bytes(OLD)
    signature = tmp_path / "new.vsig"
    result = run("fetch", faulty.url(url), out, "--signature", signature, "--retries", 2, timeout=60)
    assert result.returncode == 2
    assert result.stderr.startswith(b"varnick: " + message) and result.stderr.count(b"\n") == 1, result.stderr
    assert out.read_bytes() == OLD
    assert leftovers(tmp_path) == []


def test_ctrl_c_stops_at_once_and_leaves_nothing(faulty, tmp_path):
    faulty.mode = "stall"
    out = tmp_path / "out"
    out.write_bytes(OLD)
    process = subprocess.Popen([VARNICK, "fetch", faulty.url("new"), str(out)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 10
    while not leftovers(tmp_path) and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.2)
    process.send_signal(signal.SIGINT)
    started = time.monotonic()
    assert process.wait(timeout=5) == 128 + signal.SIGINT
    assert time.monotonic() - started < 0.5
    assert out.read_bytes() == OLD
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("stop", ["ctrl-c", "dropped"])
def test_a_fetch_stopped_half_way_resumes_from_what_it_had(faulty, tmp_path, stop):
    out = tmp_path / "out"  # no old copy: the whole file is to download
    if stop == "ctrl-c":
        # Half of the body, then nothing until the timeout.
        faulty.mode = "stall"
        process = subprocess.Popen([VARNICK, "fetch", faulty.url("new"), str(out)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not any(name == "new" for name, _ in faulty.requests) and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.3)
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=5) == 128 + signal.SIGINT
    else:
        # Every answer breaks off half-way, and the fetch gives up.
        faulty.mode = "drop"
        result = run("fetch", faulty.url("new"), out, "--retries", 0, timeout=30)
        assert result.returncode == 2 and b"cannot fetch" in result.stderr, result.stderr
    assert not out.exists() and leftovers(tmp_path) == []
    assert partial_of(out).is_file()
    faulty.mode = "good"
    faulty.requests.clear()
    result = run("fetch", faulty.url("new"), out)
    assert result.returncode == 0, result.stderr
    assert out.read_bytes() == NEW
    # Half or more came the first time; it is not asked for again.
    assert summary_numbers(result.stdout)["local"] >= len(NEW) * 2 // 5
    assert requested_bytes(faulty.requests) <= len(NEW) * 3 // 5
    assert not partial_of(out).exists() and leftovers(tmp_path) == []


def test_a_write_protected_output_is_replaced_only_with_force(site, tmp_path):
    out = tmp_path / "out"
    out.write_bytes(OLD)
    os.chmod(out, 0o444)
    result = run("fetch", site.url("new"), out)
    assert result.returncode == 2
    assert b"write-protected (mode 0444); --force replaces it" in result.stderr, result.stderr
    assert site.requests() == []  # refused before anything was asked for
    assert out.read_bytes() == OLD
    result = run("fetch", site.url("new"), out, "--force")
    assert result.returncode == 0, result.stderr
    assert out.read_bytes() == NEW
    assert os.stat(out).st_mode & 0o777 == 0o444


@pytest.mark.parametrize("args, message", [
    (["ftp://127.0.0.1/x", "out"], b"not an http:// or https:// URL"),
    (["http://127.0.0.1:1/x", "out", "--connections", "0"], b"--connections must be between 1 and 64"),
    (["http://127.0.0.1:1/x"], b"expected a URL and an output file name"),
    (["http://127.0.0.1:1/x", "out"], b"cannot fetch http://127.0.0.1:1/x.vsig"),
])
def test_refuses_what_it_cannot_fetch(fetch_built, tmp_path, args, message):
    result = run("fetch", *args, "--timeout", 1, "--retries", 1, cwd=tmp_path)
    assert result.returncode == 2
    assert message in result.stderr, result.stderr
    assert not (tmp_path / "out").exists()


# varnick.fetch: the same fetch from Python, its failures as exceptions.

def test_python_fetch_uses_the_seeds_and_reports_progress(site, tmp_path):
    seed = tmp_path / "seed"
    seed.write_bytes(OLD)
    out = tmp_path / "out"
    calls = []
    varnick.fetch(site.url("new"), out, seeds=[seed], progress=lambda done, total: calls.append((done, total)))
    assert out.read_bytes() == NEW
    signature_size = (site.root / "new.vsig").stat().st_size
    assert sum(sent for _, sent, _ in site.requests()) < signature_size + (80 << 10)
    assert calls and calls[-1] == (len(NEW), len(NEW))
    assert all(total == len(NEW) for _, total in calls)
    assert [done for done, _ in calls] == sorted(done for done, _ in calls)
    assert leftovers(tmp_path) == [] and not partial_of(out).exists()


@pytest.mark.parametrize("case", ["missing", "changed"])
def test_python_fetch_failures_raise_fetch_error_and_replace_nothing(site, tmp_path, case):
    out = tmp_path / "out"
    out.write_bytes(OLD)
    if case == "changed":
        changed = bytearray(NEW)
        changed[50_001] ^= 1  # in a block that changed, so downloaded
        (site.root / "new").write_bytes(bytes(changed))
    url = site.url("new" if case == "changed" else "missing")
    with pytest.raises(varnick.FetchError) as caught:
        varnick.fetch(url, out)
    error = caught.value
    assert isinstance(error, OSError)
    if case == "missing":
        assert (error.status, error.url) == (404, url + ".vsig")
        assert str(error) == f"HTTP 404 Not Found from {url}.vsig"
    else:
        assert (error.status, error.url) == (None, url) and "SHA-256" in str(error)
    assert out.read_bytes() == OLD
    assert leftovers(tmp_path) == []


def test_python_progress_that_raises_stops_the_fetch(site, tmp_path):
    out = tmp_path / "out"
    out.write_bytes(OLD)

    class Stop(Exception):
        pass

    def progress(done, total):
        raise Stop()

    with pytest.raises(Stop):
        varnick.fetch(site.url("new"), out, progress=progress)
    assert out.read_bytes() == OLD
    assert leftovers(tmp_path) == []
    # Only the partial file may stay; the next fetch uses it and removes it.
    varnick.fetch(site.url("new"), out)
    assert out.read_bytes() == NEW
    assert not partial_of(out).exists() and leftovers(tmp_path) == []


def test_python_ctrl_c_stops_a_stalled_fetch(faulty, tmp_path):
    faulty.mode = "stall"
    out = tmp_path / "out"
    out.write_bytes(OLD)
    timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
    started = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            varnick.fetch(faulty.url("new"), out)
        took = time.monotonic() - started
    finally:
        timer.cancel()  # a call that failed early must not leave the signal to the next test
        timer.join()
    assert took < 1.0
    assert out.read_bytes() == OLD
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("kwargs, error", [
    ({"url": b"http://127.0.0.1:1/x"}, TypeError),
    ({"seeds": "seed"}, TypeError),
    ({"seeds": [3]}, TypeError),
    ({"connections": 0}, ValueError),
    ({"connections": 65}, ValueError),
    ({"progress": 3}, TypeError),
    ({"url": "ftp://127.0.0.1:1/x"}, ValueError),
])
def test_python_fetch_arguments(fetch_built, tmp_path, kwargs, error):
    arguments = {"url": "http://127.0.0.1:1/x", "output_path": tmp_path / "out", **kwargs}
    with pytest.raises(error):
        varnick.fetch(**arguments)
    assert os.listdir(tmp_path) == []


def sha256_of(path) -> str:
    digest = hashlib.sha256()
    buffer = bytearray(8 << 20)
    with open(path, "rb", buffering=0) as f:
        while n := f.readinto(buffer):
            digest.update(memoryview(buffer)[:n])
    return digest.hexdigest()


def allocated(path) -> int:
    """Bytes the file system holds for `path`, as du counts them."""
    return os.stat(path).st_blocks * 512


@pytest.mark.slow
def test_a_sparse_file_beyond_four_gib_arrives_exactly(tmp_path, fetch_built):
    # 4 GiB of holes and a few MiB of data: straddling 2^31, just past 2^32
    # at an offset no block length divides, and a short last block. Offsets
    # past 2^31 and 2^32 overflow any 32-bit signed or unsigned count of
    # bytes in the signature, the scan, the ranges or the output.
    if NGINX is None:
        pytest.skip("nginx is not installed")
    if shutil.disk_usage(tmp_path).free < 512 << 20:
        pytest.skip("less than 512 MiB free for three sparse files of 4 GiB")
    size = 2**32 + (8 << 20) + 123
    regions = [(2**31 - (512 << 10), random_bytes(1 << 20, 11)),
               (2**32 + 4099, random_bytes(2 << 20, 12)),
               (size - 300_000, random_bytes(300_000, 13))]
    root = tmp_path / "www"
    root.mkdir()
    new, old = root / "new", tmp_path / "old"
    with open(new, "wb") as f:
        f.truncate(size)
        for offset, data in regions:
            f.seek(offset)
            f.write(data)
    if allocated(new) > 64 << 20:
        pytest.skip("this file system does not keep holes")
    # OLD: the same with a few bytes changed in each region, data where NEW
    # has a hole, and NEW's last region missing (to download whole).
    with open(old, "wb") as f:
        f.truncate(size)
        for offset, data in regions[:2]:
            f.seek(offset)
            f.write(edited(data, [1000, len(data) // 2, len(data) - 10]))
        f.seek(3 << 30)
        f.write(random_bytes(100_000, 14))
    assert run("signature", "--for-fetch", new, root / "new.vsig", timeout=120).returncode == 0
    (tmp_path / "nginx").mkdir()
    server = Nginx(root, tmp_path / "nginx")
    try:
        out = tmp_path / "out"
        result = run("fetch", server.url("new"), out, "--seed", old, timeout=300)
        assert result.returncode == 0, result.stderr
        logged = server.requests()
    finally:
        server.stop()
    assert sha256_of(out) == sha256_of(new)
    numbers = summary_numbers(result.stdout)
    assert numbers["size"] == size and numbers["local"] + numbers["downloaded"] == size
    # Six edits of 3 bytes, a block each, the hole that OLD filled (found as
    # NEW's other zero blocks) and the 300,000 bytes OLD lacks.
    assert numbers["downloaded"] < 1 << 20
    assert sum(sent for _, sent, _ in logged) < (root / "new.vsig").stat().st_size + (1 << 20)
    # The zeros stay holes: what the output holds is about what NEW holds.
    assert allocated(out) < allocated(new) + (8 << 20)
    assert leftovers(tmp_path) == []
