#include "thread_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "varnick/engine.hpp"

namespace varnick {

namespace {

// One call of run() or run_crew(): the tasks of a run are claimed one
// index at a time by whoever takes part, the caller and the workers that
// join; a crew's workers each call its help() in a seat of their own.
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
  ThreadPool::Crew* crew = nullptr;
  std::vector<unsigned> free_seats;  // a crew's; under the pool's lock
  bool over = false;                 // a crew's work ended; under the pool's lock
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
  std::vector<Batch*> open;  // batches that still have seats (and tasks)
  std::atomic<std::size_t> open_count{0};  // open.size(), read without the lock
  std::vector<Batch*> crews;  // at work

  void add(Batch* batch) {
    open.push_back(batch);
    open_count.store(open.size(), std::memory_order_relaxed);
  }
  void remove(Batch* batch) noexcept {
    if (const auto seat = std::find(open.begin(), open.end(), batch); seat != open.end()) open.erase(seat);
    open_count.store(open.size(), std::memory_order_relaxed);
  }
  // Opens `batch` to the workers, and tells every crew at work that a
  // batch may want its helpers.
  void open_batch(Batch* batch) {
    add(batch);
    for (Batch* crew : crews) {
      if (crew != batch) crew->crew->nudge();
    }
  }
  // The open batch with the fewest workers, the oldest among equals: a
  // worker free to choose goes where it adds the most.
  Batch* neediest() const noexcept {
    Batch* best = open.front();
    for (Batch* batch : open) {
      if (batch->active < best->active) best = batch;
    }
    return best;
  }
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
    Batch* batch = shared_->neediest();
    if (--batch->seats == 0) shared_->remove(batch);
    ++batch->active;
    if (batch->crew != nullptr) {
      const unsigned seat = batch->free_seats.back();
      batch->free_seats.pop_back();
      held.unlock();
      const bool over = batch->crew->help(seat);
      held.lock();
      batch->free_seats.push_back(seat);
      if (over && !batch->over) {
        // No other worker need come: its seats are closed.
        batch->over = true;
        if (batch->seats > 0) shared_->remove(batch);
        batch->seats = 0;
      } else if (!batch->over && batch->seats++ == 0) {
        // Stepped aside: the seat waits for a worker with nothing better
        // to do. Without the memory to list it, it stays empty.
        try {
          shared_->add(batch);
        } catch (...) {
          batch->seats = 0;
        }
      }
    } else {
      held.unlock();
      std::exception_ptr failure = run_tasks(*batch);
      held.lock();
      if (failure && !batch->failure) batch->failure = failure;
    }
    if (--batch->active == 0) batch->left.notify_all();
  }
}

bool ThreadPool::wanted_elsewhere(const Crew& crew) noexcept {
  if (shared_->open_count.load(std::memory_order_relaxed) == 0) return false;
  // Leaving is worth it when the other batch has at least two fewer
  // workers: with one fewer the two would only trade places, back and
  // forth. (The crew's batch is looked up, not kept in a thread_local: a
  // worker's first touch of one allocates, and under an address-space
  // limit glibc aborts the process when that fails.)
  const std::lock_guard<std::mutex> held(shared_->lock);
  const auto found = std::find_if(shared_->crews.begin(), shared_->crews.end(),
                                  [&](const Batch* batch) { return batch->crew == &crew; });
  if (found == shared_->crews.end()) return false;
  const Batch* const mine = *found;
  for (const Batch* batch : shared_->open) {
    if (batch != mine && batch->active + 2 <= mine->active) return true;
  }
  return false;
}

void ThreadPool::run_crew(Crew& crew, unsigned helpers, void (*lead)(void*), void* context) {
  if (helpers == 0) {
    lead(context);
    return;
  }
  Batch batch(0, helpers, nullptr, nullptr);
  batch.crew = &crew;
  batch.free_seats.reserve(helpers);
  for (unsigned seat = helpers; seat >= 1; --seat) batch.free_seats.push_back(seat);
  {
    const std::lock_guard<std::mutex> held(shared_->lock);
    if (workers_ < helpers) start_workers(helpers + 1);
    shared_->crews.push_back(&batch);
    try {
      shared_->open_batch(&batch);
    } catch (...) {
      shared_->crews.pop_back();
      throw;
    }
  }
  shared_->wake.notify_all();

  std::exception_ptr failure;
  try {
    lead(context);
  } catch (...) {
    failure = std::current_exception();
  }
  std::unique_lock<std::mutex> held(shared_->lock);
  batch.over = true;
  shared_->remove(&batch);
  shared_->crews.erase(std::find(shared_->crews.begin(), shared_->crews.end(), &batch));
  batch.left.wait(held, [&] { return batch.active == 0; });
  held.unlock();
  if (failure) std::rethrow_exception(failure);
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
    shared_->open_batch(&batch);
  }
  shared_->wake.notify_all();

  std::exception_ptr failure = run_tasks(batch);
  std::unique_lock<std::mutex> held(shared_->lock);
  // Seats not taken by now are withdrawn, so that no worker reaches the
  // batch once it is gone; those inside finish their tasks first.
  shared_->remove(&batch);
  batch.left.wait(held, [&] { return batch.active == 0; });
  if (!failure) failure = batch.failure;
  held.unlock();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace varnick
