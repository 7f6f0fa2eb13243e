// Preloaded into the tool by a test: every deflate stream fails to start
// for want of memory, as under a tight memory limit, while inflating
// still works.
#include <zlib.h>

// As zlib's own, each clears the stream's message first: callers read it
// to tell what failed.
extern "C" int deflateInit_(z_streamp stream, int, const char*, int) {
  stream->msg = Z_NULL;
  return Z_MEM_ERROR;
}
extern "C" int deflateInit2_(z_streamp stream, int, int, int, int, int, const char*, int) {
  stream->msg = Z_NULL;
  return Z_MEM_ERROR;
}
