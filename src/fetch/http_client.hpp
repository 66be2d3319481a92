// HTTP/1.1 over libcurl: a resource fetched whole into memory (the
// signature), or ranges of it fetched over a few connections at once, each
// byte handed on with its offset as it arrives. Range answers of every kind
// are taken: multipart/byteranges, one range at a time, or the whole body
// (200) from a server that ignores Range.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fetch.hpp"
#include "range_plan.hpp"

namespace varnick::fetch {

// What a transfer obeys: fetch() fills every field from its FetchOptions,
// whose defaults are the only ones.
struct HttpSettings {
  unsigned connections = 0;
  unsigned connect_timeout_seconds = 0;
  unsigned stall_timeout_seconds = 0;
  unsigned retries = 0;
  unsigned retry_delay_ms = 0;
  long max_redirects = 0;
  const std::atomic<bool>* cancel = nullptr;
};

// What identifies the version of a resource: checked to stay the same from
// one answer to the next, so that no output mixes two versions.
struct Validators {
  std::optional<std::uint64_t> size;
  std::string etag;
  std::string last_modified;
};

// Receives the bytes of the resource at `offset`, never past its size. May
// throw (a failed write): the transfers stop and it passes on.
using PlaceBytes = std::function<void(std::uint64_t offset, std::span<const std::uint8_t> bytes)>;
// Called now and then with the body bytes received so far.
using ReceivedBytes = std::function<void(std::uint64_t received)>;

struct TransferCounts {
  std::uint64_t requests = 0;
  std::uint64_t body_bytes = 0;  // received, whatever was done with them
};

// The whole of `url`, at most `limit` bytes. Throws FetchError (network,
// http_status; bad_response past `limit`), delta::Cancelled.
std::vector<std::uint8_t> fetch_whole(const std::string& url, std::uint64_t limit, const HttpSettings& settings,
                                      TransferCounts& counts);

// Fetches the ranges of `requests` from `url`, a resource of `size` bytes,
// and hands every byte received to `place`. Returns once every range has
// arrived, or the whole body did. A dropped or stalled transfer is retried
// from where it stopped, settings.retries times after each lack of progress;
// a server that answers one range where several were asked is asked one
// range at a time from then on. Throws FetchError: changed when an answer's
// size or validators differ from `expected` (or from the first answer's),
// http_status, network, bad_response; delta::Cancelled; what `place` throws.
void fetch_ranges(const std::string& url, std::uint64_t size, std::vector<RangeRequest> requests,
                  const HttpSettings& settings, const PlaceBytes& place, const ReceivedBytes& received,
                  TransferCounts& counts);

}  // namespace varnick::fetch
