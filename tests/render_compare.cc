#include "render_compare.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "fixtures.h"
#include "pdf_numbers.h"
#include "read_pdf.h"

namespace render {

namespace {

// Anti-aliasing: the turned page is rasterised afresh, so an edge that
// falls at a different sub-pixel offset (page sizes that are not whole
// pixels) or a glyph hinted along the other axis shades its boundary
// pixels differently. Those differences stay within one pixel of the
// edge, which the neighbourhood absorbs, and within about a quarter of
// full scale where glyph stems are thinner than a pixel.
constexpr int kChannelTolerance = 64;
// What is left after that is scattered boundary pixels of small glyphs:
// at most 0.6% of a page on the corpus (a line of dense 6-point text, 800
// pixels to the long side). Content that is missing, misplaced, clipped
// or unturned differs over far more.
constexpr double kMaxDifferingFraction = 0.01;

Image read_ppm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  Image image;
  in >> magic >> image.width >> image.height >> maxval;
  in.get();
  if (magic != "P6" || maxval != 255) throw std::runtime_error("not a PPM: " + path);
  image.rgb.resize(static_cast<size_t>(image.width) * image.height * 3);
  in.read(reinterpret_cast<char*>(image.rgb.data()),
          static_cast<std::streamsize>(image.rgb.size()));
  return image;
}

// Smallest largest-channel difference between `a`'s pixel and the pixels
// of `b` around the same place.
int nearest_difference(const Image& a, const Image& b, int x, int y) {
  int best = 255;
  const uint8_t* p = a.at(x, y);
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      int bx = x + dx, by = y + dy;
      if (bx < 0 || by < 0 || bx >= b.width || by >= b.height) continue;
      const uint8_t* q = b.at(bx, by);
      int d = std::max({std::abs(p[0] - q[0]), std::abs(p[1] - q[1]), std::abs(p[2] - q[2])});
      best = std::min(best, d);
    }
  }
  return best;
}

}  // namespace

std::vector<Image> render_pages(const std::string& pdf, int long_side,
                                const std::string& renderer) {
  fixtures::TempDir dir;
  std::string command = renderer == "mutool"
                            ? "mutool draw -q -w " + std::to_string(long_side) + " -h " +
                                  std::to_string(long_side) + " -o '" + dir.file("p-%04d.ppm") +
                                  "' '" + pdf + "'"
                            : "pdftoppm -q -scale-to " + std::to_string(long_side) + " '" + pdf +
                                  "' '" + dir.file("p") + "'";
  auto run = fixtures::run_shell(command + " 2>/dev/null");
  std::vector<Image> pages;
  for (const auto& name : dir.entries()) pages.push_back(read_ppm(dir.file(name)));
  return pages;
}

Image turned(const Image& image) {
  Image out;
  out.width = image.height;
  out.height = image.width;
  out.rgb.resize(image.rgb.size());
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      // The old top edge becomes the left edge.
      const uint8_t* from = image.at(image.width - 1 - y, x);
      std::copy(from, from + 3, &out.rgb[3 * (static_cast<size_t>(y) * out.width + x)]);
    }
  }
  return out;
}

Difference compare(const Image& expected, const Image& actual) {
  Difference diff;
  diff.same_size = expected.width == actual.width && expected.height == actual.height;
  if (!diff.same_size) return diff;
  diff.total = static_cast<size_t>(expected.width) * expected.height;
  for (int y = 0; y < expected.height; ++y) {
    for (int x = 0; x < expected.width; ++x) {
      if (nearest_difference(expected, actual, x, y) > kChannelTolerance ||
          nearest_difference(actual, expected, x, y) > kChannelTolerance) {
        ++diff.differing;
      }
    }
  }
  return diff;
}

std::vector<PageResult> compare_documents(const std::string& input, const std::string& output,
                                          int long_side, const std::string& renderer) {
  // The pages the renderer draws of the input are the ones to compare, not
  // the tool's reading of it, which a recovery that lost a page would
  // share. That reading (QPDF 12 alone cannot read some files as they
  // stand) only says which pages were landscape.
  auto before = render_pages(input, long_side, renderer);
  auto after = render_pages(output, long_side, renderer);
  const uprightify::Document document = uprightify::read_pdf(input);
  auto pages = QPDFPageDocumentHelper(document.pdf()).getAllPages();
  std::vector<PageResult> results;
  for (size_t i = 0; i < before.size() && i < after.size() && i < pages.size(); ++i) {
    PageResult result;
    result.page = static_cast<int>(i + 1);
    auto box = uprightify::mediabox_to_tuple(pages[i].getAttribute("/MediaBox", false));
    result.turned = uprightify::is_landscape(box);
    result.difference = compare(result.turned ? turned(before[i]) : before[i], after[i]);
    results.push_back(result);
  }
  if (before.empty() || after.size() != before.size() || pages.size() != before.size()) {
    results.push_back(PageResult{.page = 0});  // a page missing, or too many: never acceptable
  }
  return results;
}

std::vector<PageResult> compare_unturned(const std::string& expected, const std::string& actual,
                                         int long_side, const std::string& renderer) {
  auto a = render_pages(expected, long_side, renderer);
  auto b = render_pages(actual, long_side, renderer);
  std::vector<PageResult> results;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    results.push_back({.page = static_cast<int>(i + 1), .difference = compare(a[i], b[i])});
  }
  if (a.empty() || a.size() != b.size()) results.push_back(PageResult{.page = 0});
  return results;
}

bool Difference::acceptable() const {
  return same_size &&
         static_cast<double>(differing) <= kMaxDifferingFraction * static_cast<double>(total);
}

bool all_pages_match(const std::vector<PageResult>& pages) {
  bool ok = !pages.empty();
  for (const auto& page : pages) {
    if (!page.difference.acceptable()) {
      ok = false;
      std::cerr << "page " << page.page << ": " << page.difference.differing << " of "
                << page.difference.total << " pixels differ"
                << (page.difference.same_size ? "\n" : ", sizes differ\n");
    }
  }
  return ok;
}

}  // namespace render
