/*
 * Reads, writes and checks the signed list of content hosts. decodeHostList turns the served text
 * into a HostList but checks no signature; acceptHostList does that for a new list and
 * checkKeptHostList for a stored one, and both then compare the serial with the highest one kept
 * in the registry. The signature is checked over bytes that hostListSignedBytes builds again from
 * the decoded fields, so reading and writing have to agree on every member.
 */
#include "hosts/host_list.h"

#include <cstdint>
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/highest_accepted.h"
#include "common/url.h"
#include "json/json_writer.h"
#include "update/verify_manifest.h"

namespace varnok {
namespace {

using Json = nlohmann::json;

// A member of an object read: nothing when it is missing or null.
const Json* member(const Json& object, const char* name) {
  auto found = object.find(name);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

// A missing or null member succeeds and leaves out as it was, so the struct's default stands.
Status readText(const Json& object, const char* name, std::string& out) {
  const Json* value = member(object, name);
  if (!value) return {};
  if (!value->is_string()) return fail(fmt::format("поле {}: ожидается строка", name));
  out = value->get<std::string>();
  return {};
}

Status readInteger(const Json& object, const char* name, std::int64_t& out) {
  const Json* value = member(object, name);
  if (!value) return {};
  // This test comes before the integer one because the library counts unsigned values as integers
  // too: 9223372036854775808 would pass there and turn negative in the conversion.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
    return fail(fmt::format("поле {}: число не помещается в 64 бита", name));
  if (!value->is_number_integer()) return fail(fmt::format("поле {}: ожидается целое число", name));
  out = value->get<std::int64_t>();
  return {};
}

// A base address content is asked from: a query or fragment would end up in the middle of every address
// made from it.
Status checkBaseURL(const std::string& url) {
  if (auto usable = checkRequestURL(url); !usable) return usable;
  if (url.find_first_of("?#") != std::string::npos)
    return fail(fmt::format("адрес сервера контента \"{}\" с запросом или фрагментом", url));
  return {};
}

Result<ContentHost> readHost(const Json& entry, std::size_t index) {
  auto at = [index](const Error& error) { return Error::wrap(fmt::format("сервер {}", index + 1), error); };
  if (!entry.is_object()) return fail(at(Error("ожидается объект")));
  ContentHost host;
  // All three members are read before the loop looks at any result; the first failure in this
  // order is the one reported.
  for (Status read : {readText(entry, "url", host.url), readInteger(entry, "priority", host.priority),
                      readText(entry, "region", host.region)})
    if (!read) return fail(at(read.error()));
  if (auto usable = checkBaseURL(host.url); !usable) return fail(at(usable.error()));
  return host;
}

Status checkSignature(const HostList& list, std::string_view publicKeyHex) {
  if (list.signature.empty()) return fail("список серверов контента не подписан");
  auto valid = verifyManifest(hostListSignedBytes(list), list.signature, publicKeyHex);
  // A check that could not be carried out and a signature that does not match are refused alike.
  if (!valid || !*valid) return fail("подпись списка серверов контента недействительна");
  return {};
}

}  // namespace

// Built by hand because the bytes must be exact: the library's default object sorts its keys and
// would put hosts before serial. A change to order, spacing or escaping here invalidates
// signatures already made. With serial 7 and no hosts the result is {"serial":7,"hosts":[]}.
std::string hostListSignedBytes(const HostList& list) {
  std::string out = "{\"serial\":" + std::to_string(list.serial) + ",\"hosts\":[";
  for (std::size_t i = 0; i < list.hosts.size(); ++i) {
    const ContentHost& host = list.hosts[i];
    if (i > 0) out += ',';
    out += "{\"url\":";
    appendJsonString(out, host.url);
    out += ",\"priority\":" + std::to_string(host.priority) + ",\"region\":";
    appendJsonString(out, host.region);
    out += '}';
  }
  return out + "]}";
}

std::string hostListDocument(const HostList& list) {
  std::string out = hostListSignedBytes(list);
  // The signature is spliced in after the signed members, which keep their exact bytes; neither it
  // nor the final newline is covered by it.
  if (!list.signature.empty()) {
    out.pop_back();  // the closing brace
    out += ",\"signature\":";
    appendJsonString(out, list.signature);
    out += '}';
  }
  return out + "\n";
}

Result<HostList> decodeHostList(std::string_view body) {
  // With exceptions turned off, a syntax error comes back as a discarded value, tested next.
  Json document = Json::parse(sanitizeUtf8(body), nullptr, false);
  if (document.is_discarded()) return fail("список серверов контента не JSON");
  if (!document.is_object()) return fail("список серверов контента должен быть объектом");
  HostList list;
  for (Status read : {readInteger(document, "serial", list.serial), readText(document, "signature", list.signature)})
    if (!read) return fail(Error::wrap("список серверов контента", read.error()));
  if (const Json* hosts = member(document, "hosts")) {
    if (!hosts->is_array()) return fail("список серверов контента: поле hosts: ожидается список");
    for (std::size_t i = 0; i < hosts->size(); ++i) {
      auto host = readHost((*hosts)[i], i);
      // One bad host fails the whole list; none is skipped.
      if (!host) return fail(Error::wrap("список серверов контента", host.error()));
      list.hosts.push_back(std::move(*host));
    }
  }
  return list;
}

Status acceptHostList(platform::Registry& registry, const HostList& list, std::string_view publicKeyHex) {
  // The signature goes first because acceptSerial can raise the kept serial: an unsigned list with
  // a huge number would otherwise shut out every later genuine one.
  if (auto signedWell = checkSignature(list, publicKeyHex); !signedWell) return signedWell;
  return acceptSerial(registry, kHostListSerialName, list.serial, "список серверов контента");
}

Status checkKeptHostList(platform::Registry& registry, const HostList& list, std::string_view publicKeyHex) {
  if (auto signedWell = checkSignature(list, publicKeyHex); !signedWell) return signedWell;
  auto highest = highestAccepted(registry, kHostListSerialName);
  if (!highest) return fail(highest.error());
  // The kept serial is only read here, not raised. No serial on record refuses the list as well;
  // with 7 on record, a list with 6 is refused and one with 7 passes.
  if (!*highest || list.serial < **highest)
    return fail(fmt::format("сохранённый список серверов контента устарел: серийный номер {}", list.serial));
  return {};
}

}  // namespace varnok
