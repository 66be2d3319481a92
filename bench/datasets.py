"""Deterministic benchmark data: a source and several targets made from it.

Every file is written in pieces of at most a few MiB, so that sizes of a GiB
and more are generated without holding a file in memory. The bytes depend on
the size and the seed alone, and the files are reused when present.
"""
import os
import random

MIB = 1 << 20
PIECE = 4 * MIB


def _random_file(out, size, rng):
    left = size
    while left:
        piece = min(left, PIECE)
        out.write(rng.randbytes(piece))
        left -= piece


def _copy(source, out, start, end):
    """Writes source[start:end] (clipped to the file) to `out`."""
    source.seek(start)
    left = end - start
    while left > 0:
        piece = source.read(min(left, PIECE))
        if not piece:
            break
        out.write(piece)
        left -= len(piece)


def _edited_file(source_path, out, edits, rng):
    """A copy of the source with `edits` scattered inserts, deletes and
    replacements of 1-1000 bytes."""
    length = os.path.getsize(source_path)
    positions = sorted(rng.randrange(length) for _ in range(edits))
    last = 0
    with open(source_path, "rb") as source:
        for at in positions:
            if at < last:
                continue
            _copy(source, out, last, at)
            size = rng.randint(1, 1000)
            kind = rng.choice(("insert", "delete", "replace"))
            if kind == "insert":
                out.write(rng.randbytes(size))
                last = at
            elif kind == "delete":
                last = at + size
            else:
                out.write(rng.randbytes(size))
                last = at + size
        _copy(source, out, last, length)


def _low_entropy_file(out, size, rng):
    """Zero runs, a repeated 4 KiB pattern, a 100-byte record tiled across
    block edges and a small alphabet, in stretches of varying length."""
    pattern = rng.randbytes(4096)
    record = rng.randbytes(100)
    written = 0
    while written < size:
        kind = rng.randrange(4)
        length = rng.randint(4096, 256 * 1024)
        if kind == 0:
            stretch = bytes(length)
        elif kind == 1:
            stretch = (pattern * (length // 4096 + 1))[:length]
        elif kind == 2:
            stretch = (record * (length // 100 + 1))[:length]
        else:
            stretch = bytes(rng.choice(b"ACGT") for _ in range(min(length, 16384))) * (length // 16384 + 1)
        stretch = stretch[:size - written]
        out.write(stretch)
        written += len(stretch)


def _write(path, fill, *args):
    """Writes `path` through a temporary name, so that a file present under
    its own name is always complete."""
    partial = path + ".part"
    with open(partial, "wb") as out:
        fill(out, *args)
    os.replace(partial, path)


def copy_of(path: str) -> str:
    """A copy of `path` beside it (made once), for tools that refuse one file
    as both source and target."""
    copy = path[:-len(".bin")] + "-copy.bin"
    if not os.path.exists(copy) or os.path.getsize(copy) != os.path.getsize(path):
        with open(path, "rb") as source:
            _write(copy, lambda out: _copy(source, out, 0, os.path.getsize(path)))
    return copy


def make(folder: str, size: int, seed: int = 1) -> dict:
    """Writes the data sets for `size` bytes into `folder` (reused when
    present) and returns {case name: (source path, target path)}."""
    os.makedirs(folder, exist_ok=True)
    tag = f"{size}-{seed}"
    paths = {name: os.path.join(folder, f"{name}-{tag}.bin")
             for name in ("source", "edited", "unrelated", "lowsource", "lowtarget")}
    if not all(os.path.exists(p) for p in paths.values()):
        rng = random.Random(seed)  # one stream for all five files, in this order
        _write(paths["source"], _random_file, size, rng)
        _write(paths["edited"], lambda out: _edited_file(paths["source"], out, 100, rng))
        _write(paths["unrelated"], _random_file, size, rng)
        _write(paths["lowsource"], _low_entropy_file, size, rng)
        _write(paths["lowtarget"], lambda out: _edited_file(paths["lowsource"], out, 100, rng))
    return {
        "identical": (paths["source"], paths["source"]),
        "edited": (paths["source"], paths["edited"]),
        "unrelated": (paths["source"], paths["unrelated"]),
        "low-entropy": (paths["lowsource"], paths["lowtarget"]),
    }
