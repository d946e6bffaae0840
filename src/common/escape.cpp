// Escaping text from outside the program so that it cannot drive a terminal.

#include "common/escape.h"

#include <cstring>

namespace {

bool is_c0_or_del(unsigned char byte) noexcept {
  return (byte < 0x20 && byte != '\t') || byte == 0x7F;
}

// U+0080-U+009F in UTF-8. 0xC2 is never a continuation byte, so the pair
// stands for a C1 character wherever it occurs.
bool starts_c1(const unsigned char* bytes, std::size_t left) noexcept {
  return left >= 2 && bytes[0] == 0xC2 && bytes[1] >= 0x80 && bytes[1] <= 0x9F;
}

char* put_octal(char* out, unsigned char byte) noexcept {
  *out++ = '\\';
  *out++ = static_cast<char>('0' + (byte >> 6));
  *out++ = static_cast<char>('0' + ((byte >> 3) & 7));
  *out++ = static_cast<char>('0' + (byte & 7));
  return out;
}

}  // namespace

escaped_part escape_control_characters(const char* text, std::size_t length, char* out,
                                       std::size_t capacity) noexcept {
  const auto* const bytes = reinterpret_cast<const unsigned char*>(text);
  std::size_t read = 0, written = 0;
  while (read < length) {
    const unsigned char byte = bytes[read];
    if (starts_c1(bytes + read, length - read)) {
      if (capacity - written < 8) break;
      put_octal(put_octal(out + written, byte), bytes[read + 1]);
      written += 8;
      read += 2;
    } else if (byte == '\n' || byte == '\r') {
      if (capacity - written < 2) break;
      out[written++] = '\\';
      out[written++] = byte == '\n' ? 'n' : 'r';
      ++read;
    } else if (is_c0_or_del(byte)) {
      if (capacity - written < 4) break;
      put_octal(out + written, byte);
      written += 4;
      ++read;
    } else {
      if (capacity - written < 1) break;
      out[written++] = static_cast<char>(byte);
      ++read;
    }
  }
  return {read, written};
}

namespace {

// Hands `text`, escaped, to `put` a piece at a time, through a buffer on the
// stack.
template <typename Put>
void for_each_escaped_piece(const char* text, Put&& put) {
  if (text == nullptr) return;
  const std::size_t length = std::strlen(text);
  char piece[256];
  for (std::size_t done = 0; done < length;) {
    const escaped_part part =
        escape_control_characters(text + done, length - done, piece, sizeof piece);
    put(piece, part.written);
    done += part.read;
  }
}

}  // namespace

void print_escaped(std::FILE* stream, const char* text) noexcept {
  for_each_escaped_piece(
      text, [stream](const char* piece, std::size_t size) { std::fwrite(piece, 1, size, stream); });
}

void append_escaped(std::string& to, const char* text) {
  for_each_escaped_piece(text,
                         [&to](const char* piece, std::size_t size) { to.append(piece, size); });
}
