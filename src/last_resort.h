// How a run ends when it cannot go on: out of memory, or killed by a
// signal. Neither may leave a half-written temporary output behind, and
// neither may trust the rest of the program to unwind: QPDF turns a
// failed allocation into a warning and a null, or ends the process while
// unwinding through its own pipelines.
#pragma once

#include <sys/types.h>

#include <exception>
#include <string>
#include <string_view>

namespace uprightify {

// From now on, a failed allocation ends the run at once as "Out of
// memory", and a fatal signal (an interrupt, a crash) removes the
// temporary output before the process dies of it.
void install_last_resorts();

// Creates a temporary output named `name_template` ("...XXXXXX", as
// mkostemp takes it) in the open folder `folder`, with `mode` as open()
// takes it (the umask or the folder's default ACL then apply), and keeps
// the folder and the name where the handlers can reach them without
// allocating, to be removed if the run ends abruptly: the name is kept
// before the file exists, so no signal on any thread comes between the
// two. `folder` must stay open until forget_temp_file(). Returns the open
// file, or -1 with errno set (ENAMETOOLONG where the name is too long to
// keep).
int make_temp_file(int folder, std::string& name_template, mode_t mode);
// The temporary output is gone, or has become the output.
void forget_temp_file();
// The run is split in two processes (see CommitApart): the one that
// commits keeps the temporary output, and the one that reads the document
// may no longer remove it.
//
// In the reading process: the temporary output is `other`'s to remove
// from now on. Where the run ends abruptly, the handlers close `tell`,
// the word that the run failed, wait until `done` reads a byte or its
// end, `other`'s word that the file is gone, and wait for `other` to end.
void leave_temp_file_to(pid_t other, int tell, int done);
// In the committing process: where a signal ends it, the handlers
// remove the temporary output, close `told`, the word the reading process
// `other` may be waiting for, and end `other` by the same signal; where it
// has not closed `word`, its own word to this process, within a moment
// (a document that took it over may ignore signals), they kill it.
void watch_reader(pid_t other, int word, int told);

// Prints "Out of memory" as the run's failure, removes the temporary
// output and exits with status 1. Allocates nothing; safe from any thread.
[[noreturn]] void out_of_memory();

// Whether `text` tells of zlib failing to allocate inside QPDF's Flate
// filter, which ends what it throws, and QPDF its warning, with zlib's
// own words for it.
bool tells_of_zlib_memory(std::string_view text);

// Ends the run as out_of_memory() where `error`, thrown by QPDF's
// filters, tells of zlib failing to allocate. QPDF's own exceptions
// (QPDFExc) may quote the file, and are never taken for it.
void end_if_out_of_memory(const std::exception& error);

}  // namespace uprightify
