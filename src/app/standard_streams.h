// The standard streams of a run.
#pragma once

// Opens /dev/null for each of standard input, output and error that is
// closed, first thing in main(): a descriptor that the caller closed would
// otherwise be the next one opened, and a run would write its lines, or a
// decoder its messages, into a file of its own. Nothing is done where that
// fails too.
void keep_standard_streams_open() noexcept;
