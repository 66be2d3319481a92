// The temporary files being written right now, where a signal handler can
// reach them: remove_registered_temporaries() is async-signal-safe, for a
// handler that must end the process at once. Several threads may register at
// once (the module's outputs); the handler may run at any point of it.
#pragma once

namespace varnick::delta {

// Remembers `path` (copied); returns a slot for unregister_temporary(), or -1
// when the path is too long or every slot is taken (the file is then left to
// its owner's destructor alone).
int register_temporary(const char* path) noexcept;
void unregister_temporary(int slot) noexcept;

// Unlinks every registered path. Only async-signal-safe calls.
void remove_registered_temporaries() noexcept;

}  // namespace varnick::delta
