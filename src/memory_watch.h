// A lack of memory that QPDF reads past.
//
// QPDF turns an exception raised while it reads an object or decodes a
// stream into a warning, and goes on: with a null for the object, or
// taking the file for damaged and rebuilding it. When the exception was a
// failure to allocate, part of the document would be lost without a word,
// or the file called broken when it is not. Every warning QPDF gives
// passes through here on its way to standard error, so that such a run
// ends as "Out of memory".
#pragma once

namespace uprightify {

// Watches the warnings of every QPDF object made from now on.
void watch_for_lost_memory();

// Whether any warning so far told of a failure to allocate: QPDF's
// warnings carry the text of the exception they stand for.
bool memory_was_lost();

// Throws std::bad_alloc if memory was lost.
void fail_if_memory_was_lost();

}  // namespace uprightify
