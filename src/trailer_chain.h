// The earlier revisions of a file QPDF read as it stands.
//
// QPDF heeds the newest trailer alone: an `/Encrypt` in an earlier one,
// which an update appended without it hides, leaves that revision's
// strings and streams encrypted, and QPDF would pass them on as they are,
// ciphertext taken for the document. So each earlier revision QPDF went
// through, every one the newest trailer's `/Prev` chain reaches, and the
// cross-reference stream a hybrid file's `/XRefStm` names, is read again
// by QPDF as the newest of a file that ends there: its trailer is then
// what QPDF reads, however the section is written (comments and text
// between its entries, a `/Prev` by reference, white space before it).
#pragma once

#include <memory>

#include <qpdf/InputSource.hh>
#include <qpdf/QPDF.hh>

namespace uprightify {

enum class Revisions {
  kClear,      // no earlier trailer or cross-reference stream says /Encrypt
  kEncrypted,  // one does
  // Too many revisions to read each again (each reading goes through the
  // whole chain below it), or one QPDF cannot read alone: the file must
  // be looked through for /Encrypt otherwise.
  kUnknown,
};

// Reads again each earlier revision of `input`, which `pdf` read as it
// stands.
Revisions read_earlier_revisions(QPDF& pdf, const std::shared_ptr<InputSource>& input);

}  // namespace uprightify
