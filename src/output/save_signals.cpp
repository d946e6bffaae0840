// The signals of a save: SIGPIPE and SIGXFSZ ignored while any save runs;
// SIGHUP, SIGINT, SIGQUIT and SIGTERM made to remove a save's named temporary
// file, its one record here, before they take their default effect; the
// turns that saves side by side take for that record; the run's own handler
// of the interruptions (handle_interruptions()); and the ends of a run that
// abandons its saves in flight (end_run_after_saves(),
// end_run_by_signal_after_saves()), which reach the thread whose save has
// the record. What a handler runs here is async-signal-safe.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>

#include "common/threads.h"
#include "output/save.h"
#include "output/save_internal.h"

using namespace save_detail;

namespace {

// The named temporary file of a save, its one record: `name` in the
// directory `dir`, or none while `name` is empty. Saves side by side (threads
// of one process) take turns for it: only the save that holds `naming` may
// have a named temporary file, while a save with an unnamed one never needs
// it. Changed only by the holder with the ending signals held back; read by
// their handlers.
struct temporary_file {
  int dir = -1;
  char name[temporary_name_size] = {};
};
temporary_file pending;
std::mutex naming;

// The thread of the save that holds `naming`: a handler that runs on another
// thread (one of the pool's, or another save's) hands the signal on to it,
// so that it takes effect only where and when the record is whole.
std::atomic<pid_t> saving_thread{0};

// Set by a handler that ends the run: a save that takes its turn after it
// saw no holder must not create a file that the handler has missed.
std::atomic<bool> ending{false};

bool handed_to_saving_thread(int sig) noexcept {
  ending.store(true);
  const pid_t saver = saving_thread.load();
  if (saver == 0 || saver == this_thread_id()) return false;
  send_to_thread(saver, sig);
  return true;
}

constexpr int interrupting_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr int ignored_signals[] = {SIGPIPE, SIGXFSZ};
constexpr std::size_t interrupting_count = std::size(interrupting_signals);
constexpr std::size_t ignored_count = std::size(ignored_signals);

void remove_pending_and_die(int sig) noexcept {
  if (handed_to_saving_thread(sig)) return;
  remove_unfinished_output();
  signal(sig, SIG_DFL);
  raise(sig);
}

// The interrupting signals that the run handles itself (handle_interruptions()),
// which a save then leaves to the run's handler. Set before any save starts.
constexpr int run_interruptions[] = {SIGHUP, SIGINT, SIGTERM};
std::atomic<bool> run_handles{false};

bool handled_by_run(int sig) noexcept {
  return run_handles.load() && std::find(std::begin(run_interruptions), std::end(run_interruptions),
                                         sig) != std::end(run_interruptions);
}

// Sets `action` for `sig` unless the process ignores it (nohup, for one),
// which stays so; `before` gets the disposition there was.
void set_unless_ignored(int sig, const struct sigaction& action,
                        struct sigaction& before) noexcept {
  sigaction(sig, nullptr, &before);
  if (before.sa_handler != SIG_IGN) sigaction(sig, &action, nullptr);
}

// The dispositions that the first of the saves side by side set and the last
// puts back, and how many saves are running.
struct save_dispositions {
  std::mutex changing;
  unsigned saves = 0;
  struct sigaction interrupting[interrupting_count] {};
  struct sigaction ignored[ignored_count] {};
};
save_dispositions dispositions;

// The ending signals, which a save holds back where it creates or names a
// file: the interrupting ones, and SIGXCPU, whose handler in the caller ends
// the run too, through remove_unfinished_output().
sigset_t ending_signals() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : interrupting_signals) sigaddset(&set, sig);
  sigaddset(&set, SIGXCPU);
  return set;
}

}  // namespace

namespace save_detail {

save_signals::save_signals() noexcept {
  held_ = ending_signals();
  const std::lock_guard<std::mutex> changing(dispositions.changing);
  if (dispositions.saves++ != 0) return;
  struct sigaction handle {};
  handle.sa_handler = remove_pending_and_die;
  handle.sa_mask = held_;
  for (std::size_t i = 0; i < interrupting_count; ++i) {
    if (handled_by_run(interrupting_signals[i])) {
      sigaction(interrupting_signals[i], nullptr, &dispositions.interrupting[i]);
      continue;
    }
    set_unless_ignored(interrupting_signals[i], handle, dispositions.interrupting[i]);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (std::size_t i = 0; i < ignored_count; ++i)
    sigaction(ignored_signals[i], &ignore, &dispositions.ignored[i]);
}

save_signals::~save_signals() {
  {
    const hold held(*this);
    clear_temporary_name();
  }
  const std::lock_guard<std::mutex> changing(dispositions.changing);
  if (--dispositions.saves != 0) return;
  for (std::size_t i = 0; i < interrupting_count; ++i)
    sigaction(interrupting_signals[i], &dispositions.interrupting[i], nullptr);
  for (std::size_t i = 0; i < ignored_count; ++i)
    sigaction(ignored_signals[i], &dispositions.ignored[i], nullptr);
}

bool save_signals::has_temporary_name() const noexcept {
  return turn_.owns_lock() && pending.name[0] != '\0';
}

const char* save_signals::temporary_name() const noexcept { return pending.name; }

void save_signals::take_turn() noexcept {
  if (turn_.owns_lock()) return;
  turn_ = std::unique_lock<std::mutex>(naming);
  saving_thread.store(this_thread_id());
  if (ending.load()) {
    // A handler is ending the run, or has handed its signal on to this
    // thread: it takes effect here, with no file made.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    for (;;) pause();
  }
}

void save_signals::record_temporary_name(int dir, const char* name, std::size_t length) noexcept {
  pending.dir = dir;
  std::memcpy(pending.name, name, length + 1);
}

void save_signals::clear_temporary_name() noexcept {
  if (!turn_.owns_lock()) return;
  pending.name[0] = '\0';
  saving_thread.store(0);
  turn_.unlock();
}

void save_signals::remove_temporary_file() noexcept {
  if (has_temporary_name()) unlinkat(pending.dir, pending.name, 0);
  clear_temporary_name();
}

}  // namespace save_detail

void remove_unfinished_output() noexcept {
  if (pending.name[0] != '\0') unlinkat(pending.dir, pending.name, 0);
}

namespace {

std::atomic<int> ending_status{1};
std::atomic<int> ending_signal{0};  // 0: the end is ending_status

// The named temporary file removed, and the end that was asked for: the
// signal's default effect, or the exit status.
[[noreturn]] void end_as_asked() noexcept {
  remove_unfinished_output();
  if (const int sig = ending_signal.load(); sig != 0) {
    struct sigaction fatal {};
    fatal.sa_handler = SIG_DFL;
    sigemptyset(&fatal.sa_mask);
    sigaction(sig, &fatal, nullptr);
    // This may run inside a handler that holds `sig` back: it must reach
    // this thread now, not when the handler returns.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    raise(sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  }
  _exit(ending_status.load());
}

// The last step of end_run_after_saves(), on the thread that may hold a
// temporary name: there, with the ending signals no longer held back.
void end_where_the_name_is(int sig) noexcept {
  const pid_t saver = saving_thread.load();
  if (saver != 0 && saver != this_thread_id()) {
    send_to_thread(saver, sig);
    return;
  }
  end_as_asked();
}

[[noreturn]] void end_after_saves() noexcept {
  struct sigaction end {};
  end.sa_handler = end_where_the_name_is;
  sigemptyset(&end.sa_mask);
  sigaction(SIGXCPU, &end, nullptr);
  // After this, a save that takes its turn for a name waits for the end
  // instead (take_turn()); one that took it before is found below.
  ending.store(true);
  const pid_t saver = saving_thread.load();
  if (saver == 0 || saver == this_thread_id()) end_as_asked();
  send_to_thread(saver, SIGXCPU);
  sigset_t only{};
  sigfillset(&only);
  sigdelset(&only, SIGXCPU);
  for (;;) sigsuspend(&only);
}

}  // namespace

void handle_interruptions(void (*handler)(int)) noexcept {
  struct sigaction handle {};
  handle.sa_handler = handler;
  handle.sa_mask = ending_signals();
  handle.sa_flags = SA_RESTART;
  run_handles.store(true);
  for (int sig : run_interruptions) {
    struct sigaction before {};
    set_unless_ignored(sig, handle, before);
  }
}

void end_run_after_saves(int status) noexcept {
  ending_status.store(status);
  end_after_saves();
}

void end_run_by_signal_after_saves(int sig) noexcept {
  ending_signal.store(sig);
  end_after_saves();
}
