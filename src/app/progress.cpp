// edgehold-batch's progress line: its text, the thread that redraws it, and
// the scope that clears it while other lines are written.

#include "app/progress.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "app/cpu_limit.h"

namespace {

constexpr char clear_line[] = "\r\033[K";
constexpr auto least_between_drawings = std::chrono::milliseconds(100);
constexpr auto most_between_drawings = std::chrono::seconds(1);

// The terminal's width on standard error; 80 where it does not say.
std::size_t terminal_columns() noexcept {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

}  // namespace

progress_line::progress_line(bool shown, std::size_t total)
    : shown_(shown), total_(total), started_(std::chrono::steady_clock::now()) {
  drawn_at_ = started_;
  if (!shown_) return;
  try {
    ticker_ = std::thread(&progress_line::tick, this);
  } catch (const std::system_error&) {
    // The line is still drawn as inputs are reported.
  }
}

progress_line::~progress_line() { stop(); }

void progress_line::stop() noexcept {
  {
    const std::lock_guard<std::mutex> hold(ticking_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  if (!shown_) return;
  lock();
  clear_locked();
  unlock();
}

void progress_line::abandon() noexcept {
  if (!shown_) return;
  // Held for good: nothing draws the line again before the process ends. A
  // writer stopped on the terminal (XOFF) must not keep the run from ending:
  // after a second the line is cleared all the same.
  for (int tries = 0; tries < 5000 && screen_.test_and_set(std::memory_order_acquire); ++tries)
    pause_briefly();
  clear_locked();
}

void progress_line::pause_briefly() noexcept {
  const timespec pause{0, 200'000};
  nanosleep(&pause, nullptr);
}

void progress_line::lock() noexcept {
  // A spin, as a signal handler may take it; it is only ever held while a
  // few lines are written.
  while (screen_.test_and_set(std::memory_order_acquire)) pause_briefly();
}

void progress_line::unlock() noexcept { screen_.clear(std::memory_order_release); }

void progress_line::clear_locked() noexcept {
  if (!drawn_) return;
  write_whole(STDERR_FILENO, clear_line, sizeof clear_line - 1);
  drawn_ = false;
}

void progress_line::draw(std::chrono::steady_clock::time_point now) noexcept {
  const double elapsed = std::chrono::duration<double>(now - started_).count();
  char elapsed_text[duration_room];
  duration_text(elapsed, elapsed_text);
  char text[192];
  int length = 0;
  if (filtered_ == 0 || elapsed <= 0) {
    length = std::snprintf(text, sizeof text, "%zu/%zu done, %s elapsed", reported_, total_,
                           elapsed_text);
  } else {
    const double each = elapsed / static_cast<double>(filtered_);
    char left[duration_room], rate[48];
    duration_text(each * static_cast<double>(total_ - reported_), left);
    if (each <= 1) {
      std::snprintf(rate, sizeof rate, "%.1f images/s", 1 / each);
    } else {
      char per[duration_room];
      duration_text(each, per);
      std::snprintf(rate, sizeof rate, "%s per image", per);
    }
    length = std::snprintf(text, sizeof text, "%zu/%zu done, %s left, %s, %s elapsed", reported_,
                           total_, left, rate, elapsed_text);
  }
  if (length < 0) return;
  // One column kept free: a line that fills the last one leaves some
  // terminals waiting to wrap at the next character.
  const std::size_t room = terminal_columns() - 1;
  const std::size_t shown = std::min({static_cast<std::size_t>(length), room, sizeof text - 1});
  char line[sizeof text + sizeof clear_line + 4];
  std::size_t at = 0;
  line[at++] = '\r';
  std::memcpy(line + at, text, shown);
  at += shown;
  std::memcpy(line + at, "\033[K", 3);
  at += 3;
  write_whole(STDERR_FILENO, line, at);
  drawn_ = true;
  drawn_at_ = now;
}

void progress_line::tick() {
  std::unique_lock<std::mutex> hold(ticking_);
  while (!stopping_) {
    wake_.wait_for(hold, least_between_drawings * 2);
    if (stopping_) break;
    lock();
    const auto now = std::chrono::steady_clock::now();
    if (now - drawn_at_ >= most_between_drawings) draw(now);
    unlock();
  }
}

progress_line::writing::writing(progress_line& line) noexcept : line_(line) {
  if (line_.shown_) line_.lock();
}

progress_line::writing::~writing() {
  if (line_.shown_) line_.unlock();
}

void progress_line::writing::clear() noexcept {
  if (line_.shown_) line_.clear_locked();
}

void progress_line::writing::done(std::size_t reported, std::size_t filtered) noexcept {
  if (!line_.shown_) return;
  line_.reported_ = reported;
  line_.filtered_ = filtered;
  const auto now = std::chrono::steady_clock::now();
  if (line_.drawn_ && reported < line_.total_ && now - line_.drawn_at_ < least_between_drawings)
    return;
  line_.draw(now);
}
