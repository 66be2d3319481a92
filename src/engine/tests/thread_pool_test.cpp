#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
