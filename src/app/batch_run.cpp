// edgehold-batch's run over its list: the threads that take the inputs, the
// main thread that reports them in the order of the list, the summary, and
// the end at a CPU time limit or an interrupting signal.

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
#include "app/progress.h"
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
  bool ready = false;        // the thread that took it is done with it
  bool before_stop = false;  // ready before the run was told to stop
  bool skipped = false;
  outcome run;
  std::string diagnostics;  // the library's, from decoding and saving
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

// The signal that stops the run: SIGXCPU at its own CPU time limit, or the
// first of SIGHUP, SIGINT and SIGTERM; 0 until one comes. Set by the
// handler, read by the main thread as it waits.
std::atomic<int> stop_signal{0};
// The main thread, to which the handler hands a stopping signal on from any
// other.
pid_t main_thread = 0;
// Whether the main thread is running an input through the pipeline, and
// the batch that it runs: a stopping signal that finds it so ends the batch
// there.
std::atomic<bool> main_in_pipeline{false};
// The end has begun: a second signal must not start it again.
std::atomic<bool> ending_run{false};

constexpr char cpu_limit_line[] =
    "edgehold-batch: the batch did not finish within the CPU time allowed.\n";

// The last of the library's framed blocks in `blocks` (show_library_message()
// in common/messages.h) as "<format>: <text>", without a final full stop;
// empty for none.
std::string last_diagnostic(const std::string& blocks) {
  const std::size_t start = blocks.rfind("\n*** ");
  if (start == std::string::npos) return {};
  const std::size_t name = start + 5;
  const std::size_t name_end = blocks.find(" Format\n", name);
  if (name_end == std::string::npos) return {};
  const std::size_t text = name_end + 8;
  std::size_t text_end = blocks.size();
  if (text_end >= text + 5 && blocks.compare(text_end - 5, 5, " ***\n") == 0) text_end -= 5;
  // The line adds its own full stop.
  while (text_end > text && (blocks[text_end - 1] == '.' || blocks[text_end - 1] == ' '))
    --text_end;
  return blocks.substr(name, name_end - name) + ": " + blocks.substr(text, text_end - text);
}

class batch;
batch* running = nullptr;
void on_stop(int sig) noexcept;

class batch {
  friend void on_stop(int sig) noexcept;

 public:
  batch(const std::vector<batch_input>& inputs, share_range share, const batch_settings& settings)
      : inputs_(inputs),
        share_(share),
        settings_(settings),
        jobs_(share.end - share.begin),
        progress_(settings.progress, share.end - share.begin) {
    counts_.special = settings.special_files;
    counts_.hidden_files = settings.hidden_files;
    counts_.hidden_directories = settings.hidden_directories;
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
    handle_cpu_limit(on_stop);
    handle_interruptions(on_stop);

    for (std::size_t i = 0; i < jobs_.size(); ++i) {
      // This thread takes the inputs until input threads are at work: the first
      // image always, as only its size tells how many the memory holds,
      // and every one where the plan allows one image at a time.
      bool mine = false;
      {
        const std::lock_guard<std::mutex> hold(mutex_);
        if (input_threads_started_ == 0 && next_ == i) {
          ++next_;
          ++in_flight_;
          mine = true;
        }
      }
      if (mine) {
        main_in_pipeline.store(true);
        if (stop_signal.load() != 0 && !ending_run.exchange(true)) end_now();
        process(i);
        main_in_pipeline.store(false);
      }
      finish(i);
    }
    for (std::thread& thread : input_threads_) thread.join();
    // A signal after the last report still ends the run as it asks.
    if (stop_signal.load() != 0 && !ending_run.exchange(true)) end_now();
    progress_.stop();
    return counts_;
  }

 private:
  // Starts one more input thread; none more once one cannot be had.
  void start_input_thread() {
    try {
      input_threads_.emplace_back(&batch::take_inputs, this);
    } catch (...) {
      const std::lock_guard<std::mutex> hold(mutex_);
      more_threads_ = false;
    }
  }

  // An input thread: takes the next input of the list through the pipeline
  // while fewer than the plan allows are in flight.
  void take_inputs() {
    // Decoders start from a starter of this thread's own, side by side with
    // the other threads' rather than one after another.
    const thread_starter starter;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      ++input_threads_started_;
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
    batch_result(batch& owner, const batch_input& input, const std::string& record) noexcept
        : owner_(owner), input_(input), record_(record) {}
    outcome check() override { return {}; }
    void sized(std::uint64_t pixel_bytes) noexcept override { owner_.plan_for(pixel_bytes); }
    outcome save(FIBITMAP* result) override { return owner_.write_result(input_, result, record_); }

   private:
    batch& owner_;
    const batch_input& input_;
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
    // The input as it is before it is read: a change while it is decoded
    // makes the record an old one, and the result is made again next time.
    const std::string record = result_record(input, settings_.radius);
    if (!settings_.force && result_is_current(input, record)) {
      j.skipped = true;
    } else {
      message_capture capture;
      batch_result target(*this, input, record);
      deferred_report report(j);
      run_pipeline(input.path.c_str(), settings_.radius, target, report);
      j.diagnostics = capture.take();
    }
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      j.ready = true;
      j.before_stop = stop_signal.load() == 0;
      --in_flight_;
    }
    ready_.notify_all();
    admit_.notify_all();
  }

  // An image of `bytes` bytes of pixels is being decoded: the plan grows
  // with the largest so far, and the threads for it start at once, while
  // this image is still decoded, filtered and saved, rather than once it is
  // reported.
  void plan_for(std::uint64_t bytes) noexcept {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      if (bytes <= largest_) return;
      largest_ = bytes;
      limit_ = plan_flight(cpus_, usable_, largest_, settings_.cap, smooth_worker_bytes,
                           this_process().thread_stack)
                   .images;
    }
    admit_.notify_all();
    // Input threads are started by the main thread alone; an input thread
    // wakes it to.
    if (this_thread_id() == main_thread) {
      start_planned_threads();
    } else {
      ready_.notify_all();
    }
  }

  // Starts input threads until there are as many as the plan has images in
  // flight, while inputs are left to take. On the main thread only.
  void start_planned_threads() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      const std::size_t wanted = std::min<std::size_t>(limit_, most_);
      if (!more_threads_ || wanted <= 1 || input_threads_.size() >= wanted ||
          next_ >= jobs_.size()) {
        return;
      }
      hold.unlock();
      start_input_thread();
      hold.lock();
    }
  }

  // Reports input i once it is done, after the thread plan has grown.
  void finish(std::size_t i) {
    job& j = jobs_[i];
    {
      std::unique_lock<std::mutex> hold(mutex_);
      for (;;) {
        // The plan grew once an image showed its size: threads for the
        // images that may be in flight, before this one is reported.
        hold.unlock();
        start_planned_threads();
        hold.lock();
        if (stop_signal.load() != 0) {
          hold.unlock();
          end_at_stop(i);
        }
        if (j.ready) break;
        // A signal cannot wake the wait: it is looked for every 50 ms.
        ready_.wait_for(hold, std::chrono::milliseconds(50));
      }
    }
    report(inputs_[share_.begin + i], j);
  }

  // The ending at a stopping signal, on the main thread while it waits for
  // input i: no input is started after this, the inputs done from i on
  // before the signal came are reported up to the first still in flight,
  // and the run ends (end_now()).
  [[noreturn]] void end_at_stop(std::size_t i) {
    ending_run.store(true);
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      next_ = jobs_.size();
    }
    admit_.notify_all();
    for (; i < jobs_.size(); ++i) {
      {
        const std::lock_guard<std::mutex> hold(mutex_);
        // One that ended after the signal may have ended by it (a decoder
        // that the terminal's SIGINT reached too): in flight still.
        if (!jobs_[i].ready || !jobs_[i].before_stop) break;
      }
      report(inputs_[share_.begin + i], jobs_[i]);
    }
    end_now();
  }

  // The end of the run at stop_signal: the progress line cleared, the
  // summary so far, and at the CPU time limit its line and status 1, else
  // the signal's own end. What was to be reported has been; no input is
  // started after it. Also called by the handler on the main thread while
  // that runs an input (nothing then is half printed): async-signal-safe.
  [[noreturn]] void end_now() noexcept {
    progress_.abandon();
    char summary[summary_room];
    write_whole(STDERR_FILENO, summary, summary_text(counts_, settings_, summary));
    write_summary_names(STDERR_FILENO, counts_);
    const int sig = stop_signal.load();
    if (sig != SIGXCPU) end_run_by_signal_after_saves(sig);
    write_whole(STDERR_FILENO, cpu_limit_line, sizeof cpu_limit_line - 1);
    end_run_after_saves(1);
  }

  // Makes the directories of `input`'s result and saves it there, unless it
  // would replace an input (result_is_input). Below an output directory, the
  // directory is opened once and held from the check of the inputs to the
  // save.
  outcome write_result(const batch_input& input, FIBITMAP* result, const std::string& record) {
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
      return {failure::result_is_input};
    }
    if (input.below != 0) return save_result_at(result, dir.get(), name.c_str(), record);
    return save_result(result, input.result.c_str(), record);
  }

  // The batch's line for the failure of input `input` in `j`, line break
  // included, its paths escaped for a terminal or (for a record, which is
  // escaped whole) as they are.
  static std::string failure_line(const batch_input& input, const job& j, bool escape_paths) {
    return batch_failure_text(j.run, input.path.c_str(), input.result.c_str(), true,
                              last_diagnostic(j.diagnostics), escape_paths);
  }

  static void add_name(named_inputs& names, const char* prefix, const std::string& path) {
    if (names.count++ >= summary_names_shown) return;
    names.lines += prefix;
    append_escaped(names.lines, path.c_str());
    names.lines += '\n';
  }

  void report(const batch_input& input, const job& j) {
    const std::string& diagnostics = j.diagnostics;
    // Whether a file is an image is the decoder's to say, from its content
    // and then its name; a walk takes every file to ask it.
    const bool not_image = !j.skipped && input.walked && j.run.kind == failure::unknown_format;
    const bool failed = !j.skipped && !j.run.ok() && !not_image;
    progress_line::writing screen(progress_);
    if (!diagnostics.empty() || failed) screen.clear();
    if (!diagnostics.empty()) {
      print_escaped(stdout, input.path.c_str());
      std::fputc(':', stdout);
      std::fwrite(diagnostics.data(), 1, diagnostics.size(), stdout);
    }
    const char* status = "written";
    std::string reason;
    if (j.skipped) {
      ++counts_.skipped;
      status = "skipped";
      reason = "its result is current";
    } else if (not_image) {
      ++counts_.not_images;
      status = "not-image";
      reason = failure_line(input, j, false);
    } else if (failed) {
      ++counts_.failed;
      print_escaped(stderr, input.path.c_str());
      std::fputs(": ", stderr);
      std::fputs(failure_line(input, j, true).c_str(), stderr);
      add_name(counts_.failed_inputs, "failed: ", input.path);
      status = "failed";
      reason = failure_line(input, j, false);
    } else {
      ++counts_.written;
      if (!diagnostics.empty()) {
        ++counts_.with_diagnostics;
        add_name(counts_.diagnosed_inputs, "with diagnostics: ", input.path);
        reason = "the image library reported: " + last_diagnostic(diagnostics);
      }
    }
    if (!reason.empty() && reason.back() == '\n') reason.pop_back();
    const bool has_result = j.skipped || (!failed && !not_image);
    if (settings_.report_fd >= 0)
      write_record(
          report_record(input.path, has_result ? input.result : std::string(), status, reason),
          screen);
    ++reported_;
    if (!j.skipped) ++filtered_;
    screen.done(reported_, filtered_);
  }

  // Appends `record` to the report, as long as every record before it went
  // there.
  void write_record(const std::string& record, progress_line::writing& screen) {
    if (counts_.report_failed) return;
    for (std::size_t done = 0; done < record.size();) {
      const ssize_t written =
          write(settings_.report_fd, record.data() + done, record.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        const int error = written < 0 ? errno : ENOSPC;
        counts_.report_failed = true;
        screen.clear();
        std::fprintf(stderr, "edgehold-batch: cannot write the report: %s\n", std::strerror(error));
        return;
      }
      done += static_cast<std::size_t>(written);
    }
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
  std::size_t input_threads_started_ = 0;   // input threads that have begun taking inputs
  std::vector<std::thread> input_threads_;  // changed by the main thread only
  bool more_threads_ = true;
  unsigned most_ = 1;  // the most images in flight, memory aside
  unsigned limit_ = 1, cpus_ = 1;
  std::uint64_t usable_ = 0, largest_ = 0;

  // The inputs reported so far, and of them those filtered (not left as
  // current results): the progress line's counts.
  std::size_t reported_ = 0, filtered_ = 0;
  progress_line progress_;
};

void on_stop(int sig) noexcept {
  int none = 0;
  stop_signal.compare_exchange_strong(none, sig);
  if (this_thread_id() != main_thread) {
    send_to_thread(main_thread, sig);
    return;
  }
  if (main_in_pipeline.load() && running != nullptr && !ending_run.exchange(true))
    running->end_now();
}

}  // namespace

std::size_t summary_text(const batch_counts& counts, const batch_settings& settings,
                         char* out) noexcept {
  std::size_t length = 0;
  const auto add = [&](const char* text) {
    while (*text != '\0') out[length++] = *text++;
  };
  const auto count = [&](std::size_t n, const char* one, const char* many) {
    if (n == 0) return;
    add(", ");
    length += decimal_digits(n, out + length);
    add(n == 1 ? one : many);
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
  count(counts.with_diagnostics, " with diagnostics", " with diagnostics");
  count(counts.not_images, " not an image", " not images");
  count(counts.hidden_files, " hidden file left out", " hidden files left out");
  count(counts.hidden_directories, " hidden directory left out", " hidden directories left out");
  count(counts.special, " special file left out", " special files left out");
  add("\n");
  return length;
}

namespace {

void write_names(int fd, const named_inputs& names, const char* more) noexcept {
  write_whole(fd, names.lines.data(), names.lines.size());
  if (names.count <= summary_names_shown) return;
  char line[96] = "and ";
  std::size_t length = 4;
  length += decimal_digits(names.count - summary_names_shown, line + length);
  for (const char* c = more; *c != '\0' && length + 1 < sizeof line; ++c) line[length++] = *c;
  line[length++] = '\n';
  write_whole(fd, line, length);
}

}  // namespace

void write_summary_names(int fd, const batch_counts& counts) noexcept {
  write_names(fd, counts.failed_inputs, " more failed");
  write_names(fd, counts.diagnosed_inputs, " more with diagnostics");
}

std::string report_field(const std::string& text) {
  std::string field;
  char piece[256];
  for (std::size_t done = 0; done < text.size();) {
    if (text[done] == '\\' || text[done] == '\t') {
      field += text[done] == '\t' ? "\\t" : "\\\\";
      ++done;
      continue;
    }
    // The run up to the next backslash or tab, which the control
    // characters' escape leaves as they are.
    std::size_t end = done;
    while (end < text.size() && text[end] != '\\' && text[end] != '\t') ++end;
    const escaped_part part =
        escape_control_characters(text.data() + done, end - done, piece, sizeof piece);
    field.append(piece, part.written);
    done += part.read;
  }
  return field;
}

std::string report_record(const std::string& input, const std::string& result, const char* status,
                          const std::string& reason) {
  return report_field(input) + '\t' + report_field(result) + '\t' + status + '\t' +
         report_field(reason) + '\n';
}

batch_counts run_batch(const std::vector<batch_input>& inputs, share_range share,
                       const batch_settings& settings) {
  batch b(inputs, share, settings);
  return b.run();
}
