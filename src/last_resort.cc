#include "last_resort.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <new>

#include <qpdf/QPDFExc.hh>

namespace uprightify {

namespace {

// The temporary file: a name within the folder open as temp_folder. The
// folder is held open, so the file is found where it was made even if a
// link on the way there has changed since.
char temp_to_remove[NAME_MAX + 1];
int temp_folder = -1;
// Set once the two above are whole, for handlers on any thread.
std::atomic<bool> have_temp{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read from signal handlers");

// Where another process keeps the temporary file (leave_temp_file_to()).
std::atomic<pid_t> keeper{-1};
std::atomic<int> keeper_told{-1};
std::atomic<int> keeper_done{-1};
// Where this process keeps it for the reading process (watch_reader()).
std::atomic<pid_t> reader{-1};
std::atomic<int> reader_word{-1};
std::atomic<int> reader_told{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read from signal handlers");
static_assert(std::atomic<pid_t>::is_always_lock_free, "read from signal handlers");

// Tells the keeper that the run failed, and waits until it has removed
// the temporary file and ended. Every thread that ends the run waits.
void wait_for_keeper() {
  if (const int tell = keeper_told.exchange(-1); tell >= 0) ::close(tell);
  char done;
  while (::read(keeper_done.load(), &done, 1) < 0 && errno == EINTR) {
  }
  while (::waitpid(keeper.load(), nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Whether `fd` reaches its end within `ms` milliseconds, what comes
// before it read and dropped.
bool ends_within(int fd, int ms) {
  for (int waited = 0; waited < ms;) {
    pollfd watched{fd, POLLIN, 0};
    const int ready = ::poll(&watched, 1, 1);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) {
      ++waited;
      continue;
    }
    char byte;
    const ssize_t n = ::read(fd, &byte, 1);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

// Ends the reading process with this one, by `sig`: one that ends closes
// its word to this process first; one that a document took over may
// ignore the signal, and is killed.
void end_reader(int sig) {
  const pid_t pid = reader.exchange(-1);
  if (pid <= 0) return;
  if (const int told = reader_told.exchange(-1); told >= 0) ::close(told);  // it waits no more
  // Signalled only while it is this process's parent: once it has ended,
  // its ID may be another's.
  if (::getppid() == pid) ::kill(pid, sig);
  if (!ends_within(reader_word.load(), 100) && ::getppid() == pid) ::kill(pid, SIGKILL);
}

void remove_temp() {
  if (keeper.load() > 0) return wait_for_keeper();
  if (have_temp.load(std::memory_order_acquire)) ::unlinkat(temp_folder, temp_to_remove, 0);
}

void remove_temp_and_die(int sig) {
  remove_temp();
  end_reader(sig);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Where the handlers run: the stack itself may be what ran out.
alignas(16) char signal_stack[64 << 10];

void on_signals(std::initializer_list<int> signals, bool unless_ignored) {
  struct sigaction action {};
  action.sa_handler = remove_temp_and_die;
  sigemptyset(&action.sa_mask);
  // Raised again from within the handler, a signal must end the process
  // at once, not wait for the handler to return.
  action.sa_flags = SA_NODEFER | SA_ONSTACK;
  for (int sig : signals) {
    struct sigaction before {};
    // A signal the caller ignores (nohup, a script's trap '') stays so.
    if (unless_ignored && ::sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) {
      continue;
    }
    ::sigaction(sig, &action, nullptr);
  }
}

}  // namespace

void install_last_resorts() {
  std::set_new_handler(out_of_memory);
  stack_t stack{};
  stack.ss_sp = signal_stack;
  stack.ss_size = sizeof signal_stack;
  ::sigaltstack(&stack, nullptr);
  // Every signal that ends a process by default.
  on_signals({SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU,
              SIGVTALRM, SIGPROF},
             /*unless_ignored=*/true);
  on_signals({SIGABRT}, false);
#ifndef UPRIGHTIFY_SANITIZED
  // The sanitizers report these themselves, then abort.
  on_signals({SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP}, false);
#endif
  // A file-size limit then fails a write with EFBIG, like a full disk.
  ::signal(SIGXFSZ, SIG_IGN);
}

int make_temp_file(int folder, std::string& name_template, mode_t mode) {
  constexpr size_t kRandom = 6;  // the trailing "XXXXXX"
  if (name_template.size() >= sizeof temp_to_remove || name_template.size() < kRandom) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // The name is kept before the file is made: a signal may come to any
  // thread at any moment, and the handler must not miss a file that
  // exists. A name kept a moment before its file costs it nothing.
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  char* random = name_template.data() + name_template.size() - kRandom;
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char bytes[kRandom];
    if (::getentropy(bytes, sizeof bytes) != 0) return -1;
    for (size_t i = 0; i < kRandom; ++i) random[i] = kLetters[bytes[i] % (sizeof kLetters - 1)];
    have_temp.store(false, std::memory_order_release);
    std::memcpy(temp_to_remove, name_template.c_str(), name_template.size() + 1);
    temp_folder = folder;
    have_temp.store(true, std::memory_order_release);
    const int fd =
        ::openat(folder, name_template.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    const int err = errno;
    have_temp.store(false, std::memory_order_release);
    errno = err;
    if (err != EEXIST) return -1;
  }
  return -1;
}

void forget_temp_file() { have_temp.store(false, std::memory_order_release); }

void leave_temp_file_to(pid_t other, int tell, int done) {
  // The keeper is known before the file is forgotten: a signal in
  // between finds one or the other.
  keeper_done.store(done);
  keeper_told.store(tell);
  keeper.store(other);
  forget_temp_file();
}

void watch_reader(pid_t other, int word, int told) {
  reader_word.store(word);
  reader_told.store(told);
  reader.store(other);
}

void out_of_memory() {
  // Threads may run out together; one speaks, the others wait for the end.
  static std::atomic_flag ending = ATOMIC_FLAG_INIT;
  if (ending.test_and_set()) {
    for (;;) ::pause();
  }
  static const char kMessage[] = "Failed:\nOut of memory\n\n";
  [[maybe_unused]] ssize_t ignored = ::write(STDOUT_FILENO, kMessage, sizeof kMessage - 1);
  remove_temp();
  ::_exit(1);
}

bool tells_of_zlib_memory(std::string_view text) {
  constexpr std::string_view kEnd = ": zlib memory error";
  return text.size() >= kEnd.size() && text.substr(text.size() - kEnd.size()) == kEnd;
}

void end_if_out_of_memory(const std::exception& error) {
  if (!dynamic_cast<const QPDFExc*>(&error) && tells_of_zlib_memory(error.what())) {
    out_of_memory();
  }
}

}  // namespace uprightify
