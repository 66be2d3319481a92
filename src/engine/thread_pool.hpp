// The process's worker threads, shared by every comparison: eight Python
// threads comparing at once use the same workers, not eight sets of them.
#pragma once

#include <cstddef>
#include <utility>

namespace varnick {

class ThreadPool {
 public:
  // The pool, made on first use with no thread running yet: VARNICK_THREADS
  // threads in all (the caller counts as one), or as many as the CPUs this
  // process may run on. Made afresh in a child after fork().
  static ThreadPool& instance();

  // Threads a batch can use, the calling thread included; at least 1.
  unsigned concurrency() const noexcept { return threads_; }
  // The threads a caller asking for `wanted` gets: all for 0, else at most
  // the pool's.
  unsigned threads_for(unsigned wanted) const noexcept { return wanted == 0 || wanted > threads_ ? threads_ : wanted; }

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
  void start_workers();
  void work();

  unsigned threads_;
  Shared* shared_;  // never freed: workers may outlive static destruction
};

}  // namespace varnick
