// Prefetch of one cache line, for the scan's probes and the index build's
// inserts, whose cache misses overlap when their lines are asked for a few
// keys ahead.
#pragma once

namespace varnick {

// Starts loading the cache line at `address`. The empty asm statement keeps
// the address computed: GCC 12 deleted the prefetches of the scan, whose
// addresses come through a helper with a branch and a loop, and with them
// most of the scan's speed on large sources.
inline void prefetch_line(const void* address) noexcept {
  asm volatile("" : : "r"(address));
  __builtin_prefetch(address);
}

}  // namespace varnick
