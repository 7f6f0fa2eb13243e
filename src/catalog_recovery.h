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

// Reads `bytes` (the file at `path`) as it stands, where QPDF 12 could
// not for an object numbered above a third of the file's size (it takes
// that for no object's; QPDF 11 takes any): with room made at the end for
// the numbers, and the file's end (its last startxref) written again after
// it. Returns nothing where no number is that high or QPDF cannot read the
// file even so; its warnings are kept to itself, for the caller to say.
// `bytes` grows, and must outlive the document.
std::unique_ptr<QPDF> read_with_room_for_numbers(const std::string& path, std::string& bytes);

// Reads `bytes` (the file at `path`), with a stand-in catalog and trailer
// appended and any startxref at its end pushed out of QPDF's sight, so
// that QPDF rebuilds it from its objects, the last written copy of each.
// Then sets as its catalog the newer of: the last object written with
// /Type /Catalog and a /Pages, looking into the object streams that QPDF's
// rebuild does not; and what the last trailer in the file that names a
// catalog names. Says which on standard error. The trailer's document
// information and identifier are the newest the file's trailers hold.
// `bytes` grows, and must outlive the document. Returns nothing where QPDF
// cannot read the file even so, or no catalog is found. Fails as
// Failure("File is encrypted.") where a trailer in the file has an
// /Encrypt, or an object is a security handler's dictionary.
std::unique_ptr<QPDF> read_with_found_catalog(const std::string& path, std::string& bytes);

}  // namespace uprightify
