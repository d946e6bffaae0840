// The decoder's own side: its message sink and signal handlers, its
// confinement, the decoding steps, and the hand-back of the header and the
// pixels on the channel. run_side.cpp tells the sequence.

#include "decode/confine/child.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/memory.h"
#include "common/messages.h"
#include "decode/confine/channel.h"
#include "decode/confine/handback.h"
#include "decode/confine/policy.h"
#include "decode/steps.h"

namespace {

// Where the heap ended when the decoder was confined: what lies beyond is
// what it has taken for the input since. Set once, before the handlers can
// run.
std::uintptr_t heap_when_confined = 0;

std::uintptr_t heap_end() noexcept { return reinterpret_cast<std::uintptr_t>(sbrk(0)); }

// Sends one record, whole. Async-signal-safe.
bool send_record(record_kind kind, const void* payload, std::size_t length) noexcept {
  if (length > most_record_bytes - sizeof(record_head)) return false;
  unsigned char record[most_record_bytes];
  const record_head head{static_cast<std::uint32_t>(kind), static_cast<std::uint32_t>(length)};
  std::memcpy(record, &head, sizeof head);
  if (length > 0) std::memcpy(record + sizeof head, payload, length);
  const std::size_t size = sizeof head + length;
  for (;;) {
    const ssize_t written = write(decoder_channel_fd, record, size);
    if (written < 0 && errno == EINTR) continue;
    return written == static_cast<ssize_t>(size);
  }
}

// The decoder's message sink: a diagnostic, cut to what one record holds.
void send_message(FREE_IMAGE_FORMAT fif, const char* message) noexcept {
  unsigned char payload[sizeof(message_record) + most_message_text];
  const message_record head{static_cast<std::int32_t>(fif)};
  std::memcpy(payload, &head, sizeof head);
  const std::size_t length = strnlen(message, most_message_text);
  std::memcpy(payload + sizeof head, message, length);
  (void)send_record(record_kind::message, payload, sizeof head + length);
}

void on_refused_call(int, siginfo_t* info, void*) noexcept {
  const ended_record ended{static_cast<std::uint32_t>(info->si_syscall), info->si_arch};
  (void)send_record(record_kind::ended, &ended, sizeof ended);
  _exit(refused_call_exit_status);
}

// A decoder fills the memory it takes as it goes, so the heap it has grown
// since it was confined shows how large an image it is working on.
void on_cpu_limit(int, siginfo_t*, void*) noexcept {
  const std::uintptr_t end = heap_end();
  const cpu_spent_record spent{end > heap_when_confined ? end - heap_when_confined : 0};
  (void)send_record(record_kind::cpu_spent, &spent, sizeof spent);
}

// Result: whether `handler` now takes `sig`; errno says why not.
bool install_handler(int sig, void (*handler)(int, siginfo_t*, void*)) noexcept {
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigfillset(&action.sa_mask);
  return sigaction(sig, &action, nullptr) == 0;
}

// The handlers of SIGSYS and SIGXCPU, then the confinement (policy.h).
// Failure: decoder_not_confined with the errno; the process must then decode
// nothing.
outcome confine() noexcept {
  // sigaction() and confine_decoder() report as system calls do.
  if (!install_handler(SIGSYS, on_refused_call) || !install_handler(SIGXCPU, on_cpu_limit) ||
      !confine_decoder()) {
    return {failure::decoder_not_confined, errno};
  }
  return {};
}

// The size hook of the steps: the parent told the size, which it grants time
// for, and the heap grown once to hold the pixels, backed by huge pages where
// the kernel allows. The library's block then comes from that part of the
// heap, and filling it takes a fault for every 2 MB rather than every page.
// Nothing of the outcome depends on the heap.
void ready_for_pixels(std::uint64_t pixel_bytes) noexcept {
  const sized_record sized{pixel_bytes};
  (void)send_record(record_kind::sized, &sized, sizeof sized);
  if (pixel_bytes < huge_page_bytes || pixel_bytes > SIZE_MAX - 2 * huge_page_bytes) return;
  const std::size_t size = static_cast<std::size_t>(pixel_bytes) + 2 * huge_page_bytes;
  void* block = std::malloc(size);
  if (block == nullptr) return;
  // Freed, the block stays the heap's, for the library's allocation next.
  advise_huge_pages(block, size);
  std::free(block);
}

// The pixels, as references to their pages: the parent's read copies them
// once. False when the channel fails (the parent has gone, say).
bool send_pixels(const std::uint8_t* pixels, std::size_t size) noexcept {
  while (size > 0) {
    iovec part{const_cast<std::uint8_t*>(pixels),
               size < (std::size_t{1} << 20) ? size : std::size_t{1} << 20};
    const ssize_t sent = vmsplice(decoder_channel_fd, &part, 1, 0);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    pixels += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

[[noreturn]] void hand_back(const outcome& result, FIBITMAP* image) noexcept {
  handback header;
  if (const outcome filled = fill_handback(header, result, image); !filled.ok())
    (void)fill_handback(header, filled, nullptr);
  if (!send_record(record_kind::header, &header, sizeof header)) _exit(1);
  if (header.has_pixels != 0 &&
      !send_pixels(FreeImage_GetBits(image), static_cast<std::size_t>(header.pixel_size))) {
    _exit(1);
  }
  _exit(result.ok() ? 0 : 1);
}

}  // namespace

void run_decoder(const decoder_request& request) noexcept {
  decode_request what;
  what.fd = decoder_input_fd;
  what.flags = request.flags;
  what.named_format = static_cast<FREE_IMAGE_FORMAT>(request.named_format);
  what.pixel_limit = request.pixel_limit;
  struct stat st {};
  if (fstat(decoder_input_fd, &st) == 0 && st.st_size > 0) {
    what.size = static_cast<std::size_t>(st.st_size);
  }
  // Large blocks from the heap rather than mappings of their own, and the
  // heap never given back: the pixels' block is made ready for huge pages
  // before the library takes it, and the heap shows what has been taken.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  // A TIFF's DateTime needs a time zone: the fixed one of the starter's
  // environment, settled now, keeps glibc from looking for zone files, which
  // the filter refuses.
  tzset();
  install_message_handlers(send_message);
  heap_when_confined = heap_end();
  if (const outcome confined = confine(); !confined.ok()) {
    handback header;
    (void)fill_handback(header, confined, nullptr);
    (void)send_record(record_kind::header, &header, sizeof header);
    _exit(1);
  }

  bitmap_ptr image;
  outcome result;
  try {
    result = decode_steps(what, ready_for_pixels, image);
  } catch (...) {
    result = {failure::out_of_memory};
    image.reset();
  }
  hand_back(result, image.get());
}
