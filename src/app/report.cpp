// The line that each failure prints, in each program's wording, and its exit
// status.

#include "app/report.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "common/escape.h"
#include "decode/confine/policy.h"

namespace {

// Which path a line names, and what it tells after it.
enum class subject { none, input, output };
// Each detail reads its own fields of the outcome: error reads `error`, size reads `width` and
// `height`, call reads `call` and `arch`. Whoever makes the outcome must have set them.
enum class detail { none, error, size, call };

// One failure's line: `lead`, the path, `middle`, the detail, `tail`; and
// the batch's wording after the path, or null for the same line.
struct failure_line {
  failure kind;
  int status;
  const char* lead;
  subject path;
  const char* middle;
  detail shown;
  const char* tail;
  const char* batch;
};

constexpr failure_line lines[] = {
#define EDGEHOLD_FAILURE(k, status, lead, path, middle, shown, tail, batch) \
  {failure::k, status, lead, subject::path, middle, detail::shown, tail, batch},
#include "common/failure_list.h"
#undef EDGEHOLD_FAILURE
};
static_assert(std::size(lines) == failure_kinds);

// The text of `shown` for `result`, into `text` of `size` bytes.
void detail_text(detail shown, const outcome& result, char* text, std::size_t size) noexcept {
  // Callers use the text whatever the detail, so it must be a valid string for none too.
  text[0] = '\0';
  switch (shown) {
    case detail::none:
      break;
    case detail::error:
      std::snprintf(text, size, "%s", std::strerror(result.error));
      break;
    case detail::size:
      std::snprintf(text, size, "%u x %u", result.width, result.height);
      break;
    case detail::call:
      // A negative number has no name to look up; the cast below would make 4294967295 of -1.
      if (result.call < 0) {
        std::snprintf(text, size, "unknown");
      } else {
        system_call_name(static_cast<std::uint32_t>(result.call), result.arch, text, size);
      }
      break;
  }
}

// The line of `kind`: the list that makes the kinds makes the lines, in the
// same order.
const failure_line& line_for(failure kind) noexcept {
  return lines[static_cast<std::size_t>(kind)];
}

}  // namespace

std::string failure_text(const outcome& result, const char* input, const char* output) {
  return batch_failure_text(result, input, output, false, {}, true);
}

std::string batch_failure_text(const outcome& result, const char* input, const char* output,
                               bool batch_wording, const std::string& diagnostic,
                               bool escape_paths) {
  if (result.ok()) return {};
  const failure_line* line = &line_for(result.kind);
  std::string text = line->lead;
  if (line->path != subject::none) {
    const char* path = line->path == subject::input ? input : output;
    if (escape_paths) {
      append_escaped(text, path);
    } else {
      text += path;
    }
  }
  if (batch_wording && line->batch != nullptr) {
    text += line->batch;
    if (!diagnostic.empty()) {
      text += ": ";
      text += diagnostic;
    }
    text += '.';
  } else {
    char shown[128];
    detail_text(line->shown, result, shown, sizeof shown);
    text += line->middle;
    text += shown;
    text += line->tail;
  }
  text += '\n';
  return text;
}

int print_failure(std::FILE* stream, const outcome& result, const char* input,
                  const char* output) noexcept {
  if (result.ok()) return 0;
  const failure_line* line = &line_for(result.kind);
  char shown[128];
  detail_text(line->shown, result, shown, sizeof shown);
  std::fputs(line->lead, stream);
  if (line->path != subject::none) {
    print_escaped(stream, line->path == subject::input ? input : output);
  }
  std::fputs(line->middle, stream);
  std::fputs(shown, stream);
  std::fputs(line->tail, stream);
  std::fputc('\n', stream);
  return line->status;
}

int failure_status(failure kind) noexcept { return line_for(kind).status; }

int report_failure(const outcome& result, const char* input, const char* output) noexcept {
  return print_failure(stdout, result, input, output);
}
