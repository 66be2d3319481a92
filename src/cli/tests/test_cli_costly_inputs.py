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


def varint(value):
    out = bytearray()
    while True:
        out.append((value & 0x7F) | (0x80 if value > 0x7F else 0))
        value >>= 7
        if not value:
            return bytes(out)


def raw_frame(data):
    """A zstd frame (RFC 8878) of raw blocks of at most 128 KiB: magic, a
    single-segment header with an 8-byte content size, the blocks."""
    out = bytearray((0xFD2FB528).to_bytes(4, "little") + b"\xe0" + len(data).to_bytes(8, "little"))
    pieces = [data[at:at + (128 << 10)] for at in range(0, len(data), 128 << 10)] or [b""]
    for i, piece in enumerate(pieces):
        out += ((len(piece) << 3) | (i == len(pieces) - 1)).to_bytes(3, "little") + piece
    return bytes(out)


def version_2_delta(source_size, source_digest, target, batches):
    """A version 2 delta by hand: per batch, (ranges, new bytes), the new
    bytes one run; raw frames, so that no compressor is needed."""
    out = bytearray(b"VNKDELTA" + varint(2) + varint(64) + varint(source_size) + source_digest)
    out += varint(len(target)) + hashlib.sha256(target).digest()
    for ranges, data in batches:
        instructions, end = bytearray(varint(len(ranges))), 0
        for offset, length in ranges:
            instructions += varint(2 * (offset - end) if offset >= end else 2 * (end - offset) - 1) + varint(length)
            end = offset + length
        instructions += b"\x01" + varint(len(data))
        stored_instructions, stored_data = raw_frame(bytes(instructions)), raw_frame(data)
        out += varint(1) + varint(len(data)) + varint(len(instructions)) + varint(len(stored_instructions))
        out += varint(len(stored_data)) + stored_instructions + stored_data
    return bytes(out + b"\x00")


@pytest.mark.parametrize("batches, new_bytes, ranges, problem, limit", [
    # A byte of new bytes a batch, each naming 64 MiB of the source: 2.2 s
    # of reading for a 200-byte target, before references were bounded.
    (200, 1, [(0, 64 << 20)], "reference of more than 16785408 bytes", 4102),
    # 1,024 ranges of 64 KiB beside 8 MiB of new bytes: 92 MB held.
    (1, 8 << 20, [(n << 16, 1 << 16) for n in range(1024)], "reference of more than 16785408 bytes",
     (16 << 20) + (8 << 10)),
    (200, 1, [(0, 1 << 20)], "reference of 1048576 bytes is over the limit of 4102 for 1 new bytes in 1 runs", 4102),
])
def test_a_reference_beyond_what_its_new_bytes_can_use_is_refused(files, batches, new_bytes, ranges, problem, limit):
    source = files.path("source")
    with open(source, "wb") as zeros:
        zeros.truncate(64 << 20)
    digest = hashlib.sha256(bytes(64 << 20)).digest()
    target = b"n" * (batches * new_bytes)
    delta = files.write("delta", version_2_delta(64 << 20, digest, target, [(ranges, b"n" * new_bytes)] * batches))
    shown = run("patch", source, delta, files.path("output"), timeout=GUARD_SECONDS)
    assert shown.returncode == 2, shown.stderr
    message = shown.stderr.decode()
    assert message.startswith(f"varnick: corrupt delta '{delta}': {problem} (the batch's reference) at byte "), message
    assert not os.path.exists(files.path("output"))
    # Within the limit, the same delta rebuilds its target.
    within = version_2_delta(64 << 20, digest, target, [([(0, limit)], b"n" * new_bytes)] * batches)
    assert run("patch", source, files.write("delta", within), files.path("output")).returncode == 0
    assert open(files.path("output"), "rb").read() == target
