# Must type-check: how callers use the module.
import pathlib
from typing import List

import varnick

result: varnick.DiffResult = varnick.calculate_diff_infos("a", "b")
sized = varnick.calculate_diff_infos("a", "b", 4096)
state: int = sized["state"]
new_bytes: List[int] = [info["target_size"] for info in result["infos"] if info["source_offset"] == -1]
same = result["state"] == varnick.DIFF_SAME
from_paths = varnick.calculate_diff_infos(pathlib.Path("a"), b"b")
version: str = varnick.__version__
