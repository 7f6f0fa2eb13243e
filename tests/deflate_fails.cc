// Preloaded into the tool by a test: every deflate stream fails to start
// for want of memory, as under a tight memory limit, while inflating
// still works.
#include <zlib.h>

extern "C" int deflateInit_(z_streamp, int, const char*, int) { return Z_MEM_ERROR; }
extern "C" int deflateInit2_(z_streamp, int, int, int, int, int, const char*, int) {
  return Z_MEM_ERROR;
}
