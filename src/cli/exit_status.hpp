// The command's exit statuses, as cmp and diff use them, and those of a
// process that stopped on a signal, as shells report them.
#pragma once

namespace varnick::cli {

inline constexpr int kSame = 0;
inline constexpr int kDiffers = 1;
inline constexpr int kTrouble = 2;

constexpr int exit_status_for_signal(int signal_number) { return 128 + signal_number; }

}  // namespace varnick::cli
