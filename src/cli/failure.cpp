#include "failure.h"

#include <cstdio>
#include <cstring>

#include "sandbox.h"

namespace {

void print_input_line(const char* input, const char* problem) noexcept {
  std::printf("%s%s%s\n", "File \"", input, problem);
}

}  // namespace

int report_failure(const run_failure& outcome, const char* input, const char* output) noexcept {
  switch (outcome.kind) {
    case failure::none:
      return 0;
    case failure::usage:
      std::printf("Usage : edgehold <input_file> <radius (double)>\n");
      return 2;
    case failure::not_found:
      print_input_line(input, "\" not found.");
      break;
    case failure::is_directory:
      print_input_line(input, "\" is a directory.");
      break;
    case failure::cannot_open:
      std::printf("%s%s%s%s.\n", "File \"", input,
                  "\" cannot be opened: ", std::strerror(outcome.error));
      break;
    case failure::read_failed:
      std::printf("%s%s%s%s.\n", "File \"", input,
                  "\" could not be read: ", std::strerror(outcome.error));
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
      if (outcome.error >= 0) {
        system_call_name(static_cast<std::uint32_t>(outcome.error), outcome.arch, name,
                         sizeof name);
      }
      std::printf("%s%s%s%s).\n", "File \"", input,
                  "\" could not be read: the image library made a system call that decoding may "
                  "not make (",
                  name);
      break;
    }
    case failure::decoder_not_confined:
      std::printf("%s%s%s%s).\n", "File \"", input,
                  "\" could not be read: no confined decoder could be started (",
                  std::strerror(outcome.error));
      break;
    case failure::unknown_format:
      print_input_line(input, "\" is not in a known image format.");
      break;
    case failure::unreadable_format:
      print_input_line(input, "\" is in a format that cannot be read.");
      break;
    case failure::too_large:
      std::printf("%s%s%s%u%s%u%s\n", "File \"", input, "\" is too large to filter (",
                  outcome.width, " x ", outcome.height, " pixels).");
      break;
    case failure::unsupported_color_mode:
      std::printf("%s\n", "Unsupported color mode.");
      break;
    case failure::out_of_memory:
      std::printf("%s%s%s\n", "Not enough memory to filter \"", input, "\".");
      break;
    case failure::no_output_format:
      std::printf("%s%s%s\n", "No image format is known for \"", output, "\".");
      break;
    case failure::write_failed:
      std::printf("Could not write \"%s\": %s.\n", output, std::strerror(outcome.error));
      break;
    case failure::output_not_regular:
      std::printf("Could not write \"%s\": %s.\n", output, "it is not a regular file");
      break;
    case failure::encode_failed:
      std::printf("Could not write \"%s\": %s.\n", output,
                  "the image library could not encode the image");
      break;
  }
  return 1;
}
