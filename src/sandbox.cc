#include "sandbox.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>

#include <qpdf/QUtil.hh>
#include <qpdf/RandomDataProvider.hh>

#include "cores.h"
#include "failure.h"
#include "last_resort.h"
#include "output.h"
#include "syscall_filter.h"

namespace uprightify {

namespace {

// Random bytes, for QPDF, from the kernel itself.
class KernelRandom : public RandomDataProvider {
 public:
  void provideRandomData(unsigned char* data, size_t length) override {
    while (length > 0) {
      const ssize_t n = ::getrandom(data, length, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
      }
      data += n;
      length -= static_cast<size_t>(n);
    }
  }
};

// Landlock's interface as the kernel documents it. The system's headers
// may describe an older one; the kernel tells which it speaks, and takes
// a ruleset's later fields as absent where they are zero.
struct LandlockRuleset {
  uint64_t handled_access_fs = 0;
  uint64_t handled_access_net = 0;  // ABI 4
  uint64_t scoped = 0;              // ABI 6
};
constexpr unsigned kLandlockAbiVersion = 1U << 0;  // landlock_create_ruleset's flag
constexpr uint64_t kFsAbi1 = (1ULL << 13) - 1;     // execute ... make a symbolic link
constexpr uint64_t kFsRefer = 1ULL << 13;          // ABI 2
constexpr uint64_t kFsTruncate = 1ULL << 14;       // ABI 3
constexpr uint64_t kFsIoctlDev = 1ULL << 15;       // ABI 5
constexpr uint64_t kNetBindTcp = 1ULL << 0;
constexpr uint64_t kNetConnectTcp = 1ULL << 1;
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr uint64_t kScopeSignal = 1ULL << 1;

// Every access by path the kernel can refuse, refused, with no rule to
// let any through; so too TCP and whatever lies outside the process.
void lock_paths() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kLandlockAbiVersion);
  if (abi < 1) return;  // no Landlock in this kernel, or turned off
  LandlockRuleset ruleset;
  ruleset.handled_access_fs = kFsAbi1 | (abi >= 2 ? kFsRefer : 0) | (abi >= 3 ? kFsTruncate : 0) |
                              (abi >= 5 ? kFsIoctlDev : 0);
  if (abi >= 4) ruleset.handled_access_net = kNetBindTcp | kNetConnectTcp;
  if (abi >= 6) ruleset.scoped = kScopeAbstractUnixSocket | kScopeSignal;
  int fd = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0));
  if (fd < 0 && errno == EAFNOSUPPORT) {  // a kernel built without TCP
    ruleset.handled_access_net = 0;
    fd = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0));
  }
  if (fd < 0) return;
  ::syscall(SYS_landlock_restrict_self, fd, 0);
  ::close(fd);
}

#ifndef UPRIGHTIFY_NO_SYSCALL_FILTER
// The filter, as make_syscall_filter wrote it when the tool was built.
constexpr sock_filter kSyscallFilter[] = {
#include "syscall_filter.inc"
};

// Only the system calls the reading part makes, with the process's own
// ID where the filter holds its stand-in.
void lock_calls() {
  sock_filter program[std::size(kSyscallFilter)];
  const auto self = static_cast<uint32_t>(::getpid());
  for (size_t i = 0; i < std::size(program); ++i) {
    program[i] = kSyscallFilter[i];
    if (program[i].k == kOwnPid) program[i].k = self;
  }
  sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter);  // where the kernel has seccomp
}
#else
void lock_calls() {}  // none made for this architecture
#endif

// Where no process or pipe can be made: out of memory, or the output
// cannot be written.
[[noreturn]] void cannot_start(int err, const std::string& output_path) {
  if (err == ENOMEM) out_of_memory();
  throw SysError(system_text(output_path, err));
}

// `fd` moved above the standard streams: where the caller closed one, a
// new descriptor takes its number, and what either process prints there
// must not reach the other as its word.
int above_standard_streams(int fd, const std::string& output_path) {
  if (fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) cannot_start(errno, output_path);
  ::close(fd);
  return moved;
}

// A byte from `fd`: its value, or -1 at its end.
int read_byte(int fd) {
  unsigned char byte;
  ssize_t n;
  do {
    n = ::read(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 ? byte : -1;
}

// Ends this process as the child that ended with `status` (as waitpid()
// gives it) ended: with the same exit status, or by the same signal.
[[noreturn]] void end_as(int status) {
  std::fflush(nullptr);
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // The child's core, where it left one, is the one to look at (where
    // this process may still say so: locked in, it may not).
    ::prctl(PR_SET_DUMPABLE, 0);
    ::signal(sig, SIG_DFL);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    ::sigprocmask(SIG_UNBLOCK, &just, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);  // a signal that does not end a process
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// What the committing process does, and all it does: waits for the word
// of the process that writes the output, commits the output where that
// word is success and removes it otherwise (also where the writer ends
// without a word: a crash, a kill), then says how the commit went.
[[noreturn]] void commit_when_told(std::unique_ptr<Output> output, int hear, int tell,
                                   CommitApart::Report report) {
  unsigned char outcome = 0;
  if (read_byte(hear) == 0) {
    try {
      output->commit();
    } catch (...) {
      outcome = static_cast<unsigned char>(report(std::current_exception()));
    }
  }
  output.reset();        // the temporary file goes, where it was not committed
  std::fflush(nullptr);  // all it prints, printed before it is heard
  [[maybe_unused]] ssize_t ignored = ::write(tell, &outcome, 1);
  ::_exit(0);
}

}  // namespace

void settle_lookups() {
  cores();
  static KernelRandom random;
  QUtil::setRandomDataProvider(&random);
}

void lock_in() {
#ifdef UPRIGHTIFY_SANITIZED
  // The sanitizers' runtime reads its own files by name, and traces the
  // process to find leaks.
  constexpr bool kLocked = false;
#else
  constexpr bool kLocked = true;
#endif
  if (!kLocked) return;
  // Neither may be undone, nor a program started that gains rights; and
  // the kernel takes a filter from a process without privileges only so.
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  lock_paths();
  lock_calls();
}

CommitApart::CommitApart(std::unique_ptr<Output> output, const std::string& output_path,
                         Report report)
    : output_(std::move(output)), path_(output_path), report_(report) {
  if (!output_ || !output_->written_beside()) return;  // nothing to rename: committed here
  // A caller that ignores its children's ends would have the kernel reap
  // the committer before it is waited for.
  ::signal(SIGCHLD, SIG_DFL);
  std::fflush(nullptr);  // nothing the committer prints twice
  int verdict[2];
  int outcome[2];
  if (::pipe2(verdict, O_CLOEXEC) != 0) cannot_start(errno, output_path);
  if (::pipe2(outcome, O_CLOEXEC) != 0) cannot_start(errno, output_path);
  for (int* ends : {verdict, outcome}) {
    for (int i : {0, 1}) ends[i] = above_standard_streams(ends[i], output_path);
  }
  const pid_t reader = ::getpid();
  // Signals wait while the committer is made: one that reaches it before
  // it knows whom it commits for would end it alone.
  sigset_t every;
  sigset_t before;
  sigfillset(&every);
  ::sigprocmask(SIG_BLOCK, &every, &before);
  committer_ = ::fork();
  if (committer_ == 0) {
    ::close(verdict[1]);
    ::close(outcome[0]);
    watch_reader(reader, verdict[0], outcome[1]);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    commit_when_told(std::move(output_), verdict[0], outcome[1], report_);
  }
  const int forked = errno;
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  if (committer_ < 0) cannot_start(forked, output_path);
  ::close(verdict[0]);
  ::close(outcome[1]);
  tell_ = verdict[1];
  hear_ = outcome[0];
  // From here on the temporary file, should the run end abruptly, is the
  // committer's to remove, and this process waits until it has; then this
  // process lets go of its rights by name over the output.
  leave_temp_file_to(committer_, tell_, hear_);
  output_->hand_over();
}

int CommitApart::finish(int status) {
  if (committer_ < 0) {
    if (status != 0 || !output_) return status;
    try {
      output_->commit();  // closed, where written directly
    } catch (...) {
      return report_(std::current_exception());
    }
    return 0;
  }
  std::fflush(nullptr);  // what this process printed comes first
  // A committer that is gone (killed) fails the write rather than end
  // this process by SIGPIPE: the run ends as the committer ended.
  sigset_t pipe_signal;
  sigset_t before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  const unsigned char verdict = status == 0 ? 0 : 1;
  const bool told = ::write(tell_, &verdict, 1) == 1;
  if (told) ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  const int outcome = told ? read_byte(hear_) : -1;
  // Waited for, so that nothing of the run outlives it, and its time and
  // memory count as the run's (as `time` shows).
  int ended = 0;
  int waited;
  while ((waited = ::waitpid(committer_, &ended, 0)) < 0 && errno == EINTR) {
  }
  if (outcome >= 0) return status != 0 ? status : outcome;
  // The committer ended without a word: killed, or out of memory (which
  // it said). So ends the run; nothing was committed.
  if (waited < 0 || (WIFEXITED(ended) && WEXITSTATUS(ended) == 0)) {
    throw SysError(system_text(path_, ECHILD));
  }
  end_as(ended);
}

}  // namespace uprightify
