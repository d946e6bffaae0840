// A guard for the test programs that run the thread pool in their own
// process: a test that has not ended after EDGEHOLD_HANG_SECONDS is waiting
// for a wake-up that the pool lost, and the program aborts with the test's
// name rather than wait for ctest's time-out. Linked into a program, it
// installs itself before main() runs the tests.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#ifndef EDGEHOLD_HANG_SECONDS
#define EDGEHOLD_HANG_SECONDS 10
#endif

namespace {

constexpr int hang_seconds = EDGEHOLD_HANG_SECONDS;

class hang_watch : public ::testing::EmptyTestEventListener {
 public:
  hang_watch() : thread_([this] { watch(); }) {}
  ~hang_watch() override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  hang_watch(const hang_watch&) = delete;
  hang_watch& operator=(const hang_watch&) = delete;

  void OnTestStart(const ::testing::TestInfo& test) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    name_ = std::string(test.test_suite_name()) + "." + test.name();
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(hang_seconds);
    armed_ = true;
    changed_.notify_all();
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
    changed_.notify_all();
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (!armed_) {
        changed_.wait(lock);
      } else if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout && armed_ &&
                 std::chrono::steady_clock::now() >= deadline_) {
        std::fprintf(stderr, "%s has not ended after %d s: a wake-up was lost\n", name_.c_str(),
                     hang_seconds);
        std::abort();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false, stop_ = false;
  std::string name_;
  std::chrono::steady_clock::time_point deadline_;
  std::thread thread_;
};

// The listener list owns it.
const bool hang_watch_installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new hang_watch);
  return true;
}();

}  // namespace
