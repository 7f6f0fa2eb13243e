// Where the output lands and what it is to others: links followed only
// where the kernel follows them, a replaced file the same file to
// everyone but for its bytes, a new file made as the shell makes one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

using fixtures::exists;
using fixtures::read_file;
using fixtures::run_shell;
using fixtures::run_tool;
using fixtures::TempDir;

constexpr uid_t kNobody = 65534;

std::string failed(const std::string& printed) { return "Failed:\n" + printed + "\n\n"; }

bool is_pdf(const std::string& path) { return read_file(path).rfind("%PDF-", 0) == 0; }

std::string link_text(const std::string& path) {
  char text[4096];
  ssize_t n = readlink(path.c_str(), text, sizeof text);
  return n < 0 ? "" : std::string(text, static_cast<size_t>(n));
}

// Temporary outputs left anywhere under `folder`.
std::vector<std::string> temp_files(const std::string& folder) {
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(".uprightify-", 0) == 0) {
      left.push_back(entry.path());
    }
  }
  return left;
}

// What open(path, O_WRONLY) fails with: 0 where it opens.
int kernel_refusal(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

// A kernel setting turned to `value` for the scope's duration and then
// restored, where the process may set it.
class KernelSetting {
 public:
  KernelSetting(std::string file, const std::string& value) : file_(std::move(file)) {
    before_ = read_file(file_);
    std::ofstream out(file_);
    set_ = !before_.empty() && (out << value << "\n").flush() && read_file(file_) == value + "\n";
  }
  ~KernelSetting() {
    if (set_) std::ofstream(file_) << before_;
  }
  bool set() const { return set_; }

 private:
  std::string file_, before_;
  bool set_ = false;
};

// A link planted in a sticky, world-writable folder, as the system's
// temporary folder is, pointing at a file that exists and at a name that
// does not. The kernel refuses to follow it when another user owns it
// (as root the test makes sure it does); the tool must refuse then, and
// write through exactly where the kernel follows.
TEST(Output, LinksInSharedFoldersOnlyWhereTheKernelFollowsThem) {
  KernelSetting protect("/proc/sys/fs/protected_symlinks", "1");
  const bool can_plant = protect.set() && geteuid() == 0;
  TempDir dir;
  fixtures::build_pdf(dir.file("in.pdf"), {{}});
  const std::string shared = dir.file("shared");
  mkdir(shared.c_str(), 0700);
  chmod(shared.c_str(), 01777);
  for (bool foreign : {false, true}) {
    if (foreign && !can_plant) continue;
    for (bool existing : {true, false}) {
      const std::string name = std::string(foreign ? "foreign" : "own") + "-" +
                               (existing ? "existing" : "missing") + ".pdf";
      SCOPED_TRACE(name);
      const std::string victim = dir.file("victim-" + name);
      if (existing) fixtures::write_file(victim, "precious");
      const std::string link = shared + "/" + name;
      ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
      if (foreign) {
        ASSERT_EQ(lchown(link.c_str(), kNobody, kNobody), 0);
      }

      const int refusal = kernel_refusal(link);
      if (foreign) {
        ASSERT_EQ(refusal, EACCES) << "the kernel follows the planted link";
      }
      auto run = run_tool({dir.file("in.pdf"), link});
      if (refusal == EACCES) {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, failed("Sys_error(\"" + link + ": Permission denied\")"));
        EXPECT_EQ(exists(victim), existing);
        EXPECT_EQ(read_file(victim), existing ? "precious" : "");
      } else {
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_TRUE(is_pdf(victim));
      }
      EXPECT_EQ(link_text(link), victim);
      EXPECT_EQ(temp_files(dir.path()), std::vector<std::string>{});
    }
  }
  if (!can_plant)
    GTEST_SKIP() << "only root can plant another user's link and turn the "
                    "kernel's link protection on; own links were checked";
}

// Links the kernel follows are written through, and stay links: the file
// at their end is replaced, or made where there is none yet, in the
// folder the last link leads to, every relative link read from its own.
TEST(Output, LinksTheKernelFollowsAreWrittenThrough) {
  TempDir dir;
  fixtures::build_pdf(dir.file("in.pdf"), {{}});
  mkdir(dir.file("sub").c_str(), 0755);
  mkdir(dir.file("other").c_str(), 0755);
  struct Case {
    const char* output;
    std::vector<std::pair<std::string, std::string>> links;  // name, text
    const char* target;
    bool existing;
  } cases[] = {
      {"own.pdf", {{"own.pdf", "own-target.pdf"}}, "own-target.pdf", true},
      {"absolute.pdf",
       {{"absolute.pdf", dir.file("other/absolute.pdf")}},
       "other/absolute.pdf",
       true},
      {"chain.pdf",
       {{"chain.pdf", "sub/chain.pdf"}, {"sub/chain.pdf", "../other/chain.pdf"}},
       "other/chain.pdf",
       true},
      {"dangling.pdf", {{"dangling.pdf", "other/dangling.pdf"}}, "other/dangling.pdf", false},
      {"dangling-chain.pdf",
       {{"dangling-chain.pdf", "sub/dangling-chain.pdf"},
        {"sub/dangling-chain.pdf", "../other/dangling-chain.pdf"}},
       "other/dangling-chain.pdf",
       false},
      {"via/new.pdf", {{"via", "other"}}, "other/new.pdf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    for (const auto& [name, text] : c.links) symlink(text.c_str(), dir.file(name).c_str());
    if (c.existing) fixtures::write_file(dir.file(c.target), "old");
    auto run = run_tool({dir.file("in.pdf"), dir.file(c.output)});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(is_pdf(dir.file(c.target)));
    for (const auto& [name, text] : c.links) EXPECT_EQ(link_text(dir.file(name)), text);
  }
  EXPECT_EQ(temp_files(dir.path()), std::vector<std::string>{});
}

// A link changed while the output is written cannot send it elsewhere:
// it lands where the kernel led when the output was opened, whether the
// link changed is the output's own or a folder's on the way.
TEST(Output, LinkChangedWhileWritingSendsNothingElsewhere) {
#ifdef UPRIGHTIFY_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime must be the first library loaded";
#endif
  TempDir dir;
  fixtures::build_pdf(dir.file("in.pdf"), {{}});
  mkdir(dir.file("real").c_str(), 0755);
  mkdir(dir.file("decoy").c_str(), 0755);
  struct Case {
    const char *output, *link, *real, *decoy;
  } cases[] = {
      {"out.pdf", "out.pdf", "real/out.pdf", "decoy/out.pdf"},
      {"folder/out.pdf", "folder", "real", "decoy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    fixtures::write_file(dir.file("real/out.pdf"), "old");
    fixtures::write_file(dir.file("decoy/out.pdf"), "decoy");
    symlink(c.real, dir.file(c.link).c_str());
    symlink(c.decoy, dir.file("swap").c_str());
    auto run = run_shell("cd '" + dir.path() + "' && SWAP_FROM=swap SWAP_TO='" + c.link +
                         "' LD_PRELOAD='" LINK_SWAPPED "' '" UPRIGHTIFY_BIN "' in.pdf " + c.output);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(link_text(dir.file(c.link)), c.decoy);  // changed while the tool wrote
    EXPECT_TRUE(is_pdf(dir.file("real/out.pdf")));
    EXPECT_EQ(read_file(dir.file("decoy/out.pdf")), "decoy");
    std::remove(dir.file(c.link).c_str());
  }
  EXPECT_EQ(temp_files(dir.path()), std::vector<std::string>{});
}

// The output's name is opened as `>` opens it, then followed link by link
// to the folder to work in; the two must agree. A file put in place of
// the one the kernel opened, or where it found none, and a lookup that
// fails for any reason but "no such file", fail the run: nothing takes the
// place of a file the kernel did not lead to.
TEST(Output, WhatTheWalkCannotConfirmFailsTheRun) {
#ifdef UPRIGHTIFY_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime must be the first library loaded";
#endif
  TempDir dir;
  fixtures::build_pdf(dir.file("in.pdf"), {{}});
  const std::string replaced = "CHANGE_AFTER_OPEN=out.pdf CHANGE_FROM=other.pdf CHANGE_TO=out.pdf";
  struct Case {
    const char* what;
    bool existed;
    std::string change, printed, left;
  } cases[] = {
      {"a file put in place of the one opened", true, replaced,
       "Sys_error(\"out.pdf: Resource temporarily unavailable\")", "other"},
      {"a file put where none was", false, replaced,
       "Sys_error(\"out.pdf: Resource temporarily unavailable\")", "other"},
      {"a lookup that fails", false, "LOOKUP_FAILS=out.pdf",
       "Sys_error(\"out.pdf: Input/output error\")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(dir.file("out.pdf").c_str());
    if (c.existed) fixtures::write_file(dir.file("out.pdf"), "opened");
    fixtures::write_file(dir.file("other.pdf"), "other");
    auto run = run_shell("cd '" + dir.path() + "' && " + c.change +
                         " LD_PRELOAD='" NAMES_CHANGE "' '" UPRIGHTIFY_BIN "' in.pdf out.pdf");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, failed(c.printed));
    EXPECT_EQ(exists(dir.file("out.pdf")) ? read_file(dir.file("out.pdf")) : "", c.left);
    EXPECT_EQ(temp_files(dir.path()), std::vector<std::string>{});
  }
}

// Owner, group, mode (set-user-ID bit included), ACL and extended
// attributes, as `stat`, `getfacl` and `getfattr` show them, but the name.
std::string described(const TempDir& dir, const std::string& name) {
  std::string text = run_shell("cd '" + dir.path() + "' && stat -c '%u:%g %a' '" + name +
                               "' && getfacl '" + name + "' && getfattr -d -m - '" + name + "'")
                         .out;
  for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
    text.replace(at, name.size(), "FILE");
  }
  return text;
}

// A file given an ACL entry for another user, a group entry narrower than
// the mask, and an attribute of its own, owned by another user where the
// test runs as root: replaced in place, it is still the same file to all.
TEST(Output, ReplacedFileKeepsOwnerModeAclAndAttributes) {
  TempDir dir;
  fixtures::build_pdf(dir.file("in.pdf"), {{}});
  fixtures::write_file(dir.file("doc.pdf"), "old");
  if (geteuid() == 0) chown(dir.file("doc.pdf").c_str(), kNobody, kNobody);
  chmod(dir.file("doc.pdf").c_str(), 0640);
  auto marked = run_shell("cd '" + dir.path() +
                          "' && setfacl -m u:nobody:rw-,g::r--,m::rw- doc.pdf && chmod u+s doc.pdf "
                          "&& setfattr -n user.note -v 'kept as it was' doc.pdf");
  if (marked.status != 0) GTEST_SKIP() << "no ACL or user attributes here: " << marked.err;
  const std::string before = described(dir, "doc.pdf");
  ASSERT_NE(before.find("user:nobody:rw-"), std::string::npos) << before;

  auto run = run_tool({dir.file("in.pdf"), dir.file("doc.pdf")});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(is_pdf(dir.file("doc.pdf")));
  EXPECT_EQ(described(dir, "doc.pdf"), before);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"doc.pdf", "in.pdf"}));
}

// A new output is what `>` makes in the same folder under the same umask:
// the folder's default ACL where it has one, which the umask does not
// narrow, and the umask elsewhere.
TEST(Output, NewFileIsMadeAsTheShellMakesOne) {
  TempDir dir;
  fixtures::build_pdf(dir.file("in.pdf"), {{}});
  mkdir(dir.file("plain").c_str(), 0755);
  mkdir(dir.file("team").c_str(), 0755);
  auto shared = run_shell("setfacl -d -m u:nobody:rw-,g::r--,m::rw- '" + dir.file("team") + "'");
  if (shared.status != 0) GTEST_SKIP() << "no default ACL here: " << shared.err;
  for (const char* folder : {"plain", "team"}) {
    SCOPED_TRACE(folder);
    auto run = run_shell("umask 027 && cd '" + dir.file(folder) + "' && : > shell.pdf && '" +
                         UPRIGHTIFY_BIN + "' ../in.pdf tool.pdf");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(described(dir, std::string(folder) + "/tool.pdf"),
              described(dir, std::string(folder) + "/shell.pdf"));
  }
}

// Run by another user, who may write the file and its folder but not give
// the file its owner or a security attribute: the rest is kept, and what
// is not is said on standard error.
TEST(Output, WhatCannotBeKeptIsSaid) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a file a security attribute";
  TempDir dir;
  if (!fixtures::reachable_by_anyone(dir.path()))
    GTEST_SKIP() << "nobody cannot reach " << dir.path();
  chmod(dir.path().c_str(), 0755);
  fixtures::build_pdf(dir.file("in.pdf"), {{}});
  chmod(dir.file("in.pdf").c_str(), 0644);
  // The build may sit in a private folder: nobody runs a copy from here.
  std::filesystem::copy_file(UPRIGHTIFY_BIN, dir.file("uprightify"));
  chmod(dir.file("uprightify").c_str(), 0755);
  mkdir(dir.file("open").c_str(), 0755);
  chmod(dir.file("open").c_str(), 0777);
  const std::string doc = dir.file("open/doc.pdf");
  fixtures::write_file(doc, "old");
  chmod(doc.c_str(), 0666);
  auto marked = run_shell("setfattr -n user.note -v kept '" + doc +
                          "' && setfattr -n security.note " + "-v lost '" + doc + "'");
  if (marked.status != 0) GTEST_SKIP() << "no such attributes here: " << marked.err;

  auto run = fixtures::run_program({dir.file("uprightify"), dir.file("in.pdf"), doc},
                                   {.unprivileged = true});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "uprightify: setting owner for " + doc +
                         ": Operation not permitted\n"
                         "uprightify: setting group for " +
                         doc +
                         ": Operation not permitted\n"
                         "uprightify: setting attribute security.note for " +
                         doc + ": Operation not permitted\n");
  EXPECT_TRUE(is_pdf(doc));
  EXPECT_EQ(run_shell("getfattr -d -m - --absolute-names '" + doc + "'").out,
            "# file: " + doc + "\nuser.note=\"kept\"\n\n");
  struct stat st;
  stat(doc.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

}  // namespace
