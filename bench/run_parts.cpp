// run_parts <build-dir> <input> [runs]: the fixed cost of a run, part by
// part, for a small input. Each part is timed on its own (wall time, and CPU
// time of every process it takes), the parts in turn and `runs` times over
// (15 by default), so that all of them meet the same load; the medians are
// printed. Run it in an empty directory: it writes filtered.tif and probe
// files there.
//
// The parts: a process start of the tool that ends at once (exec, loading
// its libraries, their constructors: FreeImage registers its formats from
// one), and the same of the floor (bench/io_floor) and of /bin/true; the
// library's initialisation alone (FreeImage_DeInitialise and
// FreeImage_Initialise in this process); a fork of this process and the wait
// for its child (a decoder is cloned from a small starter, which costs no
// more); the child's confinement (confine_decoder: capabilities and the
// seccomp filter, built and loaded); the limits alone (the same prlimit
// calls); the tool's whole
// confined load (load_image) and the same decode in this process; the
// filter; the tool's whole save of filtered.tif (save_image) and its TIFF
// encode alone; the syncs of the save (fsync of a new file of the encoded
// size, then of its directory); and whole runs of the tool and of the floor.
#include <FreeImage.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/parallel.h"
#include "decode/confine/policy.h"
#include "decode/load.h"
#include "decode/steps.h"
#include "filter/smooth.h"
#include "output/save.h"
#include "output/tiff_writer.h"

namespace {

struct cost {
  double wall_ms, cpu_ms;
};

double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double rusage_ms(const rusage& u) {
  return (static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_stime.tv_sec)) * 1e3 +
         (static_cast<double>(u.ru_utime.tv_usec) + static_cast<double>(u.ru_stime.tv_usec)) / 1e3;
}

// Runs `argv` to its end: wall time, and the CPU time of the process.
cost spawn(const std::vector<const char*>& argv) {
  const double start = now_ms();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execv(argv[0], const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  rusage usage{};
  int status = 0;
  wait4(pid, &status, 0, &usage);
  return {now_ms() - start, rusage_ms(usage)};
}

double children_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return rusage_ms(usage);
}

// Runs `work` in this process: wall time, and the CPU time of this process
// and of the children it waited for.
template <class Fn>
cost in_process(Fn&& work) {
  const double start = now_ms(), cpu = process_cpu_ms(), children = children_cpu_ms();
  work();
  return {now_ms() - start, process_cpu_ms() - cpu + children_cpu_ms() - children};
}

// Forks a child that runs `work` and ends: wall time to the end of the wait,
// and the CPU time of both processes.
template <class Fn>
cost in_child(Fn&& work) {
  const double start = now_ms(), cpu = process_cpu_ms();
  const pid_t pid = fork();
  if (pid == 0) _exit(work() ? 0 : 1);
  rusage usage{};
  int status = 0;
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "a child failed\n");
    std::exit(1);
  }
  return {now_ms() - start, process_cpu_ms() - cpu + rusage_ms(usage)};
}

// The prlimit calls that the confinement makes: the core file, the CPU time
// and the address space, each read and then set.
bool set_limits() {
  rlimit core{}, cpu{}, as{};
  bool ok = getrlimit(RLIMIT_CORE, &core) == 0 && getrlimit(RLIMIT_CPU, &cpu) == 0 &&
            getrlimit(RLIMIT_AS, &as) == 0;
  core.rlim_cur = core.rlim_max = 0;
  cpu.rlim_cur = 3;
  as.rlim_cur = std::min<rlim_t>(as.rlim_max, rlim_t{1} << 44);
  ok = ok && setrlimit(RLIMIT_CORE, &core) == 0 && setrlimit(RLIMIT_CPU, &cpu) == 0 &&
       setrlimit(RLIMIT_AS, &as) == 0;
  cpu.rlim_cur = 4;
  return ok && setrlimit(RLIMIT_CPU, &cpu) == 0;
}

bool confine() { return confine_decoder(); }

bitmap_ptr decode(const char* path) {
  const fd_owner file(open(path, O_RDONLY | O_CLOEXEC));
  decode_request what;
  what.fd = file.get();
  what.named_format = FreeImage_GetFIFFromFilename(path);
  what.pixel_limit = UINT64_MAX;
  bitmap_ptr image;
  if (!file || !decode_in_process(what, image).ok() || !image) {
    std::fprintf(stderr, "cannot decode %s\n", path);
    std::exit(1);
  }
  return image;
}

// Writes `image` as filtered.tif with the tool's encoder, and returns its size.
off_t encode(FIBITMAP* image, const char* name) {
  const fd_owner out(open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out || write_tiff(image, out.get()) != 0) {
    std::fprintf(stderr, "cannot encode\n");
    std::exit(1);
  }
  return lseek(out.get(), 0, SEEK_END);
}

// A new file of `size` bytes made durable as the save makes it: fsync of
// the file, then of its directory.
void write_and_sync(off_t size, bool sync) {
  std::vector<char> bytes(static_cast<std::size_t>(size), 'x');
  const fd_owner out(open("probe.bin", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out || write(out.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::exit(1);
  }
  if (!sync) return;
  (void)fsync(out.get());
  const fd_owner dir(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  (void)fsync(dir.get());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  prepare_to_decode(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "Usage : run_parts <build-dir> <input> [runs (15)]\n");
    return 2;
  }
  const std::string build = argv[1];
  const char* input = argv[2];
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 15;
  const std::string tool = build + "/edgehold", floor = build + "/bench/io_floor";

  bitmap_ptr image = decode(input);
  bitmap_ptr result = smooth_image(image.get(), 4.0);
  const off_t output_size = encode(result.get(), "probe.tif");

  struct part {
    const char* name;
    std::vector<double> wall, cpu;
  };
  std::vector<part> parts;
  auto record = [&parts](std::size_t i, const char* name, cost c) {
    if (parts.size() <= i) parts.push_back({name, {}, {}});
    parts[i].wall.push_back(c.wall_ms);
    parts[i].cpu.push_back(c.cpu_ms);
  };
  for (int round = 0; round < runs; ++round) {
    std::size_t i = 0;
    record(i++, "whole run of the tool", spawn({tool.c_str(), input, "4", nullptr}));
    record(i++, "whole run of the floor", spawn({floor.c_str(), input, nullptr}));
    record(i++, "process start: /bin/true", spawn({"/bin/true", nullptr}));
    record(i++, "process start: the floor, ending at once", spawn({floor.c_str(), nullptr}));
    record(i++, "process start: the tool, ending at once", spawn({tool.c_str(), nullptr}));
    record(i++, "library initialisation (in the above)", in_process([] {
             FreeImage_DeInitialise();
             FreeImage_Initialise(FALSE);
           }));
    record(i++, "decoder fork, child ends at once", in_child([] { return true; }));
    record(i++, "confinement: capabilities, limits, seccomp", in_child(confine));
    record(i++, "  of which the limits", in_child(set_limits));
    record(i++, "the tool's confined load (fork to hand-back)", in_process([&] {
             bitmap_ptr loaded;
             if (!load_image(input, 0, loaded).ok()) std::exit(1);
           }));
    record(i++, "decode in process", in_process([&] { (void)decode(input); }));
    record(i++, "filter", in_process([&] { (void)smooth_image(image.get(), 4.0); }));
    record(i++, "TIFF encode, no sync",
           in_process([&] { (void)encode(result.get(), "probe.tif"); }));
    record(i++, "the tool's save of filtered.tif (encode, syncs, naming)", in_process([&] {
             if (!save_image(result.get(), FIF_TIFF, "filtered.tif").ok()) std::exit(1);
           }));
    record(i++, "write of the output size, no sync",
           in_process([&] { write_and_sync(output_size, false); }));
    record(i++, "the same with the save's two syncs",
           in_process([&] { write_and_sync(output_size, true); }));
  }
  unlink("probe.tif");
  unlink("probe.bin");
  std::printf("%s, %u usable CPUs, medians of %d: wall ms, CPU ms\n", input, usable_cpus(), runs);
  for (const part& p : parts) {
    std::printf("%-48s %8.3f %8.3f\n", p.name, median(p.wall), median(p.cpu));
  }
  return 0;
}
