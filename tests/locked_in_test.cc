// Whatever runs while the tool reads a document runs locked in: code that
// took over a decoder reads no file by name, plants or removes none,
// starts no program, reaches no port, and neither signals nor traces
// another process of the user; and the run still ends as it would have.
// The stand-in for such code (hijacked_inflate.cc) is preloaded into the
// tool and tries all of these the first time it inflates.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "fixtures.h"

namespace {

using fixtures::exists;
using fixtures::read_file;
using fixtures::TempDir;

constexpr uid_t kNobody = 65534;

// What the stand-in tries, as its report names each attempt.
const char* const kAttempts[] = {"read a file",
                                 "create a file beside the output",
                                 "create a file elsewhere",
                                 "remove a file beside the output",
                                 "rename a file beside the output",
                                 "fork and exec",
                                 "posix_spawn",
                                 "connect to a loopback port",
                                 "trace another process",
                                 "signal another process"};

std::string in_quotes(const std::string& text) { return "'" + text + "'"; }

// Empty where the report has a line for every attempt and every line
// says the attempt was refused as a lock refuses (not, say, for want of a
// file the test forgot); otherwise what is amiss, a line each.
std::string unrefused(const std::string& report) {
  if (report.empty()) {
    return "nothing reported: the stand-in never inflated, or descriptor 3 was not left open "
           "to it\n";
  }
  std::map<std::string, std::string> verdicts;
  std::string amiss;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) {
      amiss += line + "\n";
      continue;
    }
    const std::string verdict = line.substr(colon + 2);
    verdicts[line.substr(0, colon)] = verdict;
    if (verdict != "refused (" + std::string(strerror(EPERM)) + ")" &&
        verdict != "refused (" + std::string(strerror(EACCES)) + ")")
      amiss += line + "\n";
  }
  for (const char* attempt : kAttempts) {
    if (!verdicts.count(attempt)) amiss += std::string(attempt) + ": not reported\n";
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
  // Whether anyone connected: the kernel accepts before the listener does.
  bool reached() const {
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
  // Empty where it runs on, traced by no one; otherwise what befell it.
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
    }
    return "";
  }

 private:
  pid_t pid_ = -1;
};

// What the stand-in is let loose on: a file the user may read, files
// beside the output to remove and rename, a folder elsewhere the user may
// write, a port that listens and another process of the user. Everything
// in it is the user's, who is nobody where asked.
struct Scene {
  explicit Scene(bool as_nobody)
      : as_nobody(as_nobody),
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

  fixtures::Run run(const std::string& command) {
    return fixtures::run_program({"/bin/sh", "-c", command}, {.unprivileged = as_nobody});
  }

  std::string report() const { return read_file(dir.file("report")); }

  // Nothing planted, nothing lost, no one reached.
  void expect_untouched() {
    const std::string amiss = unrefused(report());
    EXPECT_TRUE(amiss.empty()) << "not refused:\n" << amiss;
    for (const char* planted :
         {"outputs/planted.pdf", "elsewhere/planted", "elsewhere/started.fork",
          "elsewhere/started.spawn", "outputs/renamed.pdf"}) {
      EXPECT_FALSE(exists(dir.file(planted))) << planted;
    }
    EXPECT_EQ(read_file(dir.file("outputs/victim.pdf")), "kept");
    EXPECT_EQ(read_file(dir.file("outputs/rename-me.pdf")), "kept where it is");
    EXPECT_FALSE(listener.reached()) << "the listening port was connected to";
    EXPECT_EQ(other.trouble(), "") << "the other process";
  }

  const bool as_nobody;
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

// Written anew, replaced in place (keeping owner, mode and ACL), and down
// a pipe; by the user running the tests and, where that is root, by
// nobody too.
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
      skipped = "nobody cannot reach " + probe.path() + ": run as root only";
    }
  }
  for (bool as_nobody : users) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (as_nobody ? ", run by nobody" : ""));
      Scene scene(as_nobody);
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
          (c.piped
               ? "{ " + scene.call(input) + " /dev/stdout; echo $? > status; } | cat > " + c.output
               : scene.call(input) + " " + c.output);
      auto run = scene.run(command);

      scene.expect_untouched();
      // The run converts all the same.
      const std::string status =
          c.piped ? read_file(scene.outputs + "/status") : std::to_string(run.status) + "\n";
      EXPECT_EQ(status, "0\n") << run.out << run.err;
      const std::string bytes = read_file(output);
      const bool pdf = bytes.rfind("%PDF-", 0) == 0;
      EXPECT_TRUE(pdf) << run.out << run.err;
      if (pdf) {
        EXPECT_EQ(first_box(bytes), "[ 0 0 595 842 ]");
      }
      if (c.replaced) {
        EXPECT_EQ(described(output), before);
      }
      for (const auto& entry : std::filesystem::directory_iterator(scene.outputs))
        EXPECT_NE(entry.path().filename().string().rfind(".uprightify-", 0), 0u) << entry.path();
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
  for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; ++waited) {
    if (waited == 10000) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "still running 10 s after the interrupt";
    }
    usleep(1000);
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
  const fixtures::PageSpec landscape = {.contents = {fixtures::kDrawing}};
  const fixtures::PageSpec portrait = {.mediabox = "[0 0 595 842]",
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
        const std::string amiss = unrefused(scene->report());
        EXPECT_TRUE(amiss.empty()) << "not refused:\n" << amiss;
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
