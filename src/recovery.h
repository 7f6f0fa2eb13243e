// Reading a damaged file by the tool's own rules.
//
// Where QPDF cannot read a file whole as it stands, the tool does not let
// QPDF rebuild it: which trailer a rebuild takes, which copy of an object,
// and what it mends as it lists the pages, differ from one QPDF to the
// next. Instead the tool scans the file once (file_scan.h), chooses the
// catalog itself, and writes after the file's bytes the cross-reference
// table the file lacks: every object at the last place it was written,
// those held in object streams written out again at the top level, and a
// trailer naming the chosen catalog. QPDF then reads the whole as a sound
// file. Nothing the tool adds has a number of its own: the file can name
// nothing in it but its own objects. Each object number stands for the
// copy last written under it, whatever its generation; a reference to
// another generation, or to a number the file has no whole object under,
// names nothing, and reads as null, as PDF has it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <qpdf/QPDF.hh>

#include "file_scan.h"

namespace uprightify {

// Reads `bytes` (the file called `name`) as it stands, where QPDF 12
// could not for an object numbered above a third of the file's size:
// with room made after the file for the numbers, and the file's end (from
// its last startxref) written again after that. Returns nothing where QPDF
// cannot read it whole even so. `bytes` must outlive the document.
std::unique_ptr<QPDF> read_with_room_for_numbers(const std::string& name, std::string_view bytes,
                                                 const ScannedFile& scan);

// Reads `bytes` (the file called `name`), as `scan` found it, with the
// catalog the tool chooses: the newer of the last object written with
// /Type /Catalog and a page tree, and the catalog the last trailer naming
// one names, where it has a page tree. The trailer's document information
// and identifier are the newest the file's trailers hold. Says on standard
// error which catalog it took. Fails as Failure("File is encrypted.") where
// the file is, and as PdfError("<name>: no pages could be recovered from
// the damaged file") where it holds no catalog with a page tree, or QPDF
// cannot read what the tool wrote. `bytes` must outlive the document.
std::unique_ptr<QPDF> read_recovered(const std::string& name, std::string_view bytes,
                                     ScannedFile scan);

// Whether every object `pdf`'s cross-reference table places at the top
// level stands where it says in `input`: its header there reads as its
// own number and generation, as QPDF reads it. QPDF rebuilds the table
// from the file's objects only where it reads the table (which the tool
// has it do with no rebuild) and where an object's header is not where
// the table says; this rules out the second before any object is read.
// QPDF counts the table's offsets from `origin` in `input`.
bool objects_stand_where_listed(QPDF& pdf, const std::shared_ptr<InputSource>& input,
                                qpdf_offset_t origin);

// The failure of a damaged file from which no document can be read.
[[noreturn]] void fail_unrecoverable(const std::string& name);

}  // namespace uprightify
