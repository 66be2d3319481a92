#include "http_client.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <list>
#include <mutex>

#include "byteranges.hpp"
#include "varnick/format/delta_errors.hpp"
#include "retry_policy.hpp"

namespace varnick::fetch {

namespace {

using Clock = std::chrono::steady_clock;

// How long the loop waits for the network at most before it looks at the
// cancellation flag again: a Ctrl-C is seen within this.
constexpr int kPollMilliseconds = 50;

void initialise_curl() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) throw std::runtime_error(std::string("cannot set up libcurl: ") + curl_easy_strerror(result));
}

struct EasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

std::string_view trimmed(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool header_is(std::string_view line, std::string_view name) noexcept {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

// A request to make: its ranges (none for the whole resource), and how many
// times in a row it failed without progress.
struct Job {
  RangeRequest ranges;
  unsigned failures = 0;
  Clock::time_point not_before{};
};

class Session;

// One request in flight and the answer it is reading.
struct Transfer {
  enum class Mode { undecided, whole, single, multipart };

  Session* session = nullptr;
  Job job;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  char error[CURL_ERROR_SIZE] = {};

  // The answer's status and headers: those of the last response, since a
  // redirect brings several.
  long status = 0;
  std::string reason, content_type, content_range, etag, last_modified;
  std::optional<std::uint64_t> content_length;

  Mode mode = Mode::undecided;
  std::optional<ByteRangesParser> parser;
  std::uint64_t at = 0;   // the next byte's offset (whole, single)
  std::uint64_t end = 0;  // one past the single range's last byte
  std::vector<ByteRange> received;
  std::exception_ptr failure;  // thrown inside a callback
  Clock::time_point last_activity = Clock::now();
};

class Session {
 public:
  Session(std::string url, std::optional<std::uint64_t> size, const HttpSettings& settings, const PlaceBytes& place,
          const ReceivedBytes* received, TransferCounts& counts)
      : url_(std::move(url)), size_(size), settings_(settings), place_(place), received_(received), counts_(counts) {
    initialise_curl();
    multi_.reset(curl_multi_init());
    if (!multi_) throw std::bad_alloc();
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(settings_.connections));
  }

  ~Session() {
    for (Transfer& transfer : active_) curl_multi_remove_handle(multi_.get(), transfer.easy.get());
  }

  // Runs `jobs` to completion.
  void run(std::deque<Job> jobs, bool whole) {
    whole_ = whole;
    jobs_ = std::move(jobs);
    while (!jobs_.empty() || !active_.empty()) {
      delta::check_cancelled(settings_.cancel);
      start_due_jobs();
      int running = 0;
      const CURLMcode performed = curl_multi_perform(multi_.get(), &running);
      if (performed != CURLM_OK) throw std::runtime_error(std::string("libcurl: ") + curl_multi_strerror(performed));
      int left = 0;
      bool finished = false;
      while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        finish(message->easy_handle, message->data.result);
        finished = true;
      }
      give_up_stalled();
      if (received_ != nullptr && *received_) (*received_)(counts_.body_bytes);
      if (whole_body_received_) return;
      if (jobs_.empty() && active_.empty()) return;
      // A connection just freed takes the next request at once: polling
      // first left it idle until another connection's bytes came or
      // kPollMilliseconds passed, for each request after the first few
      // (a pair of 33 MB tars makes 14 requests on 4 connections).
      if (finished && !jobs_.empty() && active_.size() < settings_.connections) continue;
      curl_multi_poll(multi_.get(), nullptr, 0, kPollMilliseconds, nullptr);
    }
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    transfer.last_activity = Clock::now();
    const std::string_view line = trimmed(std::string_view(data, size * count));
    if (line.starts_with("HTTP/")) {
      transfer.status = 0;
      transfer.reason.clear();
      transfer.content_type.clear();
      transfer.content_range.clear();
      transfer.etag.clear();
      transfer.last_modified.clear();
      transfer.content_length.reset();
      const auto space = line.find(' ');
      if (space != std::string_view::npos) {
        const std::string_view rest = line.substr(space + 1);
        transfer.status = std::strtol(std::string(rest.substr(0, 3)).c_str(), nullptr, 10);
        if (rest.size() > 4) transfer.reason = std::string(trimmed(rest.substr(4)));
      }
    } else if (header_is(line, "content-type")) {
      transfer.content_type = std::string(trimmed(line.substr(13)));
    } else if (header_is(line, "content-range")) {
      transfer.content_range = std::string(trimmed(line.substr(14)));
    } else if (header_is(line, "etag")) {
      transfer.etag = std::string(trimmed(line.substr(5)));
    } else if (header_is(line, "last-modified")) {
      transfer.last_modified = std::string(trimmed(line.substr(14)));
    } else if (header_is(line, "content-length")) {
      const std::string value(trimmed(line.substr(15)));
      if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos && value.size() < 20) {
        transfer.content_length = std::stoull(value);
      }
    }
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    transfer.last_activity = Clock::now();
    try {
      transfer.session->take_body(transfer, {reinterpret_cast<const std::uint8_t*>(data), size * count});
      return size * count;
    } catch (...) {
      transfer.failure = std::current_exception();
      return 0;  // stops the transfer
    }
  }

 private:
  [[noreturn]] void changed(const std::string& how) const {
    throw FetchError(FetchErrorKind::changed,
                     url_ + " has changed: " + how + "; it is no longer the file the signature describes", url_);
  }
  [[noreturn]] void bad_response(const std::string& how) const {
    throw FetchError(FetchErrorKind::bad_response, "bad answer from " + url_ + ": " + how, url_);
  }

  void start_due_jobs() {
    // A server that ignores Range is sending the whole file on one
    // connection: more requests would only fetch it again.
    if (whole_in_flight_) return;
    const auto now = Clock::now();
    for (auto job = jobs_.begin(); job != jobs_.end() && active_.size() < settings_.connections;) {
      if (job->not_before > now) {
        ++job;
        continue;
      }
      start(std::move(*job));
      job = jobs_.erase(job);
    }
  }

  void start(Job job) {
    Transfer& transfer = active_.emplace_back();
    transfer.session = this;
    transfer.job = std::move(job);
    transfer.easy.reset(curl_easy_init());
    if (!transfer.easy) {
      active_.pop_back();
      throw std::bad_alloc();
    }
    CURL* easy = transfer.easy.get();
    curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(&transfer));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "varnick");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, settings_.max_redirects);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings_.connect_timeout_seconds));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Session::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Session::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    if (!transfer.job.ranges.empty()) {
      const std::string range = "Range: " + range_header(transfer.job.ranges);
      transfer.headers.reset(curl_slist_append(nullptr, range.c_str()));
      if (!transfer.headers) throw std::bad_alloc();
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers.get());
    }
    if (curl_multi_add_handle(multi_.get(), easy) != CURLM_OK) {
      active_.pop_back();
      throw std::bad_alloc();
    }
    ++counts_.requests;
  }

  // A transfer that received nothing for the stall timeout is given up, and
  // retried, rather than waited on for ever. Timed here, not by libcurl's
  // low-speed limit, which averages over several seconds and so saw a
  // stall only 5 s late after a fast start.
  void give_up_stalled() {
    const auto now = Clock::now();
    const auto limit = std::chrono::seconds(settings_.stall_timeout_seconds);
    for (auto it = active_.begin(); it != active_.end();) {
      Transfer& transfer = *it++;
      if (now - transfer.last_activity < limit) continue;
      std::snprintf(transfer.error, sizeof transfer.error, "no bytes came for %u seconds",
                    settings_.stall_timeout_seconds);
      finish(transfer.easy.get(), CURLE_OPERATION_TIMEDOUT);
    }
  }

  Transfer& transfer_of(CURL* easy) {
    void* pointer = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &pointer);
    return *static_cast<Transfer*>(pointer);
  }

  void take_body(Transfer& transfer, std::span<const std::uint8_t> bytes) {
    if (transfer.mode == Transfer::Mode::undecided) decide(transfer);
    switch (transfer.mode) {
      case Transfer::Mode::whole:
        deliver(transfer, transfer.at, bytes);
        transfer.at += bytes.size();
        return;
      case Transfer::Mode::single:
        if (bytes.size() > transfer.end - transfer.at) bad_response("more bytes than its Content-Range");
        deliver(transfer, transfer.at, bytes);
        transfer.at += bytes.size();
        return;
      case Transfer::Mode::multipart:
        try {
          transfer.parser->feed(bytes);
        } catch (const ByteRangesError& error) {
          bad_response(error.what());
        }
        return;
      case Transfer::Mode::undecided:
        return;
    }
  }

  // Looks at the answer's status and headers before its first body byte.
  void decide(Transfer& transfer) {
    if (transfer.status == 206 && !whole_) {
      if (auto boundary = byteranges_boundary(transfer.content_type)) {
        transfer.mode = Transfer::Mode::multipart;
        transfer.parser.emplace(std::move(*boundary), [this, &transfer](std::uint64_t offset,
                                                                         std::span<const std::uint8_t> bytes) {
          deliver(transfer, offset, bytes);
        });
      } else {
        const auto range = parse_content_range(transfer.content_range);
        if (!range) bad_response("206 without a byte range in Content-Range");
        if (range->total && size_ && *range->total != *size_) {
          changed("its size is " + std::to_string(*range->total) + " bytes, not " + std::to_string(*size_));
        }
        transfer.mode = Transfer::Mode::single;
        transfer.at = range->first;
        transfer.end = range->last + 1;
      }
    } else if (transfer.status == 200) {
      if (transfer.content_length && size_ && *transfer.content_length != *size_) {
        changed("its size is " + std::to_string(*transfer.content_length) + " bytes, not " + std::to_string(*size_));
      }
      transfer.mode = Transfer::Mode::whole;
      transfer.at = 0;
      whole_in_flight_ = true;
    } else {
      bad_response("HTTP " + std::to_string(transfer.status) + " where a range or the whole file was asked");
    }
    check_validators(transfer);
  }

  void check_validators(const Transfer& transfer) {
    if (whole_) return;
    if (!transfer.etag.empty()) {
      if (etag_.empty()) etag_ = transfer.etag;
      else if (etag_ != transfer.etag) changed("its ETag went from " + etag_ + " to " + transfer.etag);
    }
    if (!transfer.last_modified.empty()) {
      if (last_modified_.empty()) last_modified_ = transfer.last_modified;
      else if (last_modified_ != transfer.last_modified) changed("it was modified at " + transfer.last_modified);
    }
  }

  void deliver(Transfer& transfer, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    if (size_ && (offset > *size_ || bytes.size() > *size_ - offset)) changed("it has more bytes than the signature says");
    place_(offset, bytes);
    counts_.body_bytes += bytes.size();
    if (!transfer.received.empty() && transfer.received.back().end == offset) {
      transfer.received.back().end += bytes.size();
    } else {
      transfer.received.push_back(ByteRange{offset, offset + bytes.size()});
    }
  }

  void finish(CURL* easy, CURLcode code) {
    Transfer& transfer = transfer_of(easy);
    curl_multi_remove_handle(multi_.get(), easy);
    struct Done {
      std::list<Transfer>& active;
      Transfer* transfer;
      ~Done() {
        for (auto it = active.begin(); it != active.end(); ++it) {
          if (&*it == transfer) {
            active.erase(it);
            break;
          }
        }
      }
    } const done{active_, &transfer};
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (transfer.mode == Transfer::Mode::whole) whole_in_flight_ = false;
    long redirects = 0;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
    counts_.requests += static_cast<std::uint64_t>(redirects);

    bool complete_multipart = true;
    if (code == CURLE_OK && transfer.mode == Transfer::Mode::multipart) {
      try {
        transfer.parser->finish();
      } catch (const ByteRangesError&) {
        complete_multipart = false;
      }
      if (transfer.parser->total() && size_ && *transfer.parser->total() != *size_) {
        changed("its size is " + std::to_string(*transfer.parser->total()) + " bytes, not " + std::to_string(*size_));
      }
    }
    if (code == CURLE_OK && complete_multipart && transfer.mode == Transfer::Mode::whole) {
      if (!size_ || transfer.at == *size_) {
        whole_body_received_ = true;
        return;
      }
      changed("its size is " + std::to_string(transfer.at) + " bytes, not " + std::to_string(*size_));
    }
    std::vector<ByteRange> remaining;
    if (whole_) {
      if (code != CURLE_OK) remaining.push_back(ByteRange{0, 0});
    } else {
      remaining = subtract(transfer.job.ranges, transfer.received);
    }
    if (remaining.empty()) return;

    const bool progress = !transfer.received.empty();
    const unsigned failures = progress ? 0 : transfer.job.failures + 1;
    const bool out_of_retries = failures > settings_.retries;
    if (code == CURLE_HTTP_RETURNED_ERROR) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      if (!worth_retrying_status(status) || out_of_retries) {
        std::string message = "HTTP " + std::to_string(status);
        if (!transfer.reason.empty() && transfer.status == status) message += " " + transfer.reason;
        throw FetchError(FetchErrorKind::http_status, message + " from " + url_, url_, status);
      }
    } else if (code != CURLE_OK && (!worth_retrying(code) || out_of_retries)) {
      std::string message = "cannot fetch " + url_ + ": " + (transfer.error[0] != 0 ? transfer.error : curl_easy_strerror(code));
      if (out_of_retries) message += " (tried " + std::to_string(failures) + " times)";
      throw FetchError(FetchErrorKind::network, message, url_);
    } else if (code == CURLE_OK) {
      // The answer ended without all the ranges asked for: a server that
      // gives one range where several were asked. One range a request from
      // now on.
      if (transfer.mode == Transfer::Mode::single && transfer.job.ranges.size() > 1) one_range_only_ = true;
      if (out_of_retries) bad_response("it answers without the ranges asked for");
    }
    const auto not_before = failures > 0 ? Clock::now() + retry_delay(failures, settings_.retry_delay_ms) : Clock::now();
    if (whole_) {
      jobs_.push_back(Job{{}, failures, not_before});
    } else if (one_range_only_) {
      for (const ByteRange& range : remaining) jobs_.push_back(Job{{range}, failures, not_before});
    } else {
      jobs_.push_back(Job{std::move(remaining), failures, not_before});
    }
  }

  std::string url_;
  std::optional<std::uint64_t> size_;
  const HttpSettings& settings_;
  const PlaceBytes& place_;
  const ReceivedBytes* received_;
  TransferCounts& counts_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::list<Transfer> active_;  // stable addresses: libcurl holds them
  std::deque<Job> jobs_;
  bool whole_ = false;
  bool whole_body_received_ = false;
  bool one_range_only_ = false;
  bool whole_in_flight_ = false;
  std::string etag_, last_modified_;
};

}  // namespace

std::vector<std::uint8_t> fetch_whole(const std::string& url, std::uint64_t limit, const HttpSettings& settings,
                                      TransferCounts& counts) {
  std::vector<std::uint8_t> bytes;
  const PlaceBytes place = [&](std::uint64_t offset, std::span<const std::uint8_t> piece) {
    if (offset + piece.size() > limit) {
      throw FetchError(FetchErrorKind::bad_response,
                       url + " is larger than " + std::to_string(limit >> 20) + " MiB: not a signature", url);
    }
    if (bytes.size() < offset + piece.size()) bytes.resize(offset + piece.size());
    std::memcpy(bytes.data() + offset, piece.data(), piece.size());
  };
  Session session(url, std::nullopt, settings, place, nullptr, counts);
  std::deque<Job> jobs;
  jobs.push_back(Job{});
  session.run(std::move(jobs), true);
  return bytes;
}

void fetch_ranges(const std::string& url, std::uint64_t size, std::vector<RangeRequest> requests,
                  const HttpSettings& settings, const PlaceBytes& place, const ReceivedBytes& received,
                  TransferCounts& counts) {
  if (requests.empty()) return;
  Session session(url, size, settings, place, &received, counts);
  std::deque<Job> jobs;
  for (RangeRequest& request : requests) jobs.push_back(Job{std::move(request), 0, {}});
  session.run(std::move(jobs), false);
}

}  // namespace varnick::fetch
