// run_parts <build-dir> <input> [runs]: the fixed cost of a run, part by
// part, for a small input. Each part is timed on its own (wall time, and CPU
// time of every process it takes), the parts in turn and `runs` times over
// (15 by default), so that all of them meet the same load; the medians are
// printed. Run it in an empty directory: it writes probe files there, and
// the whole runs of the tool and of the floor write filtered.tif in
// directories of their own below it, each starting from none; it removes
// them all at the end.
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
//
// run_parts --batch <images> <input>...: the cost of one image inside a
// running batch, part by part: one process, warmed up by three images, then
// <images> images in a row (the inputs in turn), each through every part on
// the calling thread, one image at a time (a batch has several in flight,
// whose contention these figures leave out). Only the libraries' public
// interfaces are used: load_image, decode_steps, smooth_image,
// encode_image and save_image. Per part the median over the images: the
// whole image as a batch handles it (load, filter, save); the confined load,
// the same decode in process, the load beyond it, a decoder that finds no
// format in a file and the same refusal in process (the difference: the
// decoder's start, confinement and end), and what is left (the hand-back, and
// what a decode costs more in a fresh process);
// a model of the hand-back's copy; the filter; the encode into an unnamed
// file, the fsync of that file, its naming (a link), the fsync of its
// directory; the whole save and what it costs beyond those. It writes its
// results in a directory it makes in the current one and removes.
#include <FreeImage.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/parallel.h"
#include "decode/confine/policy.h"
#include "decode/load.h"
#include "decode/steps.h"
#include "filter/smooth.h"
#include "output/encode.h"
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

double clock_ms(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double process_cpu_ms() { return clock_ms(CLOCK_PROCESS_CPUTIME_ID); }

double rusage_ms(const rusage& u) {
  return (static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_stime.tv_sec)) * 1e3 +
         (static_cast<double>(u.ru_utime.tv_usec) + static_cast<double>(u.ru_stime.tv_usec)) / 1e3;
}

// Runs `argv` to its end in `dir` (the current directory for null): wall
// time, and the CPU time of the process.
cost spawn(const std::vector<const char*>& argv, const char* dir = nullptr) {
  const double start = now_ms();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (dir != nullptr && chdir(dir) != 0) _exit(126);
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

// The CPU time so far of the children of this process that are still
// running: the decoders' starter, which clones each decoder, and whose time
// no wait counts while it runs. 0 where /proc does not list children.
double live_children_cpu_ms() {
  const std::unique_ptr<DIR, int (*)(DIR*)> tasks(opendir("/proc/self/task"), closedir);
  if (!tasks) return 0;
  double total = 0;
  while (const dirent* task = readdir(tasks.get())) {
    if (task->d_name[0] == '.') continue;
    std::ifstream children(std::string("/proc/self/task/") + task->d_name + "/children");
    for (pid_t pid = 0; children >> pid;) {
      clockid_t clock{};
      if (clock_getcpuclockid(pid, &clock) == 0) total += clock_ms(clock);
    }
  }
  return total;
}

// Runs `work` in this process: wall time, and the CPU time of this process,
// of the children it waited for and of those still running.
template <class Fn>
cost in_process(Fn&& work) {
  // The readings of /proc come first and last, outside the time they count.
  const double live = live_children_cpu_ms(), children = children_cpu_ms(), cpu = process_cpu_ms(),
               start = now_ms();
  work();
  const double wall = now_ms() - start, own = process_cpu_ms() - cpu,
               reaped = children_cpu_ms() - children;
  return {wall, own + reaped + live_children_cpu_ms() - live};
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
  if (!file || !decode_steps(what, nullptr, image).ok() || !image) {
    std::fprintf(stderr, "cannot decode %s\n", path);
    std::exit(1);
  }
  return image;
}

// Writes `image` as the new file `name` with the tool's encoder, and returns
// its size.
off_t encode(FIBITMAP* image, const char* name) {
  unlink(name);
  const fd_owner out(open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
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
  unlink("probe.bin");
  const fd_owner out(open("probe.bin", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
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

// The parts of one measurement, each with its samples, in the order they
// were first recorded.
class parts {
 public:
  void record(std::size_t i, const char* name, cost c) {
    if (parts_.size() <= i) parts_.push_back({name, {}, {}});
    parts_[i].wall.push_back(c.wall_ms);
    parts_[i].cpu.push_back(c.cpu_ms);
  }

  // Records part `i` as the samples of part `from` less those of each part
  // in `less`, sample by sample: a part that no call isolates.
  void difference(std::size_t i, const char* name, std::size_t from,
                  std::vector<std::size_t> less) {
    const std::size_t last = parts_[from].wall.size() - 1;
    cost c{parts_[from].wall[last], parts_[from].cpu[last]};
    for (const std::size_t j : less) {
      c.wall_ms -= parts_[j].wall[last];
      c.cpu_ms -= parts_[j].cpu[last];
    }
    record(i, name, c);
  }

  void print(int width) const {
    for (const part& p : parts_) {
      std::printf("%-*s %9.3f %9.3f\n", width, p.name, median(p.wall), median(p.cpu));
    }
  }

  void clear() { parts_.clear(); }

 private:
  struct part {
    const char* name;
    std::vector<double> wall, cpu;
  };
  std::vector<part> parts_;
};

int run_once(const char* build_dir, const char* input_arg, int runs) {
  char resolved[PATH_MAX];
  if (realpath(input_arg, resolved) == nullptr) {
    std::fprintf(stderr, "cannot find %s\n", input_arg);
    return 1;
  }
  const std::string build = build_dir;
  const char* input = resolved;
  const std::string tool = build + "/edgehold", floor = build + "/bench/io_floor";
  if (access(tool.c_str(), X_OK) != 0 || access(floor.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "run_parts: no edgehold or bench/io_floor in %s\n", build_dir);
    return 1;
  }
  if ((mkdir("run-tool", 0777) != 0 && errno != EEXIST) ||
      (mkdir("run-floor", 0777) != 0 && errno != EEXIST)) {
    std::perror("run_parts: cannot make the run directories");
    return 1;
  }

  bitmap_ptr image = decode(input);
  bitmap_ptr result = smooth_image(image.get(), 4.0);
  const off_t output_size = encode(result.get(), "probe.tif");

  parts table;
  for (int round = 0; round < runs; ++round) {
    std::size_t i = 0;
    // Each run, and the save below, writes its filtered.tif anew, as a first
    // run does, not over the last one's.
    unlink("run-tool/filtered.tif");
    unlink("run-floor/filtered.tif");
    unlink("filtered.tif");
    table.record(i++, "whole run of the tool",
                 spawn({tool.c_str(), input, "4", nullptr}, "run-tool"));
    table.record(i++, "whole run of the floor",
                 spawn({floor.c_str(), input, nullptr}, "run-floor"));
    table.record(i++, "process start: /bin/true", spawn({"/bin/true", nullptr}));
    table.record(i++, "process start: the floor, ending at once", spawn({floor.c_str(), nullptr}));
    table.record(i++, "process start: the tool, ending at once", spawn({tool.c_str(), nullptr}));
    table.record(i++, "library initialisation (in the above)", in_process([] {
                   FreeImage_DeInitialise();
                   FreeImage_Initialise(FALSE);
                 }));
    table.record(i++, "decoder fork, child ends at once", in_child([] { return true; }));
    table.record(i++, "confinement: capabilities, limits, seccomp", in_child(confine));
    table.record(i++, "  of which the limits", in_child(set_limits));
    table.record(i++, "the tool's confined load (fork to hand-back)", in_process([&] {
                   bitmap_ptr loaded;
                   if (!load_image(input, 0, loaded).ok()) std::exit(1);
                 }));
    table.record(i++, "decode in process", in_process([&] { (void)decode(input); }));
    table.record(i++, "filter", in_process([&] { (void)smooth_image(image.get(), 4.0); }));
    table.record(i++, "TIFF encode, no sync",
                 in_process([&] { (void)encode(result.get(), "probe.tif"); }));
    table.record(i++, "the tool's save of filtered.tif (encode, syncs, naming)", in_process([&] {
                   if (!save_image(result.get(), FIF_TIFF, "filtered.tif").ok()) std::exit(1);
                 }));
    table.record(i++, "write of the output size, no sync",
                 in_process([&] { write_and_sync(output_size, false); }));
    table.record(i++, "the same with the save's two syncs",
                 in_process([&] { write_and_sync(output_size, true); }));
  }
  unlink("probe.tif");
  unlink("probe.bin");
  unlink("filtered.tif");
  for (const char* dir : {"run-tool", "run-floor"}) {
    unlink((std::string(dir) + "/filtered.tif").c_str());
    rmdir(dir);
  }
  std::printf("%s, %u usable CPUs, medians of %d: wall ms, CPU ms\n", input, usable_cpus(), runs);
  table.print(56);
  return 0;
}

// The hand-back's way of copying pixels, rebuilt outside the library, whose
// own cannot be timed alone: another thread splices the pages of `pixels`
// (vmsplice) into a pipe of 1 MB, and this one reads them into `into`, whose
// pages are in memory already.
void hand_back_model(const std::uint8_t* pixels, std::uint8_t* into, std::size_t size) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) std::exit(1);
  const fd_owner reader(ends[0]), writer(ends[1]);
  (void)fcntl(writer.get(), F_SETPIPE_SZ, 1 << 20);
  std::thread sender([&] {
    for (std::size_t sent = 0; sent < size;) {
      iovec part{const_cast<std::uint8_t*>(pixels + sent),
                 std::min<std::size_t>(size - sent, std::size_t{1} << 20)};
      const ssize_t n = vmsplice(writer.get(), &part, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) std::exit(1);
      sent += static_cast<std::size_t>(n);
    }
  });
  for (std::size_t got = 0; got < size;) {
    const ssize_t n = read(reader.get(), into + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(1);
    got += static_cast<std::size_t>(n);
  }
  sender.join();
}

// Encodes `image` into an unnamed file in `dir`, syncs it, names it `name`
// (a link) and syncs `dir`, as the save does, recording each step.
void encode_sync_name(parts& table, std::size_t& i, FIBITMAP* image, const std::string& dir,
                      const std::string& name) {
  const fd_owner directory(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  fd_owner file;
  table.record(i++, "encode into an unnamed file (encode_image, no sync)", in_process([&] {
                 file = fd_owner(open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
                 if (!directory || !file || !encode_image(image, FIF_TIFF, file.get()).ok()) {
                   std::fprintf(stderr, "cannot encode into an unnamed file in %s\n", dir.c_str());
                   std::exit(1);
                 }
               }));
  table.record(i++, "fsync of that file", in_process([&] { (void)fsync(file.get()); }));
  table.record(i++, "its naming (linkat)", in_process([&] {
                 const std::string self = "/proc/self/fd/" + std::to_string(file.get());
                 if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW)) {
                   std::perror("run_parts: cannot name the encoded file");
                   std::exit(1);
                 }
               }));
  table.record(i++, "fsync of its directory", in_process([&] { (void)fsync(directory.get()); }));
}

// One image through every part, as image `number` of the batch.
void batch_image(parts& table, const char* input, const std::string& dir, int number,
                 const char* nothing, std::vector<std::uint8_t>& landing) {
  const std::string prefix = dir + "/" + std::to_string(number);
  const std::string whole = prefix + ".whole.tif", saved = prefix + ".saved.tif",
                    named = prefix + ".named.tif";
  std::size_t i = 0;
  table.record(i++, "whole image as a batch does it (load, filter, save)", in_process([&] {
                 bitmap_ptr image, result;
                 if (load_image(input, 0, image).ok()) result = smooth_image(image.get(), 4.0);
                 if (!result || !save_image(result.get(), FIF_TIFF, whole.c_str()).ok()) {
                   std::fprintf(stderr, "cannot filter %s into %s\n", input, whole.c_str());
                   std::exit(1);
                 }
               }));
  const std::size_t load = i;
  table.record(i++, "load_image, the confined load", in_process([&] {
                 bitmap_ptr loaded;
                 if (!load_image(input, 0, loaded).ok()) std::exit(1);
               }));
  const std::size_t plain = i;
  bitmap_ptr image;
  table.record(i++, "  decode in process (decode_steps)",
               in_process([&] { image = decode(input); }));
  table.difference(i++, "  beyond it: decoder, confinement, hand-back", load, {plain});
  const std::size_t empty = i;
  table.record(i++, "    a decoder that finds no format", in_process([&] {
                 bitmap_ptr none;
                 if (load_image(nothing, 0, none).kind != failure::unknown_format) {
                   std::fprintf(stderr, "a file of no format was not refused as such\n");
                   std::exit(1);
                 }
               }));
  const std::size_t refusal = i;
  table.record(i++, "    the same refusal in process", in_process([&] {
                 const fd_owner file(open(nothing, O_RDONLY | O_CLOEXEC));
                 decode_request what;
                 what.fd = file.get();
                 what.pixel_limit = UINT64_MAX;
                 bitmap_ptr none;
                 if (decode_steps(what, nullptr, none).kind != failure::unknown_format)
                   std::exit(1);
               }));
  const std::size_t start = i;
  table.difference(i++, "    the decoder's start, confinement and end", empty, {refusal});
  table.difference(i++, "    the rest: hand-back, a fresh process's decode", load, {plain, start});
  const std::size_t pixel_bytes = static_cast<std::size_t>(bitmap_bytes(image.get()));
  if (landing.size() < pixel_bytes) landing.assign(pixel_bytes, 1);
  table.record(i++, "    model of the hand-back's copy (not its code)", in_process([&] {
                 hand_back_model(FreeImage_GetBits(image.get()), landing.data(), pixel_bytes);
               }));
  bitmap_ptr result;
  table.record(i++, "smooth_image, the filter",
               in_process([&] { result = smooth_image(image.get(), 4.0); }));
  const std::size_t encode_part = i;
  encode_sync_name(table, i, result.get(), dir, named);
  const std::size_t save = i;
  table.record(i++, "save_image, the whole save", in_process([&] {
                 if (!save_image(result.get(), FIF_TIFF, saved.c_str()).ok()) std::exit(1);
               }));
  table.difference(i++, "  beyond the four above: checks, owner, attributes", save,
                   {encode_part, encode_part + 1, encode_part + 2, encode_part + 3});
  unlink(whole.c_str());
  unlink(saved.c_str());
  unlink(named.c_str());
}

int run_batch(int images, const std::vector<const char*>& inputs) {
  char dir_template[] = "run_parts-batch.XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    std::perror("run_parts: cannot make its directory");
    return 1;
  }
  const std::string dir = dir_template;
  // No format's signature and no format's extension.
  const std::string nothing = dir + "/nothing.bin";
  {
    const fd_owner file(open(nothing.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    const std::string bytes(64, 'x');
    if (!file || write(file.get(), bytes.data(), bytes.size()) != 64) return 1;
  }
  constexpr int warm_up = 3;
  parts table;
  std::vector<std::uint8_t> landing;
  for (int n = 0; n < warm_up + images; ++n) {
    if (n == warm_up) table.clear();
    batch_image(table, inputs[static_cast<std::size_t>(n) % inputs.size()], dir, n, nothing.c_str(),
                landing);
  }
  unlink(nothing.c_str());
  rmdir(dir.c_str());
  std::printf(
      "inside a batch: %s%s, %u usable CPUs, after %d images of warm-up, medians of %d images,\n"
      "one at a time on this thread: wall ms, CPU ms (this process, its decoders, their "
      "starter)\n",
      inputs[0], inputs.size() > 1 ? " and the other inputs in turn" : "", usable_cpus(), warm_up,
      images);
  table.print(56);
  std::printf(
      "The hand-back of the pixels cannot be timed alone through load_image, which is one\n"
      "call: \"the rest\" holds it with what a decode costs more, or less, in a decoder than in\n"
      "this process (a decoder's heap is made ready for huge pages, so a large image decodes\n"
      "faster there, and the rest can come out below zero). The model copies the same bytes\n"
      "the way the hand-back does, outside the library: a lower bound of its cost.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  make_starter(argc, argv);
  const bool batch = argc > 1 && std::strcmp(argv[1], "--batch") == 0;
  if ((batch && argc < 4) || (!batch && argc < 3)) {
    std::fprintf(stderr,
                 "Usage : run_parts <build-dir> <input> [runs (15)]\n"
                 "        run_parts --batch <images> <input>...\n");
    return 2;
  }
  if (batch) {
    return run_batch(std::max(1, std::atoi(argv[2])),
                     std::vector<const char*>(argv + 3, argv + argc));
  }
  return run_once(argv[1], argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 15);
}
