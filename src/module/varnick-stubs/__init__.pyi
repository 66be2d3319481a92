from typing import Callable, Final, Iterable, List, Optional, Protocol, TypedDict, Union

from _typeshed import ReadableBuffer, StrOrBytesPath

__version__: str

DIFF_ERROR: Final[int]
DIFF_SAME: Final[int]
DIFF_DIFF: Final[int]
DIFF_NEW: Final[int]
DIFF_DELETE: Final[int]
DIFF_RENAME: Final[int]

class DiffInfo(TypedDict):
    """One range of the target: found at `source_offset` of the source, or new (-1)."""

    target_offset: int
    target_size: int
    source_offset: int

class DiffResult(TypedDict):
    """`state` is DIFF_SAME, DIFF_DIFF or DIFF_NEW; `infos` covers the target in order."""

    state: int
    infos: List[DiffInfo]

def calculate_diff_infos(
    source_path: StrOrBytesPath, target_path: StrOrBytesPath, block_size: int = 0, /
) -> DiffResult:
    """Calculate diff infos by rolling hash algorithm."""

class DeltaError(ValueError):
    """A malformed delta or signature; .offset is the byte offset of the problem, or None."""

    offset: Optional[int]

class WrongSourceError(DeltaError):
    """A delta applied to a source other than the one it was made from (its size or SHA-256 differ)."""

class FetchError(OSError):
    """A fetch that failed on the network's side: an HTTP error status (.status), no answer, a bad
    answer, or a file on the server that is not the one its signature describes (.status None)."""

    status: Optional[int]
    url: Optional[str]

# The file objects the file functions stream through: binary, open, with
# readinto() or read() on the reading side and write() on the writing side.
class _ReadsInto(Protocol):
    def readinto(self, buffer: bytearray, /) -> Optional[int]: ...

class _Reads(Protocol):
    def read(self, size: int, /) -> bytes: ...

class _Writes(Protocol):
    def write(self, data: bytes, /) -> object: ...

_Readable = Union[StrOrBytesPath, _ReadsInto, _Reads]
_Writable = Union[StrOrBytesPath, _Writes]
# Called with (done_bytes, total_bytes).
_Progress = Optional[Callable[[int, int], object]]

def delta(source: ReadableBuffer, target: ReadableBuffer, *, level: int = 3, block_size: int = 0) -> bytes: ...
def patch(source: ReadableBuffer, delta: ReadableBuffer) -> bytes: ...
def signature(source: ReadableBuffer, *, block_size: int = 0) -> bytes: ...
def delta_from_signature(signature: ReadableBuffer, target: ReadableBuffer, *, level: int = 3) -> bytes: ...
def file_delta(
    source_path: StrOrBytesPath,
    target_path: StrOrBytesPath,
    delta: _Writable,
    *,
    level: int = 3,
    block_size: int = 0,
    progress: _Progress = None,
) -> None: ...
def file_patch(
    source_path: StrOrBytesPath, delta: _Readable, output_path: StrOrBytesPath, *, progress: _Progress = None
) -> None: ...
def file_signature(
    source_path: StrOrBytesPath,
    signature: _Writable,
    *,
    block_size: int = 0,
    for_fetch: bool = False,
    progress: _Progress = None,
) -> None: ...
def file_delta_from_signature(
    signature: _Readable, target_path: StrOrBytesPath, delta: _Writable, *, level: int = 3, progress: _Progress = None
) -> None: ...
def fetch(
    url: str,
    output_path: StrOrBytesPath,
    *,
    signature: Optional[StrOrBytesPath] = None,
    seeds: Iterable[StrOrBytesPath] = (),
    connections: int = 4,
    progress: _Progress = None,
) -> None: ...
