#include "fetch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "varnick/files/atomic_output.hpp"
#include "varnick/format/delta_errors.hpp"
#include "http_client.hpp"
#include "output_assembly.hpp"
#include "range_plan.hpp"
#include "seed_scan.hpp"
#include "varnick/engine.hpp"

namespace varnick::fetch {

namespace {

// Ranges to a request: 128 of "1073741824-1073745919," fill under 3 KiB of
// the Range header, well inside the 8 KiB line that nginx and Apache take by
// default. Measured on loopback against nginx, a 1 GiB file with 100
// scattered edits: one request a range took 0.21 s for the 100 ranges, two
// requests of 64 ranges 0.02 s.
constexpr std::size_t kRangesPerRequest = 128;
// A request's bytes, and the longest range, so that a long run of new bytes
// (unrelated data: the whole file) is shared by the connections.
constexpr std::uint64_t kBytesPerRequest = std::uint64_t{16} << 20;
constexpr std::uint64_t kLongestRange = std::uint64_t{16} << 20;
// Seeds are copied on this many threads at most: their writes take the
// temporary's one lock (ext4's inode lock, where 15% of the fetch's
// samples spun with four copiers on the pair of 33 MB tars), and one copier
// already copies faster than the file hashes. Medians of 7 on the tars,
// with 1, 2 and 4 copiers: 0.114, 0.119 and 0.133 s; on 1 GiB with 100
// edits, 1.12, 1.16 and 1.18 s. Two keep a read in flight while the other
// writes, for a seed not in memory.
constexpr unsigned kCopyThreads = 2;
// The cores the scans leave to the rest of the fetch (see fetch()).
constexpr unsigned kLeftByScans = 6;
// Files from this size on have the edits that the scans tell (see
// OrderedPlanner) downloaded while the scans go on.
constexpr std::uint64_t kGuessFromBytes = std::uint64_t{16} << 20;
// Those downloads wait until the hash comes this near the first of them
// (3 ms of hashing), so that the edits found meanwhile go in the same
// request: on loopback a request takes about 1 ms. With a seed scanned a
// stretch at a time the scan is less far ahead of the hash early on, and
// at 16 MiB a fetch of 1 GiB with 100 edits made 6-12 requests; at 4 MiB
// 5-7, as a single scan of the seed did, and took as long.
constexpr std::uint64_t kGuessLead = std::uint64_t{4} << 20;
// A signature is 22 bytes a block: 1 GiB of it describes 190 GiB at 4 KiB
// blocks. Anything longer is not one.
constexpr std::uint64_t kLongestSignature = std::uint64_t{1} << 30;

bool is_http_url(const std::string& text) noexcept {
  return text.starts_with("http://") || text.starts_with("https://");
}

void require_http_url(const std::string& text) {
  if (!is_http_url(text)) {
    throw FetchError(FetchErrorKind::bad_url, "not an http:// or https:// URL: " + text, text);
  }
}

std::vector<std::uint8_t> read_whole(const std::string& path) {
  FileInput input(path);
  if (!input.is_open()) throw delta::EngineError(input.open_error());
  std::vector<std::uint8_t> bytes;
  for (std::uint64_t at = 0;;) {
    if (bytes.size() < at + (1 << 20)) bytes.resize(at + (1 << 20));
    const std::size_t n = input.read_at(bytes.data() + at, 1 << 20, at);
    if (input.read_failed()) throw delta::EngineError(input.read_error());
    at += n;
    if (n == 0) {
      bytes.resize(at);
      return bytes;
    }
    if (at > kLongestSignature) {
      throw delta::FileProblem("cannot read ", path, ": larger than 1 GiB, not a signature");
    }
  }
}

void report(const FetchOptions& options, FetchStage stage, std::uint64_t done, std::uint64_t total) {
  if (options.progress != nullptr && options.progress->report != nullptr) {
    options.progress->report(options.progress->context, stage, done, total);
  }
}

void report_placed(const FetchOptions& options, std::uint64_t done, std::uint64_t size) {
  if (options.progress != nullptr && options.progress->placed != nullptr) {
    options.progress->placed(options.progress->context, std::min(done, size), size);
  }
}

// What an interrupted fetch keeps for the next: our own file beside the
// output, .NAME.varnick-partial, holding the blocks copied and downloaded
// so far (holes elsewhere). It is only ever a seed, so whatever it holds is
// checked block by block as any seed is, and the output by its SHA-256.
class PartialFile {
 public:
  explicit PartialFile(const delta::OutputPlan& plan) {
    const auto slash = plan.final_path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : plan.final_path.substr(0, slash);
    long name_max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (name_max <= 0) name_max = NAME_MAX;
    path_ = delta::temporary_name(plan.final_path, "partial", static_cast<std::size_t>(name_max));
    struct stat status;
    if (::lstat(path_.c_str(), &status) != 0) {
      free_ = errno == ENOENT;
      return;
    }
    // Only a regular file of this user's is taken for ours: anything else
    // of that name is neither read nor replaced.
    ours_ = S_ISREG(status.st_mode) && status.st_uid == ::geteuid();
  }

  const std::string& path() const noexcept { return path_; }
  // Whether an earlier fetch left one, to be used as a seed.
  bool exists() const noexcept { return ours_; }
  // Whether the name may be given to a new one.
  bool may_replace() const noexcept { return free_ || ours_; }
  // Once the output is in place, nothing is left to resume.
  void remove() const noexcept {
    if (ours_) ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  bool ours_ = false;
  bool free_ = false;
};

// Downloads what the planner takes for edits (OrderedPlanner), on a thread
// of its own while the scans go on, a few requests' worth at a time. The
// fetch's own cancel flag is seen by the scans and by wait(), which stop
// this one.
class EditDownloads {
 public:
  EditDownloads(const std::string& url, std::uint64_t size, const HttpSettings& settings, const PlaceBytes& place,
                TransferCounts& counts, const std::atomic<std::uint64_t>& hashed)
      : url_(url), size_(size), settings_(settings), place_(place), counts_(counts), hashed_(hashed) {
    settings_.cancel = &stopped_;
  }
  EditDownloads(const EditDownloads&) = delete;
  EditDownloads& operator=(const EditDownloads&) = delete;
  ~EditDownloads() { stop(); }

  // Queues `range`, after those queued before. Throws std::bad_alloc only:
  // a failure to start the thread is one of the downloads', seen by
  // failed() and wait().
  void add(const ByteRange& range) {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      ranges_.push_back(range);
    }
    if (!thread_.joinable() && !failed_.load()) {
      try {
        thread_ = std::thread([this] { work(); });
      } catch (const std::system_error&) {
        const std::lock_guard<std::mutex> hold(lock_);
        failure_ = std::current_exception();
        failed_.store(true);
      }
    }
    changed_.notify_all();
  }
  // Whether the downloads failed, so that the scan stops.
  bool failed() const noexcept { return failed_.load(); }
  // No more will come: what is queued goes now.
  void close() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  // Closes, and waits for the downloads to end, seeing `cancel` within
  // 20 ms. Throws what they failed with, or delta::Cancelled.
  void wait(const std::atomic<bool>* cancel) {
    close();
    if (!thread_.joinable()) {
      if (failure_) std::rethrow_exception(failure_);
      return;
    }
    {
      std::unique_lock<std::mutex> hold(lock_);
      while (!ended_) {
        changed_.wait_for(hold, std::chrono::milliseconds(20));
        if (cancel != nullptr && cancel->load()) {
          hold.unlock();
          stop();
          throw delta::Cancelled();
        }
      }
    }
    thread_.join();
    if (failure_) std::rethrow_exception(failure_);
  }
  // Abandons what has not arrived.
  void stop() noexcept {
    stopped_.store(true);
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void work() {
    try {
      for (;;) {
        std::vector<ByteRange> batch;
        {
          std::unique_lock<std::mutex> hold(lock_);
          for (;;) {
            if (stopped_.load() || (closed_ && ranges_.empty())) {
              ended_ = true;
              changed_.notify_all();
              return;
            }
            if (!ranges_.empty() && (closed_ || ranges_.size() >= kRangesPerRequest ||
                                     ranges_.front().begin <= hashed_.load(std::memory_order_relaxed) + kGuessLead)) {
              break;
            }
            // Also woken by each range queued; the hash's progress is polled.
            changed_.wait_for(hold, std::chrono::milliseconds(2));
          }
          batch.swap(ranges_);
        }
        fetch_ranges(url_, size_, plan_requests(batch, kRangesPerRequest, kBytesPerRequest, kLongestRange),
                     settings_, place_, [](std::uint64_t) {}, counts_);
      }
    } catch (...) {
      const std::lock_guard<std::mutex> hold(lock_);
      failure_ = std::current_exception();
      failed_.store(true);
      ended_ = true;
      changed_.notify_all();
    }
  }

  const std::string& url_;
  std::uint64_t size_;
  HttpSettings settings_;
  const PlaceBytes& place_;
  TransferCounts& counts_;
  const std::atomic<std::uint64_t>& hashed_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> failed_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<ByteRange> ranges_;  // guarded by lock_, as the rest below
  bool closed_ = false;
  bool ended_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace

bool is_url(const std::string& text) noexcept {
  const auto colon = text.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  });
}

FetchSummary fetch(const FetchOptions& options) {
  require_http_url(options.url);
  HttpSettings settings;
  settings.connections = std::clamp(options.connections, 1u, 64u);
  settings.connect_timeout_seconds = std::max(options.connect_timeout_seconds, 1u);
  settings.stall_timeout_seconds = std::max(options.stall_timeout_seconds, 1u);
  settings.retries = options.retries;
  settings.retry_delay_ms = options.retry_delay_ms;
  settings.max_redirects = options.max_redirects;
  settings.cancel = options.cancel;
  TransferCounts counts;

  // The signature first: it says what to look for, and how large the file is.
  const std::string signature_name = options.signature.value_or(options.url + ".vsig");
  std::vector<std::uint8_t> signature_bytes;
  if (is_url(signature_name)) {
    require_http_url(signature_name);
    signature_bytes = fetch_whole(signature_name, kLongestSignature, settings, counts);
  } else {
    signature_bytes = read_whole(signature_name);
  }
  const LoadedSignature signature = parse_signature(std::move(signature_bytes), signature_name);
  const std::uint64_t signature_body_bytes = counts.body_bytes;
  const std::uint64_t size = signature.header.source_size;
  FetchSummary summary;
  summary.size = size;
  summary.block_size = signature.header.block_size;
  summary.signature_bytes = signature.bytes.size();

  // The seeds: what an interrupted fetch of the output left, the output
  // itself when it is there (the old version), then the others, each file
  // once. Only the others are inputs that the output must not be. The
  // partial file goes first: once its copy pass ended it holds all that the
  // output offered besides what was downloaded, so that one scan finds all.
  const PartialFile partial(delta::plan_output(options.output_path, {}));
  std::optional<delta::FileId> output_id;
  if (struct stat status; ::stat(options.output_path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    output_id = delta::FileId{status.st_dev, status.st_ino, "the output"};
  }
  std::vector<std::unique_ptr<FileInput>> seeds;
  std::vector<delta::FileId> inputs;
  std::vector<delta::FileId> seen;
  const auto add_seed = [&](const std::string& name, bool optional) {
    auto seed = std::make_unique<FileInput>(name);
    if (!seed->is_open()) {
      if (optional) return;
      throw delta::EngineError(seed->open_error());
    }
    const auto stamp = seed->stamp();
    if (!stamp) throw delta::EngineError(Error{ErrorKind::cannot_read, errno, name});
    for (const delta::FileId& id : seen) {
      if (id.device == stamp->device && id.inode == stamp->inode) return;
    }
    seen.push_back(delta::FileId{stamp->device, stamp->inode, "a seed"});
    const bool same_as_output = output_id && output_id->device == stamp->device && output_id->inode == stamp->inode;
    if (!same_as_output) inputs.push_back(delta::FileId{stamp->device, stamp->inode, "a seed"});
    seeds.push_back(std::move(seed));
  };
  if (partial.exists()) add_seed(partial.path(), true);
  if (options.seed_output && output_id) add_seed(options.output_path, true);
  for (const std::string& name : options.seeds) add_seed(name, false);
  delta::OutputPlan plan = delta::plan_output(options.output_path, inputs);

  BlockMap map(size, signature.header.block_size);
  OutputAssembly out(std::move(plan), inputs, size, options.cancel);
  out.preallocate(written_extents(signature));
  // Bytes downloaded and written by this run: when it fails, the temporary
  // is kept as the partial file if it holds something new, and holds at
  // least what an earlier partial file gave (its copies done).
  std::atomic<std::uint64_t> placed_bytes{0};
  bool planned = false;  // the whole file, so that planned_copy_bytes() is all
  const auto keep_partial = [&]() noexcept {
    if (placed_bytes.load() == 0 || !partial.may_replace()) return;
    if (partial.exists() && (!planned || out.copied_bytes() < out.planned_copy_bytes())) return;
    out.keep_as(partial.path());
  };

  // One pass copies the seeds' blocks and hashes the file, on a thread of
  // its own, following the plan as it is made: in the file's order, by the
  // planner as the scans go, then for the rest once they end.
  std::vector<FileInput*> seed_inputs;
  for (const auto& seed : seeds) seed_inputs.push_back(seed.get());
  DownloadedRanges downloads;
  const unsigned copy_threads = std::min(kCopyThreads, options.threads == 0 ? comparison_threads() : options.threads);
  std::optional<delta::Sha256Digest> digest;
  std::exception_ptr assembly_failure;
  std::atomic<bool> assembly_failed{false};  // set once assembly_failure is
  // Progress is reported on this thread alone, the caller's: the pass
  // only counts what it hashed.
  std::atomic<std::uint64_t> hashed{0};
  // Set once the pass has ended, and waited on with a timeout so that the
  // check ends as soon as the pass does (polling it every 20 ms cost up to
  // 20 ms a fetch; a 33 MB file's whole fetch takes 0.1 s).
  bool assembled = false;  // guarded by assembled_lock
  std::mutex assembled_lock;
  std::condition_variable assembled_changed;
  std::thread assembler([&] {
    try {
      digest = out.assemble(seed_inputs, copy_threads, downloads, hashed);
    } catch (...) {
      assembly_failure = std::current_exception();
      assembly_failed.store(true, std::memory_order_release);
    }
    {
      const std::lock_guard<std::mutex> hold(assembled_lock);
      assembled = true;
    }
    assembled_changed.notify_all();
  });
  struct JoinAssembler {
    std::thread& thread;
    DownloadedRanges& downloads;
    OutputAssembly& out;
    ~JoinAssembler() {
      downloads.finish(true);  // a no-op wait for a pass past its downloads
      out.finish_plan();
      if (thread.joinable()) thread.join();
    }
  } join_assembler{assembler, downloads, out};

  const PlaceBytes place = [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    // A failed pass stops the downloads too.
    if (assembly_failed.load(std::memory_order_acquire)) throw delta::Cancelled();
    out.place(offset, bytes);
    placed_bytes += bytes.size();
    downloads.arrived(offset, bytes.size());
  };
  // The edits that the planner tells while the scans go on, downloaded on a
  // thread of their own, gathered until the hash comes within kGuessLead of
  // the first of them, so that a few requests carry them all.
  EditDownloads edits(options.url, size, settings, place, counts, hashed);
  struct StopEdits {
    EditDownloads& edits;
    ~StopEdits() { edits.stop(); }
  } stop_edits{edits};

  struct ScanContext {
    const FetchOptions& options;
  } scan_context{options};
  const ScanProgress scan_progress{[](void* context, std::uint64_t done, std::uint64_t total) {
                                     report(static_cast<ScanContext*>(context)->options, FetchStage::scanning, done,
                                            total);
                                   },
                                   &scan_context};
  // The scans stop for the fetch's cancel flag, and for the edits'
  // downloads failing, which then say why.
  std::atomic<bool> stop_scans{false};
  struct StopScans {
    const std::atomic<bool>* cancel;
    const EditDownloads& edits;
    std::atomic<bool>& stop;
  } stop_scans_context{options.cancel, edits, stop_scans};
  const Checkpoint checkpoint{[](void* context) {
                                auto& scans = *static_cast<StopScans*>(context);
                                if ((scans.cancel != nullptr && scans.cancel->load()) || scans.edits.failed()) {
                                  scans.stop.store(true);
                                }
                              },
                              &stop_scans_context};
  DiffOptions scan_options;
  scan_options.cancel = &stop_scans;
  scan_options.checkpoint = &checkpoint;
  {
    // The scans leave six cores to the hash, the copiers and the rest, which
    // follow them and would otherwise slow the hash, the longest part. On 15
    // cores, 1 GiB with 100 scattered edits: the scans on all 15 took 0.22 s
    // and the fetch 1.01-1.11 s; on 9, 0.30 s and 0.92 s (medians of 5,
    // alternating, a shared machine). Each scan thread holds 2.2 MiB: on 11
    // the fetch was no faster and its peak 63 MiB, not 59.
    const unsigned all = options.threads == 0 ? comparison_threads() : options.threads;
    scan_options.threads = all > kLeftByScans + 2 ? all - kLeftByScans : all;
  }
  scan_options.progress = options.progress != nullptr ? &scan_progress : nullptr;
  OrderedPlanner planner(signature, map, out, [&](const ByteRange& range) { edits.add(range); });
  try {
    const std::function<bool(std::uint32_t)> scan_it = [&](std::uint32_t i) {
      if (map.local_bytes() + planner.guessed_bytes() >= size || seeds[i]->size_hint() == 0) return false;
      // Below kGuessFromBytes the file hashes in 11 ms or less, and the
      // downloads go in one request once the scans end.
      planner.allow_guesses(i + 1 == seeds.size() && size >= kGuessFromBytes ? std::optional<std::uint32_t>(i)
                                                                              : std::nullopt);
      return true;
    };
    const std::vector<Input*> scanned(seed_inputs.begin(), seed_inputs.end());
    scan_seeds(signature, scanned, map, scan_options, &planner, scan_it);
    edits.close();
    map.take_repeats(std::span(signature.bytes).subspan(signature.header.header_bytes(),
                                                       signature.bytes.size() - signature.header.header_bytes() -
                                                           signature::kTrailerBytes),
                     signature.header.block_bytes());
  } catch (...) {
    edits.stop();
    downloads.finish(true);
    out.finish_plan();
    assembler.join();
    keep_partial();
    if (assembly_failure) std::rethrow_exception(assembly_failure);
    if (edits.failed()) edits.wait(nullptr);  // throws the downloads' failure
    throw;
  }
  const std::uint64_t first_unplanned = planner.planned_blocks();
  const std::uint64_t guessed_bytes = planner.guessed_bytes();
  summary.local_bytes = map.local_bytes();
  report_placed(options, summary.local_bytes, size);

  // The rest of the plan, in order, from the first block the planner left.
  const std::vector<LocalCopy> copies = map.copies(first_unplanned);
  const std::vector<ByteRange> missing = map.missing(first_unplanned);
  for (std::size_t c = 0, m = 0; c < copies.size() || m < missing.size();) {
    if (m == missing.size() || (c < copies.size() && copies[c].offset < missing[m].begin)) {
      out.plan_copy(copies[c++]);
    } else {
      out.plan_download(missing[m++]);
    }
  }
  out.finish_plan();
  planned = true;
  std::uint64_t to_download = guessed_bytes;
  for (const ByteRange& range : missing) to_download += range.length();

  report(options, FetchStage::downloading, 0, to_download);
  const ReceivedBytes received = [&](std::uint64_t bytes) {
    report(options, FetchStage::downloading, std::min(bytes - signature_body_bytes, to_download), to_download);
    report_placed(options, summary.local_bytes + placed_bytes.load(), size);
  };
  try {
    try {
      edits.wait(options.cancel);
      fetch_ranges(options.url, size, plan_requests(missing, kRangesPerRequest, kBytesPerRequest, kLongestRange),
                   settings, place, received, counts);
    } catch (...) {
      downloads.finish(true);
      assembler.join();
      if (assembly_failure) std::rethrow_exception(assembly_failure);
      throw;
    }
    downloads.finish(false);
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(assembled_lock);
        if (assembled_changed.wait_for(hold, std::chrono::milliseconds(20), [&] { return assembled; })) break;
      }
      report(options, FetchStage::checking, hashed.load(std::memory_order_relaxed), size);
    }
    assembler.join();
    if (assembly_failure) std::rethrow_exception(assembly_failure);
    if (!digest || *digest != signature.source_sha256) {
      throw FetchError(FetchErrorKind::changed,
                       "the file put together from " + options.url +
                           " does not have the signature's SHA-256: the file on the server or a seed changed "
                           "meanwhile",
                       options.url);
    }
    if (options.progress != nullptr && options.progress->finishing != nullptr) {
      options.progress->finishing(options.progress->context, size);
    }
    out.commit();
  } catch (...) {
    if (assembler.joinable()) {
      downloads.finish(true);
      assembler.join();
    }
    keep_partial();
    throw;
  }
  partial.remove();
  summary.downloaded_bytes = counts.body_bytes - signature_body_bytes;
  summary.requests = counts.requests;
  return summary;
}

}  // namespace varnick::fetch
