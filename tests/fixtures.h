// Helpers for end-to-end tests: small PDFs built on the spot, runs of the
// built binary, and scratch folders.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

namespace fixtures {

// Something to see in every corner of an 842 x 595 page, so that a wrong
// turn or a wrong crop shows: a red band along the top edge, a blue square
// at the bottom left, a line between.
inline const std::string kDrawing =
    "1 0 0 rg 0 555 842 40 re f 0 0 1 rg 20 20 120 120 re f "
    "0 g 4 w 200 100 m 700 450 l S";

struct PageShape {
  std::string mediabox = "[0 0 842 595]";  // "": the page has none of its own
  std::vector<std::string> contents = {"0 0 m 100 100 l S"};
  std::string extra;  // more page entries, e.g. "/Rotate 90"
};

struct Options {
  std::string tree_extra;  // entries of the root /Pages node, e.g. an inherited box
  bool encrypt = false;    // AES-256, with an empty user password unless given
  std::string user_password;
  bool rc4 = false;                   // RC4 128 instead
  bool object_streams = false;        // objects in object streams, a cross-reference stream
  std::function<void(QPDF&)> extend;  // last changes before writing
};

void build_pdf(const std::string& path, const std::vector<PageShape>& pages,
               const Options& options = {});

struct Run {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

struct Limits {
  std::optional<long> file_size;      // RLIMIT_FSIZE, as a full disk would
  std::optional<long> address_space;  // RLIMIT_AS, as a small container would
  bool unprivileged = false;          // run as nobody when the tests run as root
  // The last thing the child does before it starts the program, as the
  // user it runs as: e.g. a seccomp filter of the test's own.
  std::function<void()> in_child;
};

// Runs the built uprightify with `args`.
Run run_tool(const std::vector<std::string>& args, const Limits& limits = {});

// Runs the program argv[0] with the rest as its arguments.
Run run_program(const std::vector<std::string>& argv, const Limits& limits = {});

// Peak resident memory of the last run_tool, in KiB.
long last_peak_kib();

// A PDF written out by hand: object i + 1 is objects[i], object 1 is the
// catalog, and `trailer_extra` more trailer entries. For inputs that QPDF
// would not write.
std::string raw_pdf(const std::vector<std::string>& objects, const std::string& trailer_extra = "");

// Runs a shell command, returning its exit status and standard output.
Run run_shell(const std::string& command);

// How many pages `pdf` has, by readers other than the tool's: poppler
// (pdfinfo), MuPDF (mutool show) and QPDF where it reads the file as it
// stands, with no repair and no warning. A reader that fails says nothing;
// the count is the one at least two readers give and none contradicts.
// Nothing where they differ or fewer than two read the file: poppler and
// MuPDF repair damaged files each their own way, and both take a page
// tree's /Count at its word, which QPDF's walk of the tree checks. What
// the tool writes is to be held against this, not against its own reading
// of the input, which would pass a recovery that lost a page.
std::optional<size_t> independent_page_count(const std::string& pdf);

// A fresh folder under $TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::vector<std::string> entries() const;  // names, sorted

 private:
  std::string path_;
};

// A throwaway certificate in a throwaway NSS database, made once.
class Signer {
 public:
  static Signer& get();
  // Signs `in` into `out` as a signature field on the first page.
  void sign(const std::string& in, const std::string& out);
  // What pdfsig says of the signatures of `pdf`.
  std::string verify(const std::string& pdf);

 private:
  Signer();
  TempDir dir_;
};

std::string read_file(const std::string& path);
// The lines of the source file `name` (e.g. "README.md") that follow the
// line `marker`.
std::vector<std::string> lines_after(const std::string& name, const std::string& marker);

// `bytes` bytes of noise, the same on every call: no compressor shrinks it.
std::string noise(size_t bytes);
void write_file(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);
// Whether every folder above `path` lets anyone through, so that another
// user can reach it.
bool reachable_by_anyone(const std::string& path);

// What is unsound in `output`, converted from `input`: what qpdf --check
// finds fault with (a warning as much as an error), or a page count other
// than the one poppler reads in the input (or `pages`, where given: for an
// input poppler cannot read). Empty where there is nothing.
std::string unsound_output(const std::string& input, const std::string& output,
                           std::optional<int> pages = std::nullopt);

// What the tool writes before the drawing of a page whose top edge is y1.
std::string turn_prefix(double y1);

// The page's content streams decoded and joined with newlines.
std::string page_content(QPDFPageObjectHelper& page);

// The page's own /MediaBox as unparsed text, e.g. "[ 0 0 595 842 ]".
std::string box_text(QPDFPageObjectHelper& page, const char* key = "/MediaBox");

}  // namespace fixtures
