/*
 * Turns an outcome into one line of text and an exit status by looking its kind up in a constant
 * table. A line is put together from a fixed lead, an optional escaped path, a middle, an optional
 * detail and a tail. One function builds it as a string and another writes it piece by piece to a
 * stream, so a change to the order of the pieces has to be made in both. Nothing is kept between
 * calls.
 */
#include "app/report.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/escape.h"
#include "decode/confine/policy.h"

namespace {

// Which path a line names, and what it tells after it.
enum class subject { none, input, output };
// Each detail reads its own fields of the outcome: error reads `error`, size reads `width` and
// `height`, call reads `call` and `arch`. Whoever makes the outcome must have set them.
enum class detail { none, error, size, call };

// One failure's line: `lead`, the path, `middle`, the detail, `tail`.
struct failure_line {
  failure kind;
  int status;
  const char* lead;
  // With none, neither path argument is touched, so a null input is fine for the usage line.
  subject path;
  // Empty rather than null when there is nothing to say: the text is appended and printed without
  // a test.
  const char* middle;
  detail shown;
  const char* tail;
};

// One row a kind, in any order, as rows are found by kind. For a.png at 40000 x 30000, too_large
// reads: File "a.png" is too large to filter (40000 x 30000 pixels).
constexpr failure_line lines[] = {
    {failure::usage, 2, "Usage : edgehold <input_file> <radius (double)>", subject::none, "",
     detail::none, ""},
    {failure::not_found, 1, "File \"", subject::input, "\" not found.", detail::none, ""},
    // The decoder gave nothing: for the user, the same as a file not there.
    {failure::nothing_decoded, 1, "File \"", subject::input, "\" not found.", detail::none, ""},
    {failure::is_directory, 1, "File \"", subject::input, "\" is a directory.", detail::none, ""},
    {failure::cannot_open, 1, "File \"", subject::input, "\" cannot be opened: ", detail::error,
     "."},
    {failure::read_failed, 1, "File \"", subject::input, "\" could not be read: ", detail::error,
     "."},
    {failure::stream_too_large, 1, "File \"", subject::input,
     "\" is too large to read into memory.", detail::none, ""},
    {failure::decoder_crashed, 1, "File \"", subject::input,
     "\" could not be read: the image library crashed on it.", detail::none, ""},
    {failure::decoder_timed_out, 1, "File \"", subject::input,
     "\" could not be read: the image library did not finish.", detail::none, ""},
    {failure::decoder_refused_call, 1, "File \"", subject::input,
     "\" could not be read: the image library made a system call that decoding may not make (",
     detail::call, ")."},
    {failure::decoder_not_confined, 1, "File \"", subject::input,
     "\" could not be read: no confined decoder could be started (", detail::error, ")."},
    {failure::unknown_format, 1, "File \"", subject::input, "\" is not in a known image format.",
     detail::none, ""},
    {failure::unreadable_format, 1, "File \"", subject::input,
     "\" is in a format that cannot be read.", detail::none, ""},
    {failure::too_large, 1, "File \"", subject::input, "\" is too large to filter (", detail::size,
     " pixels)."},
    {failure::unsupported_color_mode, 1, "Unsupported color mode.", subject::none, "", detail::none,
     ""},
    {failure::out_of_memory, 1, "Not enough memory to filter \"", subject::input, "\".",
     detail::none, ""},
    {failure::no_output_format, 1, "No image format is known for \"", subject::output, "\".",
     detail::none, ""},
    {failure::write_failed, 1, "Could not write \"", subject::output, "\": ", detail::error, "."},
    {failure::output_not_regular, 1, "Could not write \"", subject::output,
     "\": it is not a regular file.", detail::none, ""},
    {failure::encode_failed, 1, "Could not write \"", subject::output,
     "\": the image library could not encode the image.", detail::none, ""},
    {failure::attributes_not_kept, 1, "Could not write \"", subject::output,
     "\": the old file's ACL and extended attributes could not be kept: ", detail::error, "."},
    {failure::out_of_cpu_time, 1, "Filtering \"", subject::input,
     "\" did not finish within the CPU time allowed.", detail::none, ""},
};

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

// Null for a kind without a row, which includes failure::none.
const failure_line* line_for(failure kind) noexcept {
  for (const failure_line& line : lines) {
    if (line.kind == kind) return &line;
  }
  return nullptr;
}

}  // namespace

std::string failure_text(const outcome& result, const char* input, const char* output) {
  const failure_line* line = line_for(result.kind);
  if (line == nullptr) return {};
  // Ample for a size, at most 23 characters; a longer error text is cut to 127.
  char shown[128];
  detail_text(line->shown, result, shown, sizeof shown);
  std::string text = line->lead;
  if (line->path != subject::none) {
    append_escaped(text, line->path == subject::input ? input : output);
  }
  text += line->middle;
  text += shown;
  text += line->tail;
  text += '\n';
  return text;
}

int print_failure(std::FILE* stream, const outcome& result, const char* input,
                  const char* output) noexcept {
  // Tested before the lookup, since success has no row and would otherwise return 1 below.
  if (result.ok()) return 0;
  const failure_line* line = line_for(result.kind);
  // A kind without a row prints nothing but still counts as a failure.
  if (line == nullptr) return 1;
  char shown[128];
  detail_text(line->shown, result, shown, sizeof shown);
  // Written in pieces because building a std::string could throw out of this noexcept function,
  // above all when the failure is out_of_memory.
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

int failure_status(failure kind) noexcept {
  const failure_line* line = line_for(kind);
  // Success is told apart first, as its null line would otherwise give 1.
  return kind == failure::none ? 0 : line != nullptr ? line->status : 1;
}

int report_failure(const outcome& result, const char* input, const char* output) noexcept {
  return print_failure(stdout, result, input, output);
}
