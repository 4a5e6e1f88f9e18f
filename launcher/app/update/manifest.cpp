/*
 * Writes the signed text by plain appending, so key order and the absence of spaces are fixed
 * here. Any change in the output, even one byte, makes signatures over the former bytes fail.
 */
#include "update/manifest.h"

#include "json/json_writer.h"

namespace varnok {

std::string manifestSignedBytes(const ClientManifest& manifest) {
  std::string out = "{\"version\":" + std::to_string(manifest.Version) + ",\"files\":";
  if (!manifest.Files) {
    out += "null";
  } else {
    out += '[';
    bool first = true;
    for (const ClientFileInfo& file : *manifest.Files) {
      if (!first) out += ',';
      first = false;
      out += "{\"path\":";
      appendJsonString(out, file.Path);
      out += ",\"sha256\":";
      appendJsonString(out, file.SHA256);
      out += ",\"size\":" + std::to_string(file.Size) + '}';
    }
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace varnok
