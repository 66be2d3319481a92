"""The property every caller relies on: the records rebuild the target."""
from hypothesis import HealthCheck, given, settings, strategies as st

import varnick
from conftest import check_rebuilds

BLOCK_SIZES = st.sampled_from([1, 2, 3, 4, 7, 16, 64, 100, 4096, 0])


@st.composite
def source_and_target(draw):
    alphabet = draw(st.sampled_from([b"ab", b"abcdefgh", bytes(range(256))]))
    source = draw(st.binary(max_size=3000).map(lambda raw: bytes(alphabet[b % len(alphabet)] for b in raw)))
    target = bytearray(source)
    for _ in range(draw(st.integers(0, 8))):
        kind = draw(st.sampled_from(["insert", "delete", "replace", "copy"]))
        at = draw(st.integers(0, len(target)))
        size = draw(st.integers(1, 300))
        if kind == "insert":
            target[at:at] = draw(st.binary(min_size=1, max_size=size))
        elif kind == "delete":
            del target[at:at + size]
        elif kind == "replace":
            target[at:at + size] = draw(st.binary(min_size=1, max_size=size))
        elif source:
            # A moved or repeated stretch of the source.
            start = draw(st.integers(0, len(source) - 1))
            target[at:at] = source[start:start + size]
    return source, bytes(target)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(pair=source_and_target(), block_size=BLOCK_SIZES)
def test_records_rebuild_the_target(files, pair, block_size):
    source, target = pair
    result = varnick.calculate_diff_infos(files.write("source", source), files.write("target", target), block_size)
    check_rebuilds(source, target, result)
    # The state follows from the kinds of record present: the refinement
    # moves boundaries but never adds or removes a record.
    kinds = {info["source_offset"] == -1 for info in result["infos"]}
    expected = {frozenset(): varnick.DIFF_NEW, frozenset({True}): varnick.DIFF_NEW,
                frozenset({False}): varnick.DIFF_SAME, frozenset({True, False}): varnick.DIFF_DIFF}
    assert result["state"] == expected[frozenset(kinds)]
    if target == source and target:
        # Every window at a block edge equals that very block.
        assert result["state"] == varnick.DIFF_SAME
