// The image library's diagnostics, shown on standard output as framed blocks.
#pragma once

#include <FreeImage.h>

#include <string>

// Routes the image library's diagnostics, and those of the libtiff it uses,
// to print_library_message(). libtiff's noise about tags that FreeImage's
// metadata reader looks up without registering them, and its warnings, are
// dropped; an error's text is prefixed with "<module>: " when libtiff names a
// module. Call once, before any other library call.
void install_message_handlers();

// FreeImage's output-message handler. Prints one framed diagnostic block:
// a line break, "*** <format name> Format", a line break, the message text
// (a null format name shows as "(null)", a null text as nothing), and " ***"
// with a line break. The name and the text are shown with their control
// characters escaped, as escape_control_characters() does; every other byte
// as it is. While a held_library_messages is alive the block goes to it
// instead; it prints nothing while a first_library_message_only is alive and
// has already let one block through. Never throws and never stops the run.
void print_library_message(FREE_IMAGE_FORMAT fif, const char* message) noexcept;

// While an instance lives, print_library_message() prints the first
// diagnostic only and drops the rest: a save that fails on a full disk makes
// the library report the same fault once for every strip it tries to write.
// Scoped: the limit ends with the instance. Instances do not nest; at most
// one may be alive at a time, in any thread.
class first_library_message_only {
 public:
  first_library_message_only() noexcept;
  ~first_library_message_only();
  first_library_message_only(const first_library_message_only&) = delete;
  first_library_message_only& operator=(const first_library_message_only&) = delete;
};

// Keeps print_library_message()'s blocks back for as long as it lives, instead
// of printing them: for a pass whose diagnostics a later pass repeats. show()
// prints what was kept, in order, and ends the hold early; whatever show() did
// not print is dropped. Holds do not nest: one at a time.
class held_library_messages {
 public:
  held_library_messages() noexcept;
  ~held_library_messages();
  held_library_messages(const held_library_messages&) = delete;
  held_library_messages& operator=(const held_library_messages&) = delete;

  void show() noexcept;

 private:
  std::string text_;
  bool holding_ = true;
};
