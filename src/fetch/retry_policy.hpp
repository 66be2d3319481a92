// When a failed transfer is tried again, and how long the fetch waits first.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <chrono>

namespace varnick::fetch {

// The network's passing troubles: a connection refused, reset or dropped
// mid-body, a body that stalled past its timeout, an empty answer. Trying
// again may well work. Everything else (a refused certificate, a bad URL, a
// failed write of our own) would fail the same way again.
inline bool worth_retrying(CURLcode code) noexcept {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_COULDNT_RESOLVE_HOST:
      return true;
    default:
      return false;
  }
}

// 5xx answers are the server's passing trouble (an overloaded or restarting
// back end) as often as not; 429 asks to come back later. Other statuses say
// the request itself is wrong.
inline bool worth_retrying_status(long status) noexcept { return status >= 500 || status == 429; }

// The wait before retry number `attempt` (1 for the first): `first` doubled
// each time, at most 4 s, so that five retries span about 3 s from 100 ms.
inline std::chrono::milliseconds retry_delay(unsigned attempt, unsigned first_ms) noexcept {
  const unsigned shift = std::min(attempt > 0 ? attempt - 1 : 0u, 16u);
  return std::chrono::milliseconds(std::min<unsigned long long>(4000, static_cast<unsigned long long>(first_ms) << shift));
}

}  // namespace varnick::fetch
