"""A comparison whose index cannot fit in what the process may take is
refused before it reads anything, rather than killed by the system."""
import os
import subprocess
import sys

import pytest

CALL = """
import resource, sys, varnick
if sys.argv[3] != "unlimited":
    limit = int(sys.argv[3])
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    varnick.calculate_diff_infos(sys.argv[1], sys.argv[2], 1)
except MemoryError as error:
    print("MemoryError:", error)
"""


UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.parametrize("source_size, address_space", [
    (64 << 30, "unlimited"),
    pytest.param(1 << 30, str(4 << 30), marks=pytest.mark.skipif(
        UNDER_ASAN, reason="AddressSanitizer reserves more address space than any limit here")),
])
def test_an_index_that_cannot_fit_raises_memory_error_at_once(files, source_size, address_space):
    source = files.path("source")
    with open(source, "wb") as sparse:
        sparse.truncate(source_size)
    target = files.write("target", b"x" * 1000)
    shown = subprocess.run([sys.executable, "-c", CALL, source, target, address_space],
                           capture_output=True, timeout=60, text=True)
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.startswith("MemoryError: comparing with this source at this block length would take about ")
