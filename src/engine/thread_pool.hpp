// The process's worker threads, shared by every comparison: eight Python
// threads comparing at once use the same workers, not eight sets of them.
#pragma once

#include <cstddef>
#include <utility>

#include "varnick/engine.hpp"

namespace varnick {

class ThreadPool {
 public:
  // The pool, made on first use with no thread running yet. Its workers
  // are started as batches first need them: one per CPU this process may
  // run on (the caller counts as one) for a caller that asks for 0, up to
  // kMostThreads for one that asks for more. Made afresh in a child after
  // fork().
  static ThreadPool& instance();

  // The most threads a batch may ask for.
  static constexpr unsigned kMostThreads = varnick::kMostThreads;

  // Threads a batch asking for 0 uses, the calling thread included: the
  // CPUs this process could run on when the pool was made; at least 1.
  unsigned concurrency() const noexcept { return threads_; }
  // The threads a caller asking for `wanted` gets: concurrency() for 0,
  // else `wanted`, at most kMostThreads.
  unsigned threads_for(unsigned wanted) const noexcept {
    return wanted == 0 ? threads_ : wanted > kMostThreads ? kMostThreads : wanted;
  }

  // Runs task(context, i) for every i below `count`, on at most
  // `max_threads` threads (0: all), the calling thread among them; returns
  // once every task has run. When tasks throw, the tasks not yet started are
  // skipped and the first exception is rethrown here.
  void run(std::size_t count, unsigned max_threads, void (*task)(void*, std::size_t), void* context);

  template <typename Task>
  void for_each(std::size_t count, unsigned max_threads, Task&& task) {
    run(count, max_threads, [](void* context, std::size_t i) { (*static_cast<Task*>(context))(i); }, &task);
  }

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

 private:
  struct Shared;
  explicit ThreadPool(unsigned threads);
  // Starts workers until `wanted` - 1 are running. Under the pool's lock.
  void start_workers(unsigned wanted);
  void work();

  unsigned threads_;
  unsigned workers_ = 0;  // started; under the pool's lock
  Shared* shared_;  // never freed: workers may outlive static destruction
};

}  // namespace varnick
