// The process's worker threads, shared by every comparison: eight Python
// threads comparing at once use the same workers, not eight sets of them.
#pragma once

#include <atomic>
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

  // Work whose helpers stay with it from start to end, as the scan's do,
  // taking its pieces as they come, but that gives them up to any batch
  // with fewer threads than it: a comparison started while another scans
  // then gets about half the workers, not none until the first one ends.
  class Crew {
   public:
    // Run on a worker in seat `seat` (1 to the crew's helpers; never two
    // workers in one seat at once) until the crew's work is over, then
    // true; or false once wanted_elsewhere() said so between pieces, and
    // the seat is free again for the next worker that comes. Throws
    // nothing.
    virtual bool help(unsigned seat) noexcept = 0;
    // Another batch came to the pool: helpers waiting for work should ask
    // wanted_elsewhere() now. Called under the pool's lock, so it must
    // take no lock that the crew holds while it calls into the pool.
    virtual void nudge() noexcept = 0;

   protected:
    ~Crew() = default;
  };

  // Runs lead(context) on the calling thread while up to `helpers` workers
  // help `crew`, and returns, or rethrows what lead threw, once lead has
  // returned and every helper has left. lead must end the crew's work
  // (help then returns) before it returns or throws.
  void run_crew(Crew& crew, unsigned helpers, void (*lead)(void*), void* context);

  template <typename Lead>
  void run_crew(Crew& crew, unsigned helpers, Lead&& lead) {
    run_crew(crew, helpers, [](void* context) { (*static_cast<Lead*>(context))(); }, &lead);
  }

  // On a helper of `crew`, between pieces of its work: whether another
  // batch waits for workers with at least two fewer than the crew has.
  // Costs one atomic load while no batch waits. False for a crew that is
  // not running.
  bool wanted_elsewhere(const Crew& crew) noexcept;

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
