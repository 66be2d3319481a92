#include <gtest/gtest.h>

#include <algorithm>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "thread_pool.hpp"
#include "varnick/engine.hpp"

namespace varnick {
namespace {

TEST(ThreadPool, RunsEveryTaskOnceWithinItsThreadLimit) {
  ThreadPool& pool = ThreadPool::instance();
  for (const unsigned limit : {0u, 1u, 2u, 5u}) {
    SCOPED_TRACE(limit);
    std::vector<std::atomic<int>> runs(1000);
    std::mutex lock;
    std::set<std::thread::id> threads;
    pool.for_each(runs.size(), limit, [&](std::size_t i) {
      ++runs[i];
      const std::lock_guard<std::mutex> held(lock);
      threads.insert(std::this_thread::get_id());
    });
    for (const auto& count : runs) ASSERT_EQ(count.load(), 1);
    EXPECT_LE(threads.size(), limit == 0 ? pool.concurrency() : limit);
    if (limit == 1) {
      EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
    }
  }
}

TEST(ThreadPool, GrowsToTheThreadsABatchAsksFor) {
  // More than the CPUs: each task waits for all the others to start, so
  // that the batch ends only once it has every thread it asked for.
  ThreadPool& pool = ThreadPool::instance();
  const unsigned wanted = pool.concurrency() + 3;
  std::atomic<unsigned> started{0};
  std::mutex lock;
  std::set<std::thread::id> threads;
  pool.for_each(wanted, wanted, [&](std::size_t) {
    {
      const std::lock_guard<std::mutex> held(lock);
      threads.insert(std::this_thread::get_id());
    }
    ++started;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (started.load() < wanted && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  });
  EXPECT_EQ(threads.size(), wanted);
  EXPECT_EQ(pool.threads_for(0), pool.concurrency());
  EXPECT_EQ(pool.threads_for(5000), ThreadPool::kMostThreads);
}

TEST(ThreadCountSetting, ReadsAPositiveNumberOrAsksForOnePerCpu) {
  const std::pair<const char*, unsigned> cases[] = {
      {nullptr, 0}, {"", 0}, {"0", 0}, {"1", 1}, {"8", 8}, {"1024", 1024}, {"5000", 1024},
      {"-2", 0},    {"+2", 0}, {" 2", 0}, {"2 ", 0}, {"2x", 0}, {"many", 0},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text == nullptr ? "(none)" : text);
    EXPECT_EQ(thread_count_setting(text), expected);
  }
}

TEST(ThreadPool, FirstExceptionReachesTheCallerAndTheRestIsSkipped) {
  // Tasks after the tenth wait until it has thrown, then take a millisecond
  // each, so that the skipping shows however the threads are scheduled: all
  // of them would take seconds; only those handed out while the exception
  // is on its way may still run.
  std::atomic<int> ran{0};
  std::atomic<bool> thrown{false};
  try {
    ThreadPool::instance().for_each(100000, 0, [&](std::size_t i) {
      if (i == 10) {
        thrown = true;
        throw std::runtime_error("task 10");
      }
      while (i > 10 && !thrown) std::this_thread::sleep_for(std::chrono::microseconds(50));
      if (i > 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++ran;
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "task 10");
  }
  EXPECT_LT(ran.load(), 1000);
}

TEST(ThreadPool, SharedByConcurrentAndNestedCallers) {
  std::atomic<long> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 8; ++c) {
    callers.emplace_back([&] {
      ThreadPool::instance().for_each(50, 0, [&](std::size_t) {
        ThreadPool::instance().for_each(20, 0, [&](std::size_t j) { total += static_cast<long>(j); });
      });
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(total.load(), 8L * 50 * (19 * 20 / 2));
}

// A crew whose helpers wait for its end, and ask whether they are wanted
// elsewhere only when nudged, as the scan's helpers do while they have no
// range to walk.
class WaitingCrew final : public ThreadPool::Crew {
 public:
  explicit WaitingCrew(unsigned helpers) : in_seat_(helpers + 1) {}

  bool help(unsigned seat) noexcept override {
    if (seat == 0 || seat >= in_seat_.size() || in_seat_[seat].exchange(true)) shared_seat_ = true;
    std::unique_lock<std::mutex> held(lock_);
    helpers_.insert(std::this_thread::get_id());
    // Counted inside only once it has read the nudges, so that a batch the
    // test opens once all are inside nudges every one of them.
    std::uint64_t seen = nudges_;
    ++inside_;
    bool over = true;
    for (; !over_;) {
      if (seen != nudges_) {
        seen = nudges_;
        held.unlock();
        const bool leave = ThreadPool::instance().wanted_elsewhere(*this);
        held.lock();
        if (leave) {
          ++stepped_aside_;
          over = false;
          break;
        }
      }
      wake_.wait(held);
    }
    --inside_;
    in_seat_[seat] = false;
    return over;
  }
  void nudge() noexcept override {
    const std::lock_guard<std::mutex> held(lock_);
    ++nudges_;
    wake_.notify_all();
  }
  void end() {
    const std::lock_guard<std::mutex> held(lock_);
    over_ = true;
    wake_.notify_all();
  }
  // Waits up to 20 s for `count` helpers inside; false if they never came.
  bool inside_becomes(unsigned count) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (inside_.load() != count && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    return inside_.load() == count;
  }

  // Workers that were ever among its helpers; read once the crew is over.
  std::set<std::thread::id> helpers() {
    const std::lock_guard<std::mutex> held(lock_);
    return helpers_;
  }

  std::atomic<unsigned> inside_{0};
  std::atomic<unsigned> stepped_aside_{0};
  std::atomic<bool> shared_seat_{false};

 private:
  std::vector<std::atomic<bool>> in_seat_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::uint64_t nudges_ = 0;
  bool over_ = false;
  std::set<std::thread::id> helpers_;
};

TEST(ThreadPool, ACrewSharesItsHelpersWithABatchThatComesAndGetsThemBack) {
  // Six helpers, whatever the CPUs: a batch of six threads that comes
  // while they wait gets workers from the crew, up to about half of the
  // threads, and once it ends they go back to the crew.
  constexpr unsigned kHelpers = 6;
  ThreadPool& pool = ThreadPool::instance();
  WaitingCrew crew(kHelpers);
  std::mutex lock;
  std::set<std::thread::id> threads;
  unsigned inside_at_start = 0;
  unsigned inside_after = 0;
  std::thread::id caller;
  pool.run_crew(crew, kHelpers, [&] {
    inside_at_start = crew.inside_becomes(kHelpers) ? kHelpers : crew.inside_.load();
    std::thread other([&] {
      caller = std::this_thread::get_id();
      // The first task holds the batch open until two workers besides the
      // caller have come (20 s at most), so that a loaded machine, slow to
      // run the helpers that step aside, cannot end it before they come.
      pool.for_each(600, kHelpers, [&](std::size_t i) {
        {
          const std::lock_guard<std::mutex> held(lock);
          threads.insert(std::this_thread::get_id());
        }
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (bool waiting = i == 0; waiting && std::chrono::steady_clock::now() < give_up;) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          const std::lock_guard<std::mutex> held(lock);
          waiting = threads.size() < 3;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      });
    });
    other.join();
    inside_after = crew.inside_becomes(kHelpers) ? kHelpers : crew.inside_.load();
    crew.end();
  });
  EXPECT_EQ(inside_at_start, kHelpers);
  EXPECT_GE(threads.size(), 3u) << "the batch got " << threads.size() - 1 << " workers";
  // Workers idle when the batch came (left by earlier tests in this
  // process) serve it first, and spare the crew's helpers that many steps
  // aside; run alone, as ctest runs it, there are none.
  const std::set<std::thread::id> helpers = crew.helpers();
  const auto idle = static_cast<unsigned>(std::count_if(threads.begin(), threads.end(), [&](std::thread::id id) {
    return id != caller && helpers.count(id) == 0;
  }));
  EXPECT_GE(crew.stepped_aside_.load() + idle, 2u);
  EXPECT_EQ(inside_after, kHelpers);
  EXPECT_EQ(crew.inside_.load(), 0u);
  EXPECT_FALSE(crew.shared_seat_.load());
}

TEST(ThreadPool, WorksInAChildAfterFork) {
  ThreadPool::instance().for_each(64, 0, [](std::size_t) {});  // workers exist in the parent
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<int> ran{0};
    ThreadPool::instance().for_each(64, 0, [&](std::size_t) { ++ran; });
    ::_exit(ran.load() == 64 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace varnick
