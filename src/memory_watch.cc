#include "memory_watch.h"

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFLogger.hh>

namespace uprightify {

namespace {

// What a failure to allocate leaves in a warning: the text of
// std::bad_alloc, or QPDF's own words for zlib running out.
constexpr std::string_view kSigns[] = {"std::bad_alloc", "zlib memory error"};

std::atomic<bool> lost{false};

// Passes warnings on, looking for the signs in each line.
class WarningWatch : public Pipeline {
 public:
  explicit WarningWatch(std::shared_ptr<Pipeline> next)
      : Pipeline("warning watch", next.get()), next_(std::move(next)) {}

  void write(unsigned char const* data, size_t len) override {
    line_.append(reinterpret_cast<const char*>(data), len);
    for (size_t end; (end = line_.find('\n')) != std::string::npos; line_.erase(0, end + 1)) {
      look_at(std::string_view(line_).substr(0, end));
    }
    getNext()->write(data, len);
  }

  void finish() override {
    look_at(line_);
    line_.clear();
    getNext()->finish();
  }

 private:
  static void look_at(std::string_view line) {
    for (auto sign : kSigns) {
      if (line.find(sign) != std::string_view::npos) lost = true;
    }
  }

  std::shared_ptr<Pipeline> next_;
  std::string line_;
};

}  // namespace

void watch_for_lost_memory() {
  auto logger = QPDFLogger::defaultLogger();
  logger->setWarn(std::make_shared<WarningWatch>(logger->getWarn()));
}

bool memory_was_lost() { return lost; }

void fail_if_memory_was_lost() {
  if (lost) throw std::bad_alloc();
}

}  // namespace uprightify
