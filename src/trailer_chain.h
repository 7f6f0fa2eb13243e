// The trailers of a file QPDF read as it stands, each revision's.
//
// QPDF heeds the newest trailer alone: an `/Encrypt` in an earlier one,
// which an update appended without it hides, leaves that revision's
// strings and streams encrypted, and QPDF would pass them on as they are,
// ciphertext taken for the document. So every trailer QPDF went through
// is read again here: the newest (found by the last `startxref`, as QPDF
// finds it), each one its `/Prev` chain reaches, and the cross-reference
// stream a hybrid file's `/XRefStm` names. QPDF has read every one of
// them already, so this costs no more than its own reading did, and a
// chain that loops is followed once.
#pragma once

#include <memory>

#include <qpdf/InputSource.hh>
#include <qpdf/Types.h>

namespace uprightify {

enum class TrailerChain {
  kClear,       // no trailer or cross-reference stream says /Encrypt
  kEncrypted,   // one does
  kUnreadable,  // a section QPDF read could not be read here
};

// Reads the trailers of `input`, whose offsets QPDF counts from `origin`.
TrailerChain read_trailer_chain(const std::shared_ptr<InputSource>& input, qpdf_offset_t origin);

}  // namespace uprightify
