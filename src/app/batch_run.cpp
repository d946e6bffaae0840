#include "app/batch_run.h"

#include <FreeImage.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "app/cpu_limit.h"
#include "app/pipeline.h"
#include "app/report.h"
#include "common/bitmap.h"
#include "common/escape.h"
#include "common/fd.h"
#include "common/limits.h"
#include "common/messages.h"
#include "common/outcome.h"
#include "common/threads.h"
#include "decode/load.h"
#include "filter/smooth.h"
#include "output/save.h"

namespace {

// One input on its way through the batch.
struct job {
  bool ready = false;  // the thread that took it is done with it
  bool skipped = false;
  outcome run;
  std::string diagnostics;  // the library's, from decoding and saving
  std::string own_line;     // the reason of a failure that is the batch's own
};

// The file identities of the inputs, which no result may replace.
struct file_id {
  dev_t dev;
  ino_t ino;
  bool operator<(const file_id& other) const noexcept {
    return dev != other.dev ? dev < other.dev : ino < other.ino;
  }
  bool operator==(const file_id& other) const noexcept {
    return dev == other.dev && ino == other.ino;
  }
};

std::vector<file_id> identities_of(const std::vector<batch_input>& inputs) {
  std::vector<file_id> ids;
  ids.reserve(inputs.size());
  for (const batch_input& input : inputs) {
    struct stat st {};
    if (stat(input.path.c_str(), &st) == 0) ids.push_back({st.st_dev, st.st_ino});
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The run's own CPU time limit came: set by the handler of SIGXCPU, read by
// the main thread as it waits.
std::atomic<bool> out_of_cpu{false};
// The main thread, to which the handler hands SIGXCPU on from any other.
pid_t main_thread = 0;
// Whether the main thread is running an input through the pipeline, and
// the batch that it runs: a SIGXCPU that finds it so ends the batch there.
std::atomic<bool> main_in_pipeline{false};

constexpr char cpu_limit_line[] =
    "edgehold-batch: the batch did not finish within the CPU time allowed.\n";
constexpr char clear_line[] = "\r\033[K";

class batch;
batch* running = nullptr;
void on_cpu_limit(int sig) noexcept;

class batch {
 public:
  batch(const std::vector<batch_input>& inputs, share_range share, const batch_settings& settings)
      : inputs_(inputs), share_(share), settings_(settings), jobs_(share.end - share.begin) {
    counts_.special = settings.special_files;
    counts_.failed = settings.unreadable_directories;
  }

  batch_counts run() {
    const limits_in_force at_start = limits_now();
    cpus_ = at_start.cpus;
    usable_ = at_start.usable;
    most_ =
        plan_flight(cpus_, UINT64_MAX, 1, settings_.cap, smooth_worker_bytes, at_start.thread_stack)
            .images;
    inputs_ids_ = identities_of(inputs_);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    running = this;
    main_thread = this_thread_id();
    handle_cpu_limit(on_cpu_limit);

    started_ = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
      // This thread decodes until decoding threads are at work: the first
      // image always, as only its size tells how many the memory holds,
      // and every one where the plan allows one image at a time.
      bool mine = false;
      {
        const std::lock_guard<std::mutex> hold(mutex_);
        if (working_threads_ == 0 && next_ == i) {
          ++next_;
          ++in_flight_;
          mine = true;
        }
      }
      if (mine) {
        main_in_pipeline.store(true);
        if (out_of_cpu.load()) end_out_of_cpu_time();
        process(i);
        main_in_pipeline.store(false);
      }
      finish(i);
    }
    for (std::thread& decoder : decoders_) decoder.join();
    if (drawn_) std::fputs(clear_line, stderr);
    return counts_;
  }

 private:
  // Starts one more decoding thread; none more once one cannot be had.
  void start_decoder() {
    try {
      decoders_.emplace_back(&batch::decode_loop, this);
    } catch (...) {
      const std::lock_guard<std::mutex> hold(mutex_);
      more_threads_ = false;
    }
  }

  // A decoding thread: the next input of the list while fewer than the plan
  // allows are in flight.
  void decode_loop() {
    // Decoders start from a starter of this thread's own, side by side with
    // the other threads' rather than one after another.
    const thread_starter starter;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      ++working_threads_;
    }
    for (;;) {
      std::size_t i = 0;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        admit_.wait(hold, [&] { return next_ >= jobs_.size() || in_flight_ < limit_; });
        if (next_ >= jobs_.size()) return;
        i = next_++;
        ++in_flight_;
      }
      process(i);
    }
  }

  // The result path of one input, below its directories made as they are
  // needed, and never over one of the inputs.
  class batch_result final : public result_target {
   public:
    batch_result(batch& owner, const batch_input& input, job& j, const std::string& record) noexcept
        : owner_(owner), input_(input), job_(j), record_(record) {}
    outcome check() override { return {}; }
    outcome save(FIBITMAP* result) override {
      bytes = bitmap_bytes(result);
      return owner_.write_result(input_, result, record_, job_.own_line);
    }
    std::uint64_t bytes = 0;  // the result's pixels, once the filter made it

   private:
    batch& owner_;
    const batch_input& input_;
    job& job_;
    const std::string& record_;
  };

  // A failure, kept in its job until the input's turn to be reported comes.
  class deferred_report final : public failure_report {
   public:
    explicit deferred_report(job& j) noexcept : job_(j) {}
    void failed(const outcome& result) override { job_.run = result; }

   private:
    job& job_;
  };

  // Loads, checks, filters and saves input i, on the thread that took it;
  // what is to be reported waits in its job.
  void process(std::size_t i) {
    const batch_input& input = inputs_[share_.begin + i];
    job& j = jobs_[i];
    std::uint64_t bytes = 0;
    // The input as it is before it is read: a change while it is decoded
    // makes the record an old one, and the result is made again next time.
    const std::string record = result_record(input, settings_.radius);
    if (!settings_.force && result_is_current(input, record)) {
      j.skipped = true;
    } else {
      message_capture capture;
      batch_result target(*this, input, j, record);
      deferred_report report(j);
      run_pipeline(input.path.c_str(), settings_.radius, target, report);
      bytes = target.bytes;
      j.diagnostics = capture.take();
    }
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      j.ready = true;
      --in_flight_;
      if (bytes > largest_) {
        largest_ = bytes;
        limit_ = plan_flight(cpus_, usable_, largest_, settings_.cap, smooth_worker_bytes,
                             this_process().thread_stack)
                     .images;
      }
    }
    ready_.notify_all();
    admit_.notify_all();
  }

  // Reports input i once it is done, after the thread plan has grown.
  void finish(std::size_t i) {
    job& j = jobs_[i];
    {
      std::unique_lock<std::mutex> hold(mutex_);
      for (;;) {
        // The plan grew once an image showed its size: threads for the
        // images that may be in flight, before this one is reported.
        const std::size_t wanted = std::min<std::size_t>(limit_, most_);
        if (more_threads_ && wanted > 1 && decoders_.size() < wanted && next_ < jobs_.size()) {
          hold.unlock();
          start_decoder();
          hold.lock();
          continue;
        }
        if (j.ready) break;
        // A SIGXCPU cannot wake the wait: it is looked for every 50 ms.
        ready_.wait_for(hold, std::chrono::milliseconds(50));
        if (out_of_cpu.load()) {
          hold.unlock();
          end_at_cpu_limit(i);
        }
      }
    }
    report(inputs_[share_.begin + i], j);
  }

  // The ending at the CPU time limit, on the main thread while it waits for
  // input i: no input is started after this, the inputs done from i on are
  // reported up to the first still in flight, and the run ends with the
  // summary and its line.
  [[noreturn]] void end_at_cpu_limit(std::size_t i) {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      next_ = jobs_.size();
    }
    admit_.notify_all();
    for (; i < jobs_.size(); ++i) {
      {
        const std::lock_guard<std::mutex> hold(mutex_);
        if (!jobs_[i].ready) break;
      }
      report(inputs_[share_.begin + i], jobs_[i]);
    }
    end_out_of_cpu_time();
  }

 public:
  // The summary so far and the CPU time's line, and the end of the run. What
  // was to be reported has been; no input is started after it. Also called
  // by the handler of SIGXCPU on the main thread while that runs an input
  // (nothing then is half printed): async-signal-safe.
  [[noreturn]] void end_out_of_cpu_time() noexcept {
    if (drawn_) write_whole(STDERR_FILENO, clear_line, sizeof clear_line - 1);
    char summary[summary_room];
    write_whole(STDERR_FILENO, summary, summary_text(counts_, settings_, summary));
    write_whole(STDERR_FILENO, cpu_limit_line, sizeof cpu_limit_line - 1);
    end_run_after_saves(1);
  }

 private:
  // Makes the directories of `input`'s result and saves it there, unless it
  // would replace an input. Below an output directory, the directory is
  // opened once and held from the check of the inputs to the save.
  outcome write_result(const batch_input& input, FIBITMAP* result, const std::string& record,
                       std::string& own_line) {
    fd_owner dir;
    std::string name;
    if (input.below != 0) {
      if (outcome opened = open_result_parent(input, true, dir, name); !opened.ok()) return opened;
    }
    struct stat st {};
    const int found = input.below != 0 ? fstatat(dir.get(), name.c_str(), &st, 0)
                                       : stat(input.result.c_str(), &st);
    if (found == 0 &&
        std::binary_search(inputs_ids_.begin(), inputs_ids_.end(), file_id{st.st_dev, st.st_ino})) {
      own_line = "it is one of the inputs.";
      return {failure::write_failed, EEXIST};
    }
    if (input.below != 0) return save_result_at(result, dir.get(), name.c_str(), record);
    return save_result(result, input.result.c_str(), record);
  }

  void report(const batch_input& input, const job& j) {
    const std::string& diagnostics = j.diagnostics;
    const std::string& own_line = j.own_line;
    const bool failed = !j.skipped && !j.run.ok();
    if (!diagnostics.empty() || failed) clear_progress();
    if (!diagnostics.empty()) {
      print_escaped(stdout, input.path.c_str());
      std::fputc(':', stdout);
      std::fwrite(diagnostics.data(), 1, diagnostics.size(), stdout);
    }
    if (j.skipped) {
      ++counts_.skipped;
    } else if (failed) {
      ++counts_.failed;
      print_escaped(stderr, input.path.c_str());
      std::fputs(": ", stderr);
      if (own_line.empty()) {
        print_failure(stderr, j.run, input.path.c_str(), input.result.c_str());
      } else {
        std::fputs("Could not write \"", stderr);
        print_escaped(stderr, input.result.c_str());
        std::fputs("\": ", stderr);
        std::fputs(own_line.c_str(), stderr);
        std::fputc('\n', stderr);
      }
    } else {
      ++counts_.written;
    }
    show_progress();
  }

  void clear_progress() {
    if (!drawn_) return;
    std::fputs(clear_line, stderr);
    drawn_ = false;
  }

  // Done out of total, images a second and the time left, on one line that
  // each call redraws, at most ten times a second.
  void show_progress() {
    if (!settings_.progress) return;
    const auto now = std::chrono::steady_clock::now();
    const std::size_t done = counts_.written + counts_.skipped + counts_.failed;
    if (done < jobs_.size() && now - drawn_at_ < std::chrono::milliseconds(100) && drawn_) return;
    drawn_at_ = now;
    const double seconds = std::chrono::duration<double>(now - started_).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    char line[160];
    if (rate > 0) {
      const double left = static_cast<double>(jobs_.size() - done) / rate;
      std::snprintf(line, sizeof line, "\r%zu/%zu done, %.1f images/s, %.0f s left\033[K", done,
                    jobs_.size(), rate, left);
    } else {
      std::snprintf(line, sizeof line, "\r%zu/%zu done\033[K", done, jobs_.size());
    }
    std::fputs(line, stderr);
    drawn_ = true;
  }

  const std::vector<batch_input>& inputs_;
  const share_range share_;
  const batch_settings settings_;
  std::vector<job> jobs_;
  std::vector<file_id> inputs_ids_;
  batch_counts counts_;

  std::mutex mutex_;
  std::condition_variable admit_, ready_;
  std::size_t next_ = 0, in_flight_ = 0;
  std::size_t working_threads_ = 0;    // decoding threads at work
  std::vector<std::thread> decoders_;  // changed by the main thread only
  bool more_threads_ = true;
  unsigned most_ = 1;  // the most images in flight, memory aside
  unsigned limit_ = 1, cpus_ = 1;
  std::uint64_t usable_ = 0, largest_ = 0;

  std::chrono::steady_clock::time_point started_, drawn_at_;
  bool drawn_ = false;
};

void on_cpu_limit(int sig) noexcept {
  out_of_cpu.store(true);
  if (this_thread_id() != main_thread) {
    send_to_thread(main_thread, sig);
    return;
  }
  if (main_in_pipeline.load() && running != nullptr) running->end_out_of_cpu_time();
}

}  // namespace

std::size_t summary_text(const batch_counts& counts, const batch_settings& settings,
                         char* out) noexcept {
  std::size_t length = 0;
  const auto add = [&](const char* text) {
    while (*text != '\0') out[length++] = *text++;
  };
  length += decimal_digits(counts.written, out + length);
  add(" written, ");
  length += decimal_digits(counts.skipped, out + length);
  add(" skipped, ");
  length += decimal_digits(counts.failed, out + length);
  add(" failed");
  if (settings.share_count != 0) {
    add(", share ");
    length += decimal_digits(settings.share_index, out + length);
    add("/");
    length += decimal_digits(settings.share_count, out + length);
  }
  if (counts.special != 0) {
    add(", ");
    length += decimal_digits(counts.special, out + length);
    add(counts.special == 1 ? " special file left out" : " special files left out");
  }
  add("\n");
  return length;
}

batch_counts run_batch(const std::vector<batch_input>& inputs, share_range share,
                       const batch_settings& settings) {
  batch b(inputs, share, settings);
  return b.run();
}
