#include "common/highest_accepted.h"

#include <charconv>
#include <string>

#include <fmt/core.h>

namespace varnok {

Result<std::optional<std::int64_t>> highestAccepted(platform::Registry& registry, std::string_view name) {
  auto stored = registry.readString(kAcceptedKey, std::string(name));
  if (!stored) return fail(Error::wrap(fmt::format("не удалось прочитать {}", name), stored.error()));
  if (!*stored) return std::nullopt;
  const std::string& text = **stored;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it can't use and still reports success, so "12x" is
  // caught by the end check.
  if (error != std::errc() || end != text.data() + text.size())
    return fail(fmt::format("в хранилище {} не число: «{}»", name, text));
  return value;
}

Status recordAccepted(platform::Registry& registry, std::string_view name, std::int64_t value) {
  auto highest = highestAccepted(registry, name);
  if (!highest) return fail(highest.error());
  // With 7 stored, recording 7 or 5 succeeds without a write.
  if (*highest && **highest >= value) return {};
  auto key = registry.createKey(kAcceptedKey);
  if (!key) return fail(Error::wrap(fmt::format("не удалось записать {}", name), key.error()));
  return (*key)->setString(std::string(name), std::to_string(value));
}

Status acceptSerial(platform::Registry& registry, std::string_view name, std::int64_t serial,
                    std::string_view document) {
  auto highest = highestAccepted(registry, name);
  if (!highest) return fail(highest.error());
  if (*highest && serial < **highest)
    return fail(fmt::format("устаревший {}: серийный номер {} ниже уже принятого {}", document, serial, **highest));
  return recordAccepted(registry, name, serial);
}

}  // namespace varnok
