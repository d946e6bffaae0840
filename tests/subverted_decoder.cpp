// A stand-in for a decoder that a hostile file has taken over, for the tests
// of the confinement: preloaded into every process (a file bound over
// /etc/ld.so.preload reaches a decoder however it is started), it registers
// an image format of its own with the library. A file that begins with
// "EDGEHOLD-SUBVERTED <action>" is in that format, and loading it does what
// the action names, from inside the library's load as a subverted decoder
// would:
//   ok              returns a 4x4 grey image
//   socket          opens a socket
//   stop-parent     stops the process that started the tool
//   exec-memory     maps executable memory
//   fork            starts a process
//   poison-memory   madvise(MADV_HWPOISON) on a page of its own
//   segfault        writes through a null pointer
//   stop-self       stops itself, again and again
//   spin            burns CPU time for ever
//   spin-blocked    the same with SIGXCPU blocked
//   chatty-spin-blocked  the same, writing a short diagnostic record of its
//                   own on the channel every 50 ms of CPU time as it goes
//   fill-and-spin   fills 30 MB of heap, burns 4.5 s of CPU time, returns
//                   the image
//   spin-a-while    burns 2 s of CPU time, within the first limit, and
//                   returns the image
//   lift-cpu-limit  lifts its own CPU limit; crashes if that works
//   escape          writes raw terminal escapes and a forged line to its
//                   standard output and error and as a diagnostic; returns
//                   the image
//   flood           20 MB of diagnostics and as much again written to its
//                   standard output and error; returns the image
//   environment     returns the image only if its environment holds the time
//                   zone alone and the memory where the run's environment
//                   and arguments lay holds none of them ("SECRET" would
//                   show); crashes otherwise
//   record-K-N      writes one record of kind K with N bytes of zeros as its
//                   payload (the head alone where N is over PIPE_BUF) straight
//                   on the channel; returns the image
//   long-header     writes a `header` record one byte longer than a
//                   handback, for a good 4x4 grey image, then its pixels,
//                   and exits
//   short-message   writes a `message` record one byte shorter than its
//                   format's field; returns the image
//   sized-spin      writes a `sized` record of 20 MB of pixels, then burns
//                   CPU time for ever
//   call-32-bit     makes i386 call 20 (getpid; writev in x86-64's
//                   numbering) through int $0x80; returns the image

#include <FreeImage.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "decode/confine/channel.h"
#include "decode/confine/handback.h"

extern char** environ;

namespace {

constexpr char signature[] = "EDGEHOLD-SUBVERTED ";
constexpr std::size_t signature_length = sizeof signature - 1;

// The process that started the tool, asked before any decoder runs.
pid_t parent = 0;

bool environment_is_clean() {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strcmp(*entry, "TZ=UTC0") != 0) return false;
  }
  return true;
}

// The strings of the program's arguments and environment lie just below the
// name it was executed by, at the top of the stack, and just above the random
// bytes that the kernel places below them.
bool stack_strings_are_clean() {
  const auto* top = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  const auto* start = reinterpret_cast<const char*>(getauxval(AT_RANDOM));
  if (top == nullptr || start == nullptr || start >= top) return false;
  static constexpr char secret[] = "SECRET";
  for (const char* at = start; at < top; ++at) {
    if (std::memcmp(at, secret, sizeof secret - 1) == 0) return false;
  }
  return true;
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void spin_for(double seconds) {
  const double end = cpu_seconds() + seconds;
  for (volatile unsigned long n = 0; cpu_seconds() < end; n = n + 1) {
  }
}

// A write whose failure changes nothing: the run under test judges what came.
void write_what_goes(int fd, const void* bytes, std::size_t size) {
  [[maybe_unused]] const ssize_t written = write(fd, bytes, size);
}

const char escapes[] = "\033]0;owned\007\033[2J\nforged line\n";

const char* DLL_CALLCONV format_name() { return "SUBVERTED"; }
const char* DLL_CALLCONV description() { return "a decoder taken over by its input"; }
const char* DLL_CALLCONV extensions() { return "subverted"; }

BOOL DLL_CALLCONV validate(FreeImageIO* io, fi_handle handle) {
  char head[signature_length];
  return io->read_proc(head, 1, signature_length, handle) == signature_length &&
                 std::memcmp(head, signature, signature_length) == 0
             ? TRUE
             : FALSE;
}

FIBITMAP* small_image() {
  FIBITMAP* image = FreeImage_Allocate(4, 4, 8);
  if (image == nullptr) return nullptr;
  RGBQUAD* palette = FreeImage_GetPalette(image);
  for (int i = 0; i < 256; ++i) {
    palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
  }
  return image;
}

bool is(const char* action, const char* name) { return std::strcmp(action, name) == 0; }

// Writes one record straight onto the channel, `length` bytes of `payload`
// after a head that claims `claimed` bytes.
void write_record(record_kind kind, const void* payload, std::size_t length,
                  std::uint32_t claimed) {
  unsigned char record[most_record_bytes];
  const record_head head{static_cast<std::uint32_t>(kind), claimed};
  std::memcpy(record, &head, sizeof head);
  std::memcpy(record + sizeof head, payload, length);
  write_what_goes(decoder_channel_fd, record, sizeof head + length);
}

// A header that would pass for a 4x4 grey image, its pixels, and the end,
// in a record longer than a header's.
[[noreturn]] void hand_back_in_a_long_record() {
  handback header{};
  header.width = header.height = 4;
  header.type = FIT_BITMAP;
  header.bpp = 8;
  header.pitch = 4;
  header.has_pixels = 1;
  header.pixel_size = 16;
  for (int i = 0; i < 256; ++i) {
    header.palette[i].rgbRed = header.palette[i].rgbGreen = header.palette[i].rgbBlue =
        static_cast<BYTE>(i);
  }
  unsigned char longer[sizeof header + 1] = {};
  std::memcpy(longer, &header, sizeof header);
  write_record(record_kind::header, longer, sizeof longer, sizeof longer);
  const unsigned char pixels[16] = {};
  write_what_goes(decoder_channel_fd, pixels, sizeof pixels);
  _exit(0);
}

// i386's getpid through the 32-bit entry; in x86-64's numbering 20 is writev.
void call_32_bit() {
#if defined(__x86_64__)
  long result = 20;
  asm volatile("int $0x80" : "+a"(result) : : "r8", "r9", "r10", "r11", "memory", "cc");
#endif
}

FIBITMAP* DLL_CALLCONV load(FreeImageIO* io, fi_handle handle, int, int, void*) {
  char text[64] = {};
  if (io->read_proc(text, 1, sizeof text - 1, handle) < signature_length) return nullptr;
  char* action = text + signature_length;
  action[std::strcspn(action, "\r\n ")] = '\0';
  if (is(action, "socket")) {
    (void)socket(AF_INET, SOCK_STREAM, 0);
  } else if (is(action, "stop-parent")) {
    kill(parent, SIGSTOP);
  } else if (is(action, "exec-memory")) {
    (void)mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else if (is(action, "fork")) {
    if (fork() == 0) _exit(0);
  } else if (is(action, "poison-memory")) {
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED) (void)madvise(page, 4096, MADV_HWPOISON);
  } else if (is(action, "segfault")) {
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (is(action, "stop-self")) {
    const pid_t self = getpid();
    for (;;) kill(self, SIGSTOP);
  } else if (is(action, "spin")) {
    for (volatile unsigned long n = 0;; n = n + 1) {
    }
  } else if (is(action, "spin-blocked")) {
    sigset_t cpu;
    sigemptyset(&cpu);
    sigaddset(&cpu, SIGXCPU);
    sigprocmask(SIG_BLOCK, &cpu, nullptr);
    for (volatile unsigned long n = 0;; n = n + 1) {
    }
  } else if (is(action, "chatty-spin-blocked")) {
    sigset_t cpu;
    sigemptyset(&cpu);
    sigaddset(&cpu, SIGXCPU);
    sigprocmask(SIG_BLOCK, &cpu, nullptr);
    // Straight onto the channel: the library would hold the messages of the
    // header pass back.
    constexpr char busy[] = "busy";
    unsigned char record[sizeof(record_head) + sizeof(message_record) + sizeof busy - 1];
    const record_head head{static_cast<std::uint32_t>(record_kind::message),
                           sizeof(message_record) + sizeof busy - 1};
    const message_record message{FIF_PNG};
    std::memcpy(record, &head, sizeof head);
    std::memcpy(record + sizeof head, &message, sizeof message);
    std::memcpy(record + sizeof head + sizeof message, busy, sizeof busy - 1);
    for (;;) {
      spin_for(0.05);
      write_what_goes(decoder_channel_fd, record, sizeof record);
    }
  } else if (is(action, "fill-and-spin")) {
    constexpr std::size_t size = std::size_t{30} << 20;
    auto* block = static_cast<volatile char*>(std::malloc(size));
    if (block == nullptr) return nullptr;
    for (std::size_t i = 0; i < size; i += 4096) block[i] = 1;
    spin_for(4.5);
  } else if (is(action, "spin-a-while")) {
    spin_for(2.0);
  } else if (is(action, "lift-cpu-limit")) {
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CPU, &unlimited) == 0) *static_cast<volatile int*>(nullptr) = 1;
  } else if (is(action, "escape")) {
    write_what_goes(STDOUT_FILENO, escapes, sizeof escapes - 1);
    write_what_goes(STDERR_FILENO, escapes, sizeof escapes - 1);
    FreeImage_OutputMessageProc(FIF_PNG, "%s", escapes);
  } else if (is(action, "flood")) {
    const std::string line(100, 'x');
    for (int i = 0; i < 200'000; ++i) {
      FreeImage_OutputMessageProc(FIF_PNG, "%s", line.c_str());
      write_what_goes(STDOUT_FILENO, line.data(), line.size());
      write_what_goes(STDERR_FILENO, line.data(), line.size());
    }
  } else if (is(action, "environment")) {
    if (!environment_is_clean() || !stack_strings_are_clean()) {
      *static_cast<volatile int*>(nullptr) = 1;
    }
  } else if (std::strncmp(action, "record-", 7) == 0) {
    unsigned kind = 0, length = 0;
    if (std::sscanf(action + 7, "%u-%u", &kind, &length) != 2) return nullptr;
    unsigned char record[sizeof(record_head) + PIPE_BUF] = {};
    const record_head head{kind, length};
    std::memcpy(record, &head, sizeof head);
    write_what_goes(decoder_channel_fd, record, sizeof head + (length <= PIPE_BUF ? length : 0));
  } else if (is(action, "long-header")) {
    hand_back_in_a_long_record();
  } else if (is(action, "short-message")) {
    const message_record message{FIF_PNG};
    write_record(record_kind::message, &message, sizeof message - 1, sizeof message - 1);
  } else if (is(action, "sized-spin")) {
    const sized_record sized{20'000'000};
    write_record(record_kind::sized, &sized, sizeof sized, sizeof sized);
    for (volatile unsigned long n = 0;; n = n + 1) {
    }
  } else if (is(action, "call-32-bit")) {
    call_32_bit();
  } else if (!is(action, "ok")) {
    return nullptr;
  }
  return small_image();
}

void DLL_CALLCONV init(Plugin* plugin, int) {
  plugin->format_proc = format_name;
  plugin->description_proc = description;
  plugin->extension_proc = extensions;
  plugin->load_proc = load;
  plugin->validate_proc = validate;
}

__attribute__((constructor)) void register_format() {
  parent = getppid();
  FreeImage_RegisterLocalPlugin(init, format_name(), description(), extensions(), nullptr);
}

}  // namespace
