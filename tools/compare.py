"""Compares two files with varnick and prints a short summary.

usage: python tools/compare.py SOURCE TARGET [BLOCK_SIZE]
"""
import sys
import time

import varnick

STATES = {varnick.DIFF_SAME: "same", varnick.DIFF_DIFF: "diff", varnick.DIFF_NEW: "new"}


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    block_size = int(argv[3]) if len(argv) == 4 else 0
    started = time.perf_counter()
    result = varnick.calculate_diff_infos(argv[1], argv[2], block_size)
    elapsed = time.perf_counter() - started
    infos = result["infos"]
    reused = sum(i["target_size"] for i in infos if i["source_offset"] != -1)
    new = sum(i["target_size"] for i in infos if i["source_offset"] == -1)
    total = reused + new
    print(f"state: {STATES[result['state']]}")
    print(f"records: {sum(i['source_offset'] != -1 for i in infos)} match, "
          f"{sum(i['source_offset'] == -1 for i in infos)} new data")
    print(f"bytes: {reused} reused ({100 * reused / total if total else 0:.1f}%), {new} new")
    print(f"elapsed: {elapsed:.3f} s")
    return 0 if result["state"] == varnick.DIFF_SAME else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
