// The run's side of a confined decode: the channel, the request to the
// starter, and the one reader of the channel, which watches the decoder's
// clock while it reads.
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
//    its limits (become_decoder() in starter.cpp, by the rule of
//    common/limits.h: no core file, the address space, a soft CPU limit of
//    the starting time and a hard one a second above the most that may be
//    granted). Where that fails, it sends a `header` of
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
//    A record of no known kind or of a length outside its kind's bounds
//    (record_rules below), or a channel that ends early, is a crash.
//    Between records the run watches the decoder's CPU clock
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
#include <optional>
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

// The reading of one decoder's channel: what its records have shown so far.
struct channel_reader {
  channel_reader(int channel_fd, watched_decoder& watched, const decode_request& request,
                 bitmap_ptr& result) noexcept
      : channel(channel_fd), decoder(watched), what(request), image(result) {}

  int channel;
  watched_decoder& decoder;
  const decode_request& what;
  bitmap_ptr& image;
  std::size_t shown_text = 0;  // of the diagnostics, up to most_diagnostic_text
  prepared_pixels prepared;
  ended_record ended{};
  bool has_ended = false;
};

// What a record's handler leaves: nothing while the reading goes on, or the
// load's outcome.
using verdict = std::optional<outcome>;
constexpr verdict read_on = std::nullopt;

// The handler of one kind of record, given its payload of `length` bytes
// (within the bounds of its kind).
using record_handler = verdict (*)(channel_reader& reader, const unsigned char* payload,
                                   std::size_t length);

// A diagnostic, shown as it comes while the text shown stays within the cap.
verdict on_message(channel_reader& reader, const unsigned char* payload, std::size_t length) {
  message_record message{};
  std::memcpy(&message, payload, sizeof message);
  const std::size_t text_length = length - sizeof message;
  // Text past the cap is read and dropped; read_exact() has looked at the
  // clock all the same, so it buys the decoder no time.
  if (reader.shown_text + text_length > most_diagnostic_text) {
    reader.shown_text = most_diagnostic_text;
    return read_on;
  }
  reader.shown_text += text_length;
  char text[most_message_text + 1];
  std::memcpy(text, payload + sizeof message, text_length);
  text[text_length] = '\0';
  show_library_message(static_cast<FREE_IMAGE_FORMAT>(message.format), text);
  return read_on;
}

// The header pass's size: pixels within the limit get their CPU time and
// their memory.
verdict on_sized(channel_reader& reader, const unsigned char* payload, std::size_t) {
  sized_record sized{};
  std::memcpy(&sized, payload, sizeof sized);
  if (sized.pixel_bytes <= reader.what.pixel_limit) {
    reader.decoder.grant_for_image(sized.pixel_bytes);
    reader.prepared.prepare(sized.pixel_bytes);
    if (reader.what.listener != nullptr) reader.what.listener->sized(sized.pixel_bytes);
  }
  return read_on;
}

// The soft CPU limit passed: more time while the memory filled buys it.
verdict on_cpu_spent(channel_reader& reader, const unsigned char* payload, std::size_t) {
  cpu_spent_record spent{};
  std::memcpy(&spent, payload, sizeof spent);
  if (const outcome granted = reader.decoder.grant_for_memory(spent.filled_bytes); !granted.ok())
    return granted;
  return read_on;
}

// The refused call, kept until the exit status confirms it.
verdict on_ended(channel_reader& reader, const unsigned char* payload, std::size_t) {
  std::memcpy(&reader.ended, payload, sizeof reader.ended);
  reader.has_ended = true;
  return read_on;
}

// The pixels that a checked header announces, into a new image of ours.
outcome take_image(channel_reader& reader, const handback& header) {
  bitmap_ptr taken;
  void* memory = header.has_pixels != 0 ? reader.prepared.block_for(header.pixel_size) : nullptr;
  if (const outcome made = image_for_handback(header, taken, memory); !made.ok()) return made;
  if (memory != nullptr) reader.prepared.taken();
  if (header.has_pixels != 0) {
    const reading pixels =
        read_exact(reader.channel, reader.decoder, FreeImage_GetBits(taken.get()),
                   static_cast<std::size_t>(header.pixel_size));
    if (pixels == reading::overdue) return {failure::decoder_timed_out};
    if (pixels != reading::done) return {failure::decoder_crashed};
  }
  reader.image = std::move(taken);
  return {};
}

// What was decoded: checked, then its pixels taken. The last record.
verdict on_header(channel_reader& reader, const unsigned char* payload, std::size_t) {
  handback header{};
  std::memcpy(&header, payload, sizeof header);
  if (const outcome checked = check_handback(header, reader.what.pixel_limit); !checked.ok()) {
    return checked;
  }
  return take_image(reader, header);
}

// Each kind of record, the bounds of its payload's length, and its handler.
struct record_rule {
  record_kind kind;
  std::size_t least, most;  // bytes of payload
  record_handler handle;
};

constexpr std::size_t most_payload_bytes = most_record_bytes - sizeof(record_head);

constexpr record_rule record_rules[] = {
    {record_kind::message, sizeof(message_record), most_payload_bytes, on_message},
    {record_kind::sized, sizeof(sized_record), sizeof(sized_record), on_sized},
    {record_kind::cpu_spent, sizeof(cpu_spent_record), sizeof(cpu_spent_record), on_cpu_spent},
    {record_kind::ended, sizeof(ended_record), sizeof(ended_record), on_ended},
    {record_kind::header, sizeof(handback), sizeof(handback), on_header},
};

// The rule of a record's kind, as the decoder wrote it; null for none.
const record_rule* rule_for(std::uint32_t kind) noexcept {
  for (const record_rule& rule : record_rules) {
    if (static_cast<std::uint32_t>(rule.kind) == kind) return &rule;
  }
  return nullptr;
}

// The one reader of the channel: every record in order, until the header
// and its pixels, or the end. A record of no known kind, or of a length
// outside its kind's bounds, is a crash.
outcome read_channel(int channel, watched_decoder& decoder, const decode_request& what,
                     bitmap_ptr& image) {
  channel_reader reader(channel, decoder, what, image);
  for (;;) {
    record_head head{};
    unsigned char payload[most_payload_bytes];
    reading got = read_exact(channel, decoder, &head, sizeof head);
    if (got == reading::done) {
      if (head.length > most_payload_bytes) return {failure::decoder_crashed};
      got = read_exact(channel, decoder, payload, head.length);
    }
    if (got == reading::overdue) return {failure::decoder_timed_out};
    if (got == reading::ended) {
      return decoder.reap_ending(reader.has_ended ? &reader.ended : nullptr);
    }
    const record_rule* rule = rule_for(head.kind);
    if (rule == nullptr || head.length < rule->least || head.length > rule->most) {
      return {failure::decoder_crashed};
    }
    if (const verdict end = rule->handle(reader, payload, head.length)) return *end;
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
  pid_t pid = 0;
  if (const outcome asked = ask_for_decoder(request, what.fd, write_end.get(), pid); !asked.ok())
    return asked;
  watched_decoder decoder(pid, budget);
  // The decoder's end is the decoder's alone: once it ends, so does the
  // channel.
  write_end.close();
  const outcome result = read_channel(channel.get(), decoder, what, image);
  if (!result.ok()) image.reset();
  return result;
}
