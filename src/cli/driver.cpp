#include "driver.h"

#include <fcntl.h>
#include <signal.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "bitmap.h"

namespace {

struct file_closer {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// FreeImage calls these through C function pointers: nothing may throw.

unsigned read_file(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  return static_cast<unsigned>(std::fread(buffer, size, count, static_cast<std::FILE*>(handle)));
}

unsigned refuse_write(void*, unsigned, unsigned, fi_handle) { return 0; }

int seek_file(fi_handle handle, long offset, int origin) {
  return std::fseek(static_cast<std::FILE*>(handle), offset, origin);
}

long tell_file(fi_handle handle) { return std::ftell(static_cast<std::FILE*>(handle)); }

// An encoder's output, with the first write error it met: the library's own
// result does not reliably report a short write.
struct output_file {
  std::FILE* file;
  int error;
};

unsigned read_output(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  return read_file(buffer, size, count, static_cast<output_file*>(handle)->file);
}

unsigned write_output(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  auto* out = static_cast<output_file*>(handle);
  if (size == 0 || count == 0) return count;
  const std::size_t written = std::fwrite(buffer, size, count, out->file);
  if (written < count && out->error == 0) out->error = errno != 0 ? errno : EIO;
  return static_cast<unsigned>(written);
}

int seek_output(fi_handle handle, long offset, int origin) {
  return seek_file(static_cast<output_file*>(handle)->file, offset, origin);
}

long tell_output(fi_handle handle) { return tell_file(static_cast<output_file*>(handle)->file); }

void print_path_line(const char* path, const char* problem) {
  std::printf("%s%s%s\n", "File \"", path, problem);
}

// A run holds the input and the result at once: an image whose pixels alone
// would fill half of the machine's memory cannot be filtered, and trying
// would only push the machine into swap or the OOM killer.
bool fits_in_memory(FIBITMAP* header) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return true;
  const std::uint64_t memory =
      static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  const std::uint64_t row =
      (static_cast<std::uint64_t>(FreeImage_GetWidth(header)) * FreeImage_GetBPP(header) + 31) /
      32 * 4;
  const std::uint64_t height = FreeImage_GetHeight(header);
  return height == 0 || row <= memory / 2 / height;
}

void report_tiff_error(const char* module, const char* format, va_list args) {
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  // FreeImage's metadata reader asks libtiff about tags that it never
  // registered, and libtiff calls each of those an internal error: nothing is
  // wrong with the file.
  if (module != nullptr && std::strcmp(module, "TIFFFieldWithTag") == 0 &&
      std::strncmp(text, "Internal error, unknown tag", 27) == 0) {
    return;
  }
  std::string message = module != nullptr ? std::string(module) + ": " + text : std::string(text);
  print_library_message(FIF_TIFF, message.c_str());
}

// Warnings concern tags that a reader may skip (private or malformed
// metadata); the image itself is fine.
void ignore_tiff_warning(const char*, const char*, va_list) {}

// The temporary file of a save in progress, removed if the run is
// interrupted; empty when there is none.
char pending_temporary[4096];
constexpr int interrupting_signals[] = {SIGHUP, SIGINT, SIGTERM};
constexpr std::size_t interrupting_count = std::size(interrupting_signals);

void remove_pending_and_die(int sig) {
  if (pending_temporary[0] != '\0') unlink(pending_temporary);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Keeps an interrupt from leaving a temporary file behind while it exists.
// The signals are blocked while the name changes, so the handler never sees
// a half-written name nor a name that has already been renamed.
struct interrupt_guard {
  sigset_t blocked{};
  struct sigaction saved[interrupting_count] {};

  interrupt_guard() {
    sigemptyset(&blocked);
    for (int sig : interrupting_signals) sigaddset(&blocked, sig);
    struct sigaction action {};
    action.sa_handler = remove_pending_and_die;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < interrupting_count; ++i) {
      sigaction(interrupting_signals[i], nullptr, &saved[i]);
      // A signal that the caller ignores (nohup, for one) stays ignored.
      if (saved[i].sa_handler != SIG_IGN) sigaction(interrupting_signals[i], &action, nullptr);
    }
  }
  ~interrupt_guard() {
    set_pending(nullptr);
    for (std::size_t i = 0; i < interrupting_count; ++i)
      sigaction(interrupting_signals[i], &saved[i], nullptr);
  }
  interrupt_guard(const interrupt_guard&) = delete;
  interrupt_guard& operator=(const interrupt_guard&) = delete;

  // Publishes `name` as the file to remove on an interrupt, or none.
  void set_pending(const std::string* name) {
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    if (name != nullptr && name->size() < sizeof pending_temporary) {
      std::memcpy(pending_temporary, name->c_str(), name->size() + 1);
    } else {
      pending_temporary[0] = '\0';
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
  }

  // Renames the temporary file into place; an interrupt that arrives meanwhile
  // takes effect afterwards and leaves the complete result alone.
  int rename_into_place(const std::string& temporary, const char* path) {
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    const int error = std::rename(temporary.c_str(), path) == 0 ? 0 : errno;
    if (error == 0) pending_temporary[0] = '\0';
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return error;
  }
};

// Creates a new file beside `path` that no one else has opened. O_EXCL with a
// mode of 0666 gives what a plain create gives, umask and default ACL included.
int create_temporary(const char* path, std::string& name) {
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    name =
        std::string(path) + "." + std::to_string(getpid()) + "-" + std::to_string(attempt) + ".tmp";
    const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

void sync_directory_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const std::string dir =
      slash == nullptr
          ? "."
          : std::string(path, slash == path ? 1 : static_cast<std::size_t>(slash - path));
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    // The new name is already in place; this only makes it durable sooner.
    (void)fsync(fd);
    close(fd);
  }
}

}  // namespace

void install_message_handlers() {
  FreeImage_SetOutputMessage(print_library_message);
  TIFFSetErrorHandler(report_tiff_error);
  TIFFSetWarningHandler(ignore_tiff_warning);
}

void print_library_message(FREE_IMAGE_FORMAT fif, const char* message) {
  const char* name = FreeImage_GetFormatFromFIF(fif);
  std::printf("\n*** ");
  std::printf("%s Format\n", name != nullptr ? name : "(null)");
  std::printf("%s", message != nullptr ? message : "");
  std::printf(" ***\n");
}

FIBITMAP* load_image(const char* path, int flags) {
  std::unique_ptr<std::FILE, file_closer> file(std::fopen(path, "rb"));
  FreeImageIO io{read_file, refuse_write, seek_file, tell_file};

  FREE_IMAGE_FORMAT fif = FIF_UNKNOWN;
  if (file) fif = FreeImage_GetFileTypeFromHandle(&io, file.get(), 0);
  if (fif == FIF_UNKNOWN) fif = FreeImage_GetFIFFromFilename(path);
  if (fif == FIF_UNKNOWN) {
    print_path_line(path, file ? "\" is not in a known image format." : "\" not found.");
    return nullptr;
  }
  if (!FreeImage_FIFSupportsReading(fif)) {
    print_path_line(path, "\" is in a format that cannot be read.");
    return nullptr;
  }

  // The header alone first, where the format can load it without pixels, so
  // that absurd dimensions are refused before any pixel memory is taken.
  bitmap_ptr image;
  if (file && std::fseek(file.get(), 0, SEEK_SET) == 0) {
    image.reset(FreeImage_LoadFromHandle(fif, &io, file.get(), flags | FIF_LOAD_NOPIXELS));
  }
  if (image && !FreeImage_HasPixels(image.get()) && (flags & FIF_LOAD_NOPIXELS) == 0) {
    if (!fits_in_memory(image.get())) {
      std::printf("%s%s%s%u%s%u%s\n", "File \"", path, "\" is too large to filter (",
                  FreeImage_GetWidth(image.get()), " x ", FreeImage_GetHeight(image.get()),
                  " pixels).");
      return nullptr;
    }
    image.reset();
    if (std::fseek(file.get(), 0, SEEK_SET) == 0) {
      image.reset(FreeImage_LoadFromHandle(fif, &io, file.get(), flags));
    }
  }
  if (!image) print_path_line(path, "\" not found.");
  return image.release();
}

const char* save_image(FIBITMAP* image, FREE_IMAGE_FORMAT fif, const char* path) {
  interrupt_guard guard;
  std::string temporary;
  const int fd = create_temporary(path, temporary);
  if (fd < 0) return std::strerror(errno);
  guard.set_pending(&temporary);
  std::FILE* file = fdopen(fd, "w+b");
  if (file == nullptr) {
    const int error = errno;
    close(fd);
    unlink(temporary.c_str());
    return std::strerror(error);
  }

  output_file out{file, 0};
  FreeImageIO io{read_output, write_output, seek_output, tell_output};
  const bool encoded = FreeImage_SaveToHandle(fif, image, &io, &out, 0) != FALSE;

  int error = out.error;
  if (std::fflush(file) != 0 && error == 0) error = errno;
  if (fsync(fileno(file)) != 0 && error == 0) error = errno;
  if (std::fclose(file) != 0 && error == 0) error = errno;
  if (encoded && error == 0) error = guard.rename_into_place(temporary, path);

  if (!encoded || error != 0) {
    unlink(temporary.c_str());
    return error != 0 ? std::strerror(error) : "the image library could not encode the image";
  }
  sync_directory_of(path);
  return nullptr;
}
