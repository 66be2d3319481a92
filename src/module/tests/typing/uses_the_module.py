# Must type-check: how callers use the module.
import pathlib
from typing import List, Optional

import varnick

result: varnick.DiffResult = varnick.calculate_diff_infos("a", "b")
sized = varnick.calculate_diff_infos("a", "b", 4096)
state: int = sized["state"]
new_bytes: List[int] = [info["target_size"] for info in result["infos"] if info["source_offset"] == -1]
same = result["state"] == varnick.DIFF_SAME
from_paths = varnick.calculate_diff_infos(pathlib.Path("a"), b"b")
version: str = varnick.__version__

# The delta functions, over buffers and over files and file objects.
import io
import mmap
import socket
import sys

delta: bytes = varnick.delta(b"old", bytearray(b"new"), level=19, block_size=64)
rebuilt: bytes = varnick.patch(memoryview(b"old"), delta)
signature: bytes = varnick.signature(b"old", block_size=4096)
from_signature: bytes = varnick.delta_from_signature(signature, b"new", level=1)


def show(done: int, total: int) -> None:
    print(f"{done}/{total}")


varnick.file_delta("old", pathlib.Path("new"), "delta", progress=show)
varnick.file_delta("old", "new", sys.stdout.buffer, level=9)
with open("delta", "rb") as stream:
    varnick.file_patch(b"old", stream, "rebuilt")
varnick.file_patch("old", socket.socket().makefile("rb"), "rebuilt", progress=None)
varnick.file_signature("old", io.BytesIO(), block_size=1024)
varnick.file_signature("old", "old.vsig", for_fetch=True)
varnick.file_delta_from_signature(io.BytesIO(signature), "new", "delta", progress=lambda d, t: None)
with open("old", "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
    varnick.patch(mapped, delta)
try:
    varnick.patch(b"", b"")
except varnick.WrongSourceError as wrong:
    offset: Optional[int] = wrong.offset
except varnick.DeltaError as error:
    print(error.offset)

# Updating a file from a web server.
varnick.fetch("https://example.org/app.img", "app.img")
varnick.fetch(
    "https://example.org/app.img",
    pathlib.Path("app.img"),
    signature="app.img.vsig",
    seeds=[pathlib.Path("old.img"), b"older.img"],
    connections=8,
    progress=show,
)
try:
    varnick.fetch("https://example.org/app.img", "app.img", seeds=("old.img",))
except varnick.FetchError as failed:
    status: Optional[int] = failed.status
    url: Optional[str] = failed.url
    print(failed.errno, status, url)
