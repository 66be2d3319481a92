// What the command says when something goes wrong: one line on standard
// error, "varnick: ...", with the system's reason, and file names shown so
// that they cannot break the line or fill the screen.
#pragma once

#include <string>
#include <string_view>

#include "varnick/format/delta_errors.hpp"
#include "varnick/engine.hpp"

namespace varnick::cli {

// Longer names are shortened in the middle ("/a/b/...z/file").
inline constexpr std::size_t kLongestShownName = 200;

// `path` as a message shows it: control characters, backslashes and bytes
// that are not UTF-8 escaped (\n, \t, \xHH), then shortened in the middle
// when longer than kLongestShownName.
std::string shown_name(std::string_view path);

// An engine error's reason with its file name shown as above.
std::string describe(const Error& error);
std::string describe(const delta::Problem& problem);

// Prints "varnick: MESSAGE" on standard error.
void complain(const std::string& message) noexcept;

}  // namespace varnick::cli
