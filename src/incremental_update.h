// Keeping signatures whole. A signature covers the bytes of the file as it
// was signed; rewriting the file destroys them. So a signed file keeps its
// own bytes as they are, and what the conversion changed follows them as
// one incremental update: the objects, a cross-reference section whose
// /Prev leads back to the file's own, and a trailer. Viewers then check
// each signature over the revision it signed, and report the change made
// after it, as they must.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>

#include "read_pdf.h"

namespace uprightify {

// Whether the document holds a signature: a signature field, listed in
// the form or only on a page, whose value has a /ByteRange (a signature
// or a document timestamp).
bool holds_signature(QPDF& pdf);

// Every object of a document as it is now, to tell later what changed:
// its serialised form, and for a stream its dictionary and its data.
class ObjectSnapshot {
 public:
  explicit ObjectSnapshot(QPDF& pdf);

  // The objects made or changed since, by object number.
  std::vector<QPDFObjectHandle> changed(QPDF& pdf) const;

 private:
  std::map<QPDFObjGen, std::string> forms_;
};

// The file an update follows: its size, and where and of what kind its
// last cross-reference section is.
struct UpdatedFile {
  uint64_t size = 0;
  bool ends_with_newline = true;
  uint64_t last_xref = 0;
  bool xref_is_stream = false;
};

// Reads how the input ends; nothing where an update cannot follow it as
// it stands: bytes before its header, no last cross-reference section
// where the file says.
std::optional<UpdatedFile> updated_file(const Document& document);

// Writes the update section that follows the file: `objects`, each in its
// present form, then a cross-reference section of the file's last kind
// and the trailer. Stream data is written as held (spliced deflate data
// stays spliced); a new stream without a filter is compressed.
void write_update_section(QPDF& pdf, const std::vector<QPDFObjectHandle>& objects,
                          const UpdatedFile& file, Pipeline* out);

}  // namespace uprightify
