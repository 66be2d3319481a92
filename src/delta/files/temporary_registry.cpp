#include "varnick/files/temporary_registry.hpp"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

namespace varnick::delta {

namespace {

// A slot is claimed, then its path written, then published as used: the
// module may write several outputs at once, from several threads.
struct Slot {
  std::atomic<bool> claimed{false};
  std::atomic<bool> used{false};
  char path[PATH_MAX];
};
static_assert(std::atomic<bool>::is_always_lock_free, "a handler may read only lock-free atomics");

constexpr int kSlots = 4;
Slot slots[kSlots];

}  // namespace

int register_temporary(const char* path) noexcept {
  const std::size_t length = std::strlen(path);
  if (length >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    bool free = false;
    if (!slots[i].claimed.compare_exchange_strong(free, true, std::memory_order_acquire)) continue;
    // The path is written before the slot is published: a handler never
    // sees half a path.
    std::memcpy(slots[i].path, path, length + 1);
    slots[i].used.store(true, std::memory_order_release);
    return i;
  }
  return -1;
}

void unregister_temporary(int slot) noexcept {
  if (slot < 0 || slot >= kSlots) return;
  slots[slot].used.store(false, std::memory_order_release);
  slots[slot].claimed.store(false, std::memory_order_release);
}

void remove_registered_temporaries() noexcept {
  for (Slot& slot : slots) {
    if (slot.used.load(std::memory_order_acquire)) ::unlink(slot.path);
  }
}

}  // namespace varnick::delta
