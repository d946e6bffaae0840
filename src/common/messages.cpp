// The image library's diagnostics, captured per thread and shown as framed
// blocks on standard output.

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

// The scope in force on this thread, if any, and where the rest goes.
thread_local message_scope* current_scope = nullptr;
thread_local message_capture* current_capture = nullptr;
std::atomic<message_sink> current_sink{show_library_message};

// One framed block, a piece at a time: `plain` takes the frame's own text,
// `escaped` the format's name and the message.
template <class Plain, class Escaped>
void frame(FREE_IMAGE_FORMAT fif, const char* message, Plain plain, Escaped escaped) {
  const char* name = FreeImage_GetFormatFromFIF(fif);
  plain("\n*** ");
  escaped(name != nullptr ? name : "(null)");
  plain(" Format\n");
  escaped(message);
  plain(" ***\n");
}

}  // namespace

void show_library_message(FREE_IMAGE_FORMAT fif, const char* message) noexcept {
  if (current_capture != nullptr) {
    current_capture->append(fif, message);
    return;
  }
  frame(
      fif, message, [](const char* text) { std::fputs(text, stdout); },
      [](const char* text) { print_escaped(stdout, text); });
}

void install_message_handlers(message_sink sink) {
  current_sink.store(sink);
  FreeImage_SetOutputMessage(print_library_message);
  TIFFSetErrorHandler(report_tiff_error);
  TIFFSetWarningHandler(ignore_tiff_warning);
}

void print_library_message(FREE_IMAGE_FORMAT fif, const char* message) noexcept {
  if (message == nullptr) message = "";
  message_scope* scope = current_scope;
  if (scope != nullptr && scope->take(fif, message)) return;
  current_sink.load()(fif, message);
}

message_scope::message_scope(message_policy policy) noexcept : policy_(policy) {
  current_scope = this;
}

message_scope::~message_scope() {
  if (current_scope == this) current_scope = nullptr;
}

void message_scope::show() noexcept {
  if (policy_ != message_policy::hold || current_scope != this) return;
  current_scope = nullptr;
  const message_sink sink = current_sink.load();
  for (const auto& [fif, text] : held_) sink(fif, text.c_str());
  held_.clear();
}

bool message_scope::take(FREE_IMAGE_FORMAT fif, const char* message) noexcept {
  if (policy_ == message_policy::first_only) return printed_one_.exchange(true);
  try {
    held_.emplace_back(fif, message);
  } catch (...) {
    // With no memory left to keep it, the diagnostic is lost rather than
    // shown out of order.
  }
  return true;
}

message_capture::message_capture() noexcept { current_capture = this; }

message_capture::~message_capture() {
  if (current_capture == this) current_capture = nullptr;
}

std::string message_capture::take() noexcept {
  std::string text;
  text.swap(text_);
  return text;
}

void message_capture::append(FREE_IMAGE_FORMAT fif, const char* message) noexcept {
  const std::size_t before = text_.size();
  try {
    frame(
        fif, message, [this](const char* text) { text_ += text; },
        [this](const char* text) { append_escaped(text_, text); });
  } catch (...) {
    text_.resize(before);
  }
}
