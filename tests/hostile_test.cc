// Inputs and surroundings meant to break the tool. For each it writes a
// correct output and exits 0, or prints its failure and exits 1; it never
// crashes, hangs, runs out of memory or loses a file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <zlib.h>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "fixtures.h"

namespace {

using fixtures::raw_pdf;
using fixtures::run_tool;
using fixtures::TempDir;

// Exits 0 with a file QPDF reads without complaint, or 1 with "Failed:"
// and no file.
void expect_clean_outcome(const TempDir& dir, const fixtures::Run& run, const std::string& output) {
  ASSERT_TRUE(run.status == 0 || run.status == 1) << "status " << run.status << "\n" << run.err;
  if (run.status == 0) {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(output.c_str());
    EXPECT_FALSE(QPDFPageDocumentHelper(pdf).getAllPages().empty());
    EXPECT_FALSE(pdf.anyWarnings()) << "QPDF finds fault with the output";
  } else {
    EXPECT_EQ(run.out.rfind("Failed:\n", 0), 0u) << run.out;
    EXPECT_FALSE(fixtures::exists(output));
  }
  for (const auto& name : dir.entries()) EXPECT_EQ(name.find(".uprightify-"), std::string::npos);
}

const std::string kCatalog = "<< /Type /Catalog /Pages 2 0 R >>";

TEST(Hostile, MalformedStructures) {
  const std::string deep_content = std::string(100000, '[') + std::string(100000, ']') + " q " +
                                   std::string(50000, '(') + std::string(50000, ')') + " Q";
  std::string deep_dict;
  for (int i = 0; i < 20000; ++i) deep_dict += "<< /A ";
  for (int i = 0; i < 20000; ++i) deep_dict += ">> ";
  std::string deep_tree;  // 3000 levels of /Pages nodes above one page
  std::vector<std::string> tree_objects = {kCatalog};
  for (int level = 0; level < 3000; ++level) {
    tree_objects.push_back("<< /Type /Pages /Count 1 /Kids [" + std::to_string(level + 3) +
                           " 0 R] >>");
  }
  tree_objects.push_back("<< /Type /Page /MediaBox [0 0 842 595] >>");
  const std::string huge = std::string(308, '9') + ".5";  // about 1e308
  const std::string largest = "17976931348623157" + std::string(292, '0') + ".0";
  auto cut_short = [](const std::string& repeated, int times) {
    std::string pdf = "%PDF-1.4\n1 0 obj\n" + kCatalog + "\nendobj\n";
    for (int i = 0; i < times; ++i) pdf += repeated;
    return pdf;
  };
  auto one_page = [](const std::string& entries) {
    return raw_pdf({kCatalog, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
                    "<< /Type /Page /Parent 2 0 R " + entries + " >>"});
  };
  struct Case {
    const char* name;
    std::string pdf;
  } cases[] = {
      {"deeply nested content",
       raw_pdf({kCatalog, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] /Contents 4 0 R >>",
                "<< /Length " + std::to_string(deep_content.size()) + " >>\nstream\n" +
                    deep_content + "\nendstream"})},
      {"deeply nested page dictionary",
       raw_pdf(
           {kCatalog, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] /Deep " + deep_dict + " >>"})},
      {"deep page tree", raw_pdf(tree_objects)},
      {"page tree that loops",
       raw_pdf({kCatalog, "<< /Type /Pages /Count 2 /Kids [3 0 R 2 0 R] >>",
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] >>"})},
      {"kids that loop through each other",
       raw_pdf({kCatalog, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
                "<< /Type /Pages /Parent 2 0 R /Count 1 /Kids [4 0 R] >>",
                "<< /Type /Pages /Parent 3 0 R /Count 1 /Kids [3 0 R] >>"})},
      {"an integer too large for any type",
       one_page("/MediaBox [0 0 99999999999999999999999999 595]")},
      {"a width that overflows", one_page("/MediaBox [-" + huge + " 0 " + huge +
                                          " 5] /CropBox [0 -" + huge + " 9 " + huge + "]")},
      {"a crop box whose turn overflows",
       one_page("/MediaBox [0 5" + std::string(306, '0') + ".0 " + huge + " 6" +
                std::string(306, '0') + ".0] /CropBox [0 -" + largest +
                " 9 5] /Annots [<< /Type /Annot /Subtype /Square "
                "/Rect [0 0 9 -" +
                largest + "] /QuadPoints [0 -" + largest + " 1 1 2 2 3 3] >>]")},
      {"words where numbers belong", one_page("/MediaBox [0 0 842 595] /CropBox [0 0 1e400 nan]")},
      {"not a number in a box", one_page("/MediaBox [0 0 nan 595]")},
      // Cut short, with the catalog to be found; every trailer, or every
      // cross-reference stream, opens a string it never closes.
      {"trailers with strings left open", cut_short("trailer<<(", 20000)},
      {"cross-reference streams with strings left open",
       cut_short("3 0 obj << /Type /XRef (", 10000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fixtures::write_file(dir.file("in.pdf"), c.pdf);
    auto run = run_tool({dir.file("in.pdf"), dir.file("out.pdf")});
    expect_clean_outcome(dir, run, dir.file("out.pdf"));
    RecordProperty(c.name, run.status == 0 ? "converted" : run.out.substr(8, run.out.size() - 10));
  }
}

// A Flate stream of `size` zero bytes, built from one compressed megabyte
// repeated: a full flush makes each copy stand alone.
std::string zeros_deflated(size_t megabytes, uLong& adler) {
  const std::string zeros(1 << 20, '\0');
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  auto run = [&](const std::string& in, int flush) {
    std::string out(deflateBound(&zs, in.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, flush);
    out.resize(out.size() - zs.avail_out);
    return out;
  };
  const std::string block = run(zeros, Z_FULL_FLUSH);
  const std::string last = run("", Z_FINISH);
  deflateEnd(&zs);
  std::string data = "\x78\xda";
  adler = 1;
  const uLong one =
      adler32(1, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
  for (size_t i = 0; i < megabytes; ++i) {
    data += block;
    adler = adler32_combine(adler, one, static_cast<z_off_t>(zeros.size()));
  }
  data += last;
  for (int shift = 24; shift >= 0; shift -= 8) data += static_cast<char>((adler >> shift) & 0xff);
  return data;
}

// The largest inputs run in the plain build only: what they prove is that
// time and memory stay bounded at scale, which the sanitizers' own cost
// hides, while memory errors show as well on small inputs, which the
// sanitized build and the fuzzers run.
#ifdef UPRIGHTIFY_SANITIZED
#define SKIP_WHEN_SANITIZED() GTEST_SKIP() << "a largest input: the plain build runs it"
#else
#define SKIP_WHEN_SANITIZED()
#endif

TEST(Hostile, ContentThatInflatesToMoreThanAGigabyte) {
  SKIP_WHEN_SANITIZED();
  TempDir dir;
  uLong adler = 0;
  const std::string bomb = zeros_deflated(1100, adler);
  fixtures::write_file(
      dir.file("in.pdf"),
      raw_pdf({kCatalog, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] /Contents 4 0 R >>",
               "<< /Length " + std::to_string(bomb.size()) + " /Filter /FlateDecode >>\nstream\n" +
                   bomb + "\nendstream"}));
  auto run = run_tool({dir.file("in.pdf"), dir.file("out.pdf")});
  EXPECT_EQ(run.status, 0) << run.out;
  // Time is spent, memory is not: the drawing is never held whole.
#ifndef UPRIGHTIFY_SANITIZED
  EXPECT_LT(fixtures::last_peak_kib(), 200 * 1024);
#endif
  QPDF pdf;
  pdf.processFile(dir.file("out.pdf").c_str());
  auto content = QPDFPageDocumentHelper(pdf).getAllPages().at(0).getPageContents().at(0);
  EXPECT_EQ(content.getDict().getKey("/Filter").unparse(), "/FlateDecode");
  EXPECT_LT(content.getDict().getKey("/Length").getIntValue(),
            static_cast<long long>(bomb.size()) + 100);
}

TEST(Hostile, AHundredThousandPages) {
  SKIP_WHEN_SANITIZED();
  TempDir dir;
  fixtures::build_pdf(
      dir.file("in.pdf"), {}, {.extend = [](QPDF& pdf) {
        auto tree = pdf.getRoot().getKey("/Pages");
        auto kids = tree.getKey("/Kids");
        auto content = pdf.newStream("0 0 m 842 595 l S");
        for (int i = 0; i < 100000; ++i) {
          auto page = QPDFObjectHandle::parse(i % 2 ? "<< /Type /Page /MediaBox [0 0 595 842] >>"
                                                    : "<< /Type /Page /MediaBox [0 0 842 595] >>");
          page.replaceKey("/Contents", content);
          page.replaceKey("/Parent", tree);
          kids.appendItem(pdf.makeIndirectObject(page));
        }
        tree.replaceKey("/Count", QPDFObjectHandle::newInteger(100000));
      }});
  auto run = run_tool({dir.file("in.pdf"), dir.file("out.pdf")});
  ASSERT_EQ(run.status, 0) << run.out;
  QPDF pdf;
  pdf.processFile(dir.file("out.pdf").c_str());
  auto pages = QPDFPageDocumentHelper(pdf).getAllPages();
  ASSERT_EQ(pages.size(), 100000u);
  EXPECT_EQ(fixtures::box_text(pages[0]), "[ 0 0 595 842 ]");
  EXPECT_EQ(fixtures::box_text(pages[99999]), "[ 0 0 595 842 ]");
}

TEST(Hostile, InputsThatAreNotFiles) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // Nobody writes to the FIFO: the tool must not wait for ever.
  auto run = run_tool({dir.file("fifo"), dir.file("out.pdf")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.rfind("Failed:\nPdf.PDFError(", 0), 0u) << run.out;
  EXPECT_FALSE(fixtures::exists(dir.file("out.pdf")));

  // A PDF that arrives through a FIFO is converted like any other. Held
  // open for reading here, the FIFO keeps what is written to it (less than
  // it can hold) after the writer is gone, for the tool to read whenever
  // it opens it: no race with the writer.
  fixtures::build_pdf(dir.file("in.pdf"), {{}});
  const std::string bytes = fixtures::read_file(dir.file("in.pdf"));
  ASSERT_LT(bytes.size(), 65536u);
  int keep = open(dir.file("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  int writer = open(dir.file("fifo").c_str(), O_WRONLY);
  ASSERT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(writer);
  run = run_tool({dir.file("fifo"), dir.file("out.pdf")});
  close(keep);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(fixtures::exists(dir.file("out.pdf")));
}

TEST(Hostile, OutputsThatCannotBeReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  TempDir dir;
  if (!fixtures::reachable_by_anyone(dir.path()))
    GTEST_SKIP() << "nobody cannot reach " << dir.path();
  fixtures::build_pdf(dir.file("in.pdf"), {{}});
  chmod(dir.path().c_str(), 0755);  // nobody may not create files here
  // The build may sit in a private folder: nobody runs a copy from here.
  std::filesystem::copy_file(UPRIGHTIFY_BIN, dir.file("uprightify"));
  chmod(dir.file("uprightify").c_str(), 0755);
  fixtures::write_file(dir.file("open.pdf"), "old");
  chmod(dir.file("open.pdf").c_str(), 0666);
  fixtures::write_file(dir.file("locked.pdf"), "old");
  chmod(dir.file("locked.pdf").c_str(), 0444);
  chmod(dir.file("in.pdf").c_str(), 0644);
  for (const char* name : {"open.pdf", "locked.pdf", "new.pdf"}) {
    SCOPED_TRACE(name);
    auto run = fixtures::run_program({dir.file("uprightify"), dir.file("in.pdf"), dir.file(name)},
                                     {.unprivileged = true});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Failed:\nSys_error(\"" + dir.file(name) + ": Permission denied\")\n\n");
  }
  EXPECT_EQ(fixtures::read_file(dir.file("open.pdf")), "old");
  EXPECT_EQ(fixtures::read_file(dir.file("locked.pdf")), "old");
  EXPECT_EQ(dir.entries(),
            (std::vector<std::string>{"in.pdf", "locked.pdf", "open.pdf", "uprightify"}));
}

TEST(Hostile, SameFileThroughASymbolicLink) {
  TempDir dir;
  fixtures::build_pdf(dir.file("doc.pdf"), {{}});
  symlink("doc.pdf", dir.file("link.pdf").c_str());
  auto run = run_tool({dir.file("doc.pdf"), dir.file("link.pdf")});
  ASSERT_EQ(run.status, 0) << run.out;
  struct stat st;
  ASSERT_EQ(lstat(dir.file("link.pdf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  QPDF pdf;
  pdf.processFile(dir.file("doc.pdf").c_str());
  EXPECT_EQ(fixtures::box_text(QPDFPageDocumentHelper(pdf).getAllPages().at(0)), "[ 0 0 595 842 ]");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"doc.pdf", "link.pdf"}));
}

// Many runs into one folder side by side, a few per core at a time (more
// would only wait for a core, and invite the out-of-memory killer): each
// ends cleanly with its own output, and none leaves a file behind.
TEST(Hostile, TwoHundredRunsSideBySideIntoOneFolder) {
  namespace fs = std::filesystem;
  std::vector<std::string> inputs;
  if (fs::is_directory(CORPUS_DIR)) {
    for (auto& entry : fs::recursive_directory_iterator(CORPUS_DIR)) {
      if (entry.path().extension() == ".pdf" && entry.file_size() < 200000)
        inputs.push_back(entry.path());
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) GTEST_SKIP() << "no corpus";
  TempDir dir;
  const size_t at_once = 4 * std::max(1u, std::thread::hardware_concurrency());
  std::map<pid_t, int> running;  // process, run
  std::vector<int> statuses(200, -1);
  auto wait_for_one = [&] {
    int status = 0;
    pid_t pid = waitpid(-1, &status, 0);
    statuses[running.at(pid)] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    running.erase(pid);
  };
  for (int i = 0; i < 200; ++i) {
    if (running.size() >= at_once) wait_for_one();
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      const std::string input = inputs[i % inputs.size()];
      const std::string output = dir.file("out-" + std::to_string(i) + ".pdf");
      execl(UPRIGHTIFY_BIN, UPRIGHTIFY_BIN, input.c_str(), output.c_str(), nullptr);
      _exit(127);
    }
    running[pid] = i;
  }
  while (!running.empty()) wait_for_one();
  std::map<std::string, std::optional<size_t>> page_counts;  // input -> its pages, by others
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(inputs[i % inputs.size()]);
    const std::string output = dir.file("out-" + std::to_string(i) + ".pdf");
    ASSERT_TRUE(statuses[i] == 0 || statuses[i] == 1) << statuses[i];
    if (statuses[i] == 1) {
      EXPECT_FALSE(fixtures::exists(output));
      continue;
    }
    // Counted by readers other than the tool, whose own reading of a
    // damaged input would agree with a run that lost a page.
    const std::string& input = inputs[i % inputs.size()];
    if (!page_counts.contains(input)) page_counts[input] = fixtures::independent_page_count(input);
    const auto expected = page_counts[input];
    if (!expected) {
      ADD_FAILURE() << "no two readers other than the tool agree on the input's pages";
      continue;
    }
    QPDF out;
    out.processFile(output.c_str());
    EXPECT_EQ(QPDFPageDocumentHelper(out).getAllPages().size(), *expected);
  }
  for (const auto& name : dir.entries()) EXPECT_EQ(name.rfind("out-", 0), 0u) << name;
}

// zlib short of memory where QPDF's writer, or the tool itself, compresses
// a turned page: whether QPDF reports it or passes it on, the run ends as
// "Out of memory", with no output.
TEST(Hostile, CompressionShortOfMemory) {
#ifdef UPRIGHTIFY_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime must be the first library loaded";
#endif
  auto sign = [](QPDF& pdf) {
    auto field = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /FT /Sig /T (s) /V << /Type /Sig /ByteRange [0 1 2 3] /Contents <00> >> >>"));
    pdf.getRoot().replaceKey("/AcroForm", QPDFObjectHandle::newDictionary(
                                              {{"/Fields", QPDFObjectHandle::newArray({field})}}));
  };
  for (bool signed_file : {false, true}) {
    SCOPED_TRACE(signed_file ? "signed: an update" : "a new file");
    TempDir dir;
    // Drawing that must be restored before it is turned is written
    // decoded, for the writer to compress.
    fixtures::build_pdf(dir.file("in.pdf"), {{.contents = {"Q 0 0 m 9 9 l S"}}},
                        {.extend = signed_file ? std::function<void(QPDF&)>(sign) : nullptr});
    auto run = fixtures::run_shell("LD_PRELOAD='" DEFLATE_FAILS "' '" UPRIGHTIFY_BIN "' '" +
                                   dir.file("in.pdf") + "' '" + dir.file("out.pdf") + "'");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Failed:\nOut of memory\n\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.pdf"});
  }
}

// Short of memory, the tool converts with every object intact or says
// "Out of memory"; never a file with an object lost, nor one called
// damaged, nor a crash that leaves its temporary file behind. Each file
// holds three landscape pages and one large object: a string (big
// metadata, form data, an attachment) under the catalog, in one object
// stream that QPDF must inflate whole; or an uncompressed image of noise,
// which the writer must compress into a buffer as large. Each is written
// to a file and, where nothing can be taken back, to a pipe.
TEST(Hostile, ShortOfMemory) {
#ifdef UPRIGHTIFY_SANITIZED
  GTEST_SKIP() << "address-space limits mean nothing under AddressSanitizer, which reserves "
                  "terabytes of it";
#endif
  const size_t big = 80u << 20;
  auto big_string = [big](QPDF& pdf) {
    auto data = pdf.makeIndirectObject(QPDFObjectHandle::newString(std::string(big, 'a')));
    pdf.getRoot().replaceKey("/Big", data);
  };
  auto big_image = [big](QPDF& pdf) {
    auto image = pdf.newStream(fixtures::noise(big));
    image.replaceDict(QPDFObjectHandle::parse(
        "<< /Type /XObject /Subtype /Image /Width 4096 /Height 6826 /ColorSpace /DeviceRGB "
        "/BitsPerComponent 8 >>"));
    image.setFilterOnWrite(false);  // written uncompressed
    pdf.getRoot().replaceKey("/Big", image);
  };
  auto big_size = [](QPDF& pdf) {
    auto data = pdf.getRoot().getKey("/Big");
    return data.isStream() ? data.getStreamData()->getSize() : data.getStringValue().size();
  };
  struct Case {
    const char* name;
    std::function<void(QPDF&)> extend;
    bool object_streams;
    // Here, the first limit runs short while the file is opened, the last
    // has room to spare, and those between once ended in a file without
    // the large object, or in an abort that left the temporary file, or
    // (for the string) in a file called damaged or a thread that failed.
    std::vector<long> file_limits_mib, pipe_limits_mib;
  } cases[] = {
      {"string", big_string, true, {40, 100, 250, 400, 525, 575, 2048}, {}},
      {"image", big_image, false, {50, 100, 125, 2048}, {75, 175, 2048}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fixtures::build_pdf(dir.file("in.pdf"), {{}, {}, {}},
                        {.object_streams = c.object_streams, .extend = c.extend});
    for (bool to_pipe : {false, true}) {
      const auto& limits = to_pipe ? c.pipe_limits_mib : c.file_limits_mib;
      const std::string output = to_pipe ? "/dev/stdout" : dir.file("out.pdf");
      for (long mib : limits) {
        SCOPED_TRACE(testing::Message() << output << ", " << mib << " MiB");
        auto run = run_tool({dir.file("in.pdf"), output}, {.address_space = mib << 20});
        EXPECT_EQ(run.status, mib == limits.front() ? 1 : mib == limits.back() ? 0 : run.status);
        if (run.status == 0) {
          QPDF pdf;
          const std::string bytes = to_pipe ? run.out : fixtures::read_file(output);
          pdf.processMemoryFile("out.pdf", bytes.data(), bytes.size());
          EXPECT_EQ(big_size(pdf), big);
          EXPECT_EQ(QPDFPageDocumentHelper(pdf).getAllPages().size(), 3u);
          EXPECT_FALSE(pdf.anyWarnings());
          std::remove(dir.file("out.pdf").c_str());
        } else {
          // Written directly, what was written stays, and the failure follows.
          EXPECT_EQ(run.status, 1) << run.err;
          const std::string failed = "Failed:\nOut of memory\n\n";
          ASSERT_GE(run.out.size(), failed.size());
          EXPECT_EQ(run.out.substr(run.out.size() - failed.size()), failed);
          if (!to_pipe) {
            EXPECT_EQ(run.out, failed);
          }
        }
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.pdf"});
      }
    }
  }
}

}  // namespace
