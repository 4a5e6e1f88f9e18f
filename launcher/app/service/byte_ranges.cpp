#include "service/byte_ranges.h"

#include <algorithm>

namespace varnok {

namespace {

// Part headers longer than this are no headers of a part.
constexpr std::size_t kMaxPartHead = 8192;

bool parseNumber(std::string_view digits, std::int64_t& out) {
  if (digits.empty() || digits.size() > 18) return false;
  out = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  auto dash = value.find('-'), slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  ContentRange range;
  if (!parseNumber(value.substr(0, dash), range.first) ||
      !parseNumber(value.substr(dash + 1, slash - dash - 1), range.last) || range.last < range.first)
    return std::nullopt;
  return range;
}

std::string boundaryOf(std::string_view contentType) {
  auto at = contentType.find("boundary=");
  if (at == std::string_view::npos) return {};
  std::string_view value = contentType.substr(at + 9);
  value = value.substr(0, value.find(';'));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::string(value);
}

ByteRangesReader::ByteRangesReader(std::string boundary, Sink sink)
    : delimiter_("--" + std::move(boundary)), sink_(std::move(sink)) {}

Status ByteRangesReader::feed(std::string_view data) {
  while (!data.empty()) {
    if (remaining_ > 0) {
      std::size_t take =
          static_cast<std::size_t>(std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(data.size())));
      if (auto taken = sink_(offset_, data.substr(0, take)); !taken) return taken;
      offset_ += static_cast<std::int64_t>(take);
      remaining_ -= static_cast<std::int64_t>(take);
      data.remove_prefix(take);
      continue;
    }
    if (done_) return {};  // the epilogue
    head_.append(data);
    data = {};
    if (auto parsed = parseHead(data); !parsed) return parsed;
    if (remaining_ == 0 && !done_ && head_.size() > kMaxPartHead) return fail("заголовок части ответа слишком длинный");
  }
  return {};
}

// Looks for "--boundary", then either "--" (the end) or the part's headers up to the blank line. What
// follows the headers is handed back as `rest` for the part's body.
Status ByteRangesReader::parseHead(std::string_view& rest) {
  auto at = head_.find(delimiter_);
  if (at == std::string::npos) return {};
  std::size_t after = at + delimiter_.size();
  if (head_.size() < after + 2) return {};
  if (head_.compare(after, 2, "--") == 0) {
    done_ = true;
    head_.clear();
    return {};
  }
  auto blank = head_.find("\r\n\r\n", after);
  if (blank == std::string::npos) return {};
  std::string headers = head_.substr(after, blank - after);
  std::string_view contentRange;
  for (std::size_t line = 0; line < headers.size();) {
    std::size_t eol = std::min(headers.find("\r\n", line), headers.size());
    std::string_view field = std::string_view(headers).substr(line, eol - line);
    auto colon = field.find(':');
    if (colon != std::string_view::npos) {
      std::string name(field.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "content-range") contentRange = value;
    }
    line = eol + 2;
  }
  auto range = parseContentRange(contentRange);
  if (!range) return fail("часть ответа без Content-Range");
  offset_ = range->first;
  remaining_ = range->length();
  leftover_ = head_.substr(blank + 4);
  head_.clear();
  rest = leftover_;
  return {};
}

}  // namespace varnok
