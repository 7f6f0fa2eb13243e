/*
 * Keeps the first call's answer, which is 0 where unknown.
 */
#include "cores.h"

#include <thread>

namespace uprightify {

unsigned cores() {
  static const unsigned count = std::thread::hardware_concurrency();
  return count;
}

}  // namespace uprightify
