/*
 * Makes PDFs for the tests, runs the tool and other programs on them, and judges what comes out.
 * Documents come from build_pdf, through QPDF, or from raw_pdf, which lays out the bytes itself.
 * The shell, the signing commands and the outside PDF readers all go through run_program, which
 * captures both output streams and records the child's peak memory in peak_kib. Page counts and
 * soundness are judged by programs other than the tool, so that its own reading of a file is not
 * the measure.
 */
#include "fixtures.h"

#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include <qpdf/Pl_Buffer.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "pdf_numbers.h"
#include "turned_content.h"

namespace fixtures {

namespace {

// Stands in, while QPDF writes the file, for a page's media box that is
// no box: QPDF 12's writer lists the pages and sets such a box to Letter.
// Each is put back in the written bytes, in the stand-in's room.
const std::string kBoxStandIn = "[9.9999990 9.9999991 9.9999992 9.9999993]";
// The same entry in the writer's spacing, key included, so that all of it can be overwritten. It
// is 53 characters long, which leaves 43 for a box after "/MediaBox ".
const std::string kBoxStandInWritten = "/MediaBox [ 9.9999990 9.9999991 9.9999992 9.9999993 ]";

bool is_box(const std::string& text) {
  try {
    return QPDFObjectHandle::parse(text).isRectangle();
  } catch (const std::exception&) {
    return false;  // a reference, which QPDF's listing takes for no box
  }
}

// The written file with each stand-in, in page order, replaced by the
// page's own entry (none where its box is ""), padded to the same length.
std::string boxes_put_back(std::string bytes, const std::vector<std::string>& boxes) {
  size_t at = 0;
  for (const auto& box : boxes) {
    at = bytes.find(kBoxStandInWritten, at);
    if (at == std::string::npos) throw std::runtime_error("a box stand-in went missing");
    std::string entry = box.empty() ? "" : "/MediaBox " + box;
    if (entry.size() > kBoxStandInWritten.size()) throw std::runtime_error("box too long: " + box);
    // Equal length keeps the offsets in the cross-reference table right. Spaces between dictionary
    // entries mean nothing, so an empty box simply leaves no /MediaBox.
    entry.resize(kBoxStandInWritten.size(), ' ');
    bytes.replace(at, entry.size(), entry);
  }
  return bytes;
}

}  // namespace

void build_pdf(const std::string& path, const std::vector<PageShape>& pages,
               const Options& options) {
  QPDF pdf;
  pdf.emptyPDF();
  QPDFObjectHandle tree = pdf.getRoot().getKey("/Pages");
  // The extra keys go in before /Kids is fetched, so pages are added to the array the tree then
  // holds. /Count is set after the pages and overrides one given here.
  if (!options.tree_extra.empty()) {
    auto extra = QPDFObjectHandle::parse("<< " + options.tree_extra + " >>");
    for (auto& [key, value] : extra.ditems()) tree.replaceKey(key, value);
  }
  QPDFObjectHandle kids = tree.getKey("/Kids");
  std::vector<std::string> stood_in;  // the boxes that are none, in page order
  for (const auto& shape : pages) {
    std::string text = "<< /Type /Page " + shape.extra;
    if (!is_box(shape.mediabox)) {
      stood_in.push_back(shape.mediabox);
      text += " /MediaBox " + kBoxStandIn;
    } else {
      text += " /MediaBox " + shape.mediabox;
    }
    auto page = QPDFObjectHandle::parse(text + " >>");
    auto streams = QPDFObjectHandle::newArray();
    for (const auto& content : shape.contents) streams.appendItem(pdf.newStream(content));
    // One stream is referred to directly, several go into an array, and a page without any gets no
    // /Contents.
    if (shape.contents.size() == 1) {
      page.replaceKey("/Contents", streams.getArrayItem(0));
    } else if (!shape.contents.empty()) {
      page.replaceKey("/Contents", streams);
    }
    page.replaceKey("/Parent", tree);
    kids.appendItem(pdf.makeIndirectObject(page));
  }
  tree.replaceKey("/Count", QPDFObjectHandle::newInteger(kids.getArrayNItems()));
  // Called once the pages and /Count are in place, so it can reach the pages through /Kids and
  // change anything before writing.
  if (options.extend) options.extend(pdf);

  QPDFWriter writer(pdf, path.c_str());
  // A fixed /ID in place of a generated one keeps it from differing between runs.
  writer.setStaticID(true);
  if (options.object_streams) writer.setObjectStreamMode(qpdf_o_generate);
  // rc4 counts only together with encrypt. Both branches set the owner password "owner" and grant
  // all permissions.
  if (options.encrypt && options.rc4) {
    writer.setR3EncryptionParametersInsecure(options.user_password.c_str(), "owner", true, true,
                                             true, true, true, true, qpdf_r3p_full);
  } else if (options.encrypt) {
    writer.setR6EncryptionParameters(options.user_password.c_str(), "owner", true, true, true, true,
                                     true, true, qpdf_r3p_full, true);
  }
  writer.write();
  if (stood_in.empty()) return;
  if (options.object_streams) throw std::runtime_error("no box to put back in an object stream");
  write_file(path, boxes_put_back(read_file(path), stood_in));
}

namespace {

// Overwritten by each run_program call, including those the helpers here make, so read it right
// after the run it is meant for.
long peak_kib = 0;

}  // namespace

// Runs argv[0], which must be a path because execv does not search PATH, and collects its output
// until it ends. The status is the exit code, or 128 plus the signal number: a child killed by
// signal 9 gives 137. 127 can mean the program could not be started, 126 that the privileges could
// not be dropped.
Run run_program(const std::vector<std::string>& argv, const Limits& limits) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (limits.file_size) {
      rlimit limit{static_cast<rlim_t>(*limits.file_size), static_cast<rlim_t>(*limits.file_size)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (limits.address_space) {
      rlimit limit{static_cast<rlim_t>(*limits.address_space),
                   static_cast<rlim_t>(*limits.address_space)};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (limits.unprivileged && geteuid() == 0) {
      // The group goes first: once the user id is given up, the process may no longer change its
      // group.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
    }
    // Runs last before the program starts, with the limits and the user already in force.
    if (limits.in_child) limits.in_child();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit ends the copy of the test process without running its
    // exit handlers or flushing its buffers a second time.
    _exit(127);
  }
  // The parent has to close its write ends, or the reads below would never see the end of the
  // output.
  close(out_pipe[1]);
  close(err_pipe[1]);
  Run run;
  // Both pipes are watched together. Draining one to its end first could hang: the child would
  // block on the other once that pipe is full.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_fds = 2;
  while (open_fds > 0) {
    poll(fds, 2, -1);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, so a finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  rusage usage{};
  // Waiting comes after the pipes are drained, so a child with much output can finish. wait4 gives
  // this child's own usage, where getrusage would give a figure for all children so far.
  wait4(pid, &status, 0, &usage);
  peak_kib = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

Run run_tool(const std::vector<std::string>& args, const Limits& limits) {
  std::vector<std::string> argv = {UPRIGHTIFY_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, limits);
}

long last_peak_kib() { return peak_kib; }

Run run_shell(const std::string& command) { return run_program({"/bin/sh", "-c", command}, {}); }

namespace {

// The "Pages:" line of pdfinfo.
std::optional<size_t> poppler_page_count(const std::string& pdf) {
  // env looks the program up in PATH. Where it is not installed env fails, and this reader simply
  // has no say in the count.
  auto run = run_program({"/usr/bin/env", "pdfinfo", pdf});
  if (run.status != 0) return std::nullopt;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    // rfind from position 0 tests for a line that starts with "Pages:"; stoul skips the blanks
    // before the number.
    if (line.rfind("Pages:", 0) == 0) return std::stoul(line.substr(6));
  }
  return std::nullopt;
}

// The "page N = ..." lines of `mutool show pdf pages`, which fails where a
// page the tree counts cannot be found.
std::optional<size_t> mupdf_page_count(const std::string& pdf) {
  auto run = run_program({"/usr/bin/env", "mutool", "show", pdf, "pages"});
  if (run.status != 0) return std::nullopt;
  size_t pages = 0;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) pages += line.rfind("page ", 0) == 0;
  return pages;
}

// Only a file QPDF reads as it stands: no rebuilt cross-reference table
// (it throws instead), no page tree it had to mend (it warns).
std::optional<size_t> unrepaired_qpdf_page_count(const std::string& pdf) {
  try {
    QPDF qpdf;
    qpdf.setAttemptRecovery(false);
    qpdf.setSuppressWarnings(true);
    qpdf.processFile(pdf.c_str());
    const size_t pages = QPDFPageDocumentHelper(qpdf).getAllPages().size();
    // Asked after the pages are listed, since a page tree is mended, with a warning, during that
    // listing.
    if (qpdf.anyWarnings()) return std::nullopt;
    return pages;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Needs at least two readers that give a count, and no disagreement among those that do. Counts of
// 3, none and 3 give 3; 3, 3 and 4 give nothing, and so does a lone 3.
std::optional<size_t> independent_page_count(const std::string& pdf) {
  std::optional<size_t> agreed;
  int readers = 0;
  for (auto count :
       {poppler_page_count(pdf), mupdf_page_count(pdf), unrepaired_qpdf_page_count(pdf)}) {
    if (!count) continue;
    if (agreed && *agreed != *count) return std::nullopt;
    agreed = count;
    ++readers;
  }
  if (readers < 2) return std::nullopt;
  return agreed;
}

// Numbers the objects from 1 in the order given, and the first must be the catalog, as the
// trailer's /Root points to it. The bodies are copied unparsed, so they may be as damaged as a
// test wants.
std::string raw_pdf(const std::vector<std::string>& objects, const std::string& trailer_extra) {
  std::string out = "%PDF-1.7\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char entry[32];
    // A cross-reference entry is exactly 20 bytes, with the blank before the newline counted. The
    // first object follows the 9-byte header, so its entry begins with 0000000009.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    out += entry;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R " +
         trailer_extra + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/uprightify-test-XXXXXX";
  // mkdtemp writes the name it chose over the X's, so `pattern` holds the real path afterwards. An
  // empty TMPDIR counts as unset.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code form does not throw on a failed removal, which in a destructor would end the
  // test program.
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  for (auto& entry : std::filesystem::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  // Directories are listed in no set order; sorting lets tests compare the names with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

std::string noise(size_t bytes) {
  std::string data(bytes, '\0');
  // A fixed start gives the same bytes on each run, and data that hardly compresses. It must not
  // be 0, from which these shifts would yield nothing but zeros.
  uint64_t x = 88172645463325252u;
  for (auto& c : data) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return data;
}

Signer& Signer::get() {
  // Created on first use and kept until the process ends, so the key and certificate are generated
  // once for all tests that sign.
  static Signer signer;
  return signer;
}

Signer::Signer() {
  // certutil takes its random seed from this file through -z, where it would otherwise ask for
  // keystrokes. The folder's random name makes the seed differ between runs.
  write_file(dir_.file("noise"), std::string(64, '\x5a') + dir_.path());
  auto run = run_shell("cd '" + dir_.path() +
                       "' && certutil -N -d sql:. --empty-password && "
                       "certutil -S -n signer -s 'CN=uprightify test' -x -t CT,C,C -k rsa -g 2048 "
                       "-d sql:. -z noise -v 12 2>&1");
  if (run.status != 0) throw std::runtime_error("certutil failed: " + run.out);
}

void Signer::sign(const std::string& in, const std::string& out) {
  auto run = run_shell("pdfsig -add-signature -nssdir 'sql:" + dir_.path() + "' -nick signer '" +
                       in + "' '" + out + "' 2>&1");
  if (run.status != 0) throw std::runtime_error("pdfsig failed: " + run.out);
}

std::string Signer::verify(const std::string& pdf) {
  // The exit status is dropped: callers get what pdfsig printed, complaints included, and judge by
  // the text.
  return run_shell("pdfsig -nssdir 'sql:" + dir_.path() + "' '" + pdf + "' 2>&1").out;
}

// A file that cannot be opened reads as an empty string, with no error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<std::string> lines_after(const std::string& name, const std::string& marker) {
  std::istringstream text(read_file(std::string(UPRIGHTIFY_SOURCE_DIR) + "/" + name));
  std::vector<std::string> lines;
  bool found = false;
  for (std::string line; std::getline(text, line);) {
    // The line is stored before the marker is looked for, so the marker itself is left out.
    // Without a marker the result is empty.
    if (found) lines.push_back(line);
    found = found || line == marker;
  }
  return lines;
}

void write_file(const std::string& path, const std::string& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // anyone reads it.
  std::ofstream(path, std::ios::binary) << bytes;
  // Every file a test writes by hand, most of them damaged on purpose,
  // can seed the road fuzzer: UPRIGHTIFY_FIXTURES_TO names a folder that
  // gets a copy of each, up to the fuzzer's largest input, named by its
  // contents.
  static const char* const copies = std::getenv("UPRIGHTIFY_FIXTURES_TO");
  if (copies && bytes.size() <= (1u << 20)) {
    char name[32];
    std::snprintf(name, sizeof name, "/%016zx.pdf", std::hash<std::string>{}(bytes));
    std::ofstream(std::string(copies) + name, std::ios::binary) << bytes;
  }
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link that leads nowhere still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

// Checks that other users may pass through each folder above the file: for /tmp/a/b.pdf that is
// /tmp/a, then /tmp. The root folder and the file's own permissions are not looked at.
bool reachable_by_anyone(const std::string& path) {
  for (auto folder = std::filesystem::path(path).parent_path();
       !folder.empty() && folder != folder.root_path(); folder = folder.parent_path()) {
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
  }
  return true;
}

namespace {

// The page count pdfinfo reads in `pdf`; nothing where it reads none.
std::optional<int> pages_poppler_reads(const std::string& pdf) {
  auto run = run_program({"/usr/bin/pdfinfo", pdf});
  const size_t at = run.out.find("\nPages:");
  if (run.status != 0 || at == std::string::npos) return std::nullopt;
  // The match is 7 characters with its newline; 8 also steps over the first blank, and stoi skips
  // the rest.
  return std::stoi(run.out.substr(at + 8));
}

}  // namespace

// Returns "" for a sound output, otherwise the first complaint. `pages` gives the expected count
// where the input's own is not to be asked of pdfinfo.
std::string unsound_output(const std::string& input, const std::string& output,
                           std::optional<int> pages) {
  auto check = run_program({"/usr/bin/qpdf", "--check", output});
  // Anything on the error stream counts against the file, even when qpdf exits with 0.
  if (check.status != 0 || check.out.find("WARNING") != std::string::npos || !check.err.empty()) {
    return "qpdf --check, status " + std::to_string(check.status) + ":\n" + check.out + check.err;
  }
  const auto expected = pages ? pages : pages_poppler_reads(input);
  if (!expected) return "pdfinfo reads no page count in the input";
  QPDF pdf;
  pdf.processFile(output.c_str());
  const auto written = QPDFPageDocumentHelper(pdf).getAllPages().size();
  if (written != static_cast<size_t>(*expected)) {
    return std::to_string(written) + " pages, where the input has " + std::to_string(*expected);
  }
  return "";
}

std::string turn_prefix(double y1) {
  // Built with the tool's own functions, so the expected text follows any change in how it writes
  // numbers.
  return uprightify::turn_prefix(uprightify::cm_operator(uprightify::quarter_turn_matrix(y1)));
}

std::string page_content(QPDFPageObjectHelper& page) {
  std::string joined;
  bool first = true;
  for (auto& stream : page.getPageContents()) {
    // Streams are joined by a newline, as one may end and the next begin in the middle of a line:
    // "q" and "Q" must not become "qQ".
    if (!first) joined += '\n';
    first = false;
    auto data = stream.getStreamData(qpdf_dl_generalized);
    joined.append(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
  }
  return joined;
}

std::string box_text(QPDFPageObjectHelper& page, const char* key) {
  // Reads the page's own entry and not an inherited one; a missing key gives "null".
  return page.getObjectHandle().getKey(key).unparse();
}

}  // namespace fixtures
