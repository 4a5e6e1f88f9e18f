#pragma once

// The sink that keeps a small download in memory (a chunk index); a validator bounds its length.

#include <string>

#include "transfer/transfer.h"

namespace varnok {

class MemorySink : public ByteSink {
 public:
  Status begin(std::int64_t offset, const Replay& replay) override;
  Status write(std::string_view data) override;
  Status settle() override { return {}; }

  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace varnok
