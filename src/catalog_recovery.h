// Finding the catalog of a damaged file that QPDF gives up on.
//
// QPDF rebuilds a damaged file by scanning it for objects, but it needs a
// trailer that names the document's catalog. When the trailer is gone (cut
// off, or held in a broken cross-reference stream), or names no catalog,
// QPDF stops, although the catalog is plainly among the objects: viewers
// look for it themselves, and so does this.
#pragma once

#include <memory>
#include <string>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>

namespace uprightify {

// Whether QPDF failed to read a file for want of a trailer or a catalog.
bool lacks_catalog(const QPDFExc& error);

// Reads `bytes` (the file at `path`) with a stand-in trailer appended, so
// that QPDF rebuilds the rest, then names as the catalog the last object in
// the file with /Type /Catalog and a /Pages, looking into object streams
// that QPDF's rebuild does not, and says so on standard error. `bytes` must
// outlive the document. Fails as QPDF fails to read, or where no catalog
// is found, or where the recovered page tree holds fewer pages than it
// says (the rest would be lost without a word).
std::unique_ptr<QPDF> read_with_found_catalog(const std::string& path, std::string& bytes);

}  // namespace uprightify
