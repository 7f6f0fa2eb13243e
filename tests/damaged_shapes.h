// Damaged files, built byte by byte: no cross-reference section and no
// startxref, so that a reader must find every object by scanning. The
// end-to-end tests take them at small sizes, the benchmark at two sizes
// ten times apart, the road fuzzer as seeds. Every page of them is
// landscape, so that a file that converts shows its pages turned.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace damaged {

// An object as written: its number and generation ("1 0"), its text.
using Object = std::pair<std::string, std::string>;

// `objects` one after another after a header, then `trailer` as written
// (nothing where it is empty).
std::string without_xref(const std::vector<Object>& objects, const std::string& trailer = "");

// Catalog 1, page tree 2, landscape page 3 drawn by stream 4, then `more`.
std::vector<Object> one_page(const std::vector<Object>& more = {});

// A stream object's text, its data as given, `entries` added to its dictionary.
std::string stream(const std::string& data, const std::string& entries = "");

// `data` compressed as FlateDecode writes it.
std::string deflated(const std::string& data);

// One object header, then `words` words `/XRef `: nothing to read.
std::string xref_words(size_t words);

// `lines` lines `trailer<<>>s`, and no object.
std::string empty_trailers(size_t lines);

// A one-page file, and an object stream of `objects` objects all listed
// at offset 0, over an array of `spaces` spaces, deflated: each of them,
// read where it is listed, is the whole array.
std::string objects_at_offset_zero(int objects, size_t spaces);

// `pages` landscape pages, each its own page object and content stream,
// under a catalog and one page tree node, and a trailer naming the catalog.
std::string many_pages(int pages);

// A file whose only trailer names `1 65534 R`, which no object is: it has
// a page tree and a page, and no catalog.
std::string root_beyond_every_object();

// A file whose catalog is `1 65534` and page tree `1 65533`, over one
// landscape page [0 0 300 200]; with a trailer naming the catalog, or none.
std::string catalog_at_generation_65534(bool with_trailer);

// A file a fuzzer made, as it made it: the catalog `1 65534` and page
// tree `1 65533` above, the tree cut short by a sound one-page file whose
// catalog names its page as its page tree, and after that, cut short
// too, a landscape page [0 0 300 200] whose parent is `1 65533`. It lists
// no page, and its page's drawing is not Flate-compressed.
std::string catalog_at_generation_65534_cut_by_a_sound_file();

// A one-page file whose page object's header has NUL bytes between its
// numbers and its `obj`: `3\0\0 0\0obj`.
std::string page_header_with_nul_bytes();

// A one-page file that also holds an object numbered 2147483648, one past
// the largest 32-bit signed integer.
std::string object_numbered_2147483648();

// Where a trailer puts its /Encrypt, in a file whose cross-reference
// section and startxref are gone.
enum class EncryptAt {
  kAfterInfoTitledTrailer,  // after /Info << /Title (trailer) >>, direct
  kAfterStrayBracket,       // after a `]` that closes nothing, direct
  kAfter70KB,               // after 70 KB of other entries, direct
  kByReference,             // named by reference, the dictionary in its object
};

// A one-page file encrypted with AES-256 and an empty user password, its
// trailer written as `where` says. Unless `encrypted`, the same file
// unencrypted, the same trailer less /Encrypt, and metadata whose text
// speaks of /Encrypt.
std::string trailer_with_encrypt(EncryptAt where, bool encrypted = true);

// Metadata whose text holds a whole trailer with an encryption
// dictionary, in a file that is not encrypted and has no trailer of its own.
std::string trailer_text_in_metadata();

// Every shape above, named, at sizes under a megabyte: the road fuzzer's seeds.
std::vector<std::pair<std::string, std::string>> seeds();

}  // namespace damaged
