// The ways a run can fail, and the one line that each prints.
#pragma once

#include <cstdint>
#include <type_traits>

// Every failure of a run (failure_list.h, which also gives each its line and
// exit status). Each step of a run hands back one of these; the line it
// prints and the exit status are the run's (app/report.h).
enum class failure {
#define EDGEHOLD_FAILURE(kind, status, lead, path, middle, detail, tail, batch) kind,
#include "common/failure_list.h"
#undef EDGEHOLD_FAILURE
};

// The number of kinds of failure, none included.
constexpr unsigned failure_kinds = 0
#define EDGEHOLD_FAILURE(kind, status, lead, path, middle, detail, tail, batch) +1
#include "common/failure_list.h"
#undef EDGEHOLD_FAILURE
    ;

// A step's outcome: ok() when the step succeeded, otherwise the failure and
// what its line needs to know. The one form in which a call of decode,
// common or app that can fail reports it (HACKING.md, "Errors"). It holds
// no pointer and allocates nothing, so that the starter, a new decoder
// before it runs and a signal handler may make, copy and send one.
struct outcome {
  failure kind = failure::none;
  int error = 0;                   // the errno value where the failure has one
  unsigned width = 0, height = 0;  // the dimensions of too_large
  int call = 0;                    // decoder_refused_call: the call's number, -1 if unknown
  std::uint32_t arch = 0;          // decoder_refused_call: the call's architecture

  bool ok() const noexcept { return kind == failure::none; }
};
static_assert(std::is_trivially_copyable_v<outcome> && std::is_standard_layout_v<outcome>,
              "an outcome is made in async-signal-safe code and sent as bytes");
