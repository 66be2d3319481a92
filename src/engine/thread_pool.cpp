#include "thread_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "varnick/engine.hpp"

namespace varnick {

namespace {

// One call of run(): its tasks are claimed one index at a time by whoever
// takes part, the caller and the workers that join.
struct Batch {
  Batch(std::size_t count, unsigned seats, void (*task)(void*, std::size_t), void* context) noexcept
      : count(count), seats(seats), task(task), context(context) {}

  const std::size_t count;
  unsigned seats;  // workers that may still join; under the pool's lock
  void (*const task)(void*, std::size_t);
  void* const context;
  std::atomic<std::size_t> next{0};
  unsigned active = 0;        // workers inside the batch; under the pool's lock
  std::exception_ptr failure;  // the first; under the pool's lock
  std::condition_variable left;
};

// Claims and runs the batch's tasks until none is left; returns the first
// exception a task threw. After one, the tasks not yet started are skipped.
std::exception_ptr run_tasks(Batch& batch) noexcept {
  std::exception_ptr failure;
  for (std::size_t i; (i = batch.next.fetch_add(1)) < batch.count;) {
    try {
      batch.task(batch.context, i);
    } catch (...) {
      if (!failure) failure = std::current_exception();
      batch.next.store(batch.count);
    }
  }
  return failure;
}

std::atomic<ThreadPool*> the_pool{nullptr};

void forget_pool_in_child() noexcept {
  // The child has none of the parent's workers, and the old pool's lock may
  // have been held by one of them: leave it behind and make a new one.
  the_pool.store(nullptr);
}

}  // namespace

struct ThreadPool::Shared {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<Batch*> open;  // batches that still have seats and tasks
};

ThreadPool::ThreadPool(unsigned threads) : threads_(threads), shared_(new Shared) {}

unsigned thread_count_setting(const char* text) noexcept {
  if (text == nullptr || *text < '0' || *text > '9') return 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (*end != '\0' || value == 0) return 0;
  return static_cast<unsigned>(std::min<unsigned long>(value, ThreadPool::kMostThreads));
}

unsigned available_cpus() noexcept {
  cpu_set_t cpus;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    return static_cast<unsigned>(std::clamp(CPU_COUNT(&cpus), 1, static_cast<int>(ThreadPool::kMostThreads)));
  }
  return std::clamp(std::thread::hardware_concurrency(), 1u, ThreadPool::kMostThreads);
}

ThreadPool& ThreadPool::instance() {
  static const int registered = ::pthread_atfork(nullptr, nullptr, forget_pool_in_child);
  static_cast<void>(registered);
  ThreadPool* pool = the_pool.load();
  if (pool != nullptr) return *pool;
  auto* made = new ThreadPool(available_cpus());  // intentionally never freed
  if (the_pool.compare_exchange_strong(pool, made)) return *made;
  delete made->shared_;
  delete made;
  return *pool;
}

void ThreadPool::start_workers(unsigned wanted) {
  // Workers take no signals: those stay with the threads that expect them
  // (the interpreter's main thread, the command's handlers).
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    for (; workers_ + 1 < wanted; ++workers_) std::thread([this] { work(); }).detach();
  } catch (...) {
    // Fewer workers than asked for: the callers do the work themselves.
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void ThreadPool::work() {
  std::unique_lock<std::mutex> held(shared_->lock);
  for (;;) {
    shared_->wake.wait(held, [this] { return !shared_->open.empty(); });
    Batch* batch = shared_->open.front();
    if (--batch->seats == 0) shared_->open.pop_front();
    ++batch->active;
    held.unlock();
    std::exception_ptr failure = run_tasks(*batch);
    held.lock();
    if (failure && !batch->failure) batch->failure = failure;
    if (--batch->active == 0) batch->left.notify_all();
  }
}

void ThreadPool::run(std::size_t count, unsigned max_threads, void (*task)(void*, std::size_t), void* context) {
  const unsigned threads = threads_for(max_threads);
  if (count == 0) return;
  if (threads <= 1 || count == 1) {
    for (std::size_t i = 0; i < count; ++i) task(context, i);
    return;
  }
  Batch batch(count, static_cast<unsigned>(std::min<std::size_t>(threads - 1, count - 1)), task, context);
  {
    const std::lock_guard<std::mutex> held(shared_->lock);
    if (workers_ + 1 < threads) start_workers(threads);
    shared_->open.push_back(&batch);
  }
  shared_->wake.notify_all();

  std::exception_ptr failure = run_tasks(batch);
  std::unique_lock<std::mutex> held(shared_->lock);
  // Seats not taken by now are withdrawn, so that no worker reaches the
  // batch once it is gone; those inside finish their tasks first.
  if (const auto seat = std::find(shared_->open.begin(), shared_->open.end(), &batch); seat != shared_->open.end()) {
    shared_->open.erase(seat);
  }
  batch.left.wait(held, [&] { return batch.active == 0; });
  if (!failure) failure = batch.failure;
  held.unlock();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace varnick
