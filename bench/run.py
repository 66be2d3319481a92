"""Times varnick against rdiff and xdelta3 on generated data.

usage: python bench/run.py [--size MIB] [--repeat N] [--block-size N] [--cases a,b]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import datasets  # noqa: E402

VARNICK_CALL = (
    "import sys, varnick\n"
    "varnick.calculate_diff_infos(sys.argv[1], sys.argv[2], int(sys.argv[3]))\n"
)


THREADS_CALL = (
    "import sys, threading, time, varnick\n"
    "pairs = [(sys.argv[1], sys.argv[2]), (sys.argv[3], sys.argv[4])]\n"
    "bs = int(sys.argv[5])\n"
    "t = time.perf_counter()\n"
    "for s, d in pairs: varnick.calculate_diff_infos(s, d, bs)\n"
    "serial = time.perf_counter() - t\n"
    "threads = [threading.Thread(target=varnick.calculate_diff_infos, args=(s, d, bs)) for s, d in pairs]\n"
    "t = time.perf_counter()\n"
    "[x.start() for x in threads]; [x.join() for x in threads]\n"
    "print(serial, time.perf_counter() - t)\n"
)


def measure(commands):
    """Runs the commands one after the other; returns (seconds, peak RSS in
    MiB), the peak being the largest of any one command."""
    import time
    elapsed, peak = 0.0, 0
    for command in commands:
        started = time.perf_counter()
        process = subprocess.Popen(command, stdout=subprocess.DEVNULL)
        _, status, usage = os.wait4(process.pid, 0)
        elapsed += time.perf_counter() - started
        if status != 0:
            raise SystemExit(f"failed ({status}): {' '.join(command)}")
        peak = max(peak, usage.ru_maxrss // 1024)
    return elapsed, peak


def delta_tools(source, target, block_size, scratch):
    """Commands that write a delta file, and the file each writes."""
    found = {"varnick": ([["varnick", "delta", source, target, os.path.join(scratch, "varnick.delta"),
                           "--block-size", str(block_size), "--quiet"]], os.path.join(scratch, "varnick.delta"))}
    signature = os.path.join(scratch, "sig")
    if shutil.which("rdiff"):
        found["rdiff"] = ([["rdiff", "-f", "-b", str(block_size), "signature", source, signature],
                           ["rdiff", "-f", "delta", signature, target, os.path.join(scratch, "rdiff.delta")]],
                          os.path.join(scratch, "rdiff.delta"))
    if shutil.which("xdelta3"):
        found["xdelta3"] = ([["xdelta3", "-e", "-f", "-s", source, target, os.path.join(scratch, "x.delta")]],
                            os.path.join(scratch, "x.delta"))
    return found


def tools(source, target, block_size, scratch):
    signature, delta = os.path.join(scratch, "sig"), os.path.join(scratch, "delta")
    found = {"varnick": [[sys.executable, "-c", VARNICK_CALL, source, target, str(block_size)]]}
    if shutil.which("rdiff"):
        found["rdiff"] = [["rdiff", "-f", "-b", str(block_size), "signature", source, signature],
                          ["rdiff", "-f", "delta", signature, target, delta]]
    if shutil.which("xdelta3"):
        found["xdelta3"] = [["xdelta3", "-e", "-f", "-s", source, target, delta]]
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=128, help="MiB per file (default 128)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--block-size", type=int, default=64)
    parser.add_argument("--cases", default="identical,edited,unrelated,low-entropy")
    parser.add_argument("--data", default=os.path.join(tempfile.gettempdir(), "varnick-bench"))
    parser.add_argument("--no-peers", action="store_true", help="time varnick alone")
    parser.add_argument("--deltas", action="store_true",
                        help="compare delta files instead: varnick delta against rdiff delta and xdelta3")
    args = parser.parse_args()

    size = args.size * datasets.MIB
    # Generated in a child: the peak resident size that a measured command
    # reports includes what this process held when it forked that command.
    subprocess.run([sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]); import datasets; "
                    "datasets.make(sys.argv[2], int(sys.argv[3]))",
                    os.path.dirname(os.path.abspath(__file__)), args.data, str(size)], check=True)
    cases = datasets.make(args.data, size)
    if args.deltas:
        print(f"{args.size} MiB files, block length {args.block_size}, median of {args.repeat}")
        print(f"{'case':<12} {'tool':<8} {'seconds':>8} {'delta bytes':>14} {'% of target':>12}")
        with tempfile.TemporaryDirectory() as scratch:
            for name in args.cases.split(","):
                source, target = cases[name]
                for tool, (steps, output) in delta_tools(source, target, args.block_size, scratch).items():
                    median = statistics.median(measure(steps)[0] for _ in range(args.repeat))
                    size = os.path.getsize(output)
                    print(f"{name:<12} {tool:<8} {median:8.2f} {size:14d} {100 * size / os.path.getsize(target):11.2f}%")
                    sys.stdout.flush()
        return
    print(f"{args.size} MiB files, block length {args.block_size}, median of {args.repeat}")
    print(f"{'case':<12} {'tool':<8} {'seconds':>8} {'MB/s':>8} {'peak MiB':>9} {'peer/varnick':>13}")
    with tempfile.TemporaryDirectory() as scratch:
        for name in args.cases.split(","):
            source, target = cases[name]
            commands = tools(source, target, args.block_size, scratch)
            if args.no_peers:
                commands = {"varnick": commands["varnick"]}
            times = {tool: [] for tool in commands}
            peaks = {tool: 0 for tool in commands}
            for _ in range(args.repeat):  # alternate the tools within each repetition
                for tool, steps in commands.items():
                    seconds, peak = measure(steps)
                    times[tool].append(seconds)
                    peaks[tool] = max(peaks[tool], peak)
            ours = statistics.median(times["varnick"])
            target_mb = os.path.getsize(target) / 1e6
            for tool in commands:
                median = statistics.median(times[tool])
                ratio = "" if tool == "varnick" else f"{median / ours:.2f}x"
                print(f"{name:<12} {tool:<8} {median:8.2f} {target_mb / median:8.1f} {peaks[tool]:9d} {ratio:>13}")
            sys.stdout.flush()
    # Two comparisons in two threads against the same two one after the other.
    if "edited" in cases and "identical" in cases and os.cpu_count() >= 2:
        runs = []
        for _ in range(args.repeat):
            out = subprocess.run([sys.executable, "-c", THREADS_CALL, *cases["edited"], *cases["identical"],
                                  str(args.block_size)], check=True, capture_output=True, text=True).stdout
            runs.append(tuple(map(float, out.split())))
        serial = statistics.median(r[0] for r in runs)
        parallel = statistics.median(r[1] for r in runs)
        print(f"two threads: {parallel:.2f} s against {serial:.2f} s one after the other = {parallel / serial:.2f}x")


if __name__ == "__main__":
    main()
