"""HDiffPatch through its Python wrapper (PyPI's hdiffpatch), as a command
that bench/run.py can time and measure like the others:

    python hdiffpatch_tool.py best|fast SOURCE TARGET DELTA
    python hdiffpatch_tool.py patch SOURCE DELTA OUTPUT

best: its full diff, LZMA2-compressed (its smallest); fast: with its match
cache and zstd at level 3. The wrapper works in memory, as the library does.
"""
import sys

import hdiffpatch


def main():
    mode, source, second, output = sys.argv[1:5]
    with open(source, "rb") as f:
        old = f.read()
    with open(second, "rb") as f:
        data = f.read()
    if mode == "patch":
        result = hdiffpatch.apply(old, data)
    elif mode == "best":
        result = hdiffpatch.diff(old, data, hdiffpatch.COMPRESSION_LZMA2, validate=False)
    elif mode == "fast":
        result = hdiffpatch.diff(old, data, hdiffpatch.ZStdConfig(level=3), validate=False, big_cache_match=True)
    else:
        raise SystemExit(f"unknown mode {mode}")
    with open(output, "wb") as f:
        f.write(result)


if __name__ == "__main__":
    main()
