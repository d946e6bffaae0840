// The run's side of a confined decode: the request to the starter, the one
// reader of the channel, and the watch on the decoder while it reads.
//
// Every input is decoded in a process of its own, started afresh for it:
//
// 0. First thing in main(), before the run reads an argument or its
//    environment, make_starter() (starter.cpp) forks the starter: it
//    wipes the arguments and the environment where they lie, keeps TZ=UTC0
//    alone in its environment, closes every descriptor but its socket to the
//    run, and waits for requests. It never reads an input. For
//    edgehold-batch (starter_kind::executed), the fork executes the program
//    afresh instead, with TZ=UTC0 and the run's LD_LIBRARY_PATH alone in its
//    environment, and that process is the starter. A thread that decodes
//    side by side with others (edgehold-batch's) asks it for a starter of its
//    own, a copy of it that serves that thread alone (thread_starter in
//    load.h).
// 1. For each load, decode_confined() below makes the channel, a pipe, and
//    sends the starter the request (flags, the named format, the pixel
//    limit, the limits) with the input and the channel's write end. The
//    starter starts a decoder as the run's own child (clone with
//    CLONE_PARENT) and answers with its pid; for a run that decodes one input
//    (starter_kind::forked_one_load), it answers with its own pid and becomes
//    the decoder itself. The new process puts the input on descriptor 3 and
//    the channel on 4, closes every other (standard input, output and error
//    too), empties its signal mask, asks to be killed with the run, and sets
//    its limits (common/limits.h: no core file, the address space, a soft
//    CPU limit of the starting time and a hard one a second above the most
//    that may be granted). Where that fails, it sends a `header` of
//    decoder_not_confined with the errno, and exits. Nothing of the run's
//    memory, arguments or environment is in it: it is a copy of the starter.
// 2. The decoder (run_decoder() in child.cpp) sends the library's
//    diagnostics as `message` records from here on, installs its SIGSYS and
//    SIGXCPU handlers, drops its capabilities and loads its seccomp filter
//    (confine_decoder() in policy.cpp); only then does it read a byte of the
//    input. Where it cannot be confined, it sends a `header` of
//    decoder_not_confined with the errno, and exits.
// 3. It decodes (steps.h). When the header pass shows the size of the
//    pixels, it sends a `sized` record.
// 4. It sends the `header` record (handback.h), then, for an image with
//    pixels, exactly header.pixel_size bytes of them, and exits.
//
// Each record (channel.h) is written whole by one write. The SIGSYS handler
// sends `ended` with the refused call and exits with status 86; the SIGXCPU
// handler sends `cpu_spent` with the heap it has grown and returns, for the
// run to decide.
//
// 5. The run reads the channel in one loop (read_channel() below), checking
//    each record as a stranger's input:
//    - `message`: escaped, framed and printed as it arrives, up to
//      most_diagnostic_text bytes of text for the input; the rest is dropped;
//    - `sized`: for pixels within the limit, grants the CPU time for them
//      (prlimit: the soft limit the grant, the hard one a second above it);
//    - `cpu_spent`: grants time for the memory filled while that buys more,
//      and otherwise ends the decoder as out of time;
//    - `ended`: kept, to name the call once the exit status confirms it;
//    - `header`: checked (check_handback()); then the pixels are read
//      straight into a bitmap of ours (its pages given memory after `sized`,
//      while the decoder decodes), and the decoder is ended and reaped.
//    Anything else, a record too long or a channel that ends early, is a
//    crash. Between records the run watches the decoder's CPU clock
//    (watch.cpp): past its grant by a second (a decoder that blocks SIGXCPU),
//    or without a moment of CPU time for no_progress_seconds (stopped, or
//    blocked), it is killed as out of time.
//
// What ends a decoder: its own exit after the pixels or after a `header` of
// failure (status 0 or 1), its SIGSYS handler (86, after `ended`), a SIGSYS
// that its handler could not take, the run's SIGKILL (out of time, or done
// with it), the kernel's SIGKILL at the hard CPU limit, the run's death
// (PR_SET_PDEATHSIG), or a crash. The starter ends with the run.
// decode_confined() reaps the decoder before it returns, whatever the
// ending, and names it: refused call, out of time, or crashed.

#include "decode/confine/run_side.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/fd.h"
#include "common/memory.h"
#include "common/messages.h"
#include "decode/confine/channel.h"
#include "decode/confine/handback.h"
#include "decode/confine/starter.h"
#include "decode/confine/watch.h"

namespace {

// What reading the channel came to.
enum class reading { done, ended, overdue };

// Reads exactly `size` bytes into `out`, however the pipe hands them over,
// watching the decoder's clock all the while: a decoder that keeps writing
// is watched as one that is quiet.
reading read_exact(int channel, watched_decoder& decoder, void* out, std::size_t size) noexcept {
  auto* next = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  bool quiet = false;
  while (got < size) {
    if (decoder.overdue(quiet)) return reading::overdue;
    pollfd readable{channel, POLLIN, 0};
    const int ready = poll(&readable, 1, watch_milliseconds);
    if (ready < 0 && errno != EINTR) return reading::ended;
    quiet = ready == 0;
    if (ready <= 0) continue;
    const ssize_t n = read(channel, next + got, size - got);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return reading::ended;
    got += static_cast<std::size_t>(n);
  }
  return reading::done;
}

// Memory for the pixels that a `sized` record announces, given its pages
// while the decoder is still decoding, so that reading the pixels into it
// later takes no page fault; unmapped when it goes, unless taken.
class prepared_pixels {
 public:
  prepared_pixels() = default;
  prepared_pixels(const prepared_pixels&) = delete;
  prepared_pixels& operator=(const prepared_pixels&) = delete;
  ~prepared_pixels() { unmap_memory(block_, size_); }

  void prepare(std::uint64_t size) noexcept {
    if (block_ != nullptr || size == 0 || size > SIZE_MAX) return;
    size_ = static_cast<std::size_t>(size);
    block_ = map_memory(size_);
    populate_memory(block_, size_);
  }

  // The block, for a bitmap of `size` bytes of pixels to take over; null when
  // there is none of that size.
  void* block_for(std::uint64_t size) const noexcept { return size == size_ ? block_ : nullptr; }

  // The bitmap has taken it over.
  void taken() noexcept { block_ = nullptr; }

 private:
  void* block_ = nullptr;
  std::size_t size_ = 0;
};

// The pixels that a checked header announces, into a new image of ours.
outcome take_image(int channel, watched_decoder& decoder, const handback& header,
                   prepared_pixels& prepared, bitmap_ptr& image) {
  bitmap_ptr taken;
  void* memory = header.has_pixels != 0 ? prepared.block_for(header.pixel_size) : nullptr;
  if (const outcome made = image_for_handback(header, taken, memory); !made.ok()) return made;
  if (memory != nullptr) prepared.taken();
  if (header.has_pixels != 0) {
    const reading pixels = read_exact(channel, decoder, FreeImage_GetBits(taken.get()),
                                      static_cast<std::size_t>(header.pixel_size));
    if (pixels == reading::overdue) return {failure::decoder_timed_out};
    if (pixels != reading::done) return {failure::decoder_crashed};
  }
  image = std::move(taken);
  return {};
}

// The one reader of the channel: every record in order, until the header
// and its pixels, or the end.
outcome read_channel(int channel, watched_decoder& decoder, const decode_request& what,
                     bitmap_ptr& image) {
  std::size_t shown_text = 0;
  prepared_pixels prepared;
  ended_record ended{};
  bool has_ended = false;
  for (;;) {
    record_head head{};
    unsigned char payload[most_record_bytes];
    reading got = read_exact(channel, decoder, &head, sizeof head);
    if (got == reading::done) {
      if (head.length > most_record_bytes - sizeof head) return {failure::decoder_crashed};
      got = read_exact(channel, decoder, payload, head.length);
    }
    if (got == reading::overdue) return {failure::decoder_timed_out};
    if (got == reading::ended) return decoder.reap_ending(has_ended ? &ended : nullptr);
    switch (static_cast<record_kind>(head.kind)) {
      case record_kind::message: {
        if (head.length < sizeof(message_record)) return {failure::decoder_crashed};
        message_record message{};
        std::memcpy(&message, payload, sizeof message);
        const std::size_t length = head.length - sizeof message;
        // Text past the cap is read and dropped; read_exact() has looked at
        // the clock all the same, so it buys the decoder no time.
        if (shown_text + length > most_diagnostic_text) {
          shown_text = most_diagnostic_text;
          break;
        }
        shown_text += length;
        char text[most_message_text + 1];
        std::memcpy(text, payload + sizeof message, length);
        text[length] = '\0';
        show_library_message(static_cast<FREE_IMAGE_FORMAT>(message.format), text);
        break;
      }
      case record_kind::sized: {
        sized_record sized{};
        if (head.length != sizeof sized) return {failure::decoder_crashed};
        std::memcpy(&sized, payload, sizeof sized);
        if (sized.pixel_bytes <= what.pixel_limit) {
          decoder.grant_for_image(sized.pixel_bytes);
          prepared.prepare(sized.pixel_bytes);
        }
        break;
      }
      case record_kind::cpu_spent: {
        cpu_spent_record spent{};
        if (head.length != sizeof spent) return {failure::decoder_crashed};
        std::memcpy(&spent, payload, sizeof spent);
        if (!decoder.grant_for_memory(spent.filled_bytes)) return {failure::decoder_timed_out};
        break;
      }
      case record_kind::ended:
        if (head.length != sizeof ended) return {failure::decoder_crashed};
        std::memcpy(&ended, payload, sizeof ended);
        has_ended = true;
        break;
      case record_kind::header: {
        handback header{};
        if (head.length != sizeof header) return {failure::decoder_crashed};
        std::memcpy(&header, payload, sizeof header);
        if (const outcome checked = check_handback(header, what.pixel_limit); !checked.ok()) {
          return checked;
        }
        return take_image(channel, decoder, header, prepared, image);
      }
      default:
        return {failure::decoder_crashed};
    }
  }
}

}  // namespace

outcome decode_confined(const decode_request& what, const limits_in_force& limits,
                        std::uint64_t input_bytes, bitmap_ptr& image) {
  image.reset();
  if (what.fd < 0) return {failure::decoder_not_confined, EINVAL};
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return {failure::decoder_not_confined, errno};
  fd_owner channel(ends[0]);
  fd_owner write_end(ends[1]);
  // Fewer wake-ups for the pixels; the default size works too.
  (void)fcntl(channel.get(), F_SETPIPE_SZ, 1 << 20);

  // Without /proc, a generous stand-in for what is mapped.
  const std::uint64_t mapped = limits.mapped != 0 ? limits.mapped : std::uint64_t{1} << 30;
  const decoder_budget budget = budget_for(what.pixel_limit, input_bytes, mapped, limits.physical);
  decoder_request request;
  request.flags = what.flags;
  request.named_format = what.named_format;
  request.pixel_limit = what.pixel_limit;
  request.cpu = {budget.cpu_seconds, cpu_hard_limit(budget)};
  if (budget.address_space != 0)
    request.address_space = {budget.address_space, budget.address_space};

  // Text still buffered here is this process's to print, in its place.
  std::fflush(stdout);
  const pid_t pid = ask_for_decoder(request, what.fd, write_end.get());
  if (pid < 0) {
    return -pid == ENOMEM ? outcome{failure::out_of_memory}
                          : outcome{failure::decoder_not_confined, -pid};
  }
  watched_decoder decoder(pid, budget);
  // The decoder's end is the decoder's alone: once it ends, so does the
  // channel.
  write_end.close();
  const outcome result = read_channel(channel.get(), decoder, what, image);
  if (!result.ok()) image.reset();
  return result;
}
