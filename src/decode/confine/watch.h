// The run's watch over one decoder: the CPU time it is granted, its clock,
// and its end.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "common/limits.h"
#include "common/outcome.h"
#include "decode/confine/channel.h"

// How often, at the least, the run looks at the decoder's clock, however
// often the decoder writes.
constexpr int watch_milliseconds = 200;

// A decoder started for the run, as its child: the grants of CPU time under
// `budget`, the look at its clock, and its end. It is killed and reaped when
// the owner goes, unless it has been reaped already.
class watched_decoder {
 public:
  // `pid` is a child of this process, started with budget.cpu_seconds.
  watched_decoder(pid_t pid, const decoder_budget& budget) noexcept;
  ~watched_decoder();
  watched_decoder(const watched_decoder&) = delete;
  watched_decoder& operator=(const watched_decoder&) = delete;

  // Waits for it to end by itself (its channel has ended) and reaps it.
  // Result: how it ended, from its wait status, its CPU time and the `ended`
  // record it sent (null for none): decoder_refused_call (with the call, or
  // -1 where its handler could not run), decoder_timed_out or
  // decoder_crashed. Nothing more once it has been reaped.
  outcome reap_ending(const ended_record* ended) noexcept;

  // Grants the time for `pixel_bytes` of pixels once a header has shown
  // them: the last grant, with the hard limit a second above it.
  void grant_for_image(std::uint64_t pixel_bytes) noexcept;

  // The decoder ran out of the time granted; it has filled `filled_bytes`.
  // Result: failure::none when that buys it more time, now granted; a signal
  // from before the last grant was taken is no longer true, and gives none
  // while that grant holds. Failure: decoder_timed_out when it buys no more.
  outcome grant_for_memory(std::uint64_t filled_bytes) noexcept;

  // Whether the decoder has overrun its grant (it does not take SIGXCPU) or
  // has had no CPU time for a while. Its clock is looked at when `due` (the
  // channel has been quiet for watch_milliseconds) or once as long has passed
  // since the last look; in between, the answer is false.
  bool overdue(bool due) noexcept;

 private:
  double cpu_seconds() const noexcept;
  bool grant(unsigned seconds, bool last) noexcept;

  pid_t pid_;
  decoder_budget budget_;
  unsigned granted_;
  bool final_ = false;
  double last_cpu_ = 0, last_progress_, last_look_;
};
