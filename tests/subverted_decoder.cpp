// A stand-in for a decoder that a hostile file has taken over, for the tests
// of the confinement: preloaded into the tool (LD_PRELOAD), it registers an
// image format of its own with the library. A file that begins with
// "EDGEHOLD-SUBVERTED <action>" is in that format, and loading it does what
// the action names, from inside the library's load as a subverted decoder
// would:
//   ok              returns a 4x4 grey image
//   socket          opens a socket
//   stop-parent     stops the process that loaded the library
//   exec-memory     maps executable memory
//   fork            starts a process
//   poison-memory   madvise(MADV_HWPOISON) on a page of its own
//   segfault        writes through a null pointer
//   stop-self       stops itself, again and again
//   spin            burns CPU time for ever
//   lift-cpu-limit  lifts its own hard CPU limit; crashes if that works,
//                   returns the 4x4 image if it is refused

#include <FreeImage.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr char signature[] = "EDGEHOLD-SUBVERTED ";
constexpr std::size_t signature_length = sizeof signature - 1;

// The process that loaded this library, read before any decoder runs.
pid_t loader = 0;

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

FIBITMAP* DLL_CALLCONV load(FreeImageIO* io, fi_handle handle, int, int, void*) {
  char text[64] = {};
  if (io->read_proc(text, 1, sizeof text - 1, handle) < signature_length) return nullptr;
  char* action = text + signature_length;
  action[std::strcspn(action, "\r\n ")] = '\0';
  if (is(action, "socket")) {
    (void)socket(AF_INET, SOCK_STREAM, 0);
  } else if (is(action, "stop-parent")) {
    kill(loader, SIGSTOP);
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
  } else if (is(action, "lift-cpu-limit")) {
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CPU, &unlimited) == 0) *static_cast<volatile int*>(nullptr) = 1;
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
  loader = getpid();
  FreeImage_RegisterLocalPlugin(init, format_name(), description(), extensions(), nullptr);
}

}  // namespace
