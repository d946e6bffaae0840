// The image library's diagnostics, shown on standard output as framed blocks.
#pragma once

#include <FreeImage.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

// Where a diagnostic goes once no message_scope has taken it: `fif` is the
// format it concerns, `message` its text (never null). Never throws.
using message_sink = void (*)(FREE_IMAGE_FORMAT fif, const char* message) noexcept;

// Prints one framed diagnostic block on standard output (or into the
// message_capture of the calling thread, if it has one): a line break,
// "*** <format name> Format", a line break, the message text (a format
// without a name shows as "(null)", a null text as nothing), and " ***" with
// a line break. The name and the text are shown with their control
// characters escaped, as escape_control_characters() does; every other byte
// as it is. The sink of a run; never throws and never stops it.
void show_library_message(FREE_IMAGE_FORMAT fif, const char* message) noexcept;

// Routes the image library's diagnostics, and those of the libtiff it uses,
// to print_library_message(), which hands them to `sink`. libtiff's noise
// about tags that FreeImage's metadata reader looks up without registering
// them, and its warnings, are dropped; an error's text is prefixed with
// "<module>: " when libtiff names a module, and is never formatted again.
// Call once, before any other library call.
void install_message_handlers(message_sink sink = show_library_message);

// FreeImage's output-message handler: while a message_scope lives, the
// diagnostic is its to keep or drop; otherwise it goes to the sink that
// install_message_handlers() set (show_library_message() until then).
void print_library_message(FREE_IMAGE_FORMAT fif, const char* message) noexcept;

// What print_library_message() does with the blocks that arrive while a
// message_scope lives.
enum class message_policy {
  // Keeps them back, for show() to print or the scope's end to drop: for a
  // pass whose diagnostics a later pass repeats.
  hold,
  // Prints the first and drops the rest: a save that fails on a full disk
  // makes the library report the same fault once for every strip it tries.
  first_only,
};

// A policy over print_library_message() on the calling thread for as long as
// the instance lives. Scopes do not nest: at most one is alive at a time on
// each thread; the diagnostics of other threads pass it by.
class message_scope {
 public:
  explicit message_scope(message_policy policy) noexcept;
  ~message_scope();
  message_scope(const message_scope&) = delete;
  message_scope& operator=(const message_scope&) = delete;

  // For message_policy::hold: hands what was kept to the sink, in order, and
  // ends the scope's policy early. Nothing for first_only.
  void show() noexcept;

  // print_library_message()'s question: whether the scope takes the
  // diagnostic (keeps or drops it) rather than letting it through. Never
  // throws.
  bool take(FREE_IMAGE_FORMAT fif, const char* message) noexcept;

 private:
  message_policy policy_;
  std::vector<std::pair<FREE_IMAGE_FORMAT, std::string>> held_;
  std::atomic<bool> printed_one_{false};
};

// While an instance lives, show_library_message() on the thread that made it
// appends its blocks to the instance's text instead of printing them: for a
// thread that handles one input of many, whose diagnostics are reported with
// that input. One at a time on each thread; make and end it on that thread.
class message_capture {
 public:
  message_capture() noexcept;
  ~message_capture();
  message_capture(const message_capture&) = delete;
  message_capture& operator=(const message_capture&) = delete;

  // The blocks shown since the last take(), and a fresh start. A block for
  // which memory ran out is lost.
  std::string take() noexcept;

  // show_library_message()'s part: appends one block. Never throws.
  void append(FREE_IMAGE_FORMAT fif, const char* message) noexcept;

 private:
  std::string text_;
};
