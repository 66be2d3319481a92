"""Signatures: varnick signature where the source is, varnick delta
--signature where the target is, varnick patch back where the source is."""
import os
import random
import subprocess

import pytest

from cli_support import VARNICK, needs_the_command, run
from conftest import random_bytes
from test_cli import pairs

pytestmark = needs_the_command


@pytest.mark.parametrize("name", list(pairs()))
@pytest.mark.parametrize("block_size", [0, 1, 7, 64])
def test_signature_delta_patch_rebuilds_the_target(files, name, block_size):
    source_bytes, target_bytes = pairs()[name]
    source, target = files.write("source", source_bytes), files.write("target", target_bytes)
    sig, delta, output = files.path("sig"), files.path("delta"), files.path("output")
    for args in (["signature", source, sig, "--block-size", block_size],
                 ["delta", "--signature", sig, target, delta],
                 ["patch", source, delta, output]):
        shown = run(*args)
        assert shown.returncode == 0, (args, shown.stderr)
    assert open(output, "rb").read() == target_bytes
    blocks = -(-len(source_bytes) // (block_size or 64))  # the default is 64 up to 512 MiB
    assert os.path.getsize(sig) == 24 + 22 * blocks + 32
    assert sorted(os.listdir(files.root)) == ["delta", "output", "sig", "source", "target"]


def fetch_digest_bytes(size, block):
    """docs/signature-format.md: the least D with 8 D >= ceil(log2 S) + ceil(log2 N) + 8, within 4..16."""
    blocks = -(-size // block)
    bits = max(size - 1, 0).bit_length() + max(blocks - 1, 0).bit_length() + 8
    return min(16, max(4, -(-bits // 8)))


@pytest.mark.parametrize("size, block_size, chosen", [
    (300_000, None, 1024),    # --for-fetch chooses: 1 KiB below a few MiB
    (300_000, 4000, 4000),    # or takes the length given
    (0, None, 1024),
])
def test_a_signature_for_fetching_is_version_2_and_still_makes_deltas(files, size, block_size, chosen):
    source_bytes = random_bytes(size, 43)
    target_bytes = source_bytes[:size // 2] + b"an edit" + source_bytes[size // 2 + 7:]
    source, target = files.write("source", source_bytes), files.write("target", target_bytes)
    sig, delta, output = files.path("sig"), files.path("delta"), files.path("output")
    sized = ["--block-size", block_size] if block_size else []
    assert run("signature", "--for-fetch", source, sig, *sized).returncode == 0
    made = open(sig, "rb").read()
    digest = fetch_digest_bytes(size, chosen)
    assert made[:28] == (b"VNKSIGNA" + (2).to_bytes(4, "little") + chosen.to_bytes(4, "little")
                         + size.to_bytes(8, "little") + bytes([digest, 0, 0, 0]))
    assert len(made) == 28 + (6 + digest) * -(-size // chosen) + 32
    assert run("delta", "--signature", sig, target, delta).returncode == 0
    assert run("patch", source, delta, output).returncode == 0
    assert open(output, "rb").read() == target_bytes


def some_bytes(rng, n):
    return rng.getrandbits(8 * n).to_bytes(n, "little") if n else b""  # randbytes needs Python 3.9


def scattered_edits(source, edits, rng):
    """As the benchmark edits its files: inserts, deletions and replacements
    of 1 to 1000 bytes at random places."""
    out, last = bytearray(), 0
    for at in sorted(rng.randrange(len(source)) for _ in range(edits)):
        if at < last:
            continue
        out += source[last:at]
        size, kind = rng.randint(1, 1000), rng.randrange(3)
        out += some_bytes(rng, size) if kind != 1 else b""
        last = at if kind == 0 else at + size
    return bytes(out + source[last:])


def low_entropy(size, rng):
    """Zero runs, a repeated pattern, a record tiled across block edges and a
    small alphabet, as the benchmark's low-entropy files have."""
    pattern, record, out = some_bytes(rng, 4096), some_bytes(rng, 100), bytearray()
    while len(out) < size:
        length, kind = rng.randint(4096, 64 * 1024), rng.randrange(4)
        stretch = [bytes(length), pattern * (length // 4096 + 1), record * (length // 100 + 1),
                   bytes(rng.choice(b"ACGT") for _ in range(length))][kind]
        out += stretch[:length]
    return bytes(out[:size])


@pytest.mark.parametrize("kind", ["random", "low entropy"])
@pytest.mark.parametrize("block_size", [0, 16])
def test_signature_round_trips_the_benchmarks_kinds_of_pair(files, kind, block_size):
    rng = random.Random(f"{kind} {block_size}")
    source_bytes = some_bytes(rng, 2 << 20) if kind == "random" else low_entropy(2 << 20, rng)
    target_bytes = scattered_edits(source_bytes, 30, rng)
    source, target = files.write("source", source_bytes), files.write("target", target_bytes)
    sig, delta, output = files.path("sig"), files.path("delta"), files.path("output")
    assert run("signature", source, sig, "--block-size", block_size).returncode == 0
    assert run("delta", "--signature", sig, target, delta).returncode == 0
    assert run("patch", source, delta, output).returncode == 0
    assert open(output, "rb").read() == target_bytes


def test_signature_and_delta_stream_through_pipes(files):
    base = random_bytes(300_000, 40)
    source = files.write("source", base)
    target = files.write("target", base[:100_000] + b"new bytes" + base[100_050:])
    output = files.path("output")
    script = (f"'{VARNICK}' signature '{source}' - | '{VARNICK}' delta --signature - '{target}' - "
              f"| '{VARNICK}' patch '{source}' - '{output}'")
    shown = subprocess.run(["bash", "-o", "pipefail", "-c", script], capture_output=True, timeout=120)
    assert shown.returncode == 0, shown.stderr
    assert open(output, "rb").read() == open(target, "rb").read()


def test_a_delta_from_a_signature_is_about_as_small_as_from_both_files(files):
    base = random_bytes(500_000, 41)
    edited = bytearray(base)
    for at in range(1000, len(edited), 50_000):
        edited[at:at + 5] = b"edit!"
    source, target = files.write("source", base), files.write("target", bytes(edited))
    assert run("signature", source, files.path("sig")).returncode == 0
    assert run("delta", "--signature", files.path("sig"), target, files.path("from-signature")).returncode == 0
    assert run("delta", source, target, files.path("from-files")).returncode == 0
    # Ten edits, each costing at most two blocks of 64 bytes more than with the
    # source's bytes at hand, before compression.
    assert os.path.getsize(files.path("from-signature")) <= os.path.getsize(files.path("from-files")) + 10 * 2 * 64


@pytest.mark.parametrize("args, message", [
    (["signature", "{missing}", "{sig}"], "cannot open '{missing}': No such file or directory"),
    (["signature", "{source}"], "expected 2 file names"),
    (["signature", "{source}", "{sig}", "--level", "3"], "unknown option --level"),
    (["signature", "{source}", "{source}"], "refusing to write '{source}': it is the same file as the source"),
    (["delta", "--signature", "{missing}", "{source}", "{delta}"],
     "cannot open '{missing}': No such file or directory"),
    (["delta", "--signature", "{good}", "{source}", "{good}"],
     "refusing to write '{good}': it is the same file as the signature"),
    (["delta", "--signature", "{good}", "{source}", "{source}"],
     "refusing to write '{source}': it is the same file as the target"),
    (["delta", "--signature", "{good}", "{source}", "{delta}", "--block-size", "4"],
     "--block-size cannot be given with --signature"),
    (["delta", "--signature", "{good}", "{source}", "{missing}", "{delta}"], "expected 2 file names"),
    (["delta", "--signature"], "--signature needs a file name"),
    (["delta", "--signature", "{source}", "{source}", "{delta}"],
     "corrupt signature '{source}': not a varnick signature at byte 0"),
    (["delta", "--signature", "{cut}", "{source}", "{delta}"],
     "corrupt signature '{cut}': signature of 100 bytes where its header implies 408 at byte 100"),
    (["delta", "--signature", "{longer}", "{source}", "{delta}"],
     "corrupt signature '{longer}': signature of 409 bytes where its header implies 408 at byte 408"),
])
def test_signature_trouble_exits_with_2(files, args, message):
    source_bytes = random_bytes(1000, 42)
    names = {"source": files.write("source", source_bytes), "missing": files.path("missing"),
             "sig": files.path("sig"), "delta": files.path("delta"), "good": files.path("good")}
    assert run("signature", names["source"], names["good"], "--block-size", 64).returncode == 0
    good = open(names["good"], "rb").read()
    names["cut"] = files.write("cut", good[:100])
    names["longer"] = files.write("longer", good + b"\0")
    shown = run(*[a.format(**names) for a in args], text=True)
    assert shown.returncode == 2
    assert message.format(**names) in shown.stderr
    assert not os.path.exists(names["sig"]) and not os.path.exists(names["delta"])
    assert open(names["source"], "rb").read() == source_bytes
    assert open(names["good"], "rb").read() == good


def test_a_signature_on_standard_input_is_named_so(files):
    source = files.write("source", random_bytes(1000, 43))
    shown = run("delta", "--signature", "-", source, files.path("delta"), input=b"VNKSIGNA\1", text=False)
    assert shown.returncode == 2
    assert shown.stderr == b"varnick: corrupt signature on standard input: signature ends inside the header at byte 9\n"


def test_patch_refuses_a_delta_made_for_another_source(files):
    source = files.write("source", random_bytes(5000, 44))
    other = files.write("other", random_bytes(5000, 45))
    target = files.write("target", random_bytes(5000, 44)[:4000] + b"tail")
    assert run("signature", other, files.path("sig")).returncode == 0
    assert run("delta", "--signature", files.path("sig"), target, files.path("delta")).returncode == 0
    shown = run("patch", source, files.path("delta"), files.path("output"), text=True)
    assert shown.returncode == 2 and "SHA-256" in shown.stderr
    assert not os.path.exists(files.path("output"))
