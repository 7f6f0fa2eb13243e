// The quick q/Q scanner against QPDF's tokenizer: on any bytes, fed in
// two pieces split anywhere, it finds the same operators or says it
// cannot be sure.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "content_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = data[0] % size;
  std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  uprightify::QuickStackScanner quick;
  quick.feed(content.substr(0, split));
  quick.feed(content.substr(std::min(split, content.size())));
  const uprightify::StackUse fast = quick.finish();
  if (!fast.certain) return 0;
  const uprightify::StackUse careful = uprightify::careful_stack_use(content);
  // Where QPDF's tokenizer itself finds bad tokens there is nothing to agree with.
  if (careful.certain && !(careful == fast)) {
    std::fprintf(stderr,
                 "quick scan: %zu unmatched, %zu open; tokenizer: %zu unmatched, %zu open\n",
                 fast.unmatched_restores.size(), fast.left_open, careful.unmatched_restores.size(),
                 careful.left_open);
    std::abort();
  }
  return 0;
}
