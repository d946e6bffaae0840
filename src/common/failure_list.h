// Every failure of a run, with its exit status and the line that edgehold
// prints for it, in one list: outcome.h makes the `failure` kinds of it and
// app/report.cpp the lines, so that the two cannot drift apart. Included
// once by each, with EDGEHOLD_FAILURE defined as it needs:
//
//   EDGEHOLD_FAILURE(kind, status, lead, path, middle, detail, tail, batch)
//
// The line is `lead`, the path (`path`: none, input or output), `middle`, the
// detail (`detail`: none, the errno's text, the size or the system call) and
// `tail`. `batch` is edgehold-batch's own wording after the path, where it
// names the cause more closely than edgehold's fixed line may: the line is
// then `lead`, the path, `batch`, the image library's last diagnostic for
// the input after ": " where it made one, and ".". nullptr keeps edgehold's
// line. The first entry, none, is success; a kind that only edgehold-batch
// meets says so.
// No include guard: each inclusion expands the list anew.

// clang-format off
EDGEHOLD_FAILURE(none, 0, "", none, "", none, "", nullptr)
// Not exactly two arguments.
EDGEHOLD_FAILURE(usage, 2, "Usage : edgehold <input_file> <radius (double)>", none, "", none, "", nullptr)
// No such input file.
EDGEHOLD_FAILURE(not_found, 1, "File \"", input, "\" not found.", none, "", "\" does not exist")
// The decoder yielded nothing: the file is damaged. For edgehold's user, the
// same as a file not there; the batch says which.
EDGEHOLD_FAILURE(nothing_decoded, 1, "File \"", input, "\" not found.", none, "",
                 "\" is damaged: the image library could not decode it")
// The input path names a directory.
EDGEHOLD_FAILURE(is_directory, 1, "File \"", input, "\" is a directory.", none, "", nullptr)
// The input exists but cannot be opened (`error` says why).
EDGEHOLD_FAILURE(cannot_open, 1, "File \"", input, "\" cannot be opened: ", error, ".", nullptr)
// Reading a stream failed (`error` says why).
EDGEHOLD_FAILURE(read_failed, 1, "File \"", input, "\" could not be read: ", error, ".", nullptr)
// A stream holds more bytes than the stream limit lets the run read.
EDGEHOLD_FAILURE(stream_too_large, 1, "File \"", input, "\" is too large to read into memory.",
                 none, "", nullptr)
// The decoding process died of a signal or handed back nonsense.
EDGEHOLD_FAILURE(decoder_crashed, 1, "File \"", input,
                 "\" could not be read: the image library crashed on it.", none, "", nullptr)
// The decoding process used up its CPU time.
EDGEHOLD_FAILURE(decoder_timed_out, 1, "File \"", input,
                 "\" could not be read: the image library did not finish.", none, "", nullptr)
// The decoding process made a call its confinement refuses (`call`).
EDGEHOLD_FAILURE(decoder_refused_call, 1, "File \"", input,
                 "\" could not be read: the image library made a system call that decoding may "
                 "not make (", call, ").", nullptr)
// No confined decoding process could be set up (`error` says why).
EDGEHOLD_FAILURE(decoder_not_confined, 1, "File \"", input,
                 "\" could not be read: no confined decoder could be started (", error, ").", nullptr)
// Neither content nor name shows a format.
EDGEHOLD_FAILURE(unknown_format, 1, "File \"", input, "\" is not in a known image format.", none,
                 "", nullptr)
// A format that the library cannot read.
EDGEHOLD_FAILURE(unreadable_format, 1, "File \"", input, "\" is in a format that cannot be read.",
                 none, "", nullptr)
// Pixels that would not fit in memory (`width` x `height`).
EDGEHOLD_FAILURE(too_large, 1, "File \"", input, "\" is too large to filter (", size, " pixels).", nullptr)
// Not an 8- or 24-bit standard bitmap.
EDGEHOLD_FAILURE(unsupported_color_mode, 1, "Unsupported color mode.", none, "", none, "", nullptr)
// No memory for the filter's result or scratch.
EDGEHOLD_FAILURE(out_of_memory, 1, "Not enough memory to filter \"", input, "\".", none, "", nullptr)
// The library knows no format for the output name.
EDGEHOLD_FAILURE(no_output_format, 1, "No image format is known for \"", output, "\".", none, "", nullptr)
// The output could not be written (`error` says why).
EDGEHOLD_FAILURE(write_failed, 1, "Could not write \"", output, "\": ", error, ".", nullptr)
// The output is a FIFO, socket or device, not a file.
EDGEHOLD_FAILURE(output_not_regular, 1, "Could not write \"", output,
                 "\": it is not a regular file.", none, "", nullptr)
// The output is reached through a symlink that neither this process's user
// nor the owner of the directory holding it owns, which is not followed.
EDGEHOLD_FAILURE(untrusted_link, 1, "Could not write \"", output,
                 "\": it is reached through another user's symlink, which is not followed.", none,
                 "", nullptr)
// edgehold-batch: the result would replace one of the batch's inputs (the
// same file by another path, a symlink say); edgehold has one input and no
// such check.
EDGEHOLD_FAILURE(result_is_input, 1, "Could not write \"", output, "\": it is one of the inputs.",
                 none, "", nullptr)
// The library could not encode the result.
EDGEHOLD_FAILURE(encode_failed, 1, "Could not write \"", output,
                 "\": the image library could not encode the image.", none, "", nullptr)
// The old output's ACL or extended attributes could not be kept (`error`
// says why).
EDGEHOLD_FAILURE(attributes_not_kept, 1, "Could not write \"", output,
                 "\": the old file's ACL and extended attributes could not be kept: ", error, ".", nullptr)
// The run's own CPU time limit (SIGXCPU) came first.
EDGEHOLD_FAILURE(out_of_cpu_time, 1, "Filtering \"", input,
                 "\" did not finish within the CPU time allowed.", none, "", nullptr)
// clang-format on
