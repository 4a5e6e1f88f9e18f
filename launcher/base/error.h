#pragma once

#include <cerrno>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace varnok {

// An error is a value: a text (a Russian sentence, shown to the player as it stands) and, optionally, the
// error that caused it. Wrapping keeps the cause reachable while the text already carries its words.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // "prefix: cause" with the cause kept.
  static Error wrap(std::string prefix, Error cause) {
    Error e(std::move(prefix) + ": " + cause.text());
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string text_;
  std::shared_ptr<Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// The system's text for the error the last failed C library call left in errno.
inline std::string errnoText() { return std::strerror(errno); }

}  // namespace varnok
