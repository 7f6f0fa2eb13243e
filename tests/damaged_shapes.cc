/*
 * Builds damaged PDF files in memory and returns them as byte strings. Most builders put together
 * a list of numbered objects and pass it to one function that joins them behind a header and an
 * optional trailer, leaving out any cross-reference table. Those about encryption and metadata
 * instead have QPDF write a sound file, then cut it off where its last cross-reference section
 * begins and, where one is wanted, append a trailer written by hand. The builders share only
 * constant strings, and the seed list at the end calls them with fixed sizes.
 */
#include "damaged_shapes.h"

#include <stdexcept>

#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

namespace damaged {

namespace {

// Something to see on a landscape page: a band along the top, a square at
// the bottom left, a line between.
const std::string kDrawing =
    "1 0 0 rg 0 555 842 40 re f 0 0 1 rg 20 20 120 120 re f 0 g 4 w 200 100 m 700 450 l S";

// Names object 2 as the page tree, so a builder that uses this text must write its page tree as `2
// 0`.
const std::string kCatalog = "<< /Type /Catalog /Pages 2 0 R >>";

}  // namespace

// The order matters to callers: with `more` empty the drawing's stream is last, and the tests drop
// it with pop_back to write their own object 4. Numbers in `more` start at 5 unless an object is
// meant to repeat one of these four.
std::vector<Object> one_page(const std::vector<Object>& more) {
  std::vector<Object> objects = {
      {"1 0", kCatalog},
      {"2 0", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
      {"3 0", "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] /Contents 4 0 R >>"},
      {"4 0", stream(kDrawing)}};
  objects.insert(objects.end(), more.begin(), more.end());
  return objects;
}

namespace {

// Copies by size, not up to a terminator, because compressed or encrypted bytes may hold NULs.
std::string string_of(Buffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.getBuffer()), buffer.getSize());
}

// A one-page file as QPDF writes it, with a cross-reference table: AES-256
// encrypted with an empty user password, or plain with `metadata` as its
// catalog's metadata text.
std::string written_by_qpdf(bool encrypted, const std::string& metadata) {
  QPDF pdf;
  pdf.emptyPDF();
  auto tree = pdf.getRoot().getKey("/Pages");
  auto page = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 842 595] >>");
  page.replaceKey("/Contents", pdf.newStream(kDrawing));
  page.replaceKey("/Parent", tree);
  // The page is linked by hand: it becomes an indirect object here, after its /Contents and
  // /Parent are set, and /Count must then agree with /Kids.
  tree.getKey("/Kids").appendItem(pdf.makeIndirectObject(page));
  tree.replaceKey("/Count", QPDFObjectHandle::newInteger(1));
  if (!encrypted) {
    // Written as it is: QPDF never compresses XML metadata.
    auto stream = pdf.newStream(metadata);
    stream.replaceDict(QPDFObjectHandle::parse("<< /Type /Metadata /Subtype /XML >>"));
    pdf.getRoot().replaceKey("/Metadata", stream);
  }
  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  writer.setStaticID(true);
  // Keeps every object under its own `N 0 obj` header. object_place finds objects by that text,
  // and would not find one packed into an object stream.
  writer.setObjectStreamMode(qpdf_o_disable);
  if (encrypted) {
    writer.setR6EncryptionParameters("", "owner", true, true, true, true, true, true, qpdf_r3p_full,
                                     true);
  }
  writer.write();
  return string_of(*writer.getBufferSharedPointer());
}

// Where the last cross-reference section begins.
size_t last_xref(const std::string& bytes) {
  // `startxref` is 9 characters long; stoul skips the line break after it and stops at the end of
  // the offset's digits.
  return std::stoul(bytes.substr(bytes.rfind("startxref") + 9));
}

// Where object `number` begins and where it ends, after its `endobj`.
std::pair<size_t, size_t> object_place(const std::string& bytes, int number) {
  // The leading line break keeps object 1 from being found inside `11 0 obj`. It belongs to the
  // line before, so the place returned starts one byte later.
  const size_t begin =
      bytes.find(std::string("\n").append(std::to_string(number)).append(" 0 obj\n"));
  if (begin == std::string::npos) throw std::runtime_error("no object " + std::to_string(number));
  return {begin + 1, bytes.find("endobj\n", begin) + 7};
}

// The text between an object's `obj` and its `endobj`, as written.
std::string object_text(const std::string& bytes, int number) {
  auto [begin, end] = object_place(bytes, number);
  const size_t text = bytes.find("obj\n", begin) + 4;
  // `end` lies just past this object's `endobj\n`, so searching backwards from it finds this
  // object's own `endobj`, not the next one's.
  return bytes.substr(text, bytes.rfind("endobj", end) - text);
}

std::string trailer_entries_before_encrypt(EncryptAt where) {
  switch (where) {
    case EncryptAt::kAfterInfoTitledTrailer: return " /Info << /Title (trailer) >>";
    case EncryptAt::kAfterStrayBracket: return " ]";
    case EncryptAt::kAfter70KB: {
      std::string entries;
      // The size is tested before each entry is added, so the text ends at or just past 71,680
      // bytes. The running number gives each entry a different key.
      for (int i = 0; entries.size() < 70 * 1024; ++i) {
        entries += " /Entry" + std::to_string(i) + " " + std::to_string(i);
      }
      return entries;
    }
    case EncryptAt::kByReference: return "";
  }
  return "";
}

}  // namespace

std::string without_xref(const std::vector<Object>& objects, const std::string& trailer) {
  std::string bytes = "%PDF-1.7\n";
  // Objects are written in the order given, and a repeated number is kept: `1 0` with text T
  // becomes `1 0 obj`, T and `endobj` on lines of their own.
  for (const auto& [id, text] : objects) bytes += id + " obj\n" + text + "\nendobj\n";
  if (!trailer.empty()) bytes += "trailer\n" + trailer + "\n%%EOF\n";
  return bytes;
}

std::string stream(const std::string& data, const std::string& entries) {
  // /Length counts the data alone, not the line break before `endstream`: for `abc` it is 3.
  // `entries` should therefore not name a /Length of its own.
  return "<< /Length " + std::to_string(data.size()) + " " + entries + " >>\nstream\n" + data +
         "\nendstream";
}

std::string deflated(const std::string& data) {
  Pl_Buffer buffer("deflated");
  Pl_Flate flate("deflate", &buffer, Pl_Flate::a_deflate);
  flate.write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // Flushes what the compressor still holds and finishes the buffer behind it, which gives up its
  // contents only once finished.
  flate.finish();
  return string_of(*buffer.getBufferSharedPointer());
}

std::string xref_words(size_t words) {
  std::string bytes = "%PDF-1.7\n1 0 obj\n";
  bytes.reserve(bytes.size() + 6 * words);
  for (size_t i = 0; i < words; ++i) bytes += "/XRef ";
  return bytes;
}

std::string empty_trailers(size_t lines) {
  std::string bytes = "%PDF-1.7\n";
  bytes.reserve(bytes.size() + 12 * lines);
  for (size_t i = 0; i < lines; ++i) bytes += "trailer<<>>s\n";
  return bytes;
}

std::string objects_at_offset_zero(int objects, size_t spaces) {
  // Numbered after the page's own objects and the stream's.
  std::string header;
  for (int i = 0; i < objects; ++i) header += std::to_string(6 + i) + " 0 ";
  // For two objects the header is `6 0 7 0 `, 8 bytes of number and offset pairs. /First is then
  // 8, where the array begins, and both offsets of 0 lead to it.
  const std::string data = header + "[" + std::string(spaces, ' ') + "]";
  const std::string entries = "/Type /ObjStm /N " + std::to_string(objects) + " /First " +
                              std::to_string(header.size()) + " /Filter /FlateDecode";
  return without_xref(one_page({{"5 0", stream(deflated(data), entries)}}), "<< /Root 1 0 R >>");
}

std::string many_pages(int pages) {
  std::string kids;
  std::vector<Object> objects = {{"1 0", kCatalog}, {"2 0", ""}};
  for (int i = 0; i < pages; ++i) {
    // Pages take the odd numbers from 3 and their streams the even ones from 4: the second page is
    // object 5, drawn by object 6.
    const std::string page = std::to_string(3 + 2 * i), content = std::to_string(4 + 2 * i);
    kids += page + " 0 R ";
    objects.push_back({page + " 0",
                       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] "
                       "/Contents " +
                           content + " 0 R >>"});
    objects.push_back({content + " 0", stream(kDrawing)});
  }
  // Fills in the page tree left empty above, now that /Kids is complete; its place ahead of the
  // pages stays the same.
  objects[1].second =
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  return without_xref(objects, "<< /Root 1 0 R >>");
}

std::string root_beyond_every_object() {
  return without_xref(
      {{"2 0", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
       {"3 0", "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R >>"},
       {"4 0", stream(kDrawing)}},
      "<< /Root 1 65534 R >>");
}

std::string catalog_at_generation_65534(bool with_trailer) {
  // Catalog and page tree share number 1 and differ only in generation. The tree must come second,
  // since the tests expect the object written last under a number to replace the earlier one.
  return without_xref(
      {{"1 65534", "<< /Type /Catalog /Pages 1 65533 R >>"},
       {"1 65533", "<< /Type /Pages /Kids [2 0 R] /Count 1 >>"},
       {"2 0", "<< /Type /Page /Parent 1 65533 R /MediaBox [0 0 300 200] /Contents 3 0 R >>"},
       {"3 0", stream("1 0 0 rg 0 180 300 20 re f 0 0 1 rg 10 10 50 50 re f")}},
      with_trailer ? "<< /Root 1 65534 R >>" : "");
}

std::string catalog_at_generation_65534_cut_by_a_sound_file() {
  // The literal is split after `\xd8` because a hex escape takes in every hex digit that follows,
  // and would swallow the `1` of `1 65533`.
  static const char bytes[] =
      "%PDF-1.4\n"
      "1 65534 obj\n"
      "<< /Type /Catalog /Pages 1 65533 R >>\x00\x00\x00\x00\x00\x00\x00\xd8""1 65533 obj\n"
      "<< /Type /Pages /Co1.7\n"
      "1 0 obj\n"
      "<< /Type /Catalog /Pages 3 0 R >>\n"
      "endobj\n"
      "2 0 obj\n"
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>\n"
      "endobj\n"
      "3 0 obj\n"
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << >> >>\n"
      "endobj\n"
      "4 0 obj\n"
      "<< /Length 18 >>\n"
      "stream\n"
      "10 10 180 180 re S\n"
      "endstream\n"
      "endobj\n"
      "xref\n"
      "0 5\n"
      "0000000000 65535 f \n"
      "0000000009 00000 n \n"
      "0000000058 00000 n \n"
      "0000000115 00000 n \n"
      "0000000219 00000 n \n"
      "trailer\n"
      "<< /Size 5 /Root 1 0 R >>\n"
      "startxref\n"
      "28un- 1 /Kids [ 3 0 R ] >>\n"
      "endobj\n"
      "3 0 obj\n"
      "<< /Type /Page /Parent 1 65533 R /MediaBox [ 0 0 300 200 ] /Contents 4 0 R >>\n"
      "e";
  // The size is given because the bytes hold NULs, at which a string made from the pointer alone
  // would end; the 1 taken off is the literal's terminator.
  return std::string(bytes, sizeof bytes - 1);
}

std::string page_header_with_nul_bytes() {
  std::string bytes = without_xref(one_page(), "<< /Root 1 0 R >>");
  const std::string plain = "\n3 0 obj\n";
  // The 11 counts every byte of the new header, NULs included. The file grows by two bytes, which
  // upsets nothing, as no table records offsets.
  bytes.replace(bytes.find(plain), plain.size(), std::string("\n3\0\0 0\0obj\n", 11));
  return bytes;
}

std::string object_numbered_2147483648() {
  return without_xref(one_page({{"2147483648 0", "<< /Producer (numbered beyond) >>"}}),
                      "<< /Root 1 0 R >>");
}

std::string trailer_with_encrypt(EncryptAt where, bool encrypted) {
  const std::string whole = written_by_qpdf(encrypted, "<x:note>/Encrypt</x:note>");
  QPDF pdf;
  // Reads the sound file back to learn its trailer's values; the empty password opens the
  // encrypted one. QPDF reads from `whole` without copying it, so the cutting below is done on
  // `body`.
  pdf.processMemoryFile("written", whole.data(), whole.size(), "");
  auto trailer = pdf.getTrailer();
  std::string body = whole.substr(0, last_xref(whole)), encrypt;
  if (encrypted) {
    const int number = trailer.getKey("/Encrypt").getObjectID();
    if (where == EncryptAt::kByReference) {
      encrypt = " /Encrypt " + trailer.getKey("/Encrypt").unparse();
    } else {
      // Direct, as written, and nowhere else: no object of the file is an
      // encryption dictionary.
      encrypt = " /Encrypt " + object_text(whole, number);
      // The place is looked up in `body` itself, so it fits the text being erased. The
      // dictionary's text was copied from `whole` beforehand.
      auto [begin, end] = object_place(body, number);
      body.erase(begin, end - begin);
    }
  }
  // The odd entries go ahead of /Encrypt, so a reader must get past them to find it. Unencrypted,
  // `encrypt` is empty and the rest of the trailer keeps its shape.
  return body + "trailer\n<< /Size " + trailer.getKey("/Size").unparse() + " /Root " +
         trailer.getKey("/Root").unparse() + trailer_entries_before_encrypt(where) + encrypt +
         " /ID " + trailer.getKey("/ID").unparse() + " >>\n%%EOF\n";
}

std::string trailer_text_in_metadata() {
  const std::string whole = written_by_qpdf(
      false,
      "<x:note>trailer\n<< /Root 1 0 R /Encrypt << /Filter /Standard /V 5 /R 6 /O (o) /U (u) >> "
      ">>\n</x:note>");
  // The cut takes the file's real trailer with it, leaving the one inside the metadata stream as
  // the only trailer text.
  return whole.substr(0, last_xref(whole));
}

std::vector<std::pair<std::string, std::string>> seeds() {
  return {
      {"xref-words", xref_words(50000)},
      {"empty-trailers", empty_trailers(30000)},
      {"objects-at-offset-zero", objects_at_offset_zero(1000, 1 << 20)},
      {"many-pages", many_pages(4000)},
      {"root-beyond-every-object", root_beyond_every_object()},
      {"catalog-at-generation-65534", catalog_at_generation_65534(true)},
      {"catalog-at-generation-65534-no-trailer", catalog_at_generation_65534(false)},
      {"catalog-at-generation-65534-cut-by-a-sound-file",
       catalog_at_generation_65534_cut_by_a_sound_file()},
      {"page-header-with-nul-bytes", page_header_with_nul_bytes()},
      {"object-numbered-2147483648", object_numbered_2147483648()},
      {"encrypt-after-info-titled-trailer",
       trailer_with_encrypt(EncryptAt::kAfterInfoTitledTrailer)},
      {"encrypt-after-stray-bracket", trailer_with_encrypt(EncryptAt::kAfterStrayBracket)},
      {"encrypt-after-70kb", trailer_with_encrypt(EncryptAt::kAfter70KB)},
      {"encrypt-by-reference", trailer_with_encrypt(EncryptAt::kByReference)},
      {"trailer-text-in-metadata", trailer_text_in_metadata()},
  };
}

}  // namespace damaged
