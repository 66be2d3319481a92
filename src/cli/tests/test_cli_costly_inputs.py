"""Inputs that would cost far more than honest ones: blocks made to share one
key, whose work must not grow with their number, and comparisons whose
index cannot fit, refused before they start. Each takes a fraction of a
second; without those guards they took minutes, so the timeouts here guard
against that coming back, not a speed target."""
import hashlib
import os
import random
import struct

import pytest

from cli_support import needs_the_command, run

pytestmark = needs_the_command

GUARD_SECONDS = 60


def weak_checksum(block):
    """As docs/signature-format.md gives it: s1 = sum(b + 31), s2 = sum((n - i)(b + 31))."""
    n = len(block)
    s1 = sum(block) + 31 * n
    s2 = sum((n - i) * byte for i, byte in enumerate(block)) + 31 * n * (n + 1) // 2
    return (((s2 & 0xFFFFFFFF) << 16) | (s1 & 0xFFFF)) & 0xFFFFFFFF


def fingerprint(block):
    return ((int.from_bytes(block[:4].ljust(4, b"\0"), "little") * 0x9E3779B1) & 0xFFFFFFFF) >> 16


def blocks_sharing_one_key(count, length):
    """`count` different blocks with one weak checksum and the same first four
    bytes: after those, each four bytes are (x, y, y, x) or (y, x, x, y), and
    swapping both pairs keeps the sum and the weighted sum."""
    rng = random.Random(5)
    toggles = count.bit_length() - 1
    pieces = [(bytes((x, y, y, x)), bytes((y, x, x, y))) for x, y in (rng.sample(range(256), 2) for _ in range(toggles))]
    low, high = toggles // 2, toggles - toggles // 2

    def patterns(first, n):
        return [b"".join(pieces[first + t][(v >> t) & 1] for t in range(n)) for v in range(1 << n)]

    lows, highs = patterns(0, low), patterns(low, high)
    padding = b"p" * (length - 4 - 4 * toggles)
    return [b"KEY!" + lows[n & ((1 << low) - 1)] + highs[n >> low] + padding for n in range(count)]


def test_a_source_of_blocks_sharing_one_key(files):
    blocks = blocks_sharing_one_key(1 << 17, 128)
    assert weak_checksum(blocks[0]) == weak_checksum(blocks[-1]) and blocks[0] != blocks[-1]
    source = files.write("source", b"".join(blocks))
    for target_bytes, state in ((b"A" * 65536, "new"), (b"".join(blocks[1000:1100]) + b"x" + blocks[7], "diff")):
        target = files.write("target", target_bytes)
        shown = run("diff", source, target, "--block-size", 128, timeout=GUARD_SECONDS)
        assert shown.returncode == 1, shown.stderr
        assert shown.stdout.decode().splitlines()[0] == f"state: {state}"
    shown = run("delta", source, target, files.path("delta"), "--block-size", 128, timeout=GUARD_SECONDS)
    assert shown.returncode == 0, shown.stderr
    assert run("patch", source, files.path("delta"), files.path("rebuilt")).returncode == 0
    assert open(files.path("rebuilt"), "rb").read() == target_bytes


def test_a_signature_whose_blocks_all_claim_the_zero_block(files):
    """Every block carries the checksum and fingerprint of 64 zero bytes with
    another digest: a target full of zeros meets all of them at every byte."""
    count = 1 << 16
    zero = bytes(64)
    rng = random.Random(6)
    body = b"".join(struct.pack("<IH", weak_checksum(zero), fingerprint(zero)) + rng.getrandbits(128).to_bytes(16, "little")
                    for _ in range(count))
    sig = files.write("sig", b"VNKSIGNA" + struct.pack("<IIQ", 1, 64, 64 * count) + body + hashlib.sha256(b"").digest())
    target_bytes = rng.getrandbits(8 * 4096).to_bytes(4096, "little") + bytes(1 << 20)
    target = files.write("target", target_bytes)
    shown = run("delta", "--signature", sig, target, files.path("delta"), timeout=GUARD_SECONDS)
    assert shown.returncode == 0, shown.stderr


def test_an_index_that_cannot_fit_is_refused_at_once(files):
    """At block length 1, a 64 GiB source would need terabytes of index."""
    source = files.path("huge")
    with open(source, "wb") as huge:
        huge.truncate(64 << 30)  # sparse: nothing is written
    target = files.write("target", b"some bytes")
    for command in (["diff", source, target], ["delta", source, target, files.path("delta")]):
        shown = run(*command, "--block-size", 1, timeout=GUARD_SECONDS)
        assert shown.returncode == 2, shown.stderr
        message = shown.stderr.decode()
        assert message.startswith(f"varnick: out of memory: comparing with '{source}' would take about "), message
        assert "is available; try --block-size " in message and message.count("\n") == 1
    assert not os.path.exists(files.path("delta"))


@pytest.mark.parametrize("block_size, warned", [(8, True), (22, True), (64, False), (0, False)])
def test_a_signature_larger_than_its_source_is_told(files, block_size, warned):
    source = files.write("source", bytes(range(256)) * 40)
    shown = run("signature", source, files.path("sig"), "--block-size", block_size)
    assert shown.returncode == 0, shown.stderr
    assert (os.path.getsize(files.path("sig")) > os.path.getsize(source)) == warned
    if warned:
        assert shown.stderr.decode().startswith(f"varnick: warning: at block length {block_size} the signature of ")
    else:
        assert shown.stderr == b""
