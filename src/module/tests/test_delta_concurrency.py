"""The delta functions from many threads, processes and machines at once,
and stopped by Ctrl-C."""
import concurrent.futures
import multiprocessing
import os
import subprocess
import sys
import textwrap

import pytest

import varnick
from conftest import random_bytes


def pairs_on_disk(files, count):
    base = random_bytes(400_000, 30)
    pairs = []
    for i in range(count):
        target = base[: 7000 * (i + 1)] + random_bytes(900, 40 + i) + base[9000 * (i + 1):]
        pairs.append((files.write(f"s{i}", base), files.write(f"t{i}", target), files.path(f"d{i}"),
                      files.path(f"o{i}")))
    return pairs


def test_threads_get_the_serial_results(files):
    pairs = [(open(s, "rb").read(), open(t, "rb").read()) for s, t, _, _ in pairs_on_disk(files, 6)]
    serial = [varnick.delta(s, t, block_size=64) for s, t in pairs]

    def work(i):
        source, target = pairs[i % len(pairs)]
        delta = varnick.delta(source, target, block_size=64)
        signature = varnick.signature(source, block_size=64)
        return delta, varnick.patch(source, delta), varnick.patch(source, varnick.delta_from_signature(signature, target))

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        for i, (delta, rebuilt, from_signature) in enumerate(pool.map(work, range(4 * len(pairs)))):
            assert delta == serial[i % len(pairs)]
            assert rebuilt == from_signature == pairs[i % len(pairs)][1]


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_a_process_pool_maps_the_file_functions(files, method):
    sources, targets, deltas, outputs = zip(*pairs_on_disk(files, 4))
    context = multiprocessing.get_context(method)
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as pool:
        list(pool.map(varnick.file_delta, sources, targets, deltas))
        list(pool.map(varnick.file_patch, sources, deltas, outputs))
    for target, output in zip(targets, outputs):
        assert open(output, "rb").read() == open(target, "rb").read()


def test_a_dask_cluster_rebuilds_every_target(files):
    distributed = pytest.importorskip("distributed")
    sources, targets, deltas, outputs = zip(*pairs_on_disk(files, 6))
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, dashboard_address=None,
                                  host="127.0.0.1") as cluster, distributed.Client(cluster) as client:
        client.gather(client.map(varnick.file_delta, sources, targets, deltas, pure=False))
        client.gather(client.map(varnick.file_patch, sources, deltas, outputs, pure=False))
        assert len(client.scheduler_info()["workers"]) == 2
    for target, output in zip(targets, outputs):
        assert open(output, "rb").read() == open(target, "rb").read()


def test_ctrl_c_ends_every_delta_function_leaving_no_temporary(files):
    # Each call is timed whole; then SIGINT arrives at a fraction of that
    # time after the call starts, and the call must end with KeyboardInterrupt
    # soon after, with nothing left in the folder but the inputs.
    size = 192 << 20
    for name, seed in (("source", 50), ("target", 51)):
        with open(files.path(name), "wb") as out:
            for _ in range(size >> 24):
                out.write(os.urandom(1 << 24))
    code = f"""
        import os, signal, threading, time, varnick
        folder = {str(files.root)!r}
        path = lambda name: os.path.join(folder, name)
        source, target = open(path("source"), "rb").read(), open(path("target"), "rb").read()
        varnick.file_delta(path("source"), path("target"), path("delta"))
        varnick.file_signature(path("source"), path("sig"))
        calls = {{
            "delta": lambda: varnick.delta(source, target),
            "patch": lambda: varnick.patch(source, open(path("delta"), "rb").read()),
            "file_delta": lambda: varnick.file_delta(path("source"), path("target"), path("out")),
            "file_patch": lambda: varnick.file_patch(path("source"), path("delta"), path("out")),
            "file_signature": lambda: varnick.file_signature(path("target"), path("out")),
            "file_delta_from_signature": lambda: varnick.file_delta_from_signature(path("sig"), path("target"),
                                                                                   path("out")),
        }}
        def timed(call):
            started = time.monotonic()
            call()
            if os.path.exists(path("out")):
                os.unlink(path("out"))
            return time.monotonic() - started
        for name, call in calls.items():
            # The faster of two: the first may wait on a cold cache.
            full = min(timed(call), timed(call))
            # A loaded machine may run the timer after the call has ended:
            # then the interrupt lands after it, is taken, and the call is
            # tried again, up to five times.
            for attempt in range(5):
                sent = []
                def interrupt():
                    sent.append(time.monotonic())
                    os.kill(os.getpid(), signal.SIGINT)
                timer = threading.Timer(full * 0.3, interrupt)
                started = time.monotonic()
                timer.start()
                returned = None
                try:
                    call()
                    returned = time.monotonic()
                    timer.join()
                    time.sleep(0.5)
                except KeyboardInterrupt:
                    if returned is None:
                        ended = time.monotonic()
                        print(name, full, ended - started, ended - sent[0], " ".join(sorted(os.listdir(folder))))
                        break
                if os.path.exists(path("out")):
                    os.unlink(path("out"))
            else:
                print(name, "returned")
    """
    completed = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                               timeout=600, env={**os.environ, "VARNICK_THREADS": "2"})
    assert completed.returncode == 0, completed.stderr
    lines = completed.stdout.splitlines()
    assert len(lines) == 6, completed.stdout
    for line in lines:
        assert not line.endswith(" returned"), line
        name, full, call, latency, *left = line.split()
        assert float(call) < float(full) * 0.8 and float(latency) < 1.0, line
        assert left == ["delta", "sig", "source", "target"], line
