// Updating a file from a plain web server: the blocks of the new file that
// local files (seeds) already hold are copied from them, the rest is
// downloaded with HTTP range requests, and the result replaces the output
// only once its SHA-256 is the signature's. The one entry point of the fetch
// library, for the command and for a binding that calls it the same way.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnick::fetch {

// What fetch() is doing when it reports progress.
enum class FetchStage { scanning, downloading, checking };

// An optional report of progress, each function optional too. `report` is
// called on the fetching thread at most a few times a second per stage:
// `done` of `total` bytes (of the seed being scanned, of the bytes to
// download, of the output being checked). `placed` follows the file as a
// whole: the bytes of it found in the seeds or downloaded so far, of its
// `size`, once the scan has ended and then as bytes arrive. `finishing` is called once the output is complete and
// its SHA-256 checked, just before it is renamed into place; what it throws
// (delta::Cancelled) stops the fetch with nothing replaced.
struct FetchProgress {
  void (*report)(void* context, FetchStage stage, std::uint64_t done, std::uint64_t total) = nullptr;
  void (*placed)(void* context, std::uint64_t done, std::uint64_t size) = nullptr;
  void (*finishing)(void* context, std::uint64_t size) = nullptr;
  void* context = nullptr;
};

struct FetchOptions {
  std::string url;                       // the new file, http:// or https://
  std::string output_path;               // replaced once complete and checked
  std::optional<std::string> signature;  // a URL or a path; url + ".vsig" when absent
  std::vector<std::string> seeds;        // local files that may hold blocks of it
  bool seed_output = true;               // whether an existing output is a seed too
  unsigned connections = 4;              // at once, 1 to 64
  unsigned threads = 0;                  // for scanning the seeds; 0 for all
  // Bounds on a connection's set-up and on a body that stops moving; a
  // transfer past either is retried like a dropped connection.
  unsigned connect_timeout_seconds = 15;
  unsigned stall_timeout_seconds = 30;
  // Retries of one range after a dropped connection, a timeout or a 5xx
  // answer, the wait doubling from retry_delay_ms each time.
  unsigned retries = 5;
  unsigned retry_delay_ms = 100;
  long max_redirects = 8;
  // Raised by another thread or a signal handler: fetch() stops within about
  // a tenth of a second, its temporary removed or kept as the partial file
  // (below), and throws delta::Cancelled.
  const std::atomic<bool>* cancel = nullptr;
  const FetchProgress* progress = nullptr;
};

struct FetchSummary {
  std::uint64_t size = 0;              // of the file fetched
  std::uint64_t local_bytes = 0;       // found in the seeds
  std::uint64_t downloaded_bytes = 0;  // of the file's body received (signature not included)
  std::uint64_t signature_bytes = 0;   // the signature's size, downloaded or read
  std::uint64_t requests = 0;          // HTTP requests made, the signature's included
  std::uint32_t block_size = 0;
};

enum class FetchErrorKind {
  http_status,    // the server answered an error status (status() holds it)
  network,        // no answer: cannot connect, dropped past the retries, timed out
  changed,        // the server's file is not the one the signature describes
  bad_url,        // not an http or https URL
  bad_response,   // an answer that breaks HTTP's rules for ranges
};

// Why a fetch failed on the network's side. what() is one line for people,
// naming the URL ("HTTP 404 Not Found from http://...").
class FetchError : public std::runtime_error {
 public:
  FetchError(FetchErrorKind kind, const std::string& message, std::string url, long status = 0)
      : std::runtime_error(message), kind_(kind), url_(std::move(url)), status_(status) {}
  FetchErrorKind kind() const noexcept { return kind_; }
  const std::string& url() const noexcept { return url_; }
  long status() const noexcept { return status_; }  // the HTTP status, 0 when none

 private:
  FetchErrorKind kind_;
  std::string url_;
  long status_;
};

// Fetches options.url into options.output_path. Reads the signature, scans
// every seed for the blocks it describes (on all cores), writes the output
// beside its name from the seeds and the downloaded ranges, checks its size
// and SHA-256 against the signature's and renames it into place; any failure
// leaves every existing file as it was.
//
// Resuming: a fetch that fails once it has downloaded something keeps its
// temporary as .NAME.varnick-partial beside the output (NAME the output's
// name), a file of our own that the next fetch of that output scans as its
// first seed and removes once the output is in place. It is kept only where
// it loses nothing an earlier one held (that one's blocks all copied), and
// replaces only a regular file of this user's. A process killed outright
// (SIGKILL, a power cut) leaves its .NAME.varnick-XXXXXX temporary instead,
// which no run reads.
//
// Throws FetchError; delta::FileProblem
// for a local file (a seed that cannot be read, an output that cannot be
// written or is refused); signature::SignatureFormatError for a broken
// signature; delta::EngineError when a scan fails; delta::Cancelled.
FetchSummary fetch(const FetchOptions& options);

// Whether `text` names a resource by URL (scheme://...) rather than a path.
bool is_url(const std::string& text) noexcept;

}  // namespace varnick::fetch
