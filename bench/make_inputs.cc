// Writes the benchmark inputs, the same bytes on every run:
//   heavy.pdf  2000 landscape pages, ~50 KB of vector drawing each
//   mixed.pdf  5000 pages, portrait and landscape by turns, text in one font
//   deck.pdf   a 30-slide landscape deck with text, images, links, a gradient
//   many.pdf   100,000 pages: twenty copies of a mixed document of 5,000,
//              sharing their content streams as a page tool leaves them
//   folder/    300 small documents of 1 to 20 pages, as a folder of
//              office documents holds them: a third with nothing to turn
// With --damaged, only the damaged files, each shape at two sizes ten times
// apart (tests/damaged_shapes.h says what each is):
//   xref-words-{50k,500k}.pdf        one object header, then words /XRef
//   empty-trailers-{30k,300k}.pdf    lines trailer<<>>s
//   offset-zero-{1k,10k}.pdf         an object stream of 1,000 (10,000)
//                                    objects all at offset 0 of 1 MB
//                                    (10 MB) of spaces, deflated
//   many-pages-{10k,100k}.pdf        that many pages, no cross-reference
// With --seeds, the road fuzzer's seeds: every damaged shape, each under a
// megabyte.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include "damaged_shapes.h"

namespace {

constexpr int kFolderDocuments = 300;

// A small deterministic generator, so that inputs never depend on the
// standard library's choice of algorithm.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint32_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state_ >> 33);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }

 private:
  uint64_t state_;
};

struct Document {
  QPDF pdf;
  QPDFObjectHandle tree, kids;

  Document() {
    pdf.emptyPDF();
    tree = pdf.getRoot().getKey("/Pages");
    kids = tree.getKey("/Kids");
  }

  QPDFObjectHandle add_page(const char* box, const std::string& content,
                            QPDFObjectHandle resources) {
    return add_page(box, pdf.newStream(content), resources);
  }

  QPDFObjectHandle add_page(const char* box, QPDFObjectHandle content, QPDFObjectHandle resources) {
    auto page = QPDFObjectHandle::parse(std::string("<< /Type /Page /MediaBox ") + box + " >>");
    page.replaceKey("/Contents", content);
    page.replaceKey("/Resources", resources);
    page.replaceKey("/Parent", tree);
    auto indirect = pdf.makeIndirectObject(page);
    kids.appendItem(indirect);
    return indirect;
  }

  void write(const std::string& path) {
    tree.replaceKey("/Count", QPDFObjectHandle::newInteger(kids.getArrayNItems()));
    QPDFWriter writer(pdf, path.c_str());
    writer.setStaticID(true);
    writer.write();
  }
};

std::string drawing(Random& random, size_t bytes) {
  std::string ops = "0.5 w 1 J\n";
  while (ops.size() < bytes) {
    ops += std::to_string(random.below(100) / 100.0).substr(0, 4) + " " +
           std::to_string(random.below(100) / 100.0).substr(0, 4) + " 0.3 RG\n";
    ops += std::to_string(random.below(842)) + " " + std::to_string(random.below(595)) + " m\n";
    for (int i = 0; i < 6; ++i) {
      ops += std::to_string(random.below(842)) + "." + std::to_string(random.below(10)) + " " +
             std::to_string(random.below(595)) + "." + std::to_string(random.below(10)) + " " +
             (i % 2 ? "l\n"
                    : std::to_string(random.below(842)) + " " + std::to_string(random.below(595)) +
                          " " + std::to_string(random.below(842)) + " " +
                          std::to_string(random.below(595)) + " c\n");
    }
    ops += "S\n";
  }
  return ops;
}

std::string text(Random& random, int lines, int top) {
  static const char* words[] = {"quarterly", "revenue", "table", "report", "landscape", "figure",
                                "total",     "region",  "north", "south",  "margin"};
  std::string ops = "BT /F1 10 Tf 12 TL 50 " + std::to_string(top) + " Td\n";
  for (int i = 0; i < lines; ++i) {
    std::string line;
    for (int w = 0; w < 9; ++w) line += std::string(words[random.below(11)]) + " ";
    ops += "(" + line + ") Tj T*\n";
  }
  return ops + "ET\n";
}

QPDFObjectHandle font_resources(QPDF& pdf) {
  auto font = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
  auto resources = QPDFObjectHandle::parse("<< /Font << >> >>");
  resources.getKey("/Font").replaceKey("/F1", font);
  return pdf.makeIndirectObject(resources);
}

void heavy(const std::string& path) {
  Document doc;
  Random random(1);
  auto resources = doc.pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
  for (int i = 0; i < 2000; ++i) doc.add_page("[0 0 842 595]", drawing(random, 50000), resources);
  doc.write(path);
}

void mixed(const std::string& path) {
  Document doc;
  Random random(2);
  auto resources = font_resources(doc.pdf);
  for (int i = 0; i < 5000; ++i) {
    bool wide = i % 2 == 1;
    doc.add_page(wide ? "[0 0 842 595]" : "[0 0 595 842]", text(random, 40, wide ? 560 : 800),
                 resources);
  }
  doc.write(path);
}

void many(const std::string& path) {
  Document doc;
  Random random(4);
  auto resources = font_resources(doc.pdf);
  std::vector<QPDFObjectHandle> contents;
  for (int i = 0; i < 5000; ++i) {
    contents.push_back(doc.pdf.newStream(text(random, 40, i % 2 ? 560 : 800)));
  }
  for (int copy = 0; copy < 20; ++copy) {
    for (int i = 0; i < 5000; ++i) {
      doc.add_page(i % 2 ? "[0 0 842 595]" : "[0 0 595 842]", contents[i], resources);
    }
  }
  doc.write(path);
}

void deck(const std::string& path) {
  Document doc;
  Random random(3);
  auto resources = font_resources(doc.pdf);
  auto gradient = doc.pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 842 0] "
      "/Function << /FunctionType 2 /Domain [0 1] /C0 [0.9 0.95 1] /C1 [0.6 0.7 0.9] /N 1 >> >> "
      ">>"));
  resources.replaceKey("/Pattern", QPDFObjectHandle::newDictionary({{"/G", gradient}}));
  std::vector<QPDFObjectHandle> pages;
  for (int i = 0; i < 30; ++i) {
    std::string pixels;
    for (int p = 0; p < 320 * 240; ++p) {
      pixels += static_cast<char>((p % 320) * 255 / 320);
      pixels += static_cast<char>((p / 320 + i * 8) % 256);
      pixels += static_cast<char>(random.below(256));
    }
    auto image = doc.pdf.newStream(pixels);
    image.replaceDict(QPDFObjectHandle::parse(
        "<< /Type /XObject /Subtype /Image /Width 320 /Height 240 /ColorSpace /DeviceRGB "
        "/BitsPerComponent 8 >>"));
    auto slide = resources.shallowCopy();
    slide.replaceKey("/XObject", QPDFObjectHandle::newDictionary({{"/Im1", image}}));
    std::string content = "/Pattern cs /G scn 0 0 842 595 re f\n" +
                          std::string("BT /F1 36 Tf 0.1 0.1 0.3 rg 60 520 Td (Slide ") +
                          std::to_string(i + 1) + ") Tj ET\n" + text(random, 12, 460) +
                          "q 320 0 0 240 480 120 cm /Im1 Do Q\n";
    pages.push_back(doc.add_page("[0 0 842 595]", content, slide));
  }
  for (int i = 0; i < 30; ++i) {
    auto next = QPDFObjectHandle::parse(
        "<< /Type /Annot /Subtype /Link /Rect [700 20 820 50] /Border [0 0 0] >>");
    next.replaceKey("/Dest", QPDFObjectHandle::newArray(
                                 {pages[(i + 1) % 30], QPDFObjectHandle::newName("/Fit")}));
    auto web = QPDFObjectHandle::parse(
        "<< /Type /Annot /Subtype /Link /Rect [60 20 300 50] /A << /S /URI /URI "
        "(https://example.com/) >> >>");
    pages[i].replaceKey("/Annots", QPDFObjectHandle::newArray({doc.pdf.makeIndirectObject(next),
                                                               doc.pdf.makeIndirectObject(web)}));
  }
  doc.write(path);
}

// Small documents, where starting the process is most of the cost: text
// pages, a few with a table drawn in lines; portrait throughout in a
// third of them, the rest with a landscape page or more.
void folder(const std::string& dir) {
  Random random(5);
  for (int i = 0; i < kFolderDocuments; ++i) {
    Document doc;
    auto resources = font_resources(doc.pdf);
    const int pages = 1 + random.below(20);
    const bool all_portrait = i % 3 == 0;
    for (int p = 0; p < pages; ++p) {
      const bool wide = !all_portrait && random.below(3) == 0;
      std::string content = text(random, 5 + random.below(30), wide ? 560 : 800);
      if (random.below(4) == 0) content += drawing(random, 2000);
      doc.add_page(wide ? "[0 0 842 595]" : "[0 0 595 842]", content, resources);
    }
    char name[32];
    std::snprintf(name, sizeof name, "/folder/%03d.pdf", i);
    doc.write(dir + name);
  }
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
      std::fclose(file) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

// The shapes that once took the tool minutes, and a plain damaged file,
// at two sizes ten times apart: how the time grows with the size shows.
void damaged_files(const std::string& dir) {
  write_bytes(dir + "/xref-words-50k.pdf", damaged::xref_words(50000));
  write_bytes(dir + "/xref-words-500k.pdf", damaged::xref_words(500000));
  write_bytes(dir + "/empty-trailers-30k.pdf", damaged::empty_trailers(30000));
  write_bytes(dir + "/empty-trailers-300k.pdf", damaged::empty_trailers(300000));
  write_bytes(dir + "/offset-zero-1k.pdf", damaged::objects_at_offset_zero(1000, 1 << 20));
  write_bytes(dir + "/offset-zero-10k.pdf", damaged::objects_at_offset_zero(10000, 10 << 20));
  write_bytes(dir + "/many-pages-10k.pdf", damaged::many_pages(10000));
  write_bytes(dir + "/many-pages-100k.pdf", damaged::many_pages(100000));
}

void seeds(const std::string& dir) {
  for (const auto& [name, bytes] : damaged::seeds()) write_bytes(dir + "/" + name + ".pdf", bytes);
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (argc == 3 && (mode == "--damaged" || mode == "--seeds")) {
    std::filesystem::create_directories(argv[2]);
    mode == "--damaged" ? damaged_files(argv[2]) : seeds(argv[2]);
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_inputs [--damaged | --seeds] <folder>\n");
    return 2;
  }
  const std::string dir = argv[1];
  heavy(dir + "/heavy.pdf");
  mixed(dir + "/mixed.pdf");
  deck(dir + "/deck.pdf");
  many(dir + "/many.pdf");
  ::mkdir((dir + "/folder").c_str(), 0755);
  folder(dir);
  return 0;
}
