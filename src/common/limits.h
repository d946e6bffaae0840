// The limits a run works within, each worked out in one place: the facts of
// the process that do not change while it runs (read once in each process),
// the limits in force when an image starts (read once for each image), and
// what follows from them: the working memory, the pixel and stream limits,
// the decoder's budget and a batch's flight plan.
#pragma once

#include <cstdint>

#include "common/cgroup.h"
#include "common/memory.h"
#include "common/system.h"

// ---------------------------------------------------------------------------
// Facts of the process

// What cannot change while the process runs.
struct process_facts {
  std::uint64_t page = fallback_page_bytes;             // bytes of a memory page
  std::uint64_t physical = UINT64_MAX;                  // bytes; UINT64_MAX: unknown
  std::uint64_t thread_stack = std::uint64_t{8} << 20;  // a new thread's stack, bytes
  cgroup_place cgroup_v2;  // the cgroup v2 hierarchy's (memory and CPU)
  cgroup_place memory_v1;  // the v1 hierarchy carrying the memory controller
  cgroup_place cpu_v1;     // the v1 hierarchy carrying the cpu controller
};

// The facts of this process: sysconf's page size and physical pages
// (fallback_page_bytes and UINT64_MAX where it does not say), pthread's default stack size (8 MiB
// where it does not say), and its cgroups as /proc/self/mountinfo and
// /proc/self/cgroup show them (locate_cgroup()). Read at the first call in
// each process, a forked child reading its own; safe to call from several
// threads at once.
// Result: a reference valid for the life of the process.
const process_facts& this_process() noexcept;

// ---------------------------------------------------------------------------
// The limits in force

// What can change while a batch runs, as it was at one moment, with the
// facts that the figures below are worked out from.
struct limits_in_force {
  unsigned cpus = 1;                                    // as usable_cpus() counts them
  std::uint64_t usable = UINT64_MAX;                    // as usable_memory() counts it, bytes
  std::uint64_t mapped = 0;                             // address space mapped, bytes; 0: unknown
  unsigned pool_started = 0;                            // pool_threads_started()
  unsigned kept_tables = 0;                             // kept_encoder_tables()
  std::uint64_t physical = UINT64_MAX;                  // process_facts::physical
  std::uint64_t thread_stack = std::uint64_t{8} << 20;  // process_facts::thread_stack
};

// The limits in force now, taken once at the start of an image and passed
// to everything that needs them: the affinity mask and the CPU quotas of the
// process's cgroups (cpu.max; cpu.cfs_quota_us and cpu.cfs_period_us), and
// the memory as usable_memory() counts it (/proc/meminfo, /proc/self/statm,
// and the memory cgroups' limit, usage and memory.stat files), from the
// places this_process() found. The CPU quota it reads is the one that
// usable_cpus() uses until the next call in the process. Thread-safe.
limits_in_force limits_now() noexcept;

// ---------------------------------------------------------------------------
// The memory rule

// What a run needs beside its images and threads: the filter's table and
// rows, the encoder's windows and the libraries' own.
constexpr std::uint64_t shared_working_memory = std::uint64_t{64} << 20;

// The bytes of one LZW encoder's tables: its code table, the list of the
// codes in use and its row buffer (output/lzw.cpp lays them out and checks
// their size against this one when it is compiled).
constexpr std::uint64_t encoder_table_bytes = 2'162'688;

// The memory counted for one encoder's tables, one for each CPU that a save
// shares its strips over: their bytes rounded up to whole huge pages, the
// unit that map_memory() aligns a block of that size to.
constexpr std::uint64_t encoder_table_memory =
    (encoder_table_bytes + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes;

// How many copies of an image's pixels a run holds at once: the decoded
// image and the filter's result (the decoder's and ours while the pixels
// come back).
constexpr unsigned pixel_copies = 2;

// The working memory of a run on `cpus` CPUs (0 counts as 1) whose pool has
// started `pool_started` threads and whose TIFF writer keeps `kept_tables`
// encoders' tables: shared_working_memory, an encoder's tables for each CPU
// beyond those kept, and `thread_stack` for each pool thread still to start
// (the pool's threads are cpus - 1 beside the calling thread; the threads
// started and the tables kept are mapped already). Saturates at UINT64_MAX.
std::uint64_t working_memory(unsigned cpus, unsigned pool_started, std::uint64_t thread_stack,
                             unsigned kept_tables = 0) noexcept;

// working_memory() of the limits in force.
std::uint64_t working_memory(const limits_in_force& limits) noexcept;

// The pixel limit: the most bytes of pixels an image may have, when the run
// holds `held` bytes of its input in memory: what is usable less `held` and
// the working memory, shared among pixel_copies copies; 0 where nothing is
// left.
std::uint64_t pixel_limit(const limits_in_force& limits, std::uint64_t held) noexcept;

// The stream limit: the most bytes of a stream that cannot seek to read into
// memory. An image holds at least about as many bytes of pixels as its file,
// and the run holds pixel_copies of them beside the bytes: a share of one in
// pixel_copies + 1 of what is usable less the working memory.
std::uint64_t stream_limit(const limits_in_force& limits) noexcept;

// ---------------------------------------------------------------------------
// The decoder's budget

// How much a confined decoder may take.
//
// The rule, from the pixel limit P, the input's bytes N (input_bytes_for()) and
// the physical memory M:
// - address space: what the parent has mapped (the program and its
//   libraries, which the decoder maps too, and more) + P for the pixels +
//   M / 4 for the decoder's own working memory beside them;
// - CPU time: 2 s + 1 s for every MB of N to begin with; once the decoder
//   shows the image's size (from its header, or by the memory it has filled
//   when the first limit runs out), 1 s more for every 10 MB of pixels, never
//   more than P would get. The parent grants it; the decoder cannot.
// - no core file.
// Decoders need far less: the slowest measured here, JPEG 2000, takes about
// 0.1 s a megapixel and 0.3 s a megabyte; PNG takes 7 ns a byte of pixels.
struct decoder_budget {
  std::uint64_t address_space = 0;  // bytes; 0 for no limit
  unsigned cpu_seconds = 0;         // the CPU limit to begin with
  unsigned max_cpu_seconds = 0;     // the most that may be granted
  unsigned cpu_scale = 1;           // seconds granted for each second of the rule
};

// Whether this process runs under valgrind, which simulates the CPU: its
// runs get more time, and the decoder's memory checks there are valgrind's.
bool running_under_valgrind() noexcept;

// The bytes of an input that buy its decoder time: for a file whose size is
// `apparent` bytes (st_size) with `allocated` bytes of storage behind it
// (st_blocks * 512), the least of the two and `stream_limit`, the most a
// stream may bring: a sparse file, or one that grows, buys no more than a
// file of the bytes it holds. For the bytes of a stream read into memory,
// pass their count as both.
std::uint64_t input_bytes_for(std::uint64_t apparent, std::uint64_t allocated,
                              std::uint64_t stream_limit) noexcept;

// The budget by the rule above for `pixel_limit` bytes of pixels and an input
// of `input_bytes` (input_bytes_for()), in a process that has `mapped` bytes of
// address space in use, on a machine with `physical_memory` bytes. In
// sanitizer builds the address space is not limited (AddressSanitizer reserves
// terabytes for its shadow memory); under valgrind neither is it, and the CPU
// times are 20 times longer, for valgrind runs the decoder on a simulated CPU.
decoder_budget budget_for(std::uint64_t pixel_limit, std::uint64_t input_bytes,
                          std::uint64_t mapped, std::uint64_t physical_memory) noexcept;

// The CPU time, in seconds, that decoding `pixel_bytes` bytes of pixels is
// granted under `budget`.
unsigned cpu_seconds_for(const decoder_budget& budget, std::uint64_t pixel_bytes) noexcept;

// The hard CPU limit, in seconds, that a decoder under `budget` starts with:
// a second above the most it may be granted, or the hard limit this process
// runs under (`ulimit -t`), whichever is lower. Past it the kernel ends the
// decoder with SIGKILL; the parent ends it a second past each grant.
unsigned cpu_hard_limit(const decoder_budget& budget) noexcept;

// ---------------------------------------------------------------------------
// A batch's flight plan

// What a batch's decoding thread takes beside its image and its stack: the
// heap that the C library makes for it (64 MiB of address space, which an
// address-space limit counts in full), and its image's save: the encoder's
// windows of strips and a lane of its own when the pool is busy with another
// image.
constexpr std::uint64_t batch_thread_heap_and_save = std::uint64_t{80} << 20;

// How many images a batch has in flight at once.
struct flight_plan {
  unsigned images = 1;
};

// The plan for `cpus` usable CPUs and `usable` bytes of memory (those of the
// limits in force at the start of the run), when the largest image decoded
// so far holds `image_bytes` bytes of pixels (0 while none has been decoded)
// and `cap` caps the images (-j; 0 for no cap). `worker_bytes` is what the
// filter must give each worker for it to pay for itself (the filter's
// smooth_worker_bytes, which the caller passes, as this library sits below the
// filter); `thread_stack` the bytes of a new thread's stack
// (process_facts::thread_stack).
// By the memory rule, an image in flight may take its pixels pixel_copies
// times (the decoder's copy and ours, or ours and the filter's result) beside
// the run's working memory (working_memory() with the whole pool to start);
// each also takes a thread's stack, heap and its save's windows of strips
// (batch_thread_heap_and_save).
// No more are in flight than `usable` holds that way, and at least one; until
// an image has shown its size, only one. At most one a usable CPU, as each
// image decodes on one CPU, or two a CPU where each image is small enough
// for its filter and encoder to take it on one thread (workers_for() with
// `worker_bytes`), as such an image keeps a CPU busy only while it is
// decoded or while it is filtered and written, not both. The filter and the
// encoder share their work over every usable CPU, one image at a time:
// the process has one pool of threads, which one call holds at a time, while
// the other images in flight are filtered and written on their own threads.
flight_plan plan_flight(unsigned cpus, std::uint64_t usable, std::uint64_t image_bytes,
                        unsigned cap, std::uint64_t worker_bytes,
                        std::uint64_t thread_stack) noexcept;
