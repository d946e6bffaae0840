// Text from outside the program (paths, and the image library's diagnostics,
// which quote the input) shown so that it cannot drive a terminal.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// What one call of escape_control_characters() did.
struct escaped_part {
  std::size_t read = 0;     // bytes of the text it took
  std::size_t written = 0;  // bytes it wrote for them
};

// Copies text[0, length) to out[0, capacity), escaping control characters
// C-style: the C0 bytes 0x00-0x1F other than tab, and DEL 0x7F, as "\n" for a
// line feed, "\r" for a carriage return and three octal digits for the rest
// ("\033" for ESC); a C1 character U+0080-U+009F encoded as valid UTF-8
// (0xC2 then 0x80-0x9F) as the octal of both its bytes ("\302\233"). Tab,
// printable ASCII, backslashes, other UTF-8 and bytes that are not valid
// UTF-8 are copied as they are. Stops before the first character whose
// escape does not fit: a `capacity` of at least 8 always takes one character
// or more while any remain. Does not null-terminate `out`; never fails.
escaped_part escape_control_characters(const char* text, std::size_t length, char* out,
                                       std::size_t capacity) noexcept;

// Writes the null-terminated `text` to `stream` as escape_control_characters()
// escapes it, through a buffer on the stack: nothing is allocated. A null
// `text` writes nothing; write errors are left in the stream's error flag.
void print_escaped(std::FILE* stream, const char* text) noexcept;

// Appends the null-terminated `text` to `to` as escape_control_characters()
// escapes it. A null `text` appends nothing. May throw std::bad_alloc.
void append_escaped(std::string& to, const char* text);
