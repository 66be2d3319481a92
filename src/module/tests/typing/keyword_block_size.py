# Must fail to type-check: the block length is positional only.
import varnick

varnick.calculate_diff_infos("a", "b", block_size=4096)
