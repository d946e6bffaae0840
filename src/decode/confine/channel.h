// The one channel from a decoding process to its parent: the records it
// carries, in the order run_side.cpp tells.
#pragma once

#include <FreeImage.h>
#include <limits.h>

#include <cstddef>
#include <cstdint>

// The descriptors of a decoding process: the input it reads and the channel
// it writes. It has no other; standard input, output and error are closed.
constexpr int decoder_input_fd = 3;
constexpr int decoder_channel_fd = 4;

enum class record_kind : std::uint32_t {
  message = 1,    // a diagnostic: message_record
  sized = 2,      // the header pass showed the pixels' size: sized_record
  cpu_spent = 3,  // the soft CPU limit passed: cpu_spent_record
  ended = 4,      // the filter stopped a call and the process ends: ended_record
  header = 5,     // what was decoded: handback (handback.h), then its pixels
};

// Each record begins so; `length` bytes of payload follow.
struct record_head {
  std::uint32_t kind;    // a record_kind
  std::uint32_t length;  // of the payload
};

// A record is written whole by one write(2) of at most PIPE_BUF bytes, which
// a pipe never interleaves with another: a signal handler's record cannot
// land inside one that its process was writing.
constexpr std::size_t most_record_bytes = PIPE_BUF;

// The payload of a message: the format, then the text, not terminated.
struct message_record {
  std::int32_t format;  // FREE_IMAGE_FORMAT
};
constexpr std::size_t most_message_text =
    most_record_bytes - sizeof(record_head) - sizeof(message_record);

// The most text of diagnostics that the parent shows for one input; the
// rest is dropped. Escaped, it takes at most four times as many bytes, which
// a pipe's buffer holds: a run whose standard output nobody reads still ends.
constexpr std::size_t most_diagnostic_text = std::size_t{16} << 10;

struct sized_record {
  std::uint64_t pixel_bytes;
};

struct cpu_spent_record {
  std::uint64_t filled_bytes;  // memory filled since the process was confined
};

struct ended_record {
  std::uint32_t call;  // the system call the filter stopped
  std::uint32_t arch;  // its architecture, an AUDIT_ARCH_* value
};

// The exit status of a decoding process that ended itself after an `ended`
// record.
constexpr int refused_call_exit_status = 86;
