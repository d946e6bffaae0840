#include "app/report.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "common/escape.h"
#include "decode/confine/policy.h"

namespace {

// Prints `before`, `path` with its control characters escaped, the pieces of
// `after` and a line break.
void print_path_line(const char* before, const char* path,
                     std::initializer_list<const char*> after) noexcept {
  std::fputs(before, stdout);
  print_escaped(stdout, path);
  for (const char* piece : after) std::fputs(piece, stdout);
  std::fputc('\n', stdout);
}

void print_input_line(const char* input, const char* problem) noexcept {
  print_path_line("File \"", input, {problem});
}

}  // namespace

int report_failure(const outcome& result, const char* input, const char* output) noexcept {
  switch (result.kind) {
    case failure::none:
      return 0;
    case failure::usage:
      std::printf("Usage : edgehold <input_file> <radius (double)>\n");
      return 2;
    case failure::not_found:
    case failure::nothing_decoded:
      print_input_line(input, "\" not found.");
      break;
    case failure::is_directory:
      print_input_line(input, "\" is a directory.");
      break;
    case failure::cannot_open:
      print_path_line("File \"", input,
                      {"\" cannot be opened: ", std::strerror(result.error), "."});
      break;
    case failure::read_failed:
      print_path_line("File \"", input,
                      {"\" could not be read: ", std::strerror(result.error), "."});
      break;
    case failure::stream_too_large:
      print_input_line(input, "\" is too large to read into memory.");
      break;
    case failure::decoder_crashed:
      print_input_line(input, "\" could not be read: the image library crashed on it.");
      break;
    case failure::decoder_timed_out:
      print_input_line(input, "\" could not be read: the image library did not finish.");
      break;
    case failure::decoder_refused_call: {
      char name[64] = "unknown";
      if (result.error >= 0) {
        system_call_name(static_cast<std::uint32_t>(result.error), result.arch, name, sizeof name);
      }
      print_path_line("File \"", input,
                      {"\" could not be read: the image library made a system call that decoding "
                       "may not make (",
                       name, ")."});
      break;
    }
    case failure::decoder_not_confined:
      print_path_line("File \"", input,
                      {"\" could not be read: no confined decoder could be started (",
                       std::strerror(result.error), ")."});
      break;
    case failure::unknown_format:
      print_input_line(input, "\" is not in a known image format.");
      break;
    case failure::unreadable_format:
      print_input_line(input, "\" is in a format that cannot be read.");
      break;
    case failure::too_large: {
      char size[64];
      std::snprintf(size, sizeof size, "%u x %u", result.width, result.height);
      print_path_line("File \"", input, {"\" is too large to filter (", size, " pixels)."});
      break;
    }
    case failure::unsupported_color_mode:
      std::printf("%s\n", "Unsupported color mode.");
      break;
    case failure::out_of_memory:
      print_path_line("Not enough memory to filter \"", input, {"\"."});
      break;
    case failure::no_output_format:
      print_path_line("No image format is known for \"", output, {"\"."});
      break;
    case failure::write_failed:
      print_path_line("Could not write \"", output, {"\": ", std::strerror(result.error), "."});
      break;
    case failure::output_not_regular:
      print_path_line("Could not write \"", output, {"\": it is not a regular file."});
      break;
    case failure::encode_failed:
      print_path_line("Could not write \"", output,
                      {"\": the image library could not encode the image."});
      break;
  }
  return 1;
}
