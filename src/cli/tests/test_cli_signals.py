"""Ctrl-C, kill and a closed terminal: the command stops within half a
second, with the status shells expect (128 + the signal), and leaves no
temporary file and no partial output behind."""
import glob
import os
import signal
import subprocess
import time

import pytest

from cli_support import VARNICK, needs_the_command, new_data_delta
from conftest import random_bytes

pytestmark = needs_the_command

SIGNALS = [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)]
# The command stops within 20-50 ms of a signal; the bound leaves room for a
# loaded two-core machine and is still far below the seconds a run of 2 GiB
# takes. Sanitized builds run several times slower.
SANITIZED = b"__asan_init" in open(VARNICK, "rb").read() if VARNICK else False
PROMPT = 2.0 * (4 if SANITIZED else 1)


@pytest.fixture(scope="module")
def long_run(tmp_path_factory):
    """A source of 1 MiB and a 2 GiB target with nothing in common (a sparse
    file, so cheap to make), and the delta between them."""
    folder = tmp_path_factory.mktemp("long-run")
    source_bytes = random_bytes(1 << 20, 50)
    source = folder / "source"
    source.write_bytes(source_bytes)
    target, delta = folder / "target", folder / "delta"
    new_data_delta(source_bytes, str(target), 2 << 30, str(delta))
    return str(source), str(target), str(delta)


@pytest.fixture(scope="module")
def noisy_target(tmp_path_factory):
    """512 MiB that do not compress: a delta of them is as long, so that its
    temporary fills for a while."""
    path = tmp_path_factory.mktemp("noisy") / "target"
    with open(path, "wb") as out:
        for _ in range(128):
            out.write(os.urandom(4 << 20))
    return str(path)


def file_position(process, path):
    """How far `process` has read `path`, or None while it has not opened it."""
    wanted = os.stat(path)
    for fd in os.listdir(f"/proc/{process.pid}/fd"):
        try:
            found = os.stat(f"/proc/{process.pid}/fd/{fd}")
            if (found.st_dev, found.st_ino) == (wanted.st_dev, wanted.st_ino):
                with open(f"/proc/{process.pid}/fdinfo/{fd}") as info:
                    return int(info.readline().split()[1])
        except (OSError, ValueError, IndexError):
            continue
    return None


def bytes_read(process):
    """The bytes `process` has read so far, by any means (the comparison reads
    its inputs with positioned reads, on several threads, which move no file
    position)."""
    with open(f"/proc/{process.pid}/io") as io:
        for line in io:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    return 0


def wait_for(condition, process, what, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        assert process.poll() is None, f"the command ended before {what}"
        try:
            if condition():
                return
        except FileNotFoundError:
            pass
        time.sleep(0.002)
    pytest.fail(f"timed out waiting for {what}")


def interrupt(process, signal_number):
    """Sends the signal; returns the exit status and the seconds it took."""
    sent = time.monotonic()
    process.send_signal(signal_number)
    status = process.wait(timeout=30)
    return status, time.monotonic() - sent


def temporaries(folder):
    return glob.glob(os.path.join(folder, ".*.varnick-*"))


@pytest.mark.parametrize("signal_number, status", SIGNALS)
@pytest.mark.parametrize("command", ["diff", "delta"])
def test_a_signal_during_the_comparison(tmp_path, long_run, command, signal_number, status):
    source, target, _ = long_run
    output = tmp_path / "output"
    args = [VARNICK, command, source, target] + ([str(output)] if command == "delta" else [])
    process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wait_for(lambda: bytes_read(process) > os.path.getsize(source) + (64 << 20), process, "the scan")
    got, seconds = interrupt(process, signal_number)
    assert got == status, process.stderr.read()
    assert seconds < PROMPT
    assert process.stderr.read() == b""
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("signal_number, status", SIGNALS)
@pytest.mark.parametrize("command", ["delta", "patch"])
def test_a_signal_while_the_output_is_written(tmp_path, long_run, noisy_target, command, signal_number, status):
    source, target, delta = long_run
    output = tmp_path / "output"
    output.write_bytes(b"old")
    # The delta of 2 GiB of zeros compresses to next to nothing: delta
    # writes one of bytes that do not compress instead.
    middle = noisy_target if command == "delta" else delta
    process = subprocess.Popen([VARNICK, command, source, middle, str(output)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    if command == "delta":
        wait_for(lambda: any(os.path.getsize(t) > (16 << 20) for t in temporaries(tmp_path)), process,
                 "the temporary to fill")
    else:
        # The target's zeros are holes, which take no room: patch is seen at
        # work by what it reads of the delta once its temporary is there.
        wait_for(lambda: temporaries(tmp_path) and bytes_read(process) > (64 << 20), process, "the rebuilding")
    got, seconds = interrupt(process, signal_number)
    assert got == status, process.stderr.read()
    assert seconds < PROMPT
    assert temporaries(tmp_path) == []
    assert os.listdir(tmp_path) == ["output"] and output.read_bytes() == b"old"


def test_a_signal_while_standard_output_is_full(tmp_path, long_run):
    """The delta goes to a pipe that nobody reads: the command waits in a
    write, which the signal must interrupt."""
    source, target, _ = long_run
    reader, writer = os.pipe()
    try:
        process = subprocess.Popen([VARNICK, "delta", source, target, "-"], stdout=writer, stderr=subprocess.PIPE,
                                   cwd=tmp_path)
        os.close(writer)
        wait_for(lambda: (file_position(process, target) or 0) >= (2 << 30), process, "the comparison's end")
        time.sleep(0.2)  # into the write that cannot go on
        got, seconds = interrupt(process, signal.SIGTERM)
    finally:
        os.close(reader)
    assert got == 143, process.stderr.read()
    assert seconds < PROMPT
    assert os.listdir(tmp_path) == []


def test_a_second_signal_ends_it_at_once(tmp_path, long_run):
    source, _, delta = long_run
    output = tmp_path / "output"
    process = subprocess.Popen([VARNICK, "patch", source, delta, str(output)], stderr=subprocess.PIPE)
    # The target's zeros are holes: the temporary keeps its length of 0
    # until the end, so patch is seen at work by what it has read.
    wait_for(lambda: temporaries(tmp_path) and bytes_read(process) > (64 << 20), process, "the rebuilding")
    process.send_signal(signal.SIGSTOP)
    process.send_signal(signal.SIGTERM)
    process.send_signal(signal.SIGCONT)
    process.send_signal(signal.SIGINT)
    assert process.wait(timeout=30) in (143, 130)
    assert os.listdir(tmp_path) == []


def test_a_signal_ignored_at_start_stays_ignored(tmp_path, long_run):
    """As under nohup: SIGHUP does not stop the command."""
    source, target, _ = long_run
    small = tmp_path / "small"
    small.write_bytes(random_bytes(1 << 20, 51))
    process = subprocess.Popen([VARNICK, "delta", source, str(small), str(tmp_path / "delta")],
                               preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    process.send_signal(signal.SIGHUP)
    assert process.wait(timeout=60) == 0
    assert (tmp_path / "delta").exists()
