// The command-line contract: usage, failure messages, exit status, and
// what happens to files on disk whatever the outcome.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "fixtures.h"

namespace {

using fixtures::exists;
using fixtures::read_file;
using fixtures::run_tool;
using fixtures::TempDir;

const std::string kUsage =
    std::string("uprightify ") + UPRIGHTIFY_VERSION + "\n\nSyntax: uprightify <input> <output>\n\n";

std::string failed(const std::string& printed) { return "Failed:\n" + printed + "\n\n"; }

TEST(Cli, WrongArgumentCountPrintsUsage) {
  TempDir dir;
  const std::vector<std::vector<std::string>> calls = {
      {}, {dir.file("a.pdf")}, {dir.file("a.pdf"), dir.file("b.pdf"), dir.file("c.pdf")}};
  for (const auto& args : calls) {
    auto run = run_tool(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, kUsage);
    EXPECT_EQ(run.err, "");
  }
  EXPECT_TRUE(dir.entries().empty());
}

TEST(Cli, SuccessPrintsNothing) {
  TempDir dir;
  fixtures::build_pdf(dir.file("in.pdf"), {{}});
  auto run = run_tool({dir.file("in.pdf"), dir.file("out.pdf")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.pdf", "out.pdf"}));
}

TEST(Cli, MissingInputLeavesOutputAlone) {
  TempDir dir;
  fixtures::write_file(dir.file("out.pdf"), "precious");
  // Quotes, backslashes, newlines and UTF-8 in the path come out escaped.
  const std::string name = dir.file("no \"such\" \\ file\n\xc3\xa9.pdf");
  auto run = run_tool({name, dir.file("out.pdf")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, failed("Pdf.PDFError(\"" + dir.path() +
                            "/no \\\"such\\\" \\\\ file\\n\\195\\169.pdf: "
                            "No such file or directory\")"));
  EXPECT_EQ(read_file(dir.file("out.pdf")), "precious");
}

TEST(Cli, RefusalsWriteNoOutput) {
  TempDir dir;
  fixtures::build_pdf(dir.file("good.pdf"), {{}});
  fixtures::build_pdf(dir.file("encrypted.pdf"), {{}}, {.encrypt = true});
  fixtures::write_file(dir.file("garbage.pdf"), "this is not a PDF at all\n");
  mkdir(dir.file("folder.pdf").c_str(), 0755);
  struct Case {
    std::string input, output, printed;
  } cases[] = {
      {dir.file("encrypted.pdf"), dir.file("o1.pdf"), "Failure(\"File is encrypted.\")"},
      {dir.file("good.pdf"), dir.file("missing/o2.pdf"),
       "Sys_error(\"" + dir.file("missing/o2.pdf") + ": No such file or directory\")"},
      {dir.file("good.pdf"), dir.file("folder.pdf"),
       "Sys_error(\"" + dir.file("folder.pdf") + ": Is a directory\")"},
      {dir.file("folder.pdf"), dir.file("o3.pdf"),
       "Pdf.PDFError(\"" + dir.file("folder.pdf") + ": Is a directory\")"},
  };
  for (const auto& c : cases) {
    auto run = run_tool({c.input, c.output});
    EXPECT_EQ(run.status, 1) << c.input;
    EXPECT_EQ(run.out, failed(c.printed));
    EXPECT_FALSE(exists(c.output) && c.output != dir.file("folder.pdf"));
  }
  auto garbage = run_tool({dir.file("garbage.pdf"), dir.file("o4.pdf")});
  EXPECT_EQ(garbage.status, 1);
  EXPECT_EQ(garbage.out.rfind("Failed:\nPdf.PDFError(\"", 0), 0u) << garbage.out;
  EXPECT_EQ(dir.entries(),
            (std::vector<std::string>{"encrypted.pdf", "folder.pdf", "garbage.pdf", "good.pdf"}));
}

// However QPDF fares with an encrypted file (it opens with the empty
// password, needs another, or names a handler QPDF does not know or no
// dictionary at all), scripts get one answer.
TEST(Cli, EveryEncryptedFileIsRefusedAlike) {
  TempDir dir;
  fixtures::build_pdf(dir.file("empty-password.pdf"), {{}}, {.encrypt = true});
  fixtures::build_pdf(dir.file("aes.pdf"), {{}}, {.encrypt = true, .user_password = "secret"});
  fixtures::build_pdf(dir.file("rc4.pdf"), {{}},
                      {.encrypt = true, .user_password = "secret", .rc4 = true});
  const std::vector<std::string> plain = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] >>"};
  fixtures::write_file(dir.file("string.pdf"), fixtures::raw_pdf(plain, "/Encrypt (secret)"));
  fixtures::write_file(dir.file("unknown-handler.pdf"),
                       fixtures::raw_pdf(plain,
                                         "/Encrypt << /Filter /NoSuchHandler /V 1 /R 2 "
                                         "/O (o) /U (u) /P -4 >> /ID [<01> <01>]"));
  for (const char* name :
       {"empty-password.pdf", "aes.pdf", "rc4.pdf", "string.pdf", "unknown-handler.pdf"}) {
    SCOPED_TRACE(name);
    auto run = run_tool({dir.file(name), dir.file("out.pdf")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, failed("Failure(\"File is encrypted.\")"));
    EXPECT_FALSE(exists(dir.file("out.pdf")));
  }
}

TEST(Cli, SamePathForInputAndOutput) {
  TempDir dir;
  fixtures::build_pdf(dir.file("doc.pdf"), {{}});
  auto run = run_tool({dir.file("doc.pdf"), dir.file("doc.pdf")});
  EXPECT_EQ(run.status, 0) << run.out;
  QPDF pdf;
  pdf.processFile(dir.file("doc.pdf").c_str());
  QPDFPageObjectHelper page = QPDFPageDocumentHelper(pdf).getAllPages().at(0);
  EXPECT_EQ(fixtures::box_text(page), "[ 0 0 595 842 ]");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"doc.pdf"});
}

// A landscape page and an image of `bytes` bytes of noise, which the
// writer writes as it is.
void build_with_noise(const std::string& path, size_t bytes) {
  fixtures::build_pdf(path, {{}}, {.extend = [bytes](QPDF& pdf) {
                        auto image = pdf.newStream(fixtures::noise(bytes));
                        image.setFilterOnWrite(false);
                        pdf.getRoot().replaceKey("/Noise", image);
                      }});
}

TEST(Cli, FailedWriteKeepsTheOldOutput) {
  TempDir dir;
  // Enough drawing that the result cannot fit under the size limit.
  std::string drawing;
  for (int i = 0; i < 20000; ++i)
    drawing += std::to_string(i % 800) + " 0 m 0 " + std::to_string(i % 500) + " l S\n";
  fixtures::build_pdf(dir.file("in.pdf"), {{.contents = {drawing}}});
  fixtures::write_file(dir.file("out.pdf"), "the old output");
  for (auto output : {dir.file("out.pdf"), dir.file("in.pdf")}) {
    const std::string before = read_file(output);
    auto run = run_tool({dir.file("in.pdf"), output}, {.file_size = 4096});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, failed("Sys_error(\"" + output + ": File too large\")"));
    EXPECT_EQ(read_file(output), before);
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.pdf", "out.pdf"}));
}

// The file is flushed to disk as it is written, and a flush that failed
// fails the run even though the kernel, which reports a lost write back
// only once, lets every later flush succeed.
TEST(Cli, LostWriteBackKeepsTheOldOutput) {
#ifdef UPRIGHTIFY_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime must be the first library loaded";
#endif
  TempDir dir;
  // An image of noise, written as it is: several flushes' worth.
  build_with_noise(dir.file("in.pdf"), 8 << 20);
  fixtures::write_file(dir.file("out.pdf"), "the old output");
  auto run = fixtures::run_shell("LD_PRELOAD='" FDATASYNC_FAILS "' '" UPRIGHTIFY_BIN "' '" +
                                 dir.file("in.pdf") + "' '" + dir.file("out.pdf") + "'");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, failed("Sys_error(\"" + dir.file("out.pdf") + ": Input/output error\")"));
  EXPECT_EQ(read_file(dir.file("out.pdf")), "the old output");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.pdf", "out.pdf"}));
}

TEST(Cli, ModesAndLinksOfTheOutput) {
  TempDir dir;
  fixtures::build_pdf(dir.file("in.pdf"), {{}});
  auto mode_of = [](const std::string& path) {
    struct stat st;
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
  };
  // A new file: 0666 less the umask (the child inherits ours).
  mode_t mask = umask(022);
  ASSERT_EQ(run_tool({dir.file("in.pdf"), dir.file("new.pdf")}).status, 0);
  EXPECT_EQ(mode_of(dir.file("new.pdf")), 0644u);
  // An existing file keeps its mode.
  fixtures::write_file(dir.file("kept.pdf"), "old");
  chmod(dir.file("kept.pdf").c_str(), 0640);
  ASSERT_EQ(run_tool({dir.file("in.pdf"), dir.file("kept.pdf")}).status, 0);
  EXPECT_EQ(mode_of(dir.file("kept.pdf")), 0640u);
  umask(mask);
  // Writing through a link replaces the file it points to; the link stays.
  fixtures::write_file(dir.file("target.pdf"), "old");
  symlink("target.pdf", dir.file("link.pdf").c_str());
  ASSERT_EQ(run_tool({dir.file("in.pdf"), dir.file("link.pdf")}).status, 0);
  char buf[64] = {};
  EXPECT_EQ(readlink(dir.file("link.pdf").c_str(), buf, sizeof buf - 1), 10);
  EXPECT_EQ(read_file(dir.file("target.pdf")).rfind("%PDF-", 0), 0u);
}

// How long a test waits for what another process is to do: a loaded
// machine may leave it unscheduled for seconds.
constexpr std::chrono::seconds kPatience{30};

// Whether `done` holds within kPatience, asked every millisecond.
bool in_time(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(1000);
  }
  return true;
}

// Starts the tool on `dir`'s in.pdf and out.pdf, printing nowhere, with
// `in_child` run first in the new process.
pid_t start_tool(const TempDir& dir, const std::function<void()>& in_child = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (in_child) in_child();
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(UPRIGHTIFY_BIN, UPRIGHTIFY_BIN, dir.file("in.pdf").c_str(), dir.file("out.pdf").c_str(),
          nullptr);
    _exit(127);
  }
  return pid;
}

// Where the kernel lists the children of `pid`'s main thread, if it does.
std::string children_of(pid_t pid) {
  return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
}

// The process ID of `pid`'s child, the process that commits its output;
// empty while it has none, or where the kernel does not tell.
std::string committer_of(pid_t pid) {
  std::string child;
  std::ifstream(children_of(pid)) >> child;
  return child;
}

// A run stopped by a signal while it writes leaves no temporary file: an
// interrupt or termination, to the process or to its whole job as Ctrl-C
// sends it, a crash (the signals a crash raises, sent from here), and a
// kill no handler sees. A signal the caller ignores is left ignored.
TEST(Cli, SignalsWhileWritingLeaveNoTemporaryFile) {
  TempDir dir;
  // An uncompressed image of noise, which the writer takes a while to
  // compress: time enough to be caught at it.
  build_with_noise(dir.file("in.pdf"), 24 << 20);
  auto writing = [&] {
    for (const auto& name : dir.entries()) {
      if (name.rfind(".uprightify-", 0) == 0) return true;
    }
    return false;
  };
  struct Case {
    int sig;
    bool ignored;  // by the caller, as nohup does: the run goes on
    bool to_job;   // sent to the process group, as Ctrl-C sends it
  } cases[] = {{SIGINT, false, false},  {SIGTERM, false, false}, {SIGHUP, false, false},
               {SIGPIPE, false, false}, {SIGABRT, false, false}, {SIGSEGV, false, false},
               {SIGBUS, false, false},  {SIGHUP, true, false},   {SIGINT, false, true},
               {SIGTERM, false, true},  {SIGKILL, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << strsignal(c.sig) << (c.ignored ? ", ignored" : "")
                                    << (c.to_job ? ", to the job" : ""));
    const pid_t pid = start_tool(dir, [&] {
      if (c.to_job) setpgid(0, 0);
      struct rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      if (c.ignored) signal(c.sig, SIG_IGN);
    });
    int status = 0;
    // A kill no handler sees is seen by the process that commits the
    // output, when the killed one's end of their pipe closes: it then
    // removes the temporary file. Before it is made, nothing can.
    auto caught = [&] { return writing() && (c.sig != SIGKILL || !committer_of(pid).empty()); };
    if (c.sig == SIGKILL && access(children_of(getpid()).c_str(), F_OK) != 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      continue;  // the kernel does not list a process's children
    }
    if (c.to_job) setpgid(pid, pid);
    while (!caught() && waitpid(pid, &status, WNOHANG) == 0) usleep(100);
    kill(c.to_job ? -pid : pid, c.sig);
    waitpid(pid, &status, 0);
    if (c.ignored) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.pdf", "out.pdf"}));
      std::remove(dir.file("out.pdf").c_str());
      continue;
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "ran to its end before the signal";
#ifndef UPRIGHTIFY_SANITIZED
    EXPECT_EQ(WTERMSIG(status), c.sig);  // the sanitizers abort on a crash
#endif
    // The process that commits the output removes the file once it sees
    // the killed one gone, in its own time.
    if (c.sig == SIGKILL) in_time([&] { return !writing(); });
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.pdf"});
  }
}

// The process that commits the output, killed, takes the run with it:
// no success claimed, no output made.
TEST(Cli, AKilledCommitterFailsTheRun) {
  TempDir dir;
  build_with_noise(dir.file("in.pdf"), 24 << 20);
  const pid_t pid = start_tool(dir);
  // Its only child, made before the document is read.
  std::string committer;
  if (access(children_of(getpid()).c_str(), F_OK) == 0) {
    in_time([&] { return !(committer = committer_of(pid)).empty(); });
  }
  int status = 0;
  if (committer.empty()) {
    waitpid(pid, &status, 0);
    GTEST_SKIP() << "the kernel does not list a process's children";
  }
  kill(std::stoi(committer), SIGKILL);
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.pdf")));
}

// The page count and first box of a PDF held in `bytes`.
std::string pages_and_first_box(const std::string& bytes) {
  QPDF pdf;
  pdf.processMemoryFile("output", bytes.data(), bytes.size());
  auto pages = QPDFPageDocumentHelper(pdf).getAllPages();
  return std::to_string(pages.size()) + " " + fixtures::box_text(pages.at(0));
}

// A pipe, or a descriptor named as a file, is written as it stands: the
// file a descriptor is open on is neither truncated nor replaced, even
// when it is a regular file (appended to with >>) or one deleted since.
TEST(Cli, WritesToPipesAndDescriptorsAsTheyStand) {
  TempDir dir;
  fixtures::build_pdf(dir.file("in.pdf"), {{}});
  const std::string tool = std::string(UPRIGHTIFY_BIN) + " '" + dir.file("in.pdf") + "' ";
  const std::string turned = "1 [ 0 0 595 842 ]";

  // The tool's own status, not that of the command it pipes into.
  auto run = fixtures::run_shell("cd '" + dir.path() + "' && { " + tool +
                                 "/dev/stdout; echo $? > status; } | cat > piped.pdf");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(read_file(dir.file("status")), "0\n");
  EXPECT_EQ(pages_and_first_box(read_file(dir.file("piped.pdf"))), turned);

  const std::string old = "what the log held\n";
  fixtures::write_file(dir.file("log.pdf"), old);
  struct stat before, after;
  stat(dir.file("log.pdf").c_str(), &before);
  for (const char* redirect :
       {"/dev/stdout >> log.pdf", "/proc/self/fd/1 >> log.pdf", "/dev/fd/3 3>> log.pdf"}) {
    SCOPED_TRACE(redirect);
    const size_t size = read_file(dir.file("log.pdf")).size();
    run = fixtures::run_shell("cd '" + dir.path() + "' && " + tool + redirect);
    EXPECT_EQ(run.status, 0) << run.out;
    const std::string log = read_file(dir.file("log.pdf"));
    EXPECT_EQ(log.substr(0, old.size()), old);
    EXPECT_EQ(pages_and_first_box(log.substr(size)), turned);
  }
  stat(dir.file("log.pdf").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);

  run = fixtures::run_shell("cd '" + dir.path() + "' && exec 3> gone.pdf && rm gone.pdf && " +
                            tool + "/dev/fd/3");
  EXPECT_EQ(run.status, 0) << run.out;
  // A descriptor that is not open fails like any output that cannot be
  // written, and so does one open on the input, which is still being read.
  // Low numbers too, which the run's own descriptors would take (the
  // input takes 3, with every descriptor above the standard ones closed).
  for (const std::string fd : {"4", "5", "9"}) {
    run = fixtures::run_shell(tool + "/dev/fd/" + fd + " 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, failed("Sys_error(\"/dev/fd/" + fd + ": Bad file descriptor\")"));
  }
  const std::string input = read_file(dir.file("in.pdf"));
  run = fixtures::run_shell(tool + "/dev/fd/9 9<>'" + dir.file("in.pdf") + "'");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, failed("Sys_error(\"/dev/fd/9: Invalid argument\")"));
  EXPECT_TRUE(read_file(dir.file("in.pdf")) == input);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.pdf", "log.pdf", "piped.pdf", "status"}));
}

}  // namespace
