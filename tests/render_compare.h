// Render comparison: does each page of the output look like the page of
// the input, turned where it was landscape?
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace render {

struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // row by row, top row first

  const uint8_t* at(int x, int y) const { return &rgb[3 * (static_cast<size_t>(y) * width + x)]; }
};

// Every page of `pdf`, rendered by pdftoppm (crop box, /Rotate applied)
// scaled to `long_side` pixels along its longer side, which a page and its
// turned copy share. `renderer` "mutool" uses MuPDF instead.
constexpr int kLongSide = 800;
std::vector<Image> render_pages(const std::string& pdf, int long_side = kLongSide,
                                const std::string& renderer = "pdftoppm");

// The image turned a quarter turn counter-clockwise.
Image turned(const Image& image);

struct Difference {
  bool same_size = false;
  size_t differing = 0;  // pixels with no close match nearby
  size_t total = 0;
  bool acceptable() const;
};

// Pixel by pixel, each way round: a pixel matches when a pixel within one
// step of it in the other image is close in every channel.
Difference compare(const Image& expected, const Image& actual);

struct PageResult {
  int page = 0;  // from 1
  bool turned = false;
  Difference difference;
};

// Renders both documents and compares them page by page: a page that was
// landscape in `input` with its turned rendering, any other with itself.
std::vector<PageResult> compare_documents(const std::string& input, const std::string& output,
                                          int long_side = kLongSide,
                                          const std::string& renderer = "pdftoppm");

// Whether every page matched, with at least one page; says on standard
// error how each other page differs.
bool all_pages_match(const std::vector<PageResult>& pages);

// Compares two documents page by page as they are, with no turn.
std::vector<PageResult> compare_unturned(const std::string& expected, const std::string& actual,
                                         int long_side = kLongSide,
                                         const std::string& renderer = "pdftoppm");

}  // namespace render
