"""run.py --signatures: a delta made from the source's signature alone.

varnick signature + varnick delta --signature against rdiff signature + rdiff
delta, at one block length for both; each delta is applied (varnick patch,
rdiff patch) and must rebuild the target byte for byte. rdiff runs with its
default strong sums, and also with -S 16 and -S -1 (the shortest it allows
for the source's size); the variant with the smallest signature is timed
too, and it is the one the targets are checked against.
"""
import os
import shutil
import statistics
import struct
import subprocess
import sys

RDIFF_HASHES = {0x72730136: "md4", 0x72730137: "blake2", 0x72730146: "rabinkarp+md4",
                0x72730147: "rabinkarp+blake2"}
RDIFF_SUMS = {"rdiff": [], "rdiff -S 16": ["-S", "16"], "rdiff -S -1": ["-S", "-1"]}
ENGINE_STAGES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                             "build", "bench", "engine_stages")
MIB = 1 << 20
# A command's own peak, from GNU time: what wait4 reports for a child of this
# process includes this process's resident size when it forked the child.
TIME = shutil.which("time")


def rdiff_sums(signature):
    """What an rdiff signature's header says: (its sums, strong sum bytes)."""
    with open(signature, "rb") as f:
        magic, _, strong = struct.unpack(">III", f.read(12))
    return RDIFF_HASHES.get(magic, hex(magic)), strong


def steps(tool, source, target, block_size, scratch, level):
    """(signature, delta and patch commands, the signature, the delta, the
    file the patch rebuilds) of one tool."""
    stem = os.path.join(scratch, tool.replace(" ", ""))
    sig, delta, rebuilt = stem + ".sig", stem + ".delta", stem + ".out"
    if tool == "varnick":
        make = ["varnick", "delta", "--signature", sig, target, delta, "--quiet"]
        if level is not None:
            make += ["--level", str(level)]
        return ([["varnick", "signature", source, sig, "--block-size", str(block_size), "--quiet"], make,
                 ["varnick", "patch", source, delta, rebuilt]], sig, delta, rebuilt)
    return ([["rdiff", "-f", "-b", str(block_size), *RDIFF_SUMS[tool], "signature", source, sig],
             ["rdiff", "-f", "delta", sig, target, delta],
             ["rdiff", "-f", "patch", source, delta, rebuilt]], sig, delta, rebuilt)


def index_size(source, target, block_size):
    """The index of a two-file comparison in MiB, from engine_stages when it
    is built; None otherwise."""
    if not os.path.exists(ENGINE_STAGES):
        return None
    out = subprocess.run([ENGINE_STAGES, source, target, str(block_size)], capture_output=True, text=True,
                         check=True).stdout
    return float(out.split("index memory ")[1].split()[0])


def measured(command, env, pin, measure, scratch):
    """(seconds, peak resident MiB) of one command."""
    if TIME is None:
        return measure([pin + command], env)
    report = os.path.join(scratch, "peak")
    seconds, _ = measure([pin + [TIME, "-f", "%M", "-o", report] + command], env)
    with open(report) as f:
        return seconds, int(f.read().split()[-1]) // 1024


def ratio(ours, theirs):
    return ours / max(theirs, 1e-9)


def run(names, cases, effective, scratch, pin, env_for, measure, same_bytes, repeat, level):
    if TIME is None:
        print("peaks as wait4 reports them (GNU time not installed): at least this process's own size")
    print("RSS: peak resident MiB; strong: rdiff's strong sum bytes; rebuilt: patch output equals the target; "
          "varnick/this: the ratios of sizes and of times (targets: under 1, and under 0.33 for times)")
    print(f"{'case':<12} {'tool':<12} {'strong':>6} {'sig bytes':>11} {'sig s':>6} {'sig RSS':>7} "
          f"{'delta bytes':>11} {'delta s':>7} {'dlt RSS':>7} {'rebuilt':>7}   varnick/this: "
          f"{'sig':>5} {'sig t':>5} {'delta':>5} {'dlt t':>5}")
    ratios = {}  # {"default" or "smallest": {case: varnick/rdiff of sig size, sig time, delta size, delta time}}
    loads, broken = [], []
    for name in names:
        source, target = cases[name]
        block_size = effective[name]
        found = {tool: steps(tool, source, target, block_size, scratch, level) for tool in ("varnick", *RDIFF_SUMS)}
        # Every rdiff variant signs once; the default and the smallest are timed.
        strong, sig_sizes = {}, {}
        for tool in RDIFF_SUMS:
            commands, sig, _, _ = found[tool]
            measured(commands[0], env_for(tool), pin, measure, scratch)
            sums, strong[tool] = rdiff_sums(sig)
            sig_sizes[tool] = os.path.getsize(sig)
        smallest = min(sig_sizes, key=sig_sizes.get)
        timed = ["varnick", "rdiff"] + ([smallest] if smallest != "rdiff" else [])
        times = {tool: ([], []) for tool in timed}
        peaks = {tool: [0, 0] for tool in timed}
        for _ in range(repeat):  # alternate the tools within each repetition
            for tool in timed:
                commands = found[tool][0]
                for step in (0, 1):
                    seconds, peak = measured(commands[step], env_for(tool), pin, measure, scratch)
                    times[tool][step].append(seconds)
                    peaks[tool][step] = max(peaks[tool][step], peak)
        rows = {}
        for tool in timed:
            commands, sig, delta, rebuilt = found[tool]
            measured(commands[2], env_for(tool), pin, measure, scratch)
            rebuilt_ok = same_bytes(rebuilt, target)
            os.unlink(rebuilt)
            rows[tool] = (os.path.getsize(sig), statistics.median(times[tool][0]),
                          os.path.getsize(delta), statistics.median(times[tool][1]), rebuilt_ok)
        ours = rows["varnick"]
        for tool in timed:
            sig_bytes, sig_s, delta_bytes, delta_s, rebuilt_ok = rows[tool]
            shown = f"{'':>6}" if tool == "varnick" else f"{strong[tool]:>6}"
            line = (f"{name:<12} {tool:<12} {shown} {sig_bytes:11d} {sig_s:6.2f} {peaks[tool][0]:7d} "
                    f"{delta_bytes:11d} {delta_s:7.2f} {peaks[tool][1]:7d} {'yes' if rebuilt_ok else 'NO':>7}")
            if tool != "varnick":
                r = (ratio(ours[0], sig_bytes), ratio(ours[1], sig_s), ratio(ours[2], delta_bytes),
                     ratio(ours[3], delta_s))
                if tool == "rdiff":
                    ratios.setdefault("default", {})[name] = r
                if tool == smallest:
                    ratios.setdefault("smallest", {})[name] = r
                line += f"   {'':13} {r[0]:5.2f} {r[1]:5.2f} {r[2]:5.2f} {r[3]:5.2f}"
            print(line)
        print(f"{name:<12} block length {block_size}; rdiff {sums}, strong sums of {strong['rdiff']} bytes "
              f"(default) and {strong['rdiff -S -1']} (-S -1); signature bytes "
              + ", ".join(f"{tool} {sig_sizes[tool]}" for tool in RDIFF_SUMS))
        broken += [f"{name} {tool}" for tool in timed if not rows[tool][4]]
        # The signature load against the index of a two-file delta.
        two_file = os.path.join(scratch, "two-file.delta")
        _, two_file_peak = measured(["varnick", "delta", source, target, two_file, "--block-size", str(block_size),
                                     "--quiet"], env_for("varnick"), pin, measure, scratch)
        loads.append((name, peaks["varnick"][1], ours[0] / MIB, two_file_peak,
                      index_size(source, target, block_size), os.path.getsize(two_file), ours[2]))
        for tool in found:
            for path in found[tool][1:3]:
                if os.path.exists(path):
                    os.unlink(path)
        os.unlink(two_file)
        sys.stdout.flush()

    print("signature load: peak MiB of varnick delta --signature (its signature's MiB) against a two-file "
          "varnick delta (peak MiB, its index's MiB from engine_stages)")
    for name, peak, sig_mib, two_file_peak, index, two_file_bytes, sig_delta_bytes in loads:
        shown = f"{index:.1f}" if index is not None else "n/a (build engine_stages, see README)"
        print(f"{name:<12} --signature {peak:5d} MiB (signature {sig_mib:.1f}) against two-file "
              f"{two_file_peak:5d} MiB (index {shown}); delta bytes {sig_delta_bytes} against {two_file_bytes}")

    def verdict(which, label):
        found = ratios.get(which, {})
        checks = (("signature smaller", 0, 1.0), ("delta smaller", 2, 1.0),
                  ("signature 3x faster", 1, 1 / 3), ("delta 3x faster", 3, 1 / 3))
        parts, held = [], True
        for text, at, limit in checks:
            failed = [f"{name} {r[at]:.2f}" for name, r in found.items() if not r[at] < limit]
            held &= not failed
            parts.append(f"{text}: " + ("yes" if not failed else "no (" + ", ".join(failed) + ")"))
        held &= not broken
        parts.append("round trips: " + ("yes" if not broken else "no (" + ", ".join(broken) + ")"))
        print(f"targets against {label}: " + "; ".join(parts) + f" => {'hold' if held else 'do NOT hold'}")

    verdict("smallest", "rdiff's smallest signature")
    if ratios.get("default") != ratios.get("smallest"):
        verdict("default", "rdiff with its default sums")
