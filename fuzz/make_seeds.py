"""Writes the committed seed corpus: small pairs that exercise each path."""
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
LENGTHS = [1, 2, 3, 4, 5, 7, 8, 16, 31, 64, 100, 4096]


def seed(folder, name, block_size, source, target):
    data = bytes([LENGTHS.index(block_size)]) + len(source).to_bytes(2, "little") + source + target
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def main():
    folder = os.path.join(HERE, "corpus", "compute_diff")
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(5)
    letters = b"ABCDEFGHIJ"
    digits = b"0123456789ABCDEF"
    seed(folder, "scan-example", 4, letters, b"xyABCDEFGHzIJ")
    seed(folder, "refine-example", 4, digits, b"xx23456789yy")
    seed(folder, "both-sides", 4, b"ABCDEFGHIJKLMNOP", b"zzCDEFGHIJwKLMNOPQ")
    seed(folder, "identical", 8, digits * 4, digits * 4)
    seed(folder, "repeated", 4, letters, b"ABCDABCDEFGHIJ")
    seed(folder, "zeros", 3, bytes(50), bytes(47) + b"x" + bytes(10))
    seed(folder, "weak-collision", 4, b"AMMMANKN", b"BKNMANKNAMMM")
    seed(folder, "empty-target", 5, letters, b"")
    seed(folder, "empty-source", 2, b"", letters)
    base = rng.randbytes(600)
    seed(folder, "random-edits", 16, base, base[:200] + b"inserted" + base[210:500] + base[:90])
    seed(folder, "block-one", 1, b"abcab", b"cabbage")
    seed(folder, "large-block", 4096, base[:300], base[:299] + b"!")


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def delta(source, target, records, block_size=4):
    """Encodes records [(source_offset or None, size)] as a version 1 delta."""
    import hashlib
    out = bytearray(b"VNKDELTA") + varint(1) + varint(block_size)
    out += varint(len(source)) + hashlib.sha256(source).digest()
    out += varint(len(target)) + hashlib.sha256(target).digest()
    out += varint(len(records))
    at = 0
    for source_offset, size in records:
        if source_offset is None:
            out += b"\x01" + varint(size) + target[at:at + size]
        else:
            out += b"\x00" + varint(source_offset) + varint(size)
        at += size
    return bytes(out)


def delta_seeds():
    folder = os.path.join(HERE, "corpus", "delta")
    os.makedirs(folder, exist_ok=True)
    source, target = b"0123456789ABCDEF", b"xx23456789yy"
    good = delta(source, target, [(None, 2), (2, 8), (None, 2)])
    seeds = {
        "worked-example": good,
        "empty-target": delta(source, b"", []),
        "all-new": delta(b"", b"abc", [(None, 3)]),
        "truncated": good[:40],
        "trailing": good + b"!",
        "bad-kind": good[:-4] + b"\x07" + good[-3:],
        "long-varint": b"VNKDELTA" + b"\xff" * 11,
        "count-too-large": good[:76] + varint(10**12) + good[77:],
        "copy-that-wraps": good[:82] + varint(15) + varint(2**64 - 1) + good[84:],
        "largest-copy": delta(b"", b"", [])[:8] + varint(1) + varint(1 << 26) + varint(2**64 - 1)
        + bytes(32) + varint(2**64 - 1) + bytes(32) + varint(1) + b"\x00" + varint(0) + varint(2**64 - 1),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


def round_trip_seeds():
    """Pairs for the round trip, in the comparison's input layout; index 12
    of the round trip's block lengths asks for the default one."""
    folder = os.path.join(HERE, "corpus", "delta_round_trip")
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(9)
    base = rng.randbytes(700)
    pairs = {
        "worked-example": (4, b"0123456789ABCDEF", b"xx23456789yy"),
        "identical": (8, base[:256], base[:256]),
        "edited": (16, base, base[:100] + b"new bytes" + base[130:600] + base[:50]),
        "swapped-halves": (7, base[:400], base[200:400] + base[:200]),
        "empty-target": (5, base[:40], b""),
        "empty-source": (2, b"", b"abcabc"),
        "unrelated": (64, base[:300], rng.randbytes(300)),
        "block-one": (1, b"abcab", b"cabbage"),
        "zeros-with-a-tail": (16, bytes(200), bytes(100) + b"x" + bytes(107)),
        "repeated-pattern": (8, b"abcd" * 30 + b"ab", b"abcd" * 41),
        # A byte changed every 40 and bytes inserted: copies with differences.
        "sparse-edits": (16, base[:640], bytes((b + 16) & 255 if i % 40 == 7 else b for i, b in enumerate(base[:300]))
                         + b"inserted" + base[300:640]),
    }
    for name, (block_size, source, target) in pairs.items():
        seed(folder, name, block_size, source, target)


def raw_frame(data):
    """A zstd frame (RFC 8878) of one raw block: magic, a single-segment
    header with an 8-byte content size, the block."""
    return (0xFD2FB528).to_bytes(4, "little") + b"\xe0" + len(data).to_bytes(8, "little") + \
        ((len(data) << 3) | 1).to_bytes(3, "little") + data


def reference_batch(source, target, ranges):
    """The worked example as version 2, by hand, its batch declaring the
    reference `ranges` [(offset, length)]: raw frames, so that no
    compressor is needed."""
    import hashlib
    zigzag = lambda d: 2 * d if d >= 0 else -2 * d - 1  # noqa: E731
    reference, end = varint(len(ranges)), 0
    for offset, length in ranges:
        reference += varint(zigzag(offset - end)) + varint(length)
        end = offset + length
    instructions = reference + b"\x01\x02" + b"\x00\x04\x08" + b"\x01\x02"
    stored_instructions, stored_data = raw_frame(instructions), raw_frame(b"xxyy")
    out = bytearray(b"VNKDELTA") + varint(2) + varint(4)
    out += varint(len(source)) + hashlib.sha256(source).digest()
    out += varint(len(target)) + hashlib.sha256(target).digest()
    out += varint(3) + varint(4) + varint(len(instructions)) + varint(len(stored_instructions))
    out += varint(len(stored_data)) + stored_instructions + stored_data + b"\x00"
    return bytes(out)


def version2_seeds():
    """Version 2 deltas, compressed by zstd, are made by the varnick command
    (VARNICK, else the one on PATH); a few are then broken on purpose."""
    import shutil
    import subprocess
    import tempfile
    command = os.environ.get("VARNICK") or shutil.which("varnick")
    if command is None:
        print("varnick is not installed: no version 2 seeds written")
        return
    folder = os.path.join(HERE, "corpus", "delta")
    rng = random.Random(13)
    base = rng.randbytes(500)
    text = b"".join(b"line %d of some text\n" % i for i in range(40))
    # Every fifth line edited: new bytes between copies, near-copies of the
    # source that the batch's reference serves.
    lines = [b"entry %04d holds the value %d and the name item-%d;\n" % (i, i * 7, i) for i in range(200)]
    reworded = b"".join(line.replace(b"value", b"VALUE") if i % 5 == 0 else line for i, line in enumerate(lines))
    pairs = {
        "v2-reference": (64, b"".join(lines), reworded),
        "v2-worked-example": (4, b"0123456789ABCDEF", b"xx23456789yy"),
        "v2-edited-text": (16, text, text[:200] + b"an edit" + text[260:] + text[:90]),
        "v2-identical": (8, base, base),
        "v2-repeated": (8, bytes(64), bytes(150)),
        "v2-unrelated": (32, base[:100], base[100:400]),
        "v2-empty-target": (4, base[:50], b""),
        "v3-worked-example": (4, b"0123456789ABCDEF", b"01234567x9ABCDEF"),
        "v3-versions": (16, b"".join(lines), b"".join(line.replace(b"item-", b"ITEM-") for line in lines)),
        "v3-moved": (16, text, text[:300] + bytes((b ^ 1) if i % 50 == 3 else b for i, b in enumerate(text[300:]))
                     + text[:120]),
    }
    made = {}
    with tempfile.TemporaryDirectory() as scratch:
        source_path, target_path = os.path.join(scratch, "s"), os.path.join(scratch, "t")
        delta_path = os.path.join(scratch, "d")
        for name, (block_size, source, target) in pairs.items():
            with open(source_path, "wb") as out:
                out.write(source)
            with open(target_path, "wb") as out:
                out.write(target)
            version = ["--format", "2"] if name.startswith("v2-") else []
            subprocess.run([command, "delta", source_path, target_path, delta_path, "--block-size", str(block_size),
                            "--quiet", *version], check=True)
            with open(delta_path, "rb") as delta_file:
                made[name] = delta_file.read()
    edited = made["v2-edited-text"]
    made["v2-truncated"] = edited[:-7]
    made["v2-altered-section"] = edited[:-20] + bytes([edited[-20] ^ 0x40]) + edited[-19:]
    made["v2-no-end"] = made["v2-worked-example"][:-1]
    made["v2-reference-past-the-source"] = reference_batch(b"0123456789ABCDEF", b"xx23456789yy", [(10, 7)])
    made["v2-reference-of-nothing"] = reference_batch(b"0123456789ABCDEF", b"xx23456789yy", [(0, 0)])
    versions = made["v3-versions"]
    made["v3-truncated"] = versions[:-9]
    made["v3-altered-differences"] = versions[:-12] + bytes([versions[-12] ^ 0x10]) + versions[-11:]
    # A copy with differences in a version 2 file.
    example = made["v3-worked-example"]
    made["v3-tag-in-version-2"] = example[:8] + b"\x02" + example[9:]
    for name, data in made.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


def signature_seeds():
    """Signatures as docs/signature-format.md lays them out, made here so
    that they need no command: the documented example, an empty source, a
    run of equal blocks, and two that lie (a short block carrying a whole
    block's fields, a header one block short); some of them in version 2 too."""
    import hashlib

    def weak(block):
        s1 = s2 = 0
        for byte in block:
            s1 = (s1 + byte + 31) & 0xFFFFFFFF
            s2 = (s2 + s1) & 0xFFFFFFFF
        return ((s2 << 16) | (s1 & 0xFFFF)) & 0xFFFFFFFF

    def fingerprint(block):
        first = int.from_bytes(block[:4].ljust(4, b"\0"), "little")
        return ((first * 0x9E3779B1) & 0xFFFFFFFF) >> 16

    def block_fields(block):
        return weak(block).to_bytes(4, "little") + fingerprint(block).to_bytes(2, "little") + hashlib.md5(block).digest()

    def signature(source, length, size=None, digest_bytes=None):
        """Version 1, or version 2 with each digest cut to `digest_bytes`."""
        size = len(source) if size is None else size
        version = 1 if digest_bytes is None else 2
        head = b"VNKSIGNA" + version.to_bytes(4, "little") + length.to_bytes(4, "little") + size.to_bytes(8, "little")
        if version == 2:
            head += bytes([digest_bytes, 0, 0, 0])
        cut = 22 if digest_bytes is None else 6 + digest_bytes
        blocks = b"".join(block_fields(source[i:i + length])[:cut] for i in range(0, len(source), length))
        return head + blocks + hashlib.sha256(source).digest()

    folder = os.path.join(HERE, "corpus", "signature")
    os.makedirs(folder, exist_ok=True)
    digits = b"0123456789ABCDEF"
    seeds = {
        # Its own bytes start with the magic, so its blocks rarely match them;
        # a signature of the magic itself does.
        "worked-example": signature(digits, 8),
        "empty-source": signature(b"", 64),
        "own-magic": signature(b"VNKSIGNA", 4),
        "zeros": signature(bytes(40), 4),
        "one-byte-blocks": signature(b"VNKSI", 1),
        "short-block-lies": signature(b"abcdefghxy", 8)[:-32 - 22] + block_fields(b"VNKSIGNA") + bytes(32),
        "header-one-short": signature(digits, 8, 8),
        # Version 2: digests cut to 4 bytes (the least) and to 7; equal
        # blocks, which a cut digest shares with more windows.
        "v2-worked-example": signature(digits, 8, digest_bytes=4),
        "v2-zeros": signature(bytes(40), 4, digest_bytes=7),
        "v2-empty-source": signature(b"", 64, digest_bytes=16),
        "v2-own-magic": signature(b"VNKSIGNA", 4, digest_bytes=5),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


def byteranges_seeds():
    """Range answers: a multipart body as a server sends it, and the header
    values the same target parses."""
    folder = os.path.join(HERE, "corpus", "byteranges")
    os.makedirs(folder, exist_ok=True)
    seeds = {
        "two-parts": (b"\r\n--B\r\nContent-Range: bytes 0-2/10\r\n\r\nabc\r\n"
                      b"--B\r\nContent-Range: bytes 5-6/10\r\n\r\nde\r\n--B--\r\n"),
        "content-range": b"bytes 0-99/1000",
        "content-type": b'multipart/byteranges; boundary="B"',
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
    delta_seeds()
    round_trip_seeds()
    version2_seeds()
    signature_seeds()
    byteranges_seeds()
