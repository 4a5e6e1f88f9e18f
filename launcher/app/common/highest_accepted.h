#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "platform/platform.h"

namespace varnok {

// Numbers that only ever grow, one per kind of signed document (the client manifest's version, the version
// document's serial): a document signed long ago stays validly signed, and only the highest number accepted
// so far tells a replayed one apart. They live under this key: the launcher's own, for its own checks, in the
// player's registry store (Platform::userRegistry), which the player's launcher can write; the ones that
// guard what runs with administrator rights in the system program's store (HKEY_LOCAL_MACHINE on Windows).
inline constexpr const char* kAcceptedKey = "SOFTWARE\\Varnok";

// The highest number accepted under `name`; none before the first. Fails when the store can't be read or
// holds something that is not a number: a broken store must not read as "nothing accepted yet".
Result<std::optional<std::int64_t>> highestAccepted(platform::Registry& registry, std::string_view name);

// Records `value` under `name` unless a higher one is there already.
Status recordAccepted(platform::Registry& registry, std::string_view name, std::int64_t value);

// A signed document's serial, `serial`, taken under `name`: refused when it is lower than the highest accepted
// ("устаревший <document>: серийный номер N ниже уже принятого M"), else recorded. An equal one is the same
// document served again.
Status acceptSerial(platform::Registry& registry, std::string_view name, std::int64_t serial,
                    std::string_view document);

}  // namespace varnok
