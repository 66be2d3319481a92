"""Times varnick against rdiff, xdelta3 and zstd --patch-from on generated data.

usage: python bench/run.py [--size MIB] [--repeat N] [--block-size N] [--cases a,b]
                           [--cpus LIST] [--threads N] [--peers a,b] [--no-peers] [--deltas]
                           [--level N] [--levels 3,19] [--baseline BIN] [--signatures] [--fetch]
                           [--python]

Besides the generated cases (identical, edited, unrelated, low-entropy),
--cases takes real-looking pairs made from what the machine has
(real_pairs.py): stdlib-tar, libpython, sqlite, ext4-image, and update pairs
of published artefacts: numpy-so, libarrow, sqlalchemy-tar, deb-data-tar.
With --deltas, each tool makes a delta and applies it; the sizes, both times
and both peaks are printed, against xdelta3 -e -9 -s, zstd --patch-from,
bsdiff (Debian's bsdiff/bspatch) and HDiffPatch (PyPI's hdiffpatch, through
hdiffpatch_tool.py: best and fast), each rebuild checked against its target;
--levels times varnick at each level given, --baseline an earlier build
beside it; each varnick's peak is given as a share of twice the source's
size plus 64 MiB. With --signatures (signatures.py),
varnick signature + varnick delta --signature against rdiff signature + rdiff
delta at one block length (the module's default unless --block-size), on the
generated and the real pairs: sizes, times, peak memory, the round trip.
With --fetch (fetch.py), updating OLD from NEW served by nginx on loopback:
varnick signature + fetch against zsyncmake + zsync and casync, on the edited,
shifted and unrelated cases and the stdlib-tar pair.
With --python (python_calls.py), the module's delta functions: varnick.delta
over bytes against file_delta and the command, varnick.patch and file_patch,
and both against bsdiff4 (pip install bsdiff4) on the real pairs.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import datasets  # noqa: E402
import python_calls  # noqa: E402
import real_pairs  # noqa: E402
import fetch  # noqa: E402
import signatures  # noqa: E402

REAL_CASES = ("stdlib-tar", "libpython", "sqlite", "ext4-image")
# Update pairs made by no one here (real_pairs.PUBLISHED and a Debian package).
UPDATE_CASES = ("numpy-so", "libarrow", "sqlalchemy-tar", "deb-data-tar", "sqlite")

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

PEERS = ("rdiff", "xdelta3", "zstd", "bsdiff", "hdiffpatch")
HDIFFPATCH_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hdiffpatch_tool.py")


def installed(peer):
    if peer == "hdiffpatch":
        import importlib.util
        return importlib.util.find_spec("hdiffpatch") is not None
    return shutil.which(peer) is not None
# What one runs to make a small patch with zstd: the strongest regular level,
# a window that covers any source zstd takes in this mode, all cores.
ZSTD_FLAGS = ["-19", "--long=31", "-T0"]
ZSTD_MAX_FILE = 1 << 31  # zstd refuses larger files with --patch-from


def default_block_size(source_size):
    """The module's choice for a block length of 0: the smallest power of two,
    at least 64, for which the source holds at most 2^23 whole blocks."""
    if source_size == 0:
        return 4096
    block_size = 64
    while source_size // block_size > 1 << 23 and block_size < 1 << 26:
        block_size *= 2
    return block_size


def measure(commands, env):
    """Runs the commands one after the other; returns (seconds, peak RSS in
    MiB), the peak being the largest of any one command."""
    elapsed, peak = 0.0, 0
    for command in commands:
        # Written data of the commands before goes to the disk first, so that
        # a command that flushes its output (varnick does) does not wait for
        # theirs (rdiff and xdelta3 flush nothing).
        os.sync()
        started = time.perf_counter()
        process = subprocess.Popen(command, stdout=subprocess.DEVNULL, env=env)
        _, status, usage = os.wait4(process.pid, 0)
        elapsed += time.perf_counter() - started
        if status != 0:
            raise SystemExit(f"failed ({status}): {' '.join(command)}")
        peak = max(peak, usage.ru_maxrss // 1024)
    return elapsed, peak


def zstd_fits(source, target):
    return max(os.path.getsize(source), os.path.getsize(target)) <= ZSTD_MAX_FILE


def peer_commands(source, target, block_size, scratch, peers):
    """{peer: (commands, the delta file written)} for the peers wanted;
    `block_size` is the effective length (never 0)."""
    found = {}
    signature = os.path.join(scratch, "sig")
    if "rdiff" in peers:
        delta = os.path.join(scratch, "rdiff.delta")
        found["rdiff"] = ([["rdiff", "-f", "-b", str(block_size), "signature", source, signature],
                           ["rdiff", "-f", "delta", signature, target, delta]], delta)
    if "xdelta3" in peers:
        delta = os.path.join(scratch, "x.delta")
        found["xdelta3"] = ([["xdelta3", "-e", "-f", "-s", source, target, delta]], delta)
    if "zstd" in peers and zstd_fits(source, target):
        delta = os.path.join(scratch, "zstd.delta")
        if os.path.samefile(source, target):  # zstd refuses one file as both
            target = datasets.copy_of(target)
        found["zstd"] = ([["zstd", *ZSTD_FLAGS, f"--patch-from={source}", target, "-o", delta, "-f", "-qq"]],
                         delta)
    return found


def delta_tools(source, target, block_size, scratch, peers, levels, baseline=None):
    """{tool: (commands that write a delta, the delta, commands that apply it
    to the source, the file they rebuild)}; varnick once per level asked
    (None: its default), and the `baseline` command (an earlier build) too
    when given, as "base"."""
    rebuilt = os.path.join(scratch, "rebuilt")
    found = {}
    for command, prefix in [("varnick", "varnick")] + ([(baseline, "base")] if baseline else []):
        for level in levels:
            name = prefix if level is None else f"{prefix}-{level}"
            delta = os.path.join(scratch, f"{name}.delta")
            make = [command, "delta", source, target, delta, "--block-size", str(block_size), "--quiet"]
            if level is not None:
                make += ["--level", str(level)]
            found[name] = ([make], delta, [[command, "patch", source, delta, rebuilt]], rebuilt)
    if "xdelta3" in peers:
        delta = os.path.join(scratch, "x.delta")
        found["xdelta3-9"] = ([["xdelta3", "-e", "-9", "-f", "-s", source, target, delta]], delta,
                              [["xdelta3", "-d", "-f", "-s", source, delta, rebuilt]], rebuilt)
    if "zstd" in peers and zstd_fits(source, target):
        delta = os.path.join(scratch, "zstd.delta")
        if os.path.samefile(source, target):  # zstd refuses one file as both
            target = datasets.copy_of(target)
        found["zstd"] = ([["zstd", *ZSTD_FLAGS, f"--patch-from={source}", target, "-o", delta, "-f", "-qq"]], delta,
                         [["zstd", "-d", "--long=31", f"--patch-from={source}", delta, "-o", rebuilt, "-f", "-qq"]],
                         rebuilt)
    if "bsdiff" in peers:
        delta = os.path.join(scratch, "bsdiff.delta")
        found["bsdiff"] = ([["bsdiff", source, target, delta]], delta, [["bspatch", source, rebuilt, delta]], rebuilt)
    if "hdiffpatch" in peers:
        for mode in ("best", "fast"):
            delta = os.path.join(scratch, f"hdiff-{mode}.delta")
            found[f"hdiff-{mode}"] = ([[sys.executable, HDIFFPATCH_TOOL, mode, source, target, delta]], delta,
                                      [[sys.executable, HDIFFPATCH_TOOL, "patch", source, delta, rebuilt]], rebuilt)
    return found


def tools(source, target, block_size, effective, scratch, peers):
    found = {"varnick": [[sys.executable, "-c", VARNICK_CALL, source, target, str(block_size)]]}
    found.update({peer: steps for peer, (steps, _) in peer_commands(source, target, effective, scratch, peers).items()})
    return found


def datasets_equal(a, b):
    """Whether two files hold the same bytes, read a piece at a time."""
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as x, open(b, "rb") as y:
        while True:
            p, q = x.read(datasets.PIECE), y.read(datasets.PIECE)
            if p != q:
                return False
            if not p:
                return True


def allowed_cpus(pin):
    """The number of CPUs a measured command may run on."""
    out = subprocess.run([*pin, sys.executable, "-c", "import os; print(len(os.sched_getaffinity(0)))"],
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"cannot pin to those CPUs: {out.stderr.strip()}")
    return int(out.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=128, help="MiB per file (default 128)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--block-size", type=int,
                        help="default 64 (with --signatures: 0); 0: the module's default for the source's size")
    parser.add_argument("--cases", help="default identical,edited,unrelated,low-entropy (with --signatures: "
                        "and " + ",".join(REAL_CASES) + ")")
    parser.add_argument("--data", default=os.path.join(tempfile.gettempdir(), "varnick-bench"))
    parser.add_argument("--cpus", help="run every measured command under taskset -c CPUS (e.g. 0,1 or 0-3)")
    parser.add_argument("--threads", type=int, help="VARNICK_THREADS for varnick (unset when not given)")
    parser.add_argument("--peers", help="peers to time, of " + ",".join(PEERS) + " (with --fetch: of " +
                        ",".join(fetch.PEERS) + ")")
    parser.add_argument("--no-peers", action="store_true", help="time varnick alone")
    parser.add_argument("--deltas", action="store_true",
                        help="compare delta files instead: varnick delta against the peers' delta files")
    parser.add_argument("--level", type=int, help="varnick delta --level (its default when not given)")
    parser.add_argument("--levels", help="with --deltas: varnick delta at each of these levels (e.g. 3,19)")
    parser.add_argument("--signatures", action="store_true",
                        help="compare deltas made from a signature: varnick against rdiff")
    parser.add_argument("--fetch", action="store_true",
                        help="compare updates from a web server: varnick fetch against zsync and casync")
    parser.add_argument("--baseline", help="with --fetch or --deltas: another build's varnick command, measured "
                        "beside this one in the same run")
    parser.add_argument("--python", action="store_true",
                        help="time the module's delta functions over bytes and files, and against bsdiff4")
    args = parser.parse_args()
    if args.python and args.cases is None:
        args.cases = "edited,unrelated,stdlib-tar,libpython,sqlite"
    if args.block_size is None:
        args.block_size = 0 if args.fetch or args.signatures else 64
    if args.cases is None and args.fetch:
        args.cases = "edited,shifted,unrelated,stdlib-tar"
    if args.cases is None:
        args.cases = "identical,edited,unrelated,low-entropy" + ("," + ",".join(REAL_CASES) if args.signatures else "")
    if args.threads is not None and args.threads < 1:
        parser.error("--threads takes a positive count")
    known = fetch.PEERS if args.fetch else PEERS
    if args.peers is None:
        args.peers = ",".join(known)
    unknown = set(args.peers.split(",")) - set(known)
    if unknown:
        parser.error(f"unknown peers: {','.join(sorted(unknown))}")

    pin = ["taskset", "-c", args.cpus] if args.cpus else []
    cpu_count = allowed_cpus(pin)
    env = {k: v for k, v in os.environ.items() if k != "VARNICK_THREADS"}
    varnick_env = dict(env)
    if args.threads is not None:
        varnick_env["VARNICK_THREADS"] = str(args.threads)
    wanted = [] if args.no_peers else [p for p in args.peers.split(",") if p]
    peers = [p for p in wanted if installed(p)]

    size = args.size * datasets.MIB
    # Generated in a child: the peak resident size that a measured command
    # reports includes what this process held when it forked that command.
    subprocess.run([sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]); import datasets; "
                    "datasets.make(sys.argv[2], int(sys.argv[3]))",
                    os.path.dirname(os.path.abspath(__file__)), args.data, str(size)], check=True)
    cases = datasets.make(args.data, size)
    if args.fetch:
        cases["shifted"] = (cases["edited"][0],
                            fetch.shifted(cases["edited"][0], os.path.join(args.data, f"shifted-{size}-1.bin")))
    names = args.cases.split(",")
    cases.update(real_pairs.make(args.data, [n for n in names if n in REAL_CASES + UPDATE_CASES]))
    missing_cases = [n for n in names if n not in cases]
    if missing_cases:
        print(f"cases left out (not on this machine): {','.join(missing_cases)}")
        names = [n for n in names if n in cases]
    effective = {name: args.block_size or default_block_size(os.path.getsize(cases[name][0])) for name in names}

    lengths = "/".join(str(n) for n in sorted(set(effective.values())))
    block = f"block length {lengths}" if args.block_size else f"block length 0 (module default: {lengths})"
    if args.fetch and not args.block_size:
        block = "varnick signature --for-fetch"
    cpus = f"CPUs {args.cpus} ({cpu_count})" if args.cpus else f"all {cpu_count} CPUs"
    threads = f"VARNICK_THREADS={args.threads}" if args.threads is not None else "VARNICK_THREADS unset"
    print(f"{args.size} MiB files, {block}, median of {args.repeat}, {cpus}, {threads}")
    if args.fetch:
        if args.baseline:
            fetch.VARNICK["baseline"] = os.path.abspath(args.baseline)
        with tempfile.TemporaryDirectory() as scratch:
            fetch.run(names, cases, scratch, args.repeat, args.block_size, [] if args.no_peers else args.peers.split(","))
        return
    if args.signatures:
        if not shutil.which("rdiff"):
            raise SystemExit("--signatures needs rdiff (apt-get install -y rdiff)")
        if pin:
            print("pinned: " + " ".join(pin))
        with tempfile.TemporaryDirectory() as scratch:
            signatures.run(names, cases, effective, scratch, pin, lambda t: varnick_env if t == "varnick" else env,
                           measure, datasets_equal, args.repeat, args.level)
        return
    if args.python:
        generated = [n for n in names if n not in REAL_CASES + UPDATE_CASES]
        real = [n for n in names if n in REAL_CASES + UPDATE_CASES]
        python_calls.run(generated, cases, real, pin, varnick_env, measure, datasets_equal, args.repeat)
        return
    notes = []
    if "rdiff" in peers:
        notes.append(f"rdiff signature -b {lengths} + delta")
    if "xdelta3" in peers:
        notes.append("xdelta3 -e -s")
    if "bsdiff" in peers:
        notes.append("bsdiff/bspatch")
    if "hdiffpatch" in peers:
        notes.append("HDiffPatch best (LZMA2) and fast (match cache, zstd 3)")
    if "zstd" in peers:
        notes.append(f"zstd {' '.join(ZSTD_FLAGS)} --patch-from (identical: a copy of the source as target)")
        if not all(zstd_fits(*cases[name]) for name in names):
            notes.append("zstd skipped over 2 GiB (--patch-from refuses it)")
    missing = [p for p in wanted if p not in peers]
    if missing:
        notes.append(f"not installed: {','.join(missing)}")
    if notes:
        print("peers: " + "; ".join(notes))
    if pin:
        print("pinned: " + " ".join(pin))

    def env_for(tool):
        return varnick_env if tool == "varnick" else env

    if args.deltas:
        print(f"{'case':<14} {'tool':<11} {'delta s':>8} {'delta MiB':>9} {'apply s':>8} {'apply MiB':>9} "
              f"{'delta bytes':>14} {'% of target':>12} {'/xdelta3-9':>10} {'/zstd':>6}")
        levels = [int(n) for n in args.levels.split(",")] if args.levels else [args.level]
        with tempfile.TemporaryDirectory() as scratch:
            for name in names:
                source, target = cases[name]
                found = delta_tools(source, target, args.block_size, scratch, peers, levels, args.baseline)
                peaks = {}
                sizes, made_in = {}, {}
                for tool, (steps, output, apply, rebuilt) in found.items():
                    steps = [pin + step for step in steps]
                    made = [measure(steps, env_for(tool)) for _ in range(args.repeat)]
                    median = statistics.median(seconds for seconds, _ in made)
                    made_peak = max(peak for _, peak in made)
                    peaks[tool] = made_peak
                    made_in[tool] = median
                    sizes[tool] = os.path.getsize(output)
                    applied = [measure([pin + step for step in apply], env_for(tool)) for _ in range(args.repeat)]
                    apply_median = statistics.median(seconds for seconds, _ in applied)
                    apply_peak = max(peak for _, peak in applied)
                    if not datasets_equal(rebuilt, target):
                        raise SystemExit(f"{tool} did not rebuild the target of {name}")
                    os.unlink(rebuilt)
                    ratio = f"{sizes[tool] / sizes['xdelta3-9']:.2f}" if "xdelta3-9" in sizes else ""
                    of_zstd = f"{sizes[tool] / sizes['zstd']:.2f}" if "zstd" in sizes else ""
                    print(f"{name:<14} {tool:<11} {median:8.2f} {made_peak:9d} {apply_median:8.2f} {apply_peak:9d} "
                          f"{sizes[tool]:14d} {100 * sizes[tool] / max(1, os.path.getsize(target)):11.2f}% "
                          f"{ratio:>10} {of_zstd:>6}")
                    sys.stdout.flush()
                # What making a delta may take: twice the source plus 64 MiB.
                bound = 2 * os.path.getsize(source) / datasets.MIB + 64
                for tool in (t for t in sizes if t.startswith(("varnick", "base"))):
                    print(f"{name:<14} {tool} peak {peaks[tool]} MiB = {peaks[tool] / bound:.2f} of "
                          f"2 x source + 64 MiB ({bound:.0f} MiB)")
                smallest = [t for t in ("bsdiff", "hdiff-best") if t in sizes]
                if smallest:
                    peer = min(smallest, key=lambda t: sizes[t])
                    for tool in (t for t in sizes if t.startswith(("varnick", "base"))):
                        faster = (f", {made_in['hdiff-best'] / max(made_in[tool], 1e-9):.1f}x faster than hdiff-best"
                                  if "hdiff-best" in made_in else "")
                        print(f"{name:<14} {tool}/{peer} = {sizes[tool] / max(1, sizes[peer]):.2f}{faster}")
                if "xdelta3-9" in sizes:
                    for tool in (t for t in sizes if t.startswith("varnick")):
                        print(f"{name:<14} {tool}/xdelta3-9 = {sizes[tool] / max(1, sizes['xdelta3-9']):.2f}")
                if "zstd" in sizes:
                    for tool in (t for t in sizes if t.startswith("varnick")):
                        print(f"{name:<14} {tool}/zstd = {sizes[tool] / max(1, sizes['zstd']):.2f}")
        return
    print(f"{'case':<12} {'tool':<8} {'seconds':>8} {'MB/s':>8} {'peak MiB':>9} {'peer/varnick':>13}")
    standing = []
    with tempfile.TemporaryDirectory() as scratch:
        for name in names:
            source, target = cases[name]
            commands = tools(source, target, args.block_size, effective[name], scratch, peers)
            times = {tool: [] for tool in commands}
            peaks = {tool: 0 for tool in commands}
            for _ in range(args.repeat):  # alternate the tools within each repetition
                for tool, steps in commands.items():
                    seconds, peak = measure([pin + step for step in steps], env_for(tool))
                    times[tool].append(seconds)
                    peaks[tool] = max(peaks[tool], peak)
            medians = {tool: statistics.median(times[tool]) for tool in commands}
            ours = medians["varnick"]
            target_mb = os.path.getsize(target) / 1e6
            for tool, median in medians.items():
                ratio = "" if tool == "varnick" else f"{median / ours:.2f}x"
                print(f"{name:<12} {tool:<8} {median:8.2f} {target_mb / median:8.1f} {peaks[tool]:9d} {ratio:>13}")
            sys.stdout.flush()
            rivals = {tool: median for tool, median in medians.items() if tool != "varnick"}
            if rivals:
                fastest = min(rivals, key=rivals.get)
                factor = ours / rivals[fastest]
                standing.append(f"{name:<12} " + (f"behind the fastest: {factor:.1f}x ({fastest})" if factor > 1
                                                  else f"ahead of every peer: {factor:.2g}x of {fastest}"))
    for line in standing:
        print(line)
    # Two comparisons in two threads against the same two one after the other.
    if "edited" in cases and "identical" in cases and cpu_count >= 2:
        runs = []
        for _ in range(args.repeat):
            out = subprocess.run([*pin, sys.executable, "-c", THREADS_CALL, *cases["edited"], *cases["identical"],
                                  str(args.block_size)], check=True, capture_output=True, text=True,
                                 env=varnick_env).stdout
            runs.append(tuple(map(float, out.split())))
        serial = statistics.median(r[0] for r in runs)
        parallel = statistics.median(r[1] for r in runs)
        print(f"two threads: {parallel:.2f} s against {serial:.2f} s one after the other = {parallel / serial:.2f}x")


if __name__ == "__main__":
    main()
