import os
from typing import Final, List, TypedDict, Union

# What CPython's own file functions accept as a path.
_StrOrBytesPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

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
    source_path: _StrOrBytesPath, target_path: _StrOrBytesPath, block_size: int = 0, /
) -> DiffResult:
    """Calculate diff infos by rolling hash algorithm."""
