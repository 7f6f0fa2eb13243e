// The seccomp filter of the part of a run that reads the document (see
// sandbox.h), made by make_syscall_filter when the tool is built.
#pragma once

#include <linux/filter.h>

#include <cstdint>

namespace uprightify {

// Stands in the filter for the ID of the process that loads it: a value
// no system call number, flag or other constant of the filter takes.
constexpr uint32_t kOwnPid = 0x5eed5e1f;

}  // namespace uprightify
