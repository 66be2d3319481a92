"""Deterministic benchmark data: a source and several targets made from it."""
import os
import random

MIB = 1 << 20


def _random_file(path, size, rng):
    with open(path, "wb") as out:
        left = size
        while left:
            piece = min(left, 4 * MIB)
            out.write(rng.randbytes(piece))
            left -= piece


def _edited(data: bytes, edits: int, rng) -> bytes:
    """`edits` scattered inserts, deletes and replacements of 1-1000 bytes."""
    positions = sorted(rng.randrange(len(data)) for _ in range(edits))
    pieces, last = [], 0
    for at in positions:
        if at < last:
            continue
        pieces.append(data[last:at])
        size = rng.randint(1, 1000)
        kind = rng.choice(("insert", "delete", "replace"))
        if kind == "insert":
            pieces.append(rng.randbytes(size))
            last = at
        elif kind == "delete":
            last = at + size
        else:
            pieces.append(rng.randbytes(size))
            last = at + size
    pieces.append(data[last:])
    return b"".join(pieces)


def _low_entropy(size: int, rng) -> bytes:
    """Zero runs, a repeated 4 KiB pattern, a 100-byte record tiled across
    block edges and a small alphabet, in stretches of varying length."""
    pattern = rng.randbytes(4096)
    record = rng.randbytes(100)
    out = bytearray()
    while len(out) < size:
        kind = rng.randrange(4)
        length = rng.randint(4096, 256 * 1024)
        if kind == 0:
            out += bytes(length)
        elif kind == 1:
            out += (pattern * (length // 4096 + 1))[:length]
        elif kind == 2:
            out += (record * (length // 100 + 1))[:length]
        else:
            out += bytes(rng.choice(b"ACGT") for _ in range(min(length, 16384))) * (length // 16384 + 1)
    return bytes(out[:size])


def make(folder: str, size: int, seed: int = 1) -> dict:
    """Writes the data sets for `size` bytes into `folder` (reused when
    present) and returns {case name: (source path, target path)}."""
    os.makedirs(folder, exist_ok=True)
    tag = f"{size}-{seed}"
    paths = {name: os.path.join(folder, f"{name}-{tag}.bin")
             for name in ("source", "edited", "unrelated", "lowsource", "lowtarget")}
    if not all(os.path.exists(p) for p in paths.values()):
        rng = random.Random(seed)
        _random_file(paths["source"], size, rng)
        with open(paths["source"], "rb") as f:
            source = f.read()
        with open(paths["edited"], "wb") as f:
            f.write(_edited(source, 100, rng))
        del source
        _random_file(paths["unrelated"], size, rng)
        low = _low_entropy(size, rng)
        with open(paths["lowsource"], "wb") as f:
            f.write(low)
        with open(paths["lowtarget"], "wb") as f:
            f.write(_edited(low, 100, rng))
    return {
        "identical": (paths["source"], paths["source"]),
        "edited": (paths["source"], paths["edited"]),
        "unrelated": (paths["source"], paths["unrelated"]),
        "low-entropy": (paths["lowsource"], paths["lowtarget"]),
    }
