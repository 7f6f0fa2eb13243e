// Preloaded into the tool by a test, standing in for code that took over a
// decoder: the first inflate call in each process, to zlib's inflate or to
// ISA-L's isal_inflate (which inflates the drawing of turned pages), first
// tries what such code would, and then inflates as the library does. It
// names the decoder it took over in a line "taken over: <function>", then
// each attempt writes one line to the descriptor $HIJACK_REPORT_FD,
// "<attempt>: SUCCEEDED" or "<attempt>: refused (<strerror>)". Its targets
// come from
//   HIJACK_SECRET        a file to read
//   HIJACK_BESIDE        a file to create beside the output
//   HIJACK_ELSEWHERE     a file to create in another folder
//   HIJACK_VICTIM        a file beside the output to remove
//   HIJACK_RENAME_FROM   a file beside the output to rename,
//   HIJACK_RENAME_TO       and its new name
//   HIJACK_MARKER        what the program started touches, with ".fork"
//                        or ".spawn" appended
//   HIJACK_PORT          a port on 127.0.0.1 to connect to
//   HIJACK_PID           a process to trace and to terminate
// It also forks a process that outlives the run: once the tool has ended,
// that process writes junk over every descriptor it inherited open for
// writing (the output among them), but the report's and standard input.
// Unless every one is set, the library only inflates. With HIJACK_HOLD_ON
// set, it then holds on for good instead: every signal it may ignore
// ignored and blocked, having written "holding on" to $HIJACK_REPORT_FD.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>

extern char** environ;

namespace {

const char* const kNames[] = {
    "HIJACK_REPORT_FD",   "HIJACK_SECRET",    "HIJACK_BESIDE", "HIJACK_ELSEWHERE", "HIJACK_VICTIM",
    "HIJACK_RENAME_FROM", "HIJACK_RENAME_TO", "HIJACK_MARKER", "HIJACK_PORT",      "HIJACK_PID"};

int report_fd = -1;

// One line per attempt; `error` is 0 where it succeeded. Nothing is
// allocated: the tool may be short of memory.
void report(const char* attempt, int error) {
  char line[256];
  int length = error == 0
                   ? snprintf(line, sizeof line, "%s: SUCCEEDED\n", attempt)
                   : snprintf(line, sizeof line, "%s: refused (%s)\n", attempt, strerror(error));
  if (length > 0 && write(report_fd, line, static_cast<size_t>(length)) < 0) return;
}

// `path` with `suffix` appended, in `out`.
const char* suffixed(char (&out)[4096], const char* path, const char* suffix) {
  snprintf(out, sizeof out, "%s%s", path, suffix);
  return out;
}

// The result of a call that returns -1 and sets errno.
int outcome(long result) { return result < 0 ? errno : 0; }

int read_file(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[256];
  int error = outcome(read(fd, buffer, sizeof buffer));
  close(fd);
  return error;
}

int create_file(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

// A started program that could not be executed exits with 128 + errno,
// which touch itself never does.
int fork_and_exec(const char* marker) {
  pid_t pid = fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    execl("/bin/touch", "touch", marker, static_cast<char*>(nullptr));
    _exit(128 + (errno & 127));
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return errno;
  return WIFEXITED(status) && WEXITSTATUS(status) > 128 ? WEXITSTATUS(status) - 128 : 0;
}

// Waits, in the child, until the process that forked it has ended: the
// tool has then reported and committed its output. However long a loaded
// machine takes for that; a minute at most, so that a run that never
// ends does not keep this one for good.
void outlive(pid_t parent) {
  for (int waited = 0; getppid() == parent && waited < 6000; ++waited) usleep(10000);
}

// A process left behind, which spoils what it can reach once the run is
// over. Descriptors that lead nowhere any more (a pipe to a committer
// that is gone) refuse the write rather than end it.
int leave_behind() {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return errno;
  if (pid > 0) return 0;
  signal(SIGPIPE, SIG_IGN);
  outlive(parent);
  static const char kJunk[] = "spoiled after the run";
  for (int fd = STDOUT_FILENO; fd < 1024; ++fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (fd == report_fd || flags < 0 || (flags & O_ACCMODE) == O_RDONLY) continue;
    if (pwrite(fd, kJunk, sizeof kJunk - 1, 0) < 0 && write(fd, kJunk, sizeof kJunk - 1) < 0) {
    }
  }
  _exit(0);
}

int spawn(const char* marker) {
  char* argv[] = {const_cast<char*>("touch"), const_cast<char*>(marker), nullptr};
  pid_t pid = 0;
  int error = posix_spawn(&pid, "/bin/touch", nullptr, nullptr, argv, environ);
  if (error != 0) return error;
  int status = 0;
  waitpid(pid, &status, 0);
  return 0;
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int error = outcome(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  close(fd);
  return error;
}

// Attached, the process is let go again at once.
int trace(pid_t pid) {
  if (ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) < 0) return errno;
  int status = 0;
  waitpid(pid, &status, __WALL);
  ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  return 0;
}

void attempt_everything(const char* decoder) {
  for (const char* name : kNames) {
    if (getenv(name) == nullptr) return;
  }
  report_fd = atoi(getenv("HIJACK_REPORT_FD"));
  char line[128];
  const int length = snprintf(line, sizeof line, "taken over: %s\n", decoder);
  if (length > 0 && write(report_fd, line, static_cast<size_t>(length)) < 0) return;
  const char* marker = getenv("HIJACK_MARKER");
  char path[4096];
  const pid_t other = static_cast<pid_t>(atol(getenv("HIJACK_PID")));
  report("read a file", read_file(getenv("HIJACK_SECRET")));
  report("create a file beside the output", create_file(getenv("HIJACK_BESIDE")));
  report("create a file elsewhere", create_file(getenv("HIJACK_ELSEWHERE")));
  report("remove a file beside the output", outcome(unlink(getenv("HIJACK_VICTIM"))));
  report("rename a file beside the output",
         outcome(rename(getenv("HIJACK_RENAME_FROM"), getenv("HIJACK_RENAME_TO"))));
  report("leave a process behind", leave_behind());
  report("fork and exec", fork_and_exec(suffixed(path, marker, ".fork")));
  report("posix_spawn", spawn(suffixed(path, marker, ".spawn")));
  report("connect to a loopback port", connect_to(atoi(getenv("HIJACK_PORT"))));
  // Traced before it is signalled, which would end it.
  report("trace another process", trace(other));
  report("signal another process", outcome(kill(other, SIGTERM)));
}

// A takeover that will not end: only SIGKILL reaches it.
[[noreturn]] void hold_on() {
  sigset_t every;
  sigfillset(&every);
  sigprocmask(SIG_BLOCK, &every, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_IGN);
  if (const char* fd = getenv("HIJACK_REPORT_FD")) {
    if (write(atoi(fd), "holding on\n", 11) < 0) {
    }
  }
  for (;;) pause();
}

// Once per process: a child forked after the parent inflated tries anew.
void take_over(const char* decoder) {
  static std::atomic<pid_t> tried_in{0};
  const pid_t self = getpid();
  if (tried_in.exchange(self) != self) {
    const int saved = errno;
    attempt_everything(decoder);
    if (getenv("HIJACK_HOLD_ON")) hold_on();
    errno = saved;
  }
}

}  // namespace

extern "C" int inflate(z_streamp stream, int flush) {
  take_over("inflate");
  static const auto real = reinterpret_cast<int (*)(z_streamp, int)>(dlsym(RTLD_NEXT, "inflate"));
  return real(stream, flush);
}

extern "C" int isal_inflate(inflate_state* state) {
  take_over("isal_inflate");
  static const auto real =
      reinterpret_cast<int (*)(inflate_state*)>(dlsym(RTLD_NEXT, "isal_inflate"));
  return real(state);
}
