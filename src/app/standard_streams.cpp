// The standard streams of a run, kept open.

#include "app/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

void keep_standard_streams_open() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) close(null);
  }
}
