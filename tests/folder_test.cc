// The lines the README gives for converting a folder, run as they stand:
// on this machine, and spread over several, which an OpenSSH server of the
// test's own stands in for on loopback addresses: every document sent
// there and back with rsync, or read and written in a folder every
// machine reaches.
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "loopback_ssh.h"

namespace {

using fixtures::lines_after;
using fixtures::LoopbackSsh;
using fixtures::read_file;
using fixtures::TempDir;

// The indented lines that follow the line `<!-- marker -->` in the README.
std::string readme_lines(const std::string& marker) {
  std::string lines;
  for (const auto& line : lines_after("README.md", "<!-- " + marker + " -->")) {
    if (line.compare(0, 4, "    ") != 0) break;
    lines += line.substr(4) + "\n";
  }
  return lines;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The example that follows the comment `marker` in the man page, as a
// shell reads it.
std::string man_page_lines(const std::string& marker) {
  std::string lines;
  for (const auto& line : lines_after("uprightify.1", ".\\\" " + marker)) {
    if (line == ".EE") break;
    if (line != ".EX") lines += line + "\n";
  }
  replace_all(lines, "\\(aq", "'");
  replace_all(lines, "\\-", "-");
  replace_all(lines, "\\e", "\\");
  return lines;
}

std::vector<std::string> entries_of(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A folder of documents: some to convert (a name with a space, a quote
// and a letter beyond ASCII among them, and one with nothing to turn), an
// encrypted one, one damaged beyond repair, and a file that is no PDF,
// which is left alone.
// Each converted as one run of the tool would convert it, into
// `expected/`; returns the failure list the lines should write.
std::string make_folder(const TempDir& dir) {
  mkdir(dir.file("pdfs").c_str(), 0755);
  mkdir(dir.file("expected").c_str(), 0755);
  const std::vector<std::string> good = {"wide.pdf", "it's wïde.pdf", "portrait.PDF"};
  fixtures::build_pdf(dir.file("pdfs/wide.pdf"), {{.contents = {fixtures::kDrawing}}, {}});
  fixtures::build_pdf(dir.file("pdfs/it's wïde.pdf"), {{}, {.mediabox = "[0 0 595 842]"}});
  fixtures::build_pdf(dir.file("pdfs/portrait.PDF"), {{.mediabox = "[0 0 595 842]"}});
  fixtures::build_pdf(dir.file("pdfs/locked.pdf"), {{}}, {.encrypt = true});
  fixtures::write_file(dir.file("pdfs/broken.pdf"), "%PDF-1.4\nnot a document at all\n");
  fixtures::write_file(dir.file("pdfs/notes.txt"), "not a PDF\n");
  std::string failures;
  for (const std::string name :
       {"wide.pdf", "it's wïde.pdf", "portrait.PDF", "locked.pdf", "broken.pdf"}) {
    auto run = fixtures::run_tool({dir.file("pdfs/" + name), dir.file("expected/" + name)});
    if (run.status == 0) continue;
    EXPECT_EQ(std::count(good.begin(), good.end(), name), 0) << name << ": " << run.out;
    // "Failed:\n<failure>\n\n", where the lines ran it as pdfs/<name>.
    std::string failure = run.out.substr(8, run.out.size() - 10);
    replace_all(failure, dir.path() + "/", "");
    failures += "pdfs/" + name + "\t" + failure + "\n";
  }
  EXPECT_EQ(sorted_lines(failures).size(), 2u) << failures;
  return failures;
}

// Runs `lines` in `dir` with the built tool first on the PATH and `dir`
// as the home folder, where parallel keeps what it notes of machines.
fixtures::Run run_lines(const TempDir& dir, const std::string& lines,
                        const std::string& environment = "") {
  const std::string bin =
      std::string(UPRIGHTIFY_BIN).substr(0, std::string(UPRIGHTIFY_BIN).rfind('/'));
  return fixtures::run_shell("cd '" + dir.path() + "' && HOME='" + dir.path() + "' && PATH='" +
                             bin + "':\"$PATH\" && export HOME PATH " + environment + " && " +
                             lines);
}

// Every good document converted, the same bytes as one run gives; every
// other listed with its failure, and nothing more.
void expect_converted(const TempDir& dir, const std::string& failures) {
  auto names = entries_of(dir.file("upright"));
  EXPECT_EQ(names, (std::vector<std::string>{"it's wïde.pdf", "portrait.PDF", "wide.pdf"}));
  for (const auto& name : names) {
    EXPECT_TRUE(read_file(dir.file("upright/" + name)) == read_file(dir.file("expected/" + name)))
        << name;
  }
  EXPECT_EQ(sorted_lines(read_file(dir.file("failed.txt"))), sorted_lines(failures));
}

TEST(Folder, TheManPageShowsTheReadmesLines) {
  for (const std::string marker :
       {"folder: one machine", "folder: several machines", "folder: shared storage"}) {
    SCOPED_TRACE(marker);
    EXPECT_NE(readme_lines(marker), "");
    EXPECT_EQ(man_page_lines(marker), readme_lines(marker));
  }
}

TEST(Folder, OneMachineKeepsGoingAndListsWhatFailed) {
  TempDir dir;
  const std::string failures = make_folder(dir);
  auto run = run_lines(dir, readme_lines("folder: one machine"));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  SCOPED_TRACE("parallel printed: " + run.out + run.err);
  expect_converted(dir, failures);
}

// The setting that has parallel, and rsync through it, reach the loopback
// machines, left out of the lines as a user's ~/.ssh/config is.
std::string reaching(const LoopbackSsh& machines, bool beta_refuses = false) {
  return "PARALLEL_SSH='" + machines.ssh(beta_refuses) + "'";
}

// Every path in the machines' home folders, each after its machine's name.
std::string homes_of(const LoopbackSsh& machines) {
  std::string paths;
  for (const std::string machine : {"alpha", "beta"}) {
    paths += fixtures::run_shell("find '" + machines.home(machine) + "' -mindepth 1 -printf '" +
                                 machine + ": %P\\n' | sort")
                 .out;
  }
  return paths;
}

// Gives each machine's home an empty ~/.parallel/tmp, the folder that
// parallel's own working folders (`--workdir ...`) share, as it is for a
// moment while a job makes its folder in it; returns what the homes then
// hold. The lines must leave the homes so: a cleanup that takes a folder
// it shares with another job takes it from under that job, whose document
// then fails as missing.
std::string homes_in_use(const LoopbackSsh& machines) {
  for (const std::string machine : {"alpha", "beta"}) {
    const std::string folder = machines.home(machine) + "/.parallel";
    auto made = fixtures::run_shell("mkdir -p '" + folder + "/tmp' && chown -R " +
                                    machines.account(machine) + ":" + machines.group() + " '" +
                                    folder + "'");
    EXPECT_EQ(made.status, 0) << made.err;
  }
  return homes_of(machines);
}

TEST(Folder, SeveralMachinesGiveTheSameFiles) {
  LoopbackSsh machines;
  if (!machines.unavailable().empty()) GTEST_SKIP() << machines.unavailable();
  // Each machine finds the tool where its login shell's startup file puts
  // it, as a command run through ssh does.
  for (const std::string machine : {"alpha", "beta"}) {
    auto found = fixtures::run_shell(machines.ssh() + " " + machine + " command -v uprightify");
    EXPECT_EQ(found.out, machines.tool() + "\n") << found.err;
  }
  TempDir dir;
  const std::string failures = make_folder(dir);
  const std::string homes = homes_in_use(machines);
  auto run = run_lines(dir, readme_lines("folder: several machines"), reaching(machines));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  SCOPED_TRACE("parallel printed: " + run.out + run.err);
  expect_converted(dir, failures);
  // Each job's folder is gone with its files, and nothing else is.
  EXPECT_EQ(homes_of(machines), homes);
  // Both machines were reached, each through the one connection -M
  // keeps: without it, every job logs in six times.
  const std::string log = machines.log();
  for (const std::string machine : {"alpha", "beta"}) {
    const std::string login = "Accepted publickey for " + machines.account(machine) + " ";
    int logins = 0;
    for (size_t at = log.find(login); at != std::string::npos; at = log.find(login, at + 1)) {
      ++logins;
    }
    EXPECT_GT(logins, 0) << machine;
    EXPECT_LT(logins, 6) << machine << " logged in to each time:\n" << log;
  }
}

// parallel keeps giving jobs to a machine that refuses the login, and
// each fails at once: its document gets no output and no line in
// failed.txt, but is named on standard error with ssh's refusal and
// counted in parallel's exit status, which pipefail passes on.
TEST(Folder, AMachineThatRefusesTheLoginLosesNoDocumentUnsaid) {
  LoopbackSsh machines;
  if (!machines.unavailable().empty()) GTEST_SKIP() << machines.unavailable();
  TempDir dir;
  const std::string failures = make_folder(dir);
  fixtures::write_file(dir.file("lines.sh"), readme_lines("folder: several machines"));
  auto run = run_lines(dir, "bash -o pipefail lines.sh", reaching(machines, true));
  SCOPED_TRACE("parallel printed: " + run.out + run.err);
  // ssh's refusal: "Permission denied", or, once OpenSSH 9.8 and later
  // holds failed logins against the address, the connection closed or
  // reset before it asks; either way, a line naming the machine.
  auto refused_on_beta = [&](const std::string& name) {
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("pdfs/" + name + "\t", 0) == 0 && line.find("127.0.0.3") != std::string::npos)
        return true;
    }
    return false;
  };
  int refused = 0, failed = 0;
  std::string listed;
  for (const auto& name : entries_of(dir.file("pdfs"))) {
    if (name == "notes.txt") continue;
    SCOPED_TRACE(name);
    const std::string converted = dir.file("expected/" + name);
    if (refused_on_beta(name)) {
      ++refused;
      EXPECT_FALSE(fixtures::exists(dir.file("upright/" + name)));
    } else if (fixtures::exists(converted)) {
      EXPECT_TRUE(read_file(dir.file("upright/" + name)) == read_file(converted));
    } else {
      ++failed;
      for (const auto& line : sorted_lines(failures)) {
        if (line.compare(0, name.size() + 6, "pdfs/" + name + "\t") == 0) listed += line + "\n";
      }
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(sorted_lines(read_file(dir.file("failed.txt"))), sorted_lines(listed));
  EXPECT_EQ(run.status, refused + failed);
}

// A folder every machine mounts: each job reads and writes it where it
// stands, and nothing travels. The test's folder, which both accounts
// may write through their group, stands in for the mount.
TEST(Folder, SharedStorageNeedsNothingMoved) {
  LoopbackSsh machines;
  if (!machines.unavailable().empty()) GTEST_SKIP() << machines.unavailable();
  TempDir dir;
  if (!fixtures::reachable_by_anyone(dir.path())) {
    GTEST_SKIP() << "the machines' accounts cannot reach " << dir.path();
  }
  const std::string failures = make_folder(dir);
  mkdir(dir.file("upright").c_str(), 0755);
  auto shared = fixtures::run_shell("cd '" + dir.path() + "' && chgrp -R " + machines.group() +
                                    " . && chmod -R go+rX . && chmod g+ws upright");
  ASSERT_EQ(shared.status, 0) << shared.err;
  const std::string homes = homes_in_use(machines);
  auto run = run_lines(dir, readme_lines("folder: shared storage"), reaching(machines));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  SCOPED_TRACE("parallel printed: " + run.out + run.err);
  expect_converted(dir, failures);
  // Written by the machines themselves, into the folder.
  for (const auto& name : entries_of(dir.file("upright"))) {
    struct stat st;
    ASSERT_EQ(stat(dir.file("upright/" + name).c_str(), &st), 0);
    const passwd* owner = getpwuid(st.st_uid);
    const std::string account = owner ? owner->pw_name : "";
    EXPECT_TRUE(account == machines.account("alpha") || account == machines.account("beta"))
        << name << ": " << account;
  }
  EXPECT_EQ(homes_of(machines), homes);
}

}  // namespace
