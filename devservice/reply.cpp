#include "reply.h"

#include <algorithm>
#include <fstream>
#include <memory>

namespace varnok::devservice {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Where the body's bytes come from: the text, or the file slice opened once per response.
class BodySource {
 public:
  explicit BodySource(Reply& reply) : text_(std::move(reply.body)) {
    if (reply.file) {
      file_.open(reply.file->path, std::ios::binary);
      file_.seekg(reply.file->offset);
      length_ = static_cast<std::size_t>(reply.file->length);
      fromFile_ = true;
      corruptFirst_ = reply.corruptFirstByte;
    } else {
      length_ = text_.size();
    }
  }
  std::size_t length() const { return length_; }
  // Writes bytes [offset, offset + count) of the body; false when they cannot be had.
  bool write(std::size_t offset, std::size_t count, httplib::DataSink& sink) {
    if (!fromFile_) return sink.write(text_.data() + offset, count);
    buffer_.resize(count);
    if (!file_.read(buffer_.data(), static_cast<std::streamsize>(count))) return false;
    if (corruptFirst_ && offset == 0 && count > 0) buffer_[0] = static_cast<char>(~buffer_[0]);
    return sink.write(buffer_.data(), count);
  }

 private:
  std::string text_;
  std::ifstream file_;
  std::vector<char> buffer_;
  std::size_t length_ = 0;
  bool fromFile_ = false;
  bool corruptFirst_ = false;
};

}  // namespace

Reply jsonReply(int status, const nlohmann::json& body) {
  Reply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

std::optional<Reply> faultReply(const Fault& fault) {
  if (fault.kind == Fault::Kind::Status)
    return jsonReply(fault.status, {{"error", "Сбой, заданный для проверки: статус " + std::to_string(fault.status)}});
  if (fault.kind == Fault::Kind::NotJson) {
    Reply reply;
    reply.status = fault.status;
    reply.contentType = "text/html; charset=utf-8";
    reply.body = "<html><head><title>502 Bad Gateway</title></head><body><h1>Bad Gateway</h1></body></html>\n";
    return reply;
  }
  return std::nullopt;
}

void deliver(httplib::Response& res, Reply reply, const std::optional<Fault>& fault, Faults& faults) {
  res.status = reply.status;
  for (auto& [name, value] : reply.headers) res.set_header(name, value);

  bool cut = fault && fault->kind == Fault::Kind::Cut;
  bool stallInBody = fault && fault->kind == Fault::Kind::Stall && fault->bytes >= 0;
  if (!reply.file && !cut && !stallInBody) {
    res.set_content(reply.body, reply.contentType);
    return;
  }

  auto source = std::make_shared<BodySource>(reply);
  // The library sends no length for an empty provided body, and the client would wait for one forever.
  if (source->length() == 0) {
    res.set_content(std::string(), reply.contentType);
    return;
  }
  // Bytes to send before the fault strikes: the cut or the stall; past the end means never.
  std::size_t faultAt = cut || stallInBody ? static_cast<std::size_t>(fault->bytes) : source->length() + 1;
  auto stalled = std::make_shared<bool>(false);
  int stallSeconds = stallInBody ? fault->seconds : 0;
  res.set_content_provider(
      source->length(), reply.contentType,
      [source, faultAt, cut, stalled, stallSeconds, &faults](std::size_t offset, std::size_t length,
                                                             httplib::DataSink& sink) {
        if (offset >= faultAt) {
          if (cut) return false;  // the library drops the connection
          if (!*stalled) {
            *stalled = true;
            if (!faults.sleep(std::chrono::seconds(stallSeconds))) return false;
          }
        }
        std::size_t count = std::min({length, kChunk, offset < faultAt ? faultAt - offset : length});
        return source->write(offset, count, sink);
      });
}

}  // namespace varnok::devservice
