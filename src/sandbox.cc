#include "sandbox.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sched.h>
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
#include <iterator>
#include <stdexcept>

#include <qpdf/QUtil.hh>
#include <qpdf/RandomDataProvider.hh>

#include "cores.h"
#include "failure.h"
#include "last_resort.h"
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
// new descriptor takes its number, and what the child prints there must
// not reach the parent as its word.
int above_standard_streams(int fd, const std::string& output_path) {
  if (fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) cannot_start(errno, output_path);
  ::close(fd);
  return moved;
}

// The reading process, stopped and not yet waited for.
pid_t stopped_reader = -1;

void wait_for_stopped_reader() {
  if (stopped_reader < 0) return;
  while (::waitpid(stopped_reader, nullptr, 0) < 0 && errno == EINTR) {
  }
  stopped_reader = -1;
}

}  // namespace

void settle_lookups() {
  cores();
  static KernelRandom random;
  QUtil::setRandomDataProvider(&random);
}

void lock_in() {
  // Neither may be undone, nor a program started that gains rights; and
  // the kernel takes a filter from a process without privileges only so.
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  lock_paths();
  lock_calls();
}

int read_apart(const std::function<int()>& work, const std::string& output_path) {
  // A caller that ignores its children's ends would have the kernel reap
  // this one before it is waited for.
  ::signal(SIGCHLD, SIG_DFL);
  std::fflush(nullptr);  // nothing the child prints twice
  // The child says how it ended before it ends: a process that held much
  // memory takes a while to go, and nothing waits for that.
  int said[2];
  if (::pipe2(said, O_CLOEXEC) != 0) cannot_start(errno, output_path);
  for (int& end : said) end = above_standard_streams(end, output_path);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) cannot_start(errno, output_path);
  if (child == 0) {
    forget_temp_file();  // the parent's to remove
    ::close(said[0]);
    // The child goes when the parent goes (a signal, a kill), as the
    // temporary output it writes to is removed then.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
#ifndef UPRIGHTIFY_SANITIZED
    // The sanitizers' runtime reads its own memory maps by name and
    // traces the process to check for leaks.
    lock_in();
#endif
    const unsigned char status = static_cast<unsigned char>(work());
    std::fflush(nullptr);  // all it prints, printed before it is heard
    [[maybe_unused]] ssize_t ignored = ::write(said[1], &status, 1);
    std::exit(status);  // the leak checker run, where there is one
  }
  ::close(said[1]);
  unsigned char status = 0;
  ssize_t heard;
  do {
    heard = ::read(said[0], &status, 1);
  } while (heard < 0 && errno == EINTR);
  ::close(said[0]);
#ifndef UPRIGHTIFY_SANITIZED
  if (heard == 1) {
    // Whatever it does from now on counts for nothing: it is stopped at
    // once. Its memory goes back to the system while the output is
    // committed, and it is waited for only then, at the end of the run
    // (so that its time and memory count as the run's, as `time` shows).
    ::kill(child, SIGKILL);
    stopped_reader = child;
    std::atexit(wait_for_stopped_reader);
    return status << 8;  // as waitpid() gives an exit status
  }
#endif
  // Ended without a word (a crash, a signal, out of memory), or left to
  // end on its own, as the leak checker needs.
  int ended = 0;
  while (::waitpid(child, &ended, 0) < 0) {
    if (errno != EINTR) throw SysError(system_text(output_path, errno));
  }
  return ended;
}

bool succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

void end_as(int status) {
  wait_for_stopped_reader();
  std::fflush(nullptr);
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // The child's core, where it left one, is the one to look at.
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

}  // namespace uprightify
