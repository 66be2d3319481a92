"""What the command writes, and what it never touches: an output that is an
input by another name, or not a regular file, is refused before anything is
written; "-" streams; an existing output keeps its mode; long names fit; a
file that changes during the run gets no delta."""
import os
import pty
import signal
import socket
import stat
import subprocess
import time

import pytest

from cli_support import VARNICK, needs_root, needs_the_command, run, unprivileged  # noqa: F401 (a fixture)
from conftest import random_bytes

pytestmark = needs_the_command


@pytest.fixture
def pair(files):
    base = random_bytes(30_000, 40)
    source = files.write("source", base)
    target = files.write("target", base[:9000] + b"changed" + base[9100:] + b"tail")
    return source, target


@pytest.fixture
def delta(files, pair):
    path = files.path("delta")
    assert run("delta", *pair, path).returncode == 0
    return path


def contents(folder):
    return {name: open(os.path.join(folder, name), "rb").read() for name in sorted(os.listdir(folder))
            if os.path.isfile(os.path.join(folder, name)) and not os.path.islink(os.path.join(folder, name))}


# Every name here is one of the inputs: the file itself, a hard link, a
# symbolic link, or the command's own descriptor for it (the source is
# opened first, as descriptor 3).
@pytest.mark.parametrize("command, output, role", [
    ("delta", "source", "the source"),
    ("delta", "target", "the target"),
    ("delta", "hard link to source", "the source"),
    ("delta", "symbolic link to target", "the target"),
    ("delta", "/proc/self/fd/3", "the source"),
    ("patch", "source", "the source"),
    ("patch", "delta", "the delta"),
    ("patch", "hard link to source", "the source"),
    ("patch", "symbolic link to delta", "the delta"),
])
def test_an_output_that_is_an_input_is_refused(files, pair, delta, command, output, role):
    source, target = pair
    os.link(source, files.path("hard link to source"))
    os.symlink(target, files.path("symbolic link to target"))
    os.symlink(delta, files.path("symbolic link to delta"))
    before = contents(files.root)
    name = output if output.startswith("/") else files.path(output)
    middle = target if command == "delta" else delta
    shown = run(command, source, middle, name, text=True)
    assert shown.returncode == 2, shown.stderr
    assert shown.stderr == f"varnick: refusing to write '{name}': it is the same file as {role}\n"
    assert contents(files.root) == before


def test_standard_output_that_is_an_input_is_refused(files, pair):
    source, target = pair
    with open(source, "ab") as same:
        shown = run("delta", source, target, "-", stdout=same, stderr=subprocess.PIPE, capture_output=False,
                    cwd=files.root)
    assert shown.returncode == 2
    assert b"it is the same file as the source" in shown.stderr
    assert open(source, "rb").read() == random_bytes(30_000, 40)


def special_files(files, root):
    """Names of things that are not regular files, made in the test's folder."""
    made = {}
    made["directory"] = files.path("directory")
    os.mkdir(made["directory"])
    made["pipe"] = files.path("fifo")
    os.mkfifo(made["pipe"])
    made["socket"] = files.path("socket")
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(made["socket"])
    if root:
        made["character device"] = files.path("null")
        os.mknod(made["character device"], 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        made["link to a device"] = files.path("stdout")
        os.symlink(made["character device"], made["link to a device"])
    return made, listener


def kind_of(path):
    return stat.S_IFMT(os.lstat(path).st_mode)


@pytest.mark.parametrize("command", ["delta", "patch"])
@pytest.mark.parametrize("kind, words", [
    ("directory", "a directory, not a regular file"),
    ("pipe", "a pipe, not a regular file"),
    ("socket", "a socket, not a regular file"),
    pytest.param("character device", "a character device, not a regular file", marks=needs_root),
    pytest.param("link to a device", "a character device, not a regular file", marks=needs_root),
])
def test_an_output_that_is_not_a_regular_file_is_refused(files, pair, delta, command, kind, words):
    made, listener = special_files(files, os.geteuid() == 0)
    with listener:
        name = made[kind]
        kinds_before = {path: kind_of(path) for path in made.values()}
        middle = pair[1] if command == "delta" else delta
        shown = run(command, pair[0], middle, name, text=True)
        assert shown.returncode == 2, shown.stderr
        assert shown.stderr == f"varnick: refusing to replace '{name}': {words}\n"
        assert {path: kind_of(path) for path in made.values()} == kinds_before
        assert not [n for n in os.listdir(files.root) if ".varnick-" in n]


def test_standard_output_by_name_is_refused(files, pair, delta):
    # What /dev/stdout is, made here so that a faulty build can only replace
    # this link: standard output is a pipe in these runs.
    stdout = files.path("stdout")
    os.symlink("/proc/self/fd/1", stdout)
    for command, middle in (("delta", pair[1]), ("patch", delta)):
        shown = run(command, pair[0], middle, stdout, text=True)
        assert shown.returncode == 2
        assert shown.stderr == f"varnick: refusing to replace '{stdout}': a pipe, not a regular file\n"
        assert os.readlink(stdout) == "/proc/self/fd/1"


def test_a_delta_is_not_written_to_a_terminal(files, pair):
    main, other = pty.openpty()
    with os.fdopen(main, "rb", buffering=0), os.fdopen(other, "wb") as terminal:
        shown = run("delta", *pair, "-", stdout=terminal, stderr=subprocess.PIPE, capture_output=False,
                    cwd=files.root)
    assert shown.returncode == 2
    assert shown.stderr == b"varnick: refusing to write a delta to a terminal; redirect standard output\n"


# Nobody types a delta or a signature: a terminal on standard input is a
# redirection forgotten, refused at once rather than waited on.
@pytest.mark.parametrize("args, what", [
    (["patch", "{source}", "-", "{output}"], "a delta"),
    (["delta", "--signature", "-", "{target}", "{output}"], "a signature"),
])
def test_a_terminal_on_standard_input_is_refused(files, pair, args, what):
    names = {"source": pair[0], "target": pair[1], "output": files.path("output")}
    main, other = pty.openpty()
    with os.fdopen(main, "rb", buffering=0), os.fdopen(other, "rb") as terminal:
        shown = run(*[a.format(**names) for a in args], stdin=terminal, timeout=20)
    assert shown.returncode == 2
    assert shown.stderr == f"varnick: refusing to read {what} from a terminal; redirect standard input\n".encode()
    assert not os.path.exists(names["output"])


# A closed standard output or input is named for what it is; no file the
# command opens takes its place (the source would be descriptor 1).
@pytest.mark.parametrize("args, closed, message", [
    (["delta", "{source}", "{target}", "-"], 1, "cannot write a delta to standard output: it is closed"),
    (["signature", "{source}", "-"], 1, "cannot write a signature to standard output: it is closed"),
    (["diff", "{source}", "{target}"], 1, "cannot write standard output: Bad file descriptor"),
    (["patch", "{source}", "-", "{output}"], 0, "cannot read a delta from standard input: it is closed"),
    (["delta", "--signature", "-", "{target}", "{output}"], 0,
     "cannot read a signature from standard input: it is closed"),
])
def test_a_closed_standard_descriptor_is_said_to_be_closed(files, pair, args, closed, message):
    names = {"source": pair[0], "target": pair[1], "output": files.path("output")}
    before = contents(files.root)
    shown = subprocess.run([VARNICK, *[a.format(**names) for a in args]], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=60,
                           preexec_fn=lambda: os.close(closed))
    assert shown.returncode == 2
    assert shown.stderr == f"varnick: {message}\n"
    assert contents(files.root) == before


def test_patch_refuses_standard_output_as_output(files, pair, delta):
    # The rebuilt bytes could not be taken back once a wrong SHA-256 showed.
    shown = run("patch", pair[0], delta, "-", text=True, cwd=files.root)
    assert shown.returncode == 2 and shown.stdout == ""
    assert shown.stderr == ("varnick: refusing to write the target to standard output: it is released only once "
                            "its SHA-256 is checked; name an OUTPUT file\n")
    assert not os.path.exists(files.path("-"))


# A write-protected output is kept, as cp keeps it, unless --force; with it
# the new file keeps the old one's mode.
@pytest.mark.parametrize("command", ["delta", "patch", "signature"])
@pytest.mark.parametrize("mode, force, replaced", [
    (0o444, False, False),
    (0o400, False, False),
    (0o444, True, True),
    (0o644, False, True),
])
def test_a_write_protected_output_needs_force(files, pair, delta, command, mode, force, replaced):
    output = files.write("output", b"old")
    os.chmod(output, mode)
    args = {"delta": [*pair], "patch": [pair[0], delta], "signature": [pair[0]]}[command]
    shown = run(command, *args, output, *(["--force"] if force else []), text=True)
    if replaced:
        assert shown.returncode == 0, shown.stderr
        assert open(output, "rb").read() != b"old"
    else:
        assert shown.returncode == 2
        assert shown.stderr == (f"varnick: refusing to replace '{output}': it is write-protected "
                                f"(mode {mode:04o}); --force replaces it\n")
        assert open(output, "rb").read() == b"old"
    assert stat.S_IMODE(os.stat(output).st_mode) == mode
    assert not [n for n in os.listdir(files.root) if ".varnick-" in n]


# For anyone but root, write-protected means what this user may not write,
# whatever the mode: here another user's file in a folder open to all.
@pytest.mark.skipif(os.geteuid() != 0, reason="needs a file of another user, made by root")
def test_another_users_output_needs_force(unprivileged):
    files, run_unprivileged = unprivileged
    source = files.write("source", random_bytes(30_000, 44))
    folder = files.path("open")
    os.mkdir(folder)
    os.chmod(folder, 0o777)
    output = os.path.join(folder, "output")
    with open(output, "wb") as out:
        out.write(b"old")
    refused = run_unprivileged("signature", source, output, text=True)
    assert refused.returncode == 2
    assert refused.stderr == (f"varnick: refusing to replace '{output}': it is write-protected (mode 0644); "
                              "--force replaces it\n")
    assert open(output, "rb").read() == b"old"
    forced = run_unprivileged("signature", source, output, "--force", text=True)
    assert forced.returncode == 0, forced.stderr
    assert open(output, "rb").read() != b"old"


# A disk image's free space stays free: runs of zeros in the target are
# holes in the rebuilt file, as cp --sparse=auto leaves them.
def test_patch_leaves_holes_for_zeros(files):
    size = 64 << 20
    source = files.write("source", random_bytes(100_000, 41))
    regions = [(0, random_bytes(10_000, 42)), (30 << 20, random_bytes(70_000, 43)), (size - 5000, b"end" * 1000)]
    target = files.sparse("target", size, regions)
    if os.stat(target).st_blocks * 512 >= size:
        pytest.skip("this file system keeps no holes")
    delta, output = files.path("delta"), files.path("output")
    assert run("delta", source, target, delta).returncode == 0
    shown = run("patch", source, delta, output)
    assert shown.returncode == 0, shown.stderr
    assert open(output, "rb").read() == open(target, "rb").read()
    assert os.stat(output).st_blocks * 512 <= 1 << 20


def test_a_delta_through_a_pipe(files, pair):
    source, target = pair
    output = files.path("output")
    made = subprocess.Popen([VARNICK, "delta", source, target, "-"], stdout=subprocess.PIPE, cwd=files.root)
    patched = subprocess.run([VARNICK, "patch", source, "-", output], stdin=made.stdout, capture_output=True,
                             timeout=60, cwd=files.root)
    made.stdout.close()
    assert made.wait(timeout=60) == 0
    assert patched.returncode == 0, patched.stderr
    assert open(output, "rb").read() == open(target, "rb").read()


def test_a_delta_from_a_named_pipe(files, pair, delta):
    fifo, output = files.path("fifo"), files.path("output")
    os.mkfifo(fifo)
    patched = subprocess.Popen([VARNICK, "patch", pair[0], fifo, output], stderr=subprocess.PIPE)
    with open(fifo, "wb") as writer:
        writer.write(open(delta, "rb").read())
    assert patched.wait(timeout=60) == 0, patched.stderr.read()
    assert open(output, "rb").read() == open(pair[1], "rb").read()


def test_delta_to_standard_output_is_the_file_delta_writes(files, pair, delta):
    streamed = run("delta", *pair, "-", cwd=files.root)
    assert streamed.returncode == 0 and streamed.stdout == open(delta, "rb").read()


def test_a_corrupt_delta_through_a_pipe_is_refused(files, pair, delta):
    data = open(delta, "rb").read()
    output = files.write("output", b"old")
    for broken in (data[:-1], data + b"!", data[:50]):
        shown = run("patch", pair[0], "-", output, input=broken, cwd=files.root)
        assert shown.returncode == 2
        assert shown.stderr.startswith(b"varnick: corrupt delta on standard input: ")
        assert open(output, "rb").read() == b"old"
    assert not [n for n in os.listdir(files.root) if ".varnick-" in n]


# An existing output keeps its permission bits, as cp keeps them; a new one
# gets 0666 less the umask.
@pytest.mark.parametrize("command", ["delta", "patch"])
@pytest.mark.parametrize("existing, umask, expected", [
    (0o600, 0o022, 0o600),
    (0o755, 0o022, 0o755),
    (0o640, 0o077, 0o640),
    (0o444, 0o022, 0o444),
    (None, 0o022, 0o644),
    (None, 0o077, 0o600),
    (None, 0o002, 0o664),
])
def test_output_mode(files, pair, delta, command, existing, umask, expected):
    output = files.path("output")
    if existing is not None:
        files.write("output", b"old")
        os.chmod(output, existing)
    middle = pair[1] if command == "delta" else delta
    force = ["--force"] if existing is not None and not existing & 0o222 else []
    shown = run(command, pair[0], middle, output, *force, preexec_fn=lambda: os.umask(umask))
    assert shown.returncode == 0, shown.stderr
    assert stat.S_IMODE(os.stat(output).st_mode) == expected


@pytest.mark.parametrize("command", ["delta", "patch"])
@pytest.mark.parametrize("length", [200, 240, 250, 255])
def test_long_output_names(files, pair, delta, command, length):
    output = files.path("o" * length)
    middle = pair[1] if command == "delta" else delta
    shown = run(command, pair[0], middle, output, text=True)
    assert shown.returncode == 0, shown.stderr
    assert os.path.isfile(output)
    assert not [n for n in os.listdir(files.root) if ".varnick-" in n]


def descriptor_of(process, path):
    """The descriptor through which `process` has `path` open, if it has."""
    wanted = os.stat(path)
    for fd in os.listdir(f"/proc/{process.pid}/fd"):
        try:
            found = os.stat(f"/proc/{process.pid}/fd/{fd}")
        except OSError:
            continue
        if (found.st_dev, found.st_ino) == (wanted.st_dev, wanted.st_ino):
            return fd
    return None


def stopped_while_reading(process, path, timeout=30.0):
    """Stops `process` once it has begun reading `path` (its file position
    has moved), which it does only after noting how its inputs were."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and process.poll() is None:
        try:
            fd = descriptor_of(process, path)
            if fd is None:
                continue
            with open(f"/proc/{process.pid}/fdinfo/{fd}") as info:
                position = int(info.readline().split()[1])
        except (FileNotFoundError, ProcessLookupError, ValueError, IndexError):
            continue
        if position > 0:
            process.send_signal(signal.SIGSTOP)
            return
    pytest.fail(f"the command was not seen reading {path}")


# The command is stopped while it works, the file changed, and the command
# let go on: it must notice and write nothing.
@pytest.mark.parametrize("which", ["source", "target"])
@pytest.mark.parametrize("change", ["append", "overwrite in place"])
def test_a_file_that_changes_during_delta_gets_no_delta(files, which, change):
    size = 128 << 20
    source = files.sparse("source", size, [(i << 20, random_bytes(4096, i)) for i in range(0, 64, 3)])
    target = files.sparse("target", size, [(i << 20, random_bytes(4096, i + 1)) for i in range(0, 64, 5)])
    delta = files.path("delta")
    process = subprocess.Popen([VARNICK, "delta", source, target, delta], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    changed = source if which == "source" else target
    stopped_while_reading(process, source)
    with open(changed, "r+b") as out:
        if change == "append":
            out.seek(0, os.SEEK_END)
        else:
            out.seek(1000)
            time.sleep(0.01)  # a later modification time than the file's first
        out.write(b"changed")
    process.send_signal(signal.SIGCONT)
    _, stderr = process.communicate(timeout=120)
    assert process.returncode == 2, stderr
    assert stderr == f"varnick: '{changed}' changed while it was read; no delta written\n"
    assert sorted(os.listdir(files.root)) == ["source", "target"]
