#include "write_pdf.h"

#include <string_view>

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFWriter.hh>

#include "failure.h"
#include "file_identifier.h"
#include "incremental_update.h"
#include "write_behind.h"

namespace uprightify {

namespace {

// Hands QPDFWriter's many small writes to a WriteBehind and checks that
// every one reached the file, through `identifier` where one is to be
// filled in. QPDFWriter finishes pipelines from destructors, where an
// exception would end the process, so the first failure is kept and
// reported by check() once the writer is done.
class FdPipeline : public Pipeline {
 public:
  // `output` flushes to disk when it is committed: it is flushed as it
  // grows, so that committing has little left to wait for.
  explicit FdPipeline(const OutputFile& output, IdentifierFiller* identifier = nullptr)
      : Pipeline("output", nullptr),
        file_(output.fd(), output.flushed_on_commit()),
        identifier_(identifier) {}

  void write(unsigned char const* data, size_t len) override {
    std::string_view bytes(reinterpret_cast<const char*>(data), len);
    if (identifier_) bytes = identifier_->pass(bytes);
    file_.write(bytes.data(), bytes.size());
  }

  // QPDFWriter finishes its pipelines after every stream, not only at
  // the end; the bytes are on their way already.
  void finish() override {}

  void check(const std::string& path) {
    if (int err = file_.finish()) throw SysError(system_text(path, err));
    if (identifier_) identifier_->check();
  }

 private:
  WriteBehind file_;
  IdentifierFiller* identifier_;
};

}  // namespace

void write_pdf(const Document& document, const OutputFile& output, bool linearize) {
  IdentifierFiller identifier(document);
  FdPipeline pipeline(output, &identifier);
  QPDFWriter writer(document.pdf());
  // A placeholder for the identifier, which `identifier` fills in.
  writer.setStaticID(true);
  writer.setOutputPipeline(&pipeline);
  writer.setLinearization(linearize);
  writer.write();
  pipeline.check(output.path());
}

void copy_input(const Document& document, const OutputFile& output) {
  if (int err = document.copy_to(output.fd())) throw SysError(system_text(output.path(), err));
}

void write_update(const Document& document, const UpdatedFile& file,
                  const std::vector<QPDFObjectHandle>& changed, const OutputFile& output) {
  copy_input(document, output);
  FdPipeline pipeline(output);
  write_update_section(document.pdf(), changed, file, &pipeline);
  pipeline.check(output.path());
}

}  // namespace uprightify
