"""Threads, the interpreter lock, leaks, failing reads and files that change."""
import os
import shutil
import subprocess
import sys
import textwrap
import threading

import pytest

import varnick
from conftest import check_rebuilds, random_bytes

HERE = os.path.dirname(os.path.abspath(__file__))


def run_python(code: str, timeout: float, env=None) -> str:
    """Runs `code` in a fresh interpreter; a deadlock fails by timeout."""
    completed = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                               timeout=timeout, env={**os.environ, **(env or {})})
    assert completed.returncode == 0, completed.stderr
    return completed.stdout


def test_eight_threads_get_the_serial_results(files):
    base = random_bytes(300_000, 10)
    pairs = []
    for i in range(4):
        edited = base[: 1000 * (i + 1)] + random_bytes(500, 20 + i) + base[2000 * (i + 1):]
        pairs.append((files.write(f"s{i}", base), files.write(f"t{i}", edited)))
        pairs.append((files.write(f"same{i}", base), files.path(f"same{i}")))
    out = run_python(f"""
        import threading, varnick
        pairs = {pairs!r}
        serial = [varnick.calculate_diff_infos(s, t, 64) for s, t in pairs]
        for round in range(5):
            results = [None] * len(pairs)
            def work(i):
                results[i] = varnick.calculate_diff_infos(*pairs[i], 64)
            threads = [threading.Thread(target=work, args=(i,)) for i in range(len(pairs))]
            for t in threads: t.start()
            for t in threads: t.join()
            assert results == serial, round
        print("ok")
    """, timeout=120)
    assert out.strip() == "ok"


def test_other_threads_run_during_a_comparison(files):
    # About a second of scanning on unrelated data; a counting thread must
    # make progress meanwhile, which it cannot while the lock is held.
    source = files.write("source", random_bytes(2_000_000, 11))
    target = files.write("target", random_bytes(16_000_000, 12))
    out = run_python(f"""
        import threading, time, varnick
        ticks = 0
        stop = False
        def count():
            global ticks
            while not stop:
                ticks += 1
                time.sleep(0.001)
        counter = threading.Thread(target=count)
        counter.start()
        time.sleep(0.05)
        before = ticks
        started = time.perf_counter()
        varnick.calculate_diff_infos({source!r}, {target!r}, 64)
        elapsed = time.perf_counter() - started
        during = ticks - before
        stop = True
        counter.join()
        print(during, elapsed)
    """, timeout=120)
    during, elapsed = out.split()
    # With the lock held the counter would stall for the whole call.
    assert int(during) >= max(5, float(elapsed) * 1000 * 0.2)


def test_many_calls_leave_memory_and_objects_flat(files):
    source = files.write("source", random_bytes(20_000, 13))
    target = files.write("target", random_bytes(10_000, 13) + b"new" + random_bytes(5_000, 14))
    out = run_python(f"""
        import gc, varnick
        def rss_kib():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * 4
        def calls(n):
            for _ in range(n):
                varnick.calculate_diff_infos({source!r}, {target!r}, 16)
                varnick.calculate_diff_infos({source!r}, {target!r})
                try:
                    varnick.calculate_diff_infos({source!r}, "/nonexistent/target")
                except RuntimeError:
                    pass
                for bad in (("a",), ("a", "b", -1), ("a", "b", 2**40)):
                    try:
                        varnick.calculate_diff_infos(*bad)
                    except (TypeError, ValueError, OverflowError):
                        pass
        calls(1000)
        gc.collect()
        rss, objects = rss_kib(), len(gc.get_objects())
        calls(5000)
        gc.collect()
        print(rss, rss_kib(), objects, len(gc.get_objects()))
    """, timeout=300)
    rss_before, rss_after, objects_before, objects_after = map(int, out.split())
    assert objects_after - objects_before < 50, (objects_before, objects_after)
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):  # ASan holds freed memory back on purpose
        assert rss_after - rss_before < 2048, (rss_before, rss_after)  # KiB


@pytest.fixture(scope="module")
def failing_read_shim(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler for the read-failure shim")
    shim = tmp_path_factory.mktemp("shim") / "failing_read.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(shim), os.path.join(HERE, "failing_read_shim.c"),
                    "-ldl"], check=True)
    return str(shim)


def compare_with_failing_reads(shim, failing_path, after, source, target):
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), shim]))
    code = f"""
        import varnick
        try:
            print(repr(varnick.calculate_diff_infos({source!r}, {target!r}, 64)))
        except RuntimeError as error:
            print("RuntimeError", error)
    """
    return run_python(code, timeout=60, env={"LD_PRELOAD": preload, "VARNICK_TEST_FAIL_PATH": failing_path,
                                             "VARNICK_TEST_FAIL_AFTER": str(after)}).strip()


@pytest.mark.parametrize("after", [0, 1000, 3_000_000])
def test_a_target_read_that_fails_is_an_error(files, failing_read_shim, after):
    data = random_bytes(4_000_000, 15)
    source, target = files.write("source", data), files.write("target", data[:100] + b"x" + data[100:])
    out = compare_with_failing_reads(failing_read_shim, target, after, source, target)
    assert out == "RuntimeError [Varnick] Can't read file: " + target


def test_a_source_read_that_fails_keeps_correct_records(files, failing_read_shim):
    data = random_bytes(400_000, 16)
    target_bytes = data[:1000] + b"inserted" + data[1000:]
    source, target = files.write("source", data), files.write("target", target_bytes)
    out = compare_with_failing_reads(failing_read_shim, source, 100_000, source, target)
    result = eval(out)  # the repr of a dict of ints
    check_rebuilds(data, target_bytes, result)
    # Only the blocks read before the failure can be matched.
    matched = sum(i["target_size"] for i in result["infos"] if i["source_offset"] != -1)
    assert 0 < matched <= 100_000 + 64


def test_files_changing_during_comparisons(files):
    # Another thread keeps truncating, extending and rewriting both files.
    # Every call must return records that tile some prefix-free length, or
    # raise RuntimeError, and never crash or hang.
    a, b = random_bytes(1_000_000, 17), random_bytes(1_000_000, 18)
    source, target = files.write("source", a), files.write("target", a)
    stop = threading.Event()

    def churn():
        import random
        rng = random.Random(19)
        while not stop.is_set():
            path = rng.choice([source, target])
            with open(path, "r+b") as f:
                choice = rng.randrange(3)
                if choice == 0:
                    f.truncate(rng.randrange(1_000_000))
                elif choice == 1:
                    f.seek(0, 2)
                    f.write(b[: rng.randrange(200_000)])
                else:
                    f.seek(rng.randrange(1_000_000))
                    f.write(b[: rng.randrange(100_000)])

    writer = threading.Thread(target=churn)
    writer.start()
    returned = 0
    try:
        for _ in range(200):
            try:
                result = varnick.calculate_diff_infos(source, target, 64)
            except RuntimeError as error:
                assert str(error).startswith("[Varnick] Can't "), error
                continue
            returned += 1
            assert result["state"] in (varnick.DIFF_SAME, varnick.DIFF_DIFF, varnick.DIFF_NEW)
            offset = 0
            for info in result["infos"]:
                assert info["target_offset"] == offset and info["target_size"] > 0
                assert info["source_offset"] >= -1
                offset += info["target_size"]
    finally:
        stop.set()
        writer.join()
    # A file that changes is no error by itself: most calls return records.
    assert returned >= 100, returned


def test_ctrl_c_ends_a_long_comparison(files):
    # One full comparison of two unrelated files gives its length; then a
    # timer thread sends SIGINT at a fraction of that length after each call
    # starts, and the call must end with KeyboardInterrupt soon after, not
    # when the work is done. Two threads, so that the pool's workers are
    # stopped too.
    size = 256 << 20
    source, target = files.sparse("source", 0), files.sparse("target", 0)
    for path in (source, target):
        with open(path, "wb") as out:
            for _ in range(size >> 24):
                out.write(os.urandom(1 << 24))
    output = run_python(f"""
        import os, signal, threading, time, varnick
        started = time.monotonic()
        varnick.calculate_diff_infos({source!r}, {target!r}, 64)
        full = time.monotonic() - started
        for delay in (0.05, full * 0.15, full * 0.3):
            sent = []
            def interrupt():
                sent.append(time.monotonic())
                os.kill(os.getpid(), signal.SIGINT)
            threading.Timer(delay, interrupt).start()
            started = time.monotonic()
            try:
                varnick.calculate_diff_infos({source!r}, {target!r}, 64)
                print("returned")
            except KeyboardInterrupt:
                ended = time.monotonic()
                print("interrupted", full, ended - started, ended - sent[0])
        """, timeout=120, env={"VARNICK_THREADS": "2"})
    lines = output.split("\n")[:-1]
    assert len(lines) == 3 and all(line.startswith("interrupted") for line in lines), output
    for line in lines:
        full, call, latency = map(float, line.split()[1:])
        assert call < full / 2 and latency < 1.0, output


def test_a_comparison_on_another_thread_ignores_signals(files):
    # Only the main thread runs signal handlers; a comparison elsewhere runs
    # to its end while the main thread takes the KeyboardInterrupt.
    data = random_bytes(64 << 20, 3)
    source, target = files.write("source", data), files.write("target", data)
    output = run_python(f"""
        import os, signal, threading, varnick
        results = []
        worker = threading.Thread(target=lambda: results.append(varnick.calculate_diff_infos({source!r}, {target!r}, 64)))
        worker.start()
        try:
            os.kill(os.getpid(), signal.SIGINT)
            worker.join()
        except KeyboardInterrupt:
            print("interrupted")
        worker.join()
        print(results[0]["state"])
        """, timeout=60)
    assert output.split() == ["interrupted", str(varnick.DIFF_SAME)]


MEMORY_CHILD = """
    import resource, sys, threading, varnick
    source, target, block_size, headroom = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    def compare():
        try:
            result = varnick.calculate_diff_infos(source, target, block_size)
            print("result", len(result["infos"]))
        except MemoryError:
            print("MemoryError")
    # The thread exists, with its stack, before the limit is set.
    worker = threading.Thread(target=compare)
    ready = threading.Event()
    if sys.argv[5] == "thread":
        worker.run = lambda: (ready.wait(), compare())
        worker.start()
    with open("/proc/self/statm") as statm:
        used = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + headroom, resource.RLIM_INFINITY))
    if sys.argv[5] == "thread":
        ready.set()
        worker.join()
    else:
        compare()
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves more address space than any limit here")
@pytest.mark.parametrize("where", ["main", "thread"])
@pytest.mark.parametrize("headroom_mib", [8, 40, 120, 400])
def test_exhausted_memory_is_memory_error_at_any_point(files, headroom_mib, where):
    # Two files of zeros: every block of the target is a record, so memory
    # runs out while the index, the records or the Python list are made,
    # depending on the limit. Never an abort, on any thread.
    source = files.sparse("source", 256 << 20)
    target = files.sparse("target", 256 << 20)
    completed = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(MEMORY_CHILD), source, target, "64", str(headroom_mib << 20), where],
        capture_output=True, text=True, timeout=120)
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout in ("MemoryError\n", f"result {(256 << 20) // 64}\n"), completed.stdout
