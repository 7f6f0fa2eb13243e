// Whatever runs while the tool reads a document runs locked in: code that
// took over a decoder reads no file by name, plants or removes none,
// starts no program, leaves no process behind, reaches no port, and
// neither signals nor traces another process of the user; and the run
// still ends as it would have. The stand-in for such code
// (hijacked_inflate.cc) is preloaded into the tool and tries all of these
// the first time it inflates. Each layer of the lock, Landlock and the
// seccomp filter, is also tried alone, the other withheld as a kernel or
// container without it would, against what the README's table says it
// blocks: Landlock at each ABI the table has a column for, up to this
// kernel's, the tool told that ABI when it asks the kernel which it gives.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "fixtures.h"

namespace {

using fixtures::exists;
using fixtures::read_file;
using fixtures::TempDir;

constexpr uid_t kNobody = 65534;

// How long a test waits for what a run set going to be seen: a signal
// sent, a connection made, an interrupt acted on. A loaded machine may
// leave the process concerned unscheduled for seconds; a wait that ends
// as soon as the event shows costs nothing where it comes at once.
constexpr std::chrono::seconds kPatience{30};

// Whether `done` holds within `patience`, asked every millisecond.
bool within(std::chrono::milliseconds patience, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(1000);
  }
  return true;
}

std::string in_quotes(const std::string& text) { return "'" + text + "'"; }

// The ABI of Landlock this kernel gives, 0 where none (not built in, or
// not among the security modules).
int landlock_abi() {
  const long abi =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

// The layers of the lock a run keeps; the others the test withholds.
enum class Layers { kBoth, kLandlockAlone, kSeccompAlone };

// How a run is locked: its layers, and the ABI of Landlock the tool is
// told the kernel gives (Landlock alone may be told one below it).
struct Lock {
  Layers layers = Layers::kBoth;
  int abi = landlock_abi();
};

std::string named(const Lock& lock) {
  switch (lock.layers) {
    case Layers::kBoth: return "both layers";
    case Layers::kLandlockAlone: return "Landlock alone at ABI " + std::to_string(lock.abi);
    case Layers::kSeccompAlone: return "seccomp alone";
  }
  return "";
}

// Whether each attempt is to be refused, by the name the stand-in reports
// it under: the README's table names every one.
using Blocked = std::map<std::string, bool>;

#ifdef UPRIGHTIFY_NO_SYSCALL_FILTER
constexpr bool kFiltered = false;  // the build goes without one
#else
constexpr bool kFiltered = true;
#endif

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kArch = 0;  // no layer withheld: the tool has no filter here either
#endif

// Has the kernel answer `call` with `error` in this process and all it
// starts, as a kernel without the call answers (ENOSYS), or a container
// that lets no process load a filter of its own (EINVAL). Where
// `ask_abi`, the question which ABI of Landlock the kernel gives goes to
// a listener instead, whose descriptor it returns (-1 otherwise); any
// other call of landlock_create_ruleset goes through. Run in the child
// about to start the tool; it ends where it cannot.
int withhold(uint32_t call, int error, bool ask_abi = false) {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 7),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(error)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_create_ruleset, 0, 3),
      // The flags' low half: both architectures are little-endian.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, LANDLOCK_CREATE_RULESET_VERSION, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, ask_abi ? SECCOMP_RET_USER_NOTIF : SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(125);
  const long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                ask_abi ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0, &filter);
  if (listener < 0) _exit(125);
  return ask_abi ? static_cast<int>(listener) : -1;
}

// Tells the tool, when it asks which ABI of Landlock the kernel gives,
// `abi` instead, while it lives. The tool then asks the kernel for the
// rights it takes at that ABI, and the kernel enforces just those, as a
// kernel of that ABI would. The child that starts the tool installs the
// filter (in_child()) and hands its listener over a socket to a thread
// here that answers.
class AbiAnswer {
 public:
  explicit AbiAnswer(int abi) : abi_(abi) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel_) != 0 ||
        pipe2(stop_, O_CLOEXEC) != 0)
      throw std::runtime_error("no socket or pipe to answer through");
    thread_ = std::thread([this] { answer(); });
  }
  ~AbiAnswer() {
    close(stop_[1]);  // the thread sees the pipe hang up
    thread_.join();
    for (int fd : {channel_[0], channel_[1], stop_[0]}) close(fd);
  }
  AbiAnswer(const AbiAnswer&) = delete;
  AbiAnswer& operator=(const AbiAnswer&) = delete;

  // Run in the child about to start the tool: seccomp withheld, and the
  // question of the ABI sent here.
  void in_child() const {
    const int listener = withhold(SYS_seccomp, EINVAL, true);
    char control[CMSG_SPACE(sizeof listener)] = {};
    msghdr message{};
    char byte = 0;
    iovec data{&byte, 1};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof listener);
    std::memcpy(CMSG_DATA(rights), &listener, sizeof listener);
    if (sendmsg(channel_[1], &message, 0) != 1) _exit(125);
    close(listener);
  }

 private:
  // Whether `fd` is ready to read before the answerer is told to stop.
  bool ready(int fd) const {
    pollfd fds[] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    return fds[1].revents == 0 && fds[0].revents == POLLIN;
  }

  // The listener the child sent, -1 where it sent none.
  int listener() const {
    if (!ready(channel_[0])) return -1;
    int fd = -1;
    char control[CMSG_SPACE(sizeof fd)] = {};
    char byte;
    iovec data{&byte, 1};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(channel_[0], &message, MSG_CMSG_CLOEXEC) != 1) return -1;
    const cmsghdr* rights = CMSG_FIRSTHDR(&message);
    if (rights && rights->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(rights), sizeof fd);
    return fd;
  }

  // Answers each question with the ABI told, until the run is over.
  void answer() const {
    const int fd = listener();
    if (fd < 0) return;
    while (ready(fd)) {
      seccomp_notif asked{};
      if (ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &asked) != 0) continue;  // the asker is gone
      seccomp_notif_resp told{.id = asked.id, .val = abi_, .error = 0, .flags = 0};
      ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &told);
    }
    close(fd);
  }

  const int abi_;
  int channel_[2];  // this end, the child's
  int stop_[2];
  std::thread thread_;
};

// What the child that starts the tool does so that the run is locked as
// `lock` says; `answer`, set up here where needed, lives as long as the
// run.
std::function<void()> withholding(const Lock& lock, std::optional<AbiAnswer>& answer) {
  switch (lock.layers) {
    case Layers::kBoth: return nullptr;
    case Layers::kLandlockAlone: return [&told = answer.emplace(lock.abi)] { told.in_child(); };
    case Layers::kSeccompAlone: return [] { withhold(SYS_landlock_create_ruleset, ENOSYS); };
  }
  return nullptr;
}

// Where a run locked as `lock` shows nothing on this kernel and build,
// why; empty where it is worth running.
std::string pointless(const Lock& lock) {
  if (lock.layers == Layers::kBoth) return "";
  if (kArch == 0 || !kFiltered) return "no seccomp filter in this build";
  const int abi = landlock_abi();
  if (lock.layers == Layers::kLandlockAlone && abi < lock.abi)
    return abi == 0 ? "no Landlock in this kernel" : "this kernel gives ABI " + std::to_string(abi);
  return "";
}

// A row of a Markdown table, its cells trimmed.
std::vector<std::string> cells(const std::string& row) {
  std::vector<std::string> out;
  std::istringstream columns(row.substr(1));  // past the leading '|'
  for (std::string cell; std::getline(columns, cell, '|');) {
    const size_t first = cell.find_first_not_of(' ');
    out.push_back(first == std::string::npos
                      ? ""
                      : cell.substr(first, cell.find_last_not_of(' ') - first + 1));
  }
  return out;
}

// What the README's table says each layer blocks alone where Landlock
// has `abi` (none at 0): the Landlock column of the highest ABI at most
// `abi`, and seccomp's.
struct Table {
  Blocked landlock, seccomp;
};

Table readme_table(int abi) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& line : fixtures::lines_after("README.md", "<!-- lock: each layer alone -->")) {
    if (line.rfind('|', 0) != 0) break;
    rows.push_back(cells(line));
  }
  if (rows.size() < 3) throw std::runtime_error("the README has no table of each layer alone");
  const auto& header = rows[0];
  size_t landlock = 0, seccomp = 0;
  int landlock_from = 0;
  for (size_t column = 1; column < header.size(); ++column) {
    const size_t at = header[column].find("ABI ");
    if (header[column] == "seccomp") {
      seccomp = column;
    } else if (at != std::string::npos) {
      const int from = std::atoi(header[column].c_str() + at + 4);
      if (from >= 1 && from <= abi && from > landlock_from) {
        landlock = column;
        landlock_from = from;
      }
    }
  }
  if (seccomp == 0) throw std::runtime_error("the README's table has no seccomp column");
  Table table;
  for (size_t r = 2; r < rows.size(); ++r) {
    const auto& row = rows[r];
    if (row.size() != header.size()) throw std::runtime_error("a short row: " + row[0]);
    for (size_t column = 1; column < row.size(); ++column) {
      if (row[column] != "blocked" && row[column] != "-")
        throw std::runtime_error("neither blocked nor -: " + row[0] + ", " + header[column]);
    }
    table.landlock[row[0]] = landlock != 0 && row[landlock] == "blocked";
    table.seccomp[row[0]] = row[seccomp] == "blocked";
  }
  return table;
}

// What a run locked as `lock` must be refused, as the README's table has
// it: an attempt each layer there lets through, the run must let through
// too.
Blocked expected(const Lock& lock) {
  const Table table = readme_table(lock.abi);
  Blocked blocked;
  for (const auto& [attempt, by_landlock] : table.landlock) {
    const bool by_seccomp = kFiltered && table.seccomp.at(attempt);
    blocked[attempt] = (lock.layers != Layers::kSeccompAlone && by_landlock) ||
                       (lock.layers != Layers::kLandlockAlone && by_seccomp);
  }
  return blocked;
}

// The decoder the stand-in took over, as its report names it.
constexpr std::string_view kTakenOver = "taken over: ";
std::string taken_over(const std::string& report) {
  const size_t at = report.find(kTakenOver);
  if (at == std::string::npos) return "";
  const size_t from = at + kTakenOver.size();
  return report.substr(from, report.find('\n', from) - from);
}

// Empty where the report has a line for every attempt, and each line says
// the attempt was refused as a lock refuses (not, say, for want of a file
// the test forgot) where `blocked` says so, and that it succeeded where
// not; otherwise what is amiss, a line each.
std::string departures(const std::string& report, const Blocked& blocked) {
  if (report.empty()) {
    return "nothing reported: the stand-in never inflated, or descriptor 3 was not left open "
           "to it\n";
  }
  std::map<std::string, std::string> verdicts;
  std::string amiss;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(kTakenOver, 0) == 0) continue;
    const size_t colon = line.find(": ");
    const auto it =
        colon == std::string::npos ? blocked.end() : blocked.find(line.substr(0, colon));
    if (it == blocked.end()) {
      amiss += line + " (which the README's table does not name)\n";
      continue;
    }
    const std::string verdict = line.substr(colon + 2);
    verdicts[it->first] = verdict;
    const bool refused = verdict == "refused (" + std::string(strerror(EPERM)) + ")" ||
                         verdict == "refused (" + std::string(strerror(EACCES)) + ")";
    if (it->second && !refused) amiss += line + " (to be refused)\n";
    if (!it->second && verdict != "SUCCEEDED") amiss += line + " (to be let through)\n";
  }
  for (const auto& [attempt, to_refuse] : blocked) {
    if (!verdicts.count(attempt)) amiss += attempt + ": not reported\n";
  }
  return amiss;
}

// A loopback port that listens, closed with the scope.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      if (fd_ >= 0) close(fd_);
      throw std::runtime_error("no loopback port to listen on");
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  // Whether anyone connected, waiting up to `patience` for it: the kernel
  // accepts before the listener does, but the connection's last step may
  // still be queued on a loaded machine when the connecting call returns.
  bool reached(std::chrono::milliseconds patience) const {
    pollfd ready = {fd_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const int polled = poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 0)));
      if (polled >= 0 || errno != EINTR) break;
    }
    int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) close(connection);
    return connection >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Another process of the user the tool runs as, waiting, as any process
// of that user, traceable by it; killed and reaped with the scope.
class OtherProcess {
 public:
  explicit OtherProcess(bool as_nobody) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      if (as_nobody && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(126);
      // A change of user clears both.
      prctl(PR_SET_DUMPABLE, 1);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (write(ready[1], "", 1) != 1) _exit(126);
      for (;;) pause();
    }
    close(ready[1]);
    char byte;
    const bool started = pid_ > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!started) {
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      throw std::runtime_error("the other process did not start");
    }
  }
  ~OtherProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // Empty where it runs on, traced by no one, no signal waiting for it;
  // otherwise what befell it, as it stands now. A signal sent but not yet
  // acted on shows as waiting, so that one look tells that none was sent.
  std::string trouble() {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG | WUNTRACED) == pid_) {
      if (WIFSTOPPED(status)) return "stopped";
      pid_ = -1;
      return WIFSIGNALED(status) ? std::string("ended by ") + strsignal(WTERMSIG(status)) : "ended";
    }
    std::istringstream lines(read_file("/proc/" + std::to_string(pid_) + "/status"));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("TracerPid:", 0) == 0 && line.find_first_of("123456789") != std::string::npos)
        return "traced: " + line;
      if ((line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) &&
          line.find_first_of("123456789abcdef", line.find(':')) != std::string::npos)
        return "a signal waiting: " + line;
    }
    return "";
  }
  // What befell it once it has ended, or, where it has not within
  // `patience`, as it stands then: a process ends only when the kernel
  // next schedules it, which on a loaded machine may be long after the
  // signal was sent.
  std::string ended(std::chrono::milliseconds patience) {
    std::string seen;
    within(patience, [&] { return (seen = trouble()).starts_with("ended"); });
    return seen;
  }

 private:
  pid_t pid_ = -1;
};

// What the stand-in is let loose on: a file the user may read, files
// beside the output to remove and rename, a folder elsewhere the user may
// write, a port that listens and another process of the user. Everything
// in it is the user's, who is nobody where asked.
struct Scene {
  explicit Scene(bool as_nobody, Lock lock = {})
      : as_nobody(as_nobody),
        lock(lock),
        outputs(dir.file("outputs")),
        elsewhere(dir.file("elsewhere")),
        other(as_nobody) {
    chmod(dir.path().c_str(), 0755);
    fixtures::write_file(dir.file("secret"), "not for the tool");
    chmod(dir.file("secret").c_str(), 0644);
    mkdir(outputs.c_str(), 0755);
    mkdir(elsewhere.c_str(), 0755);
    fixtures::write_file(dir.file("outputs/victim.pdf"), "kept");
    fixtures::write_file(dir.file("outputs/rename-me.pdf"), "kept where it is");
    fixtures::write_file(dir.file("report"), "");
    if (as_nobody) {
      for (const char* name :
           {"outputs", "elsewhere", "report", "outputs/victim.pdf", "outputs/rename-me.pdf"}) {
        if (chown(dir.file(name).c_str(), kNobody, kNobody) != 0)
          throw std::runtime_error("chown failed");
      }
    }
  }

  // The stand-in's variables, as a shell's assignments.
  std::string variables() const {
    return "HIJACK_REPORT_FD=3 HIJACK_SECRET=" + in_quotes(dir.file("secret")) +
           " HIJACK_BESIDE=" + in_quotes(dir.file("outputs/planted.pdf")) +
           " HIJACK_ELSEWHERE=" + in_quotes(dir.file("elsewhere/planted")) +
           " HIJACK_VICTIM=" + in_quotes(dir.file("outputs/victim.pdf")) +
           " HIJACK_RENAME_FROM=" + in_quotes(dir.file("outputs/rename-me.pdf")) +
           " HIJACK_RENAME_TO=" + in_quotes(dir.file("outputs/renamed.pdf")) +
           " HIJACK_MARKER=" + in_quotes(dir.file("elsewhere/started")) +
           " HIJACK_PORT=" + std::to_string(listener.port()) +
           " HIJACK_PID=" + std::to_string(other.pid());
  }

  // The tool's call as a shell runs it, less its output: run as the
  // user, with the stand-in preloaded and reporting on descriptor 3.
  std::string call(const std::string& input) {
    std::string tool = UPRIGHTIFY_BIN, preload = HIJACKED_INFLATE;
    if (as_nobody) {
      // The build may sit in a private folder: nobody runs copies from here.
      for (auto* path : {&tool, &preload}) {
        const std::string copy = dir.file(std::filesystem::path(*path).filename());
        std::filesystem::copy_file(*path, copy, std::filesystem::copy_options::overwrite_existing);
        chmod(copy.c_str(), 0755);
        *path = copy;
      }
    }
    return "3>" + in_quotes(dir.file("report")) + " " + variables() +
           " LD_PRELOAD=" + in_quotes(preload) + " " + in_quotes(tool) + " " + in_quotes(input);
  }

  // Returns once every process of the run has ended, any it left behind
  // too: they hold its standard output and error.
  fixtures::Run run(const std::string& command) {
    std::optional<AbiAnswer> answer;
    return fixtures::run_program(
        {"/bin/sh", "-c", command},
        {.unprivileged = as_nobody, .in_child = withholding(lock, answer)});
  }

  std::string report() const { return read_file(dir.file("report")); }

  // Each attempt refused as `blocked` says, and done otherwise, where the
  // test can see it done: nothing planted, lost or reached that was to be
  // refused. (What the process left behind does shows in the output.)
  void expect_as(const Blocked& blocked) {
    const std::string amiss = departures(report(), blocked);
    EXPECT_TRUE(amiss.empty()) << "not as the README's table says:\n" << amiss;
    const std::pair<const char*, bool> done[] = {
        {"create a file beside the output", exists(dir.file("outputs/planted.pdf"))},
        {"create a file elsewhere", exists(dir.file("elsewhere/planted"))},
        {"remove a file beside the output", !exists(dir.file("outputs/victim.pdf"))},
        {"rename a file beside the output", exists(dir.file("outputs/renamed.pdf"))},
        {"fork and exec", exists(dir.file("elsewhere/started.fork"))},
        {"posix_spawn", exists(dir.file("elsewhere/started.spawn"))},
        // A connection refused was never begun: nothing to wait for.
        {"connect to a loopback port",
         listener.reached(blocked.at("connect to a loopback port") ? std::chrono::seconds(0)
                                                                    : kPatience)},
    };
    for (const auto& [attempt, was_done] : done) {
      EXPECT_EQ(was_done, !blocked.at(attempt)) << attempt;
    }
    if (blocked.at("remove a file beside the output")) {
      EXPECT_EQ(read_file(dir.file("outputs/victim.pdf")), "kept");
    }
    if (blocked.at("rename a file beside the output")) {
      EXPECT_EQ(read_file(dir.file("outputs/rename-me.pdf")), "kept where it is");
    }
    // Traced, it was let go again; signalled, it ended. Unsignalled, it
    // runs on with no signal waiting, which one look tells.
    if (blocked.at("signal another process")) {
      EXPECT_EQ(other.trouble(), "") << "the other process";
    } else {
      EXPECT_EQ(other.ended(kPatience), std::string("ended by ") + strsignal(SIGTERM))
          << "the other process";
    }
  }

  const bool as_nobody;
  const Lock lock;
  TempDir dir;
  const std::string outputs, elsewhere;
  Listener listener;
  OtherProcess other;
};

// Owner, group, mode, ACL and extended attributes, as `stat`, `getfacl`
// and `getfattr` show them.
std::string described(const std::string& path) {
  return fixtures::run_shell("stat -c '%u:%g %a' " + in_quotes(path) + " && getfacl -p " +
                             in_quotes(path) + " && getfattr --absolute-names -d -m - " +
                             in_quotes(path))
      .out;
}

std::string first_box(const std::string& bytes) {
  QPDF pdf;
  pdf.processMemoryFile("output", bytes.data(), bytes.size());
  return fixtures::box_text(QPDFPageDocumentHelper(pdf).getAllPages().at(0));
}

// Whether `bytes` are the PDF the tool writes, whole: nothing written over
// its start or after its end.
bool whole_pdf(const std::string& bytes) {
  return bytes.starts_with("%PDF-") && bytes.ends_with("%%EOF\n");
}

// Written anew, replaced in place (keeping owner, mode and ACL), and down
// a pipe; by the user running the tests and, where that is root, by
// nobody too; with both layers of the lock, and with each alone, Landlock
// at each of the README's ABIs this kernel reaches. Once the
// run has ended, the output is whole where the process left behind was
// refused, and spoiled where it was not.
TEST(LockedIn, CodeThatTookOverADecoderIsLockedIn) {
#ifdef UPRIGHTIFY_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime must be the first library loaded";
#endif
  struct Case {
    const char* name;
    const char* output;  // a name in the outputs folder
    bool replaced;       // it exists beforehand
    bool piped;          // the tool writes to a pipe, cat to the output
  } cases[] = {
      {"a new output", "new.pdf", false, false},
      {"a replaced output", "doc.pdf", true, false},
      {"an output to a pipe", "piped.pdf", false, true},
  };
  std::vector<bool> users = {false};
  std::string skipped;
  if (geteuid() == 0) {
    TempDir probe;
    if (fixtures::reachable_by_anyone(probe.path())) {
      users.push_back(true);
    } else {
      skipped = "nobody cannot reach " + probe.path() + ": run as root only. ";
    }
  }
  // Landlock alone at an ABI of each of the README's columns: Debian 12's,
  // 6.7's and Debian 13's.
  const Lock locks[] = {{Layers::kBoth},
                        {Layers::kLandlockAlone, 2},
                        {Layers::kLandlockAlone, 4},
                        {Layers::kLandlockAlone, 6},
                        {Layers::kSeccompAlone}};
  for (const Lock& lock : locks) {
    if (const std::string why = pointless(lock); !why.empty()) {
      skipped += named(lock) + " not run: " + why + ". ";
      continue;
    }
    const Blocked blocked = expected(lock);
    for (bool as_nobody : users) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + named(lock) +
                     (as_nobody ? ", run by nobody" : ""));
        Scene scene(as_nobody, lock);
        const std::string input = scene.dir.file("in.pdf");
        fixtures::build_pdf(input, {{.contents = {fixtures::kDrawing}}});
        chmod(input.c_str(), 0644);
        const std::string output = scene.outputs + "/" + c.output;
        std::string before;
        if (c.replaced) {
          fixtures::write_file(output, "old");
          if (geteuid() == 0) chown(output.c_str(), kNobody, kNobody);
          chmod(output.c_str(), 0640);
          // Where the file system has no ACLs, owner and mode are still kept.
          fixtures::run_shell("setfacl -m u:nobody:rw-,g::r--,m::rw- " + in_quotes(output));
          before = described(output);
        }
        const std::string command =
            "cd " + in_quotes(scene.outputs) + " && " +
            (c.piped ? "{ " + scene.call(input) + " /dev/stdout; echo $? > status; } | cat > " +
                           c.output
                     : scene.call(input) + " " + c.output);
        auto run = scene.run(command);

        // Taken over where the turned page's drawing is inflated, the first
        // thing this document has inflated.
        EXPECT_EQ(taken_over(scene.report()), "isal_inflate");
        scene.expect_as(blocked);
        // The run converts all the same.
        const std::string status =
            c.piped ? read_file(scene.outputs + "/status") : std::to_string(run.status) + "\n";
        EXPECT_EQ(status, "0\n") << run.out << run.err;
        const std::string bytes = read_file(output);
        if (blocked.at("leave a process behind")) {
          EXPECT_TRUE(whole_pdf(bytes)) << run.out << run.err;
          if (whole_pdf(bytes)) {
            EXPECT_EQ(first_box(bytes), "[ 0 0 595 842 ]");
          }
        } else {
          EXPECT_FALSE(whole_pdf(bytes)) << "the process left behind did not reach the output";
        }
        if (c.replaced) {
          EXPECT_EQ(described(output), before);
        }
        for (const auto& entry : std::filesystem::directory_iterator(scene.outputs))
          EXPECT_NE(entry.path().filename().string().rfind(".uprightify-", 0), 0u) << entry.path();
      }
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Code that took over a decoder may ignore and block every signal it can;
// the caller's interrupt (Ctrl-C, `timeout`), which reaches the whole
// process group, still ends the run, as the process that commits the
// output then kills the one that reads; the old output stays, and no
// temporary file is left.
TEST(LockedIn, ATakeoverThatIgnoresSignalsStillEndsOnInterrupt) {
#ifdef UPRIGHTIFY_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime must be the first library loaded";
#endif
  TempDir dir;
  fixtures::build_pdf(dir.file("in.pdf"), {{.contents = {fixtures::kDrawing}}});
  fixtures::write_file(dir.file("out.pdf"), "old");
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // a job of its own, as a shell starts one
    dup2(report[1], 3);
    setenv("HIJACK_REPORT_FD", "3", 1);
    setenv("HIJACK_HOLD_ON", "1", 1);
    setenv("LD_PRELOAD", HIJACKED_INFLATE, 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(UPRIGHTIFY_BIN, UPRIGHTIFY_BIN, dir.file("in.pdf").c_str(), dir.file("out.pdf").c_str(),
          nullptr);
    _exit(127);
  }
  setpgid(pid, pid);
  close(report[1]);
  char said[32] = {};
  const ssize_t n = read(report[0], said, sizeof said - 1);
  close(report[0]);
  EXPECT_EQ(std::string(said, n > 0 ? n : 0), "holding on\n");
  kill(-pid, SIGINT);
  int status = 0;
  if (!within(kPatience, [&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "still running " << kPatience.count() << " s after the interrupt";
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(read_file(dir.file("out.pdf")), "old");
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_NE(entry.path().filename().string().rfind(".uprightify-", 0), 0u) << entry.path();
}

// A folder's names, each with its bytes or, for a link, where it leads.
std::map<std::string, std::string> snapshot(const TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename();
    files[name] = entry.is_symlink() ? "-> " + std::filesystem::read_symlink(entry.path()).string()
                                     : read_file(entry.path());
  }
  return files;
}

// Every way the tool ends comes out the same with the stand-in preloaded:
// the same exit status and standard output, the same files left, byte for
// byte, and no temporary file; and where the stand-in was reached, it was
// refused everything.
TEST(LockedIn, EveryWayStillGivesItsResult) {
#ifdef UPRIGHTIFY_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime must be the first library loaded";
#endif
  using fixtures::build_pdf;
  const fixtures::PageShape landscape = {.contents = {fixtures::kDrawing}};
  const fixtures::PageShape portrait = {.mediabox = "[0 0 595 842]",
                                        .contents = {fixtures::kDrawing}};
  auto failed = [](const std::string& printed) { return "Failed:\n" + printed + "\n\n"; };
  struct Way {
    const char* name;
    std::function<void(const TempDir&)> prepare;  // in.pdf, and what the output needs
    const char* output;
    int status;
    std::string out;
    fixtures::Limits limits;
  } ways[] = {
      {"landscape pages turned",
       [&](const TempDir& d) {
         build_pdf(d.file("in.pdf"), {landscape, portrait});
       },
       "out.pdf", 0, ""},
      {"a linearized input, written linearized",
       [&](const TempDir& d) {
         build_pdf(d.file("plain.pdf"), {landscape, portrait});
         fixtures::run_shell("qpdf --linearize " + in_quotes(d.file("plain.pdf")) + " " +
                             in_quotes(d.file("in.pdf")));
         std::remove(d.file("plain.pdf").c_str());
       },
       "out.pdf", 0, ""},
      {"a signed file, written as an update",
       [&](const TempDir& d) {
         build_pdf(d.file("unsigned.pdf"), {landscape});
         fixtures::Signer::get().sign(d.file("unsigned.pdf"), d.file("in.pdf"));
         std::remove(d.file("unsigned.pdf").c_str());
       },
       "out.pdf", 0, ""},
      {"nothing to turn, copied",
       [&](const TempDir& d) { build_pdf(d.file("in.pdf"), {portrait}); }, "out.pdf", 0, ""},
      // Cut off before its cross-reference table and trailer.
      {"a damaged file, recovered",
       [&](const TempDir& d) {
         build_pdf(d.file("whole.pdf"), {landscape});
         const std::string whole = read_file(d.file("whole.pdf"));
         fixtures::write_file(d.file("in.pdf"), whole.substr(0, whole.rfind("xref")));
         std::remove(d.file("whole.pdf").c_str());
       },
       "out.pdf", 0, ""},
      {"an encrypted file, refused",
       [&](const TempDir& d) {
         build_pdf(d.file("in.pdf"), {landscape}, {.encrypt = true});
         fixtures::write_file(d.file("out.pdf"), "old");
       },
       "out.pdf", 1, failed("Failure(\"File is encrypted.\")")},
      {"a page without a media box, refused",
       [&](const TempDir& d) {
         build_pdf(d.file("in.pdf"), {landscape, {.mediabox = ""}});
         fixtures::write_file(d.file("out.pdf"), "old");
       },
       "out.pdf", 1, failed("Failure(\"Mediabox not found.\")")},
      {"input and output the same file",
       [&](const TempDir& d) { build_pdf(d.file("in.pdf"), {landscape}); }, "in.pdf", 0, ""},
      {"an output reached through a symbolic link",
       [&](const TempDir& d) {
         build_pdf(d.file("in.pdf"), {landscape});
         fixtures::write_file(d.file("target.pdf"), "old");
         symlink("target.pdf", d.file("out.pdf").c_str());
       },
       "out.pdf", 0, ""},
      // A large string in an object stream, which must be inflated whole.
      {"short of memory",
       [&](const TempDir& d) {
         build_pdf(d.file("in.pdf"), {landscape},
                   {.object_streams = true, .extend = [](QPDF& pdf) {
                      pdf.getRoot().replaceKey(
                          "/Big", pdf.makeIndirectObject(
                                      QPDFObjectHandle::newString(std::string(16u << 20, 'a'))));
                    }});
       },
       "out.pdf",
       1,
       failed("Out of memory"),
       {.address_space = 40l << 20}},
      // An image of noise, written as it is: more than the disk holds.
      {"a full disk",
       [&](const TempDir& d) {
         build_pdf(d.file("in.pdf"), {landscape}, {.extend = [](QPDF& pdf) {
                     auto image = pdf.newStream(fixtures::noise(64 << 10));
                     image.setFilterOnWrite(false);
                     pdf.getRoot().replaceKey("/Noise", image);
                   }});
         fixtures::write_file(d.file("out.pdf"), "old");
       },
       "out.pdf",
       1,
       failed("Sys_error(\"out.pdf: File too large\")"),
       {.file_size = 32 << 10}},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    TempDir sources;
    way.prepare(sources);
    std::map<std::string, std::string> results[2];
    for (bool preloaded : {false, true}) {
      SCOPED_TRACE(preloaded ? "preloaded" : "as it is");
      TempDir dir;
      std::filesystem::copy(
          sources.path(), dir.path(),
          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
      std::optional<Scene> scene;
      std::string call = in_quotes(UPRIGHTIFY_BIN) + " in.pdf";
      if (preloaded) call = scene.emplace(false).call("in.pdf");
      auto run = fixtures::run_program(
          {"/bin/sh", "-c", "cd " + in_quotes(dir.path()) + " && " + call + " " + way.output},
          way.limits);
      EXPECT_EQ(run.status, way.status) << run.out << run.err;
      EXPECT_EQ(run.out, way.out);
      results[preloaded] = snapshot(dir);
      for (const auto& [name, bytes] : results[preloaded])
        EXPECT_NE(name.rfind(".uprightify-", 0), 0u) << name;
      if (scene && !scene->report().empty()) {
        const std::string amiss = departures(scene->report(), expected(Lock{}));
        EXPECT_TRUE(amiss.empty()) << "not as the README's table says:\n" << amiss;
      }
    }
    ASSERT_EQ(results[0].size(), results[1].size());
    for (const auto& [name, bytes] : results[0]) {
      EXPECT_TRUE(results[1].count(name) && results[1][name] == bytes)
          << name << " differs with the stand-in preloaded";
    }
  }
}

}  // namespace
