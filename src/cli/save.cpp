#include "save.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "encode.h"

namespace {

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

run_failure save_image(FIBITMAP* image, FREE_IMAGE_FORMAT fif, const char* path) {
  interrupt_guard guard;
  std::string temporary;
  const int fd = create_temporary(path, temporary);
  if (fd < 0) return {failure::write_failed, errno};
  guard.set_pending(&temporary);

  run_failure outcome = encode_image(image, fif, fd);
  if (fsync(fd) != 0 && !outcome) outcome = {failure::write_failed, errno};
  if (close(fd) != 0 && !outcome) outcome = {failure::write_failed, errno};
  if (!outcome) {
    if (const int error = guard.rename_into_place(temporary, path)) {
      outcome = {failure::write_failed, error};
    }
  }
  if (outcome) {
    unlink(temporary.c_str());
    return outcome;
  }
  sync_directory_of(path);
  return {};
}
