// edgehold-batch's progress line on standard error: how much is done, the
// time left and the rate, redrawn in place on a terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

// The room duration_text() needs, its end included.
constexpr std::size_t duration_room = 16;

// `seconds`, rounded to the second, as the progress line shows a time:
// "42s" below a minute, "3m05s" below an hour, "1h02m" from there (the
// seconds dropped, not rounded), at most "99999h59m"; "0s" for a negative
// time or NaN. Written with its end into `out` (duration_room bytes).
// Result: its length. Async-signal-safe.
inline std::size_t duration_text(double seconds, char* out) noexcept {
  constexpr double most = 99999.0 * 3600 + 59 * 60;
  // Written as !(x >= 0) so that NaN takes this branch too.
  const double clamped = !(seconds >= 0) ? 0 : seconds > most ? most : seconds;
  const auto whole = static_cast<unsigned long>(clamped + 0.5);
  std::size_t length = 0;
  // `value` in decimal, at least `least` digits.
  const auto digits = [&](unsigned long value, std::size_t least) {
    char reversed[20];
    std::size_t count = 0;
    do {
      reversed[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 || count < least);
    while (count > 0) out[length++] = reversed[--count];
  };
  if (whole < 60) {
    digits(whole, 1);
    out[length++] = 's';
  } else if (whole < 3600) {
    digits(whole / 60, 1);
    out[length++] = 'm';
    digits(whole % 60, 2);
    out[length++] = 's';
  } else {
    digits(whole / 3600, 1);
    out[length++] = 'h';
    digits(whole % 3600 / 60, 2);
    out[length++] = 'm';
  }
  out[length] = '\0';
  return length;
}

// The line, "D/T done, L left, R images/s, E elapsed" ("S per image" below
// one a second; only "D/T done, E elapsed" until an input has been filtered),
// cut to one column less than the terminal's width, read (TIOCGWINSZ) at
// each drawing, so that it never wraps. The rate and the time left come
// from the inputs filtered in this run alone: a current result that is left
// as it is takes no time. It is drawn at least once a second by a thread of
// its own, so that it moves while a slow image holds up the reports, and at
// most ten times a second as inputs are reported.
// Other lines for the terminal go through a `writing` scope, which clears the
// line before the first of them and draws it again after the last.
class progress_line {
 public:
  // A line for `total` inputs, drawn where `shown` (standard error is a
  // terminal and the run is not quiet), its clock started now. Without
  // `shown`, or where no thread can be had for it, nothing is drawn.
  progress_line(bool shown, std::size_t total);
  ~progress_line();
  progress_line(const progress_line&) = delete;
  progress_line& operator=(const progress_line&) = delete;

  // The terminal held for other lines while the scope lives; then the line is
  // drawn with the counts given to done().
  class writing {
   public:
    explicit writing(progress_line& line) noexcept;
    ~writing();
    writing(const writing&) = delete;
    writing& operator=(const writing&) = delete;

    // Clears the line before a line of another is written.
    void clear() noexcept;
    // `reported` inputs out of the total are done, `filtered` of them
    // filtered (not left as current results).
    void done(std::size_t reported, std::size_t filtered) noexcept;

   private:
    progress_line& line_;
  };

  // Stops the drawing and clears the line: for the end of the run, before
  // the summary.
  void stop() noexcept;

  // Clears the line for good, from a signal handler that ends the process
  // (never while the same thread is inside a `writing` scope); where the
  // terminal holds up another writer for more than a second, it clears it
  // without waiting longer. Async-signal-safe.
  void abandon() noexcept;

 private:
  static void pause_briefly() noexcept;
  void lock() noexcept;
  void unlock() noexcept;
  void draw(std::chrono::steady_clock::time_point now) noexcept;
  void clear_locked() noexcept;
  void tick();

  const bool shown_;
  const std::size_t total_;
  const std::chrono::steady_clock::time_point started_;
  // Who writes to the terminal: the reports, the ticking thread, and a
  // handler that ends the run, which cannot take a mutex.
  std::atomic_flag screen_ = ATOMIC_FLAG_INIT;
  // Under screen_:
  bool drawn_ = false;
  std::size_t reported_ = 0, filtered_ = 0;
  std::chrono::steady_clock::time_point drawn_at_{};

  std::mutex ticking_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread ticker_;
};
