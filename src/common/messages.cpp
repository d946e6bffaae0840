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

// The scope in force, if any.
std::atomic<message_scope*> current_scope{nullptr};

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
  message_scope* scope = current_scope.load();
  if (scope != nullptr && scope->take(name, message)) return;
  std::fputs("\n*** ", stdout);
  print_escaped(stdout, name);
  std::fputs(" Format\n", stdout);
  print_escaped(stdout, message);
  std::fputs(" ***\n", stdout);
}

message_scope::message_scope(message_policy policy) noexcept : policy_(policy) {
  current_scope.store(this);
}

message_scope::~message_scope() {
  message_scope* self = this;
  current_scope.compare_exchange_strong(self, nullptr);
}

void message_scope::show() noexcept {
  message_scope* self = this;
  if (policy_ != message_policy::hold || !current_scope.compare_exchange_strong(self, nullptr)) {
    return;
  }
  std::fwrite(held_.data(), 1, held_.size(), stdout);
}

bool message_scope::take(const char* name, const char* message) noexcept {
  if (policy_ == message_policy::first_only) return printed_one_.exchange(true);
  const std::size_t before = held_.size();
  try {
    held_.append("\n*** ");
    append_escaped(held_, name);
    held_.append(" Format\n");
    append_escaped(held_, message);
    held_.append(" ***\n");
  } catch (...) {
    // With no memory left to keep it, the block is lost rather than printed
    // out of order, and none of it is kept.
    held_.resize(before);
  }
  return true;
}
