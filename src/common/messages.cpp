#include "common/messages.h"

#include <tiffio.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/escape.h"

namespace {

// libtiff calls these through C function pointers: nothing may throw, so the
// text is built in fixed buffers (a longer one is cut short).

void report_tiff_error(const char* module, const char* format, va_list args) noexcept {
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  // FreeImage's metadata reader asks libtiff about tags that it never
  // registered, and libtiff calls each of those an internal error: nothing is
  // wrong with the file.
  if (module != nullptr && std::strcmp(module, "TIFFFieldWithTag") == 0 &&
      std::strncmp(text, "Internal error, unknown tag", 27) == 0) {
    return;
  }
  if (module == nullptr || module[0] == '\0') {
    print_library_message(FIF_TIFF, text);
    return;
  }
  char message[sizeof text + 256];
  std::snprintf(message, sizeof message, "%s: %s", module, text);
  print_library_message(FIF_TIFF, message);
}

// Warnings concern tags that a reader may skip (private or malformed
// metadata); the image itself is fine.
void ignore_tiff_warning(const char*, const char*, va_list) noexcept {}

// How many more blocks first_library_message_only lets through; negative
// while none is alive. Atomic because an encoder may report from threads of
// its own.
std::atomic<int> blocks_left{-1};

bool may_print_block() noexcept {
  int left = blocks_left.load();
  while (left >= 0) {
    if (left == 0) return false;
    if (blocks_left.compare_exchange_weak(left, left - 1)) return true;
  }
  return true;
}

// The text of the hold in force, if any.
std::string* held_text = nullptr;

// Appends `text` as print_escaped() would print it.
void append_escaped(std::string& to, const char* text) {
  const std::size_t length = std::strlen(text);
  char piece[256];
  for (std::size_t done = 0; done < length;) {
    const escaped_part part =
        escape_control_characters(text + done, length - done, piece, sizeof piece);
    to.append(piece, part.written);
    done += part.read;
  }
}

}  // namespace

void install_message_handlers() {
  FreeImage_SetOutputMessage(print_library_message);
  TIFFSetErrorHandler(report_tiff_error);
  TIFFSetWarningHandler(ignore_tiff_warning);
}

void print_library_message(FREE_IMAGE_FORMAT fif, const char* message) noexcept {
  const char* name = FreeImage_GetFormatFromFIF(fif);
  if (name == nullptr) name = "(null)";
  if (message == nullptr) message = "";
  if (held_text != nullptr) {
    const std::size_t before = held_text->size();
    try {
      held_text->append("\n*** ");
      append_escaped(*held_text, name);
      held_text->append(" Format\n");
      append_escaped(*held_text, message);
      held_text->append(" ***\n");
    } catch (...) {
      // With no memory left to keep it, the block is lost rather than
      // printed out of order, and none of it is kept.
      held_text->resize(before);
    }
    return;
  }
  if (!may_print_block()) return;
  std::fputs("\n*** ", stdout);
  print_escaped(stdout, name);
  std::fputs(" Format\n", stdout);
  print_escaped(stdout, message);
  std::fputs(" ***\n", stdout);
}

first_library_message_only::first_library_message_only() noexcept { blocks_left.store(1); }

first_library_message_only::~first_library_message_only() { blocks_left.store(-1); }

held_library_messages::held_library_messages() noexcept { held_text = &text_; }

held_library_messages::~held_library_messages() {
  if (holding_) held_text = nullptr;
}

void held_library_messages::show() noexcept {
  if (!holding_) return;
  holding_ = false;
  held_text = nullptr;
  std::fwrite(text_.data(), 1, text_.size(), stdout);
}
