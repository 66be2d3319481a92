"""run.py --fetch: updating a file from a plain web server.

The publisher serves NEW and its metadata from nginx on 127.0.0.1; the client
holds OLD and updates it. varnick signature + varnick fetch against zsyncmake +
zsync and casync make + casync extract (each at its default block or chunk
length; varnick at --block-size when given, else signature --for-fetch). Per tool:
the metadata's size, the publishing time, the client's time (median), the
bytes nginx sent (metadata included) and the requests it answered, the
client's peak memory. Every result must equal NEW byte for byte. With a
baseline (another build's varnick, run.py --baseline PATH), that build is
measured too, in the same run, as "baseline".
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src", "fetch", "tests"))
from fetch_servers import NGINX, Nginx  # noqa: E402

MIB = 1 << 20
TIME = shutil.which("time")


def shifted(source, path):
    """The source with 64 KiB inserted at a third and 1 MiB deleted at two
    thirds: everything after each moves by an amount no block length divides."""
    if os.path.exists(path) and os.path.getsize(path) == os.path.getsize(source) + 64 * 1024 - MIB:
        return path
    size = os.path.getsize(source)
    insert_at, delete_at = size // 3, 2 * size // 3
    with open(source, "rb") as s, open(path + ".part", "wb") as out:
        out.write(s.read(insert_at))
        out.write(os.urandom(64 * 1024))
        out.write(s.read(delete_at - insert_at))
        s.seek(delete_at + MIB)
        shutil.copyfileobj(s, out, 4 * MIB)
    os.replace(path + ".part", path)
    return path


def run_measured(command, cwd=None):
    """(seconds, peak MiB) of one command; its own peak, from GNU time."""
    os.sync()
    wrapped = [TIME, "-f", "%M", "-o", "/dev/stderr"] + command if TIME else command
    started = time.perf_counter()
    done = subprocess.run(wrapped, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - started
    if done.returncode != 0:
        raise SystemExit(f"failed ({done.returncode}): {' '.join(command)}\n{done.stderr.decode(errors='replace')}")
    peak = int(done.stderr.split()[-1]) // 1024 if TIME else 0
    return seconds, peak


def link(path, folder, name):
    target = os.path.join(folder, name)
    if os.path.exists(target):
        os.unlink(target)
    try:
        os.link(path, target)
    except OSError:
        shutil.copyfile(path, target)
    return target


PEERS = ("zsync", "casync")


# The varnick commands measured: this one, and a baseline build when given.
VARNICK = {"varnick": "varnick"}
# Each varnick's client once more ("NAME --seed" rows), writing a new file
# with the old copy as a seed, as zsync -i OLD -o OUT is timed here: the same
# work as zsync's, whose old copy is removed before its timer starts.
# Updating the old copy in place (the rows above) also frees the old
# version's blocks when the replaced file is closed: 0.2-0.3 s a GiB on ext4
# mounted with discard, of which dropping its cached pages is 0.08 s. zsync
# -o OLD pays none of it: it keeps the old copy as OLD.zs-old.


def seeded(tool):
    """The varnick build a seeded row runs, or None for any other row."""
    return tool[: -len(" --seed")] if tool.endswith(" --seed") and tool[: -len(" --seed")] in VARNICK else None


def tools(peers):
    # Each build's seeded row right after its own, whose signature it reads.
    found = [row for tool in VARNICK for row in (tool, tool + " --seed")]
    if "zsync" in peers and shutil.which("zsyncmake") and shutil.which("zsync"):
        found.append("zsync")
    if "casync" in peers and shutil.which("casync"):
        found.append("casync")
    return found


def publish(tool, new, www, server, block_size):
    """Commands that make the metadata in www, and the metadata's files."""
    if seeded(tool):
        return [], []  # that build's signature, published already
    if tool in VARNICK:
        sig = os.path.join(www, "new.vsig")
        # A baseline older than format version 2 takes --block-size alone.
        size_option = ["--block-size", str(block_size)] if block_size else []
        if tool == "varnick" or not block_size:
            size_option.append("--for-fetch")
        return [[VARNICK[tool], "signature", new, sig, "--quiet", *size_option]], [sig]
    if tool == "zsync":
        meta = os.path.join(www, "new.zsync")
        return [["zsyncmake", "-u", server.url("new"), "-o", meta, new]], [meta]
    store = os.path.join(www, "store")
    shutil.rmtree(store, ignore_errors=True)
    index = os.path.join(www, "new.caibx")
    return [["casync", "make", "--store=" + store, index, new]], [index]


def client(tool, server, old, out, scratch):
    shutil.copyfile(old, out)
    if tool in VARNICK:
        return [VARNICK[tool], "fetch", server.url("new"), out, "--quiet"]
    if seeded(tool):
        os.unlink(out)
        return [VARNICK[seeded(tool)], "fetch", server.url("new"), out, "--seed", old, "--quiet"]
    if tool == "zsync":
        # zsync takes the old copy as a seed and writes a new file.
        os.unlink(out)
        return ["zsync", "-q", "-i", old, "-o", out, server.url("new.zsync")]
    os.unlink(out)
    return ["casync", "extract", "--store=" + server.url("store"), "--seed=" + old, server.url("new.caibx"), out]


def same(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def run(names, pairs, scratch, repeat, block_size, peers=PEERS):
    if NGINX is None:
        raise SystemExit("--fetch needs nginx (apt-get install -y nginx)")
    print(f"{'case':<10} {'tool':<8} {'meta bytes':>11} {'publish s':>10} {'client s':>9} {'sent bytes':>12} "
          f"{'requests':>8} {'client MiB':>10} {'zsync/us':>9}")
    summary = []
    for name in names:
        old, new = pairs[name]
        www = os.path.join(scratch, "www")
        shutil.rmtree(www, ignore_errors=True)
        os.makedirs(www)
        prefix = os.path.join(scratch, "nginx")
        shutil.rmtree(prefix, ignore_errors=True)
        os.makedirs(prefix)
        import pathlib
        server = Nginx(pathlib.Path(www), pathlib.Path(prefix))
        try:
            served = link(new, www, "new")
            times = {}
            publish_times = {}
            for tool in tools(peers):
                # Publishing, the median of `repeat` too: it is short, and
                # the machine may be shared.
                published_runs = []
                for _ in range(repeat):
                    commands, metadata = publish(tool, served, www, server, block_size)
                    published_runs.append(sum(run_measured(c)[0] for c in commands))
                published = statistics.median(published_runs)
                meta_bytes = sum(os.path.getsize(m) for m in metadata) if metadata else 0
                if tool == "casync":
                    meta_bytes += sum(f.stat().st_size for f in pathlib.Path(www, "store").rglob("*") if f.is_file())
                out = os.path.join(scratch, "out")
                runs = []
                for _ in range(repeat):
                    command = client(tool, server, old, out, scratch)
                    logged_before = len(server.requests())
                    seconds, peak = run_measured(command, cwd=scratch)
                    logged = server.requests()[logged_before:]
                    if not same(out, new):
                        raise SystemExit(f"{tool} did not rebuild {name}")
                    runs.append((seconds, peak, sum(sent for _, sent, _ in logged), len(logged)))
                seconds = statistics.median(r[0] for r in runs)
                times[tool] = seconds
                peak = max(r[1] for r in runs)
                sent, requests = runs[-1][2], runs[-1][3]
                if tool == "zsync":
                    publish_times["zsync"] = published
                else:
                    publish_times.setdefault(tool, published)
                ratio = f"{times['zsync'] / seconds:.1f}x" if "zsync" in times and (tool in VARNICK or seeded(tool)) else ""
                meta = "" if seeded(tool) else meta_bytes if tool != "casync" else f"{meta_bytes}*"
                print(f"{name:<10} {tool:<14} {meta:>11} {published:10.2f} {seconds:9.2f} {sent:12d} {requests:8d} "
                      f"{peak:10d} {ratio:>9}")
                sys.stdout.flush()
            if "zsync" in times:
                for tool in VARNICK:
                    summary.append(f"{name:<10} {tool}: client zsync {times['zsync']:.2f} s / {times[tool]:.2f} s = "
                                   f"{times['zsync'] / times[tool]:.1f}x; publishing zsyncmake "
                                   f"{publish_times['zsync']:.2f} s / {publish_times[tool]:.2f} s = "
                                   f"{publish_times['zsync'] / publish_times[tool]:.1f}x")
                for tool in VARNICK:
                    row = tool + " --seed"
                    summary.append(f"{name:<10} {row}: client zsync {times['zsync']:.2f} s / {times[row]:.2f} s = "
                                   f"{times['zsync'] / times[row]:.1f}x")
        finally:
            server.stop()
    for line in summary:
        print(line)
    print("* casync's metadata counts its index and its chunk store, which the publisher keeps beside the file")
