"""What the command says when it cannot do its work: one line with the
system's reason, file names escaped and shortened, exit status 2, and
nothing written."""
import os
import resource
import stat

import pytest

from cli_support import VARNICK, needs_the_command, run, unprivileged  # noqa: F401 (a fixture)
from conftest import random_bytes

pytestmark = needs_the_command

SANITIZED = b"__asan_init" in open(VARNICK, "rb").read() if VARNICK else False


def unusable_input(files, kind):
    """A name that cannot be read as a file: returns it and the reason."""
    if kind == "missing":
        return files.path("missing"), "cannot open '{}': No such file or directory"
    if kind == "directory":
        os.mkdir(files.path("folder"))
        return files.path("folder"), "cannot read '{}': Is a directory"
    if kind == "pipe":
        os.mkfifo(files.path("fifo"))
        return files.path("fifo"), "cannot read '{}': not a regular file"
    if kind == "character device":
        return "/dev/null", "cannot read '{}': not a regular file"
    if kind == "unreadable":
        path = files.write("secret", b"x" * 100)
        os.chmod(path, 0)
        return path, "cannot open '{}': Permission denied"
    raise AssertionError(kind)


def unusable_cases():
    for command in ("diff", "delta", "patch"):
        for position in (0, 1):
            for kind in ("missing", "directory", "pipe", "character device", "unreadable"):
                if command == "patch" and position == 1 and kind in ("pipe", "character device"):
                    continue  # a delta may come from a stream (see test_cli_outputs.py)
                yield command, position, kind


# The engine counts a source it cannot open as empty; the command says why
# it cannot compare instead of calling every byte new.
@pytest.mark.parametrize("command, position, kind", list(unusable_cases()))
def test_an_input_that_cannot_be_read_is_trouble(files, request, command, position, kind):
    runner = run
    if kind == "unreadable":
        files, runner = request.getfixturevalue("unprivileged")
    name, reason = unusable_input(files, kind)
    other = files.write("other", random_bytes(5000, 60))
    inputs = [other, other]
    inputs[position] = name
    output = [files.path("output")] if command != "diff" else []
    shown = runner(command, *inputs, *output, text=True)
    assert shown.returncode == 2
    assert shown.stdout == ""
    assert shown.stderr == "varnick: " + reason.format(name) + "\n"
    assert not os.path.exists(files.path("output"))


# Control characters could rewrite the terminal's screen, and a newline would
# break the line: they are shown escaped, as are backslashes and bytes that
# are not UTF-8. Printable UTF-8 is shown as it is.
@pytest.mark.parametrize("name, shown", [
    (b"new\nline", r"new\nline"),
    (b"tab\there", r"tab\there"),
    (b"\x1b[31mred", r"\x1b[31mred"),
    (b"back\\slash", r"back\\slash"),
    (b"bell\x07", r"bell\x07"),
    (b"not utf-8 \xff\xfe", r"not utf-8 \xff\xfe"),
    (b"c1 \xc2\x9b control", r"c1 \xc2\x9b control"),
    ("caf\u00e9 \u65e5\u672c".encode(), "caf\u00e9 \u65e5\u672c"),
])
def test_names_in_messages_are_escaped(files, name, shown):
    missing = os.path.join(os.fsencode(files.root), name)
    result = run("diff", missing, files.write("other", b"x"))
    assert result.returncode == 2
    line = result.stderr.decode()
    assert line == f"varnick: cannot open '{files.root}/{shown}': No such file or directory\n"


def test_long_names_are_shortened_in_the_middle(files):
    folder = os.path.join(str(files.root), "d" * 120, "e" * 120)
    os.makedirs(folder)
    missing = os.path.join(folder, "the-file-that-is-missing")
    result = run("delta", missing, files.write("other", b"x"), files.path("delta"), text=True)
    assert result.returncode == 2
    line = result.stderr
    assert line.count("\n") == 1
    quoted = line.split("'")[1]
    assert len(quoted) <= 200
    assert quoted.startswith(str(files.root)[:50]) and quoted.endswith("e/the-file-that-is-missing")
    assert "..." in quoted
    assert line.endswith(": No such file or directory\n")


def test_a_failed_write_names_the_output_and_the_reason(unprivileged):
    files, run_unprivileged = unprivileged
    source, target = files.write("source", random_bytes(5000, 61)), files.write("target", random_bytes(5000, 62))
    folder = files.path("read-only")
    os.mkdir(folder)
    os.chmod(folder, 0o555)
    for output, reason in ((os.path.join(folder, "delta"), "Permission denied"),
                           (files.path("no-such-folder/delta"), "No such file or directory")):
        shown = run_unprivileged("delta", source, target, output, text=True)
        assert shown.stderr == f"varnick: cannot write '{output}': {reason}\n"
        assert shown.returncode == 2


# Whatever the limit, the command either does its work or says it ran out of
# memory, and leaves nothing behind: never a crash or a half-written file.
@pytest.mark.skipif(SANITIZED, reason="the sanitizers reserve more address space than any limit here")
@pytest.mark.parametrize("command", ["diff", "delta", "patch"])
def test_exhausted_memory_is_out_of_memory(files, command):
    source_bytes = random_bytes(4 << 20, 63)
    target_bytes = source_bytes[:50_000] + random_bytes(3 << 20, 64) + source_bytes[90_000:]
    source, target = files.write("source", source_bytes), files.write("target", target_bytes)
    delta, output = files.path("delta"), files.path("output")
    assert run("delta", source, target, delta).returncode == 0
    # A 64 MiB sparse source at block length 1: an index that needs a lot.
    big = files.sparse("big", 64 << 20, [(1 << 20, random_bytes(100_000, 65))])
    cases = {
        "diff": [([source, target], 1), ([big, target, "--block-size", "1"], 1)],
        "delta": [([source, target, output], 0), ([big, target, output, "--block-size", "1"], 0)],
        "patch": [([source, delta, output], 0)],
    }[command]
    said_out_of_memory = 0
    for args, success in cases:
        for limit_mib in [*range(8, 48), *range(48, 200, 8)]:
            def limited(limit=limit_mib << 20):
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
            shown = run(command, *args, preexec_fn=limited)
            if shown.returncode == 127 and (b"error while loading shared libraries" in shown.stderr
                                            or b"cannot allocate TLS data structures" in shown.stderr):
                continue  # too little to start at all: the loader gives up, in one of two words
            if shown.returncode == 2:
                # Said before the work began, the line also gives the estimate.
                assert (shown.stderr == b"varnick: out of memory\n"
                        or shown.stderr.startswith(b"varnick: out of memory: comparing with ")
                        and shown.stderr.count(b"\n") == 1), (limit_mib, shown.stderr)
                assert not os.path.exists(output)
                said_out_of_memory += 1
            else:
                assert shown.returncode == success, (limit_mib, shown.stderr)
                if command == "patch":
                    assert open(output, "rb").read() == target_bytes
                if os.path.exists(output):
                    os.unlink(output)
            assert not [n for n in os.listdir(files.root) if ".varnick-" in n]
    assert said_out_of_memory > 0
