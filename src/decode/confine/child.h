// The decoder's own side: the process that confines itself, decodes one
// input and hands it back (run_side.cpp tells the sequence).
#pragma once

#include "decode/confine/starter.h"

// The decoder itself, in a process of a single thread that has the input on
// decoder_input_fd, the channel on decoder_channel_fd and no other
// descriptor, and its limits set: it confines itself, decodes, hands back,
// and exits.
[[noreturn]] void run_decoder(const decoder_request& request) noexcept;
