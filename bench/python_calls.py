"""The delta functions as Python calls them (run.py --python): time and peak
memory of varnick.delta over bytes against varnick.file_delta over the same
data in files and the command, varnick.patch and file_patch, and
varnick.delta and varnick.patch against bsdiff4 (PyPI), the bytes-in library
Python update tools use, on the real-looking pairs.

Every measured call runs in a child of its own, so that its peak resident
size is its own: the child reads what the call takes as bytes, notes its
peak so far, makes the call and reports the seconds and both peaks.
"""
import os
import statistics
import subprocess
import sys
import tempfile

CHILD = r"""
import json, resource, sys, time
call, paths = sys.argv[1], sys.argv[2:]
call, _, level = call.partition("@")
level = int(level or 3)
def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
import varnick
if call.startswith("bsdiff4"):
    import bsdiff4
def read(path):
    with open(path, "rb") as f:
        return f.read()
if call == "delta":
    source, target = read(paths[0]), read(paths[1])
    run = lambda: varnick.delta(source, target, level=level)
elif call == "file_delta":
    run = lambda: varnick.file_delta(paths[0], paths[1], paths[2])
elif call == "patch":
    source, delta = read(paths[0]), read(paths[1])
    run = lambda: varnick.patch(source, delta)
elif call == "file_patch":
    run = lambda: varnick.file_patch(paths[0], paths[1], paths[2])
elif call == "bsdiff4.diff":
    source, target = read(paths[0]), read(paths[1])
    run = lambda: bsdiff4.diff(source, target)
elif call == "bsdiff4.patch":
    source, delta = read(paths[0]), read(paths[1])
    run = lambda: bsdiff4.patch(source, delta)
before = peak()
started = time.perf_counter()
result = run()
seconds = time.perf_counter() - started
if len(paths) > 2 and isinstance(result, bytes):
    with open(paths[2], "wb") as out:
        out.write(result)
print(json.dumps({"seconds": seconds, "peak": peak(), "before": before}))
"""


def call(name, paths, pin, env):
    os.sync()
    out = subprocess.run([*pin, sys.executable, "-c", CHILD, name, *paths], check=True, capture_output=True,
                         text=True, env=env).stdout
    import json
    return json.loads(out)


def median_of(name, paths, pin, env, repeat):
    runs = [call(name, paths, pin, env) for _ in range(repeat)]
    return {"seconds": statistics.median(r["seconds"] for r in runs), "peak": max(r["peak"] for r in runs),
            "before": min(r["before"] for r in runs)}


def mib(path):
    return os.path.getsize(path) / (1 << 20)


def run(names, cases, real_names, pin, env, measure, same_bytes, repeat):
    """`names` of generated cases for the in-memory figures, `real_names` for
    the comparison with bsdiff4."""
    with tempfile.TemporaryDirectory() as scratch:
        delta_path, rebuilt = os.path.join(scratch, "delta"), os.path.join(scratch, "rebuilt")
        print(f"{'case':<12} {'call':<22} {'seconds':>8} {'peak MiB':>9} {'inputs MiB':>10}  verdict")
        for name in names:
            source, target = cases[name]
            command_seconds, command_peak = measure([pin + ["varnick", "delta", source, target, delta_path]], env)
            in_memory = median_of("delta", [source, target], pin, env, repeat)
            in_files = median_of("file_delta", [source, target, delta_path], pin, env, repeat)
            inputs = mib(source) + mib(target)
            time_ratio = in_memory["seconds"] / in_files["seconds"]
            allowed = inputs + 1.1 * command_peak
            print(f"{name:<12} {'varnick delta (command)':<22} {command_seconds:8.2f} {command_peak:9d}")
            print(f"{name:<12} {'file_delta':<22} {in_files['seconds']:8.2f} {in_files['peak']:9.0f}")
            print(f"{name:<12} {'delta (bytes)':<22} {in_memory['seconds']:8.2f} {in_memory['peak']:9.0f} "
                  f"{inputs:10.0f}  {time_ratio:.2f}x file_delta's time (at most 1.15); peak "
                  f"{in_memory['peak']:.0f} of at most {allowed:.0f} (inputs + 1.1x the command's)")
            patched = median_of("patch", [source, delta_path], pin, env, repeat)
            by_file = median_of("file_patch", [source, delta_path, rebuilt], pin, env, repeat)
            if not same_bytes(rebuilt, target):
                raise SystemExit(f"file_patch did not rebuild the target of {name}")
            os.unlink(rebuilt)
            bound = mib(source) + mib(target) + mib(delta_path) + 40
            print(f"{name:<12} {'patch (bytes)':<22} {patched['seconds']:8.2f} {patched['peak']:9.0f} "
                  f"{mib(source) + mib(delta_path):10.0f}  peak {patched['peak']:.0f} of at most {bound:.0f} "
                  f"(source + delta + output + 40)")
            print(f"{name:<12} {'file_patch':<22} {by_file['seconds']:8.2f} {by_file['peak']:9.0f} "
                  f"{0:10.0f}  peak {by_file['peak']:.0f} MiB whatever the size")
            sys.stdout.flush()
        try:
            import bsdiff4  # noqa: F401
        except ImportError:
            print("bsdiff4 is not installed (pip install bsdiff4): no comparison with it")
            return
        print(f"\n{'case':<12} {'call':<16} {'seconds':>8} {'peak MiB':>9} {'delta bytes':>12}  against bsdiff4")
        bsdiff_delta, bsdiff_rebuilt = os.path.join(scratch, "bsdiff"), os.path.join(scratch, "bsdiff-rebuilt")
        for name in real_names:
            source, target = cases[name]
            theirs = call("bsdiff4.diff", [source, target, bsdiff_delta], pin, env)  # minutes: once
            their_patch = median_of("bsdiff4.patch", [source, bsdiff_delta, bsdiff_rebuilt], pin, env, repeat)
            # The fastest level, then the default, whose delta is applied.
            for level in (1, 3):
                ours = median_of(f"delta@{level}", [source, target, delta_path], pin, env, repeat)
                print(f"{name:<12} {'varnick.delta -' + str(level):<16} {ours['seconds']:8.2f} {ours['peak']:9.0f} "
                      f"{os.path.getsize(delta_path):12d}  {theirs['seconds'] / ours['seconds']:.0f}x faster "
                      f"(at least 50)")
            our_patch = median_of("patch", [source, delta_path, rebuilt], pin, env, repeat)
            for path in (rebuilt, bsdiff_rebuilt):
                if not same_bytes(path, target):
                    raise SystemExit(f"{path} is not the target of {name}")
            print(f"{name:<12} {'bsdiff4.diff':<16} {theirs['seconds']:8.2f} {theirs['peak']:9.0f} "
                  f"{os.path.getsize(bsdiff_delta):12d}")
            print(f"{name:<12} {'varnick.patch':<16} {our_patch['seconds']:8.2f} {our_patch['peak']:9.0f} {'':12}  "
                  f"{their_patch['seconds'] / our_patch['seconds']:.2f}x bsdiff4.patch's speed (at least 1)")
            print(f"{name:<12} {'bsdiff4.patch':<16} {their_patch['seconds']:8.2f} {their_patch['peak']:9.0f}")
            sys.stdout.flush()
