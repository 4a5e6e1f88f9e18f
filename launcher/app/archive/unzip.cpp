#include "archive/unzip.h"

#include <zip.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/text_path.h"
#include "common/files.h"
#include "platform/platform.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyBufferSize = 64 * 1024;

// Collapses repeated separators, drops "." components, lets ".." remove the component before it and
// strips a trailing separator (a root keeps its own).
fs::path cleanPath(const fs::path& path) {
  fs::path clean = path.lexically_normal();
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
  return clean;
}

fs::path absoluteClean(const fs::path& path) {
  std::error_code ec;  // a folder that can't be resolved is compared as it stands
  fs::path absolute = fs::absolute(path, ec);
  return cleanPath(ec ? path : absolute);
}

// The entry's name joined to the destination as text, so that a name starting with a separator still
// lands below the destination instead of replacing it.
fs::path entryTarget(const fs::path& destination, const std::string& name) {
  return absoluteClean(
      cleanPath(fs::path(destination.native() + fs::path::preferred_separator + toPath(name).native())));
}

bool isInside(const fs::path& target, const fs::path& base) {
  const fs::path::string_type& t = target.native();
  fs::path::string_type prefix = base.native();
  if (t == prefix) return true;
  if (prefix.empty() || prefix.back() != fs::path::preferred_separator) prefix += fs::path::preferred_separator;
  return t.compare(0, prefix.size(), prefix) == 0;
}

struct EntryMode {
  bool directory = false;
  fs::perms permissions = fs::perms(0666);
};

// The file type bits of a Unix mode, and the type of a directory.
constexpr zip_uint32_t kUnixFileType = 0170000;
constexpr zip_uint32_t kUnixDirectory = 0040000;

// Unix archivers record the mode in the upper half of the external attributes; everything else (DOS,
// Windows) only marks directories and read-only files.
EntryMode entryMode(zip_t* archive, zip_uint64_t index, const std::string& name) {
  zip_uint8_t system = ZIP_OPSYS_DOS;
  zip_uint32_t attributes = 0;
  zip_file_get_external_attributes(archive, index, 0, &system, &attributes);
  EntryMode mode;
  if (system == ZIP_OPSYS_UNIX || system == ZIP_OPSYS_OS_X) {
    zip_uint32_t unixMode = attributes >> 16;
    mode.directory = (unixMode & kUnixFileType) == kUnixDirectory;
    mode.permissions = fs::perms(unixMode & 0777);
  } else {
    mode.directory = (attributes & 0x10) != 0;
    mode.permissions = fs::perms(mode.directory ? 0777 : ((attributes & 0x01) ? 0444 : 0666));
  }
  if (!name.empty() && name.back() == '/') mode.directory = true;
  return mode;
}

// Creates the folder and any missing parents with `permissions`; failures show up later, if they matter.
void makeFolders(const fs::path& folder, fs::perms permissions) {
  fs::path partial;
  for (const fs::path& part : folder) {
    partial /= part;
    std::error_code ec;
    if (fs::create_directory(partial, ec)) fs::permissions(partial, permissions, ec);
  }
}

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }  // opened read-only: nothing to write back
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

Status extractFile(zip_t* archive, zip_uint64_t index, const fs::path& target, fs::perms permissions,
                   std::vector<char>& buffer) {
  makeFolders(target.parent_path(), fs::perms(0755));
  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive, index, 0));
  if (!entry) return fail(zip_strerror(archive));
  std::FILE* file = platform::openFile(target, "wb");
  if (!file) return fail(systemError("open", target, lastRuntimeError()));
  std::error_code ec;
  fs::permissions(target, permissions, ec);
  Status copied;
  if (ec) copied = fail(systemError("chmod", target, ec));
  while (copied) {
    zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (n < 0) {
      copied = fail(zip_file_strerror(entry.get()));
      break;
    }
    if (n == 0) break;
    if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), file) != static_cast<std::size_t>(n))
      copied = fail(systemError("write", target, lastRuntimeError()));
  }
  if (std::fclose(file) != 0 && copied) copied = fail(systemError("close", target, lastRuntimeError()));
  return copied;
}

}  // namespace

Status unzipInto(const fs::path& zipPath, const fs::path& destination) {
  // The archive is opened here and handed to libzip as a stream, so any folder name works on every system.
  std::FILE* file = platform::openFile(zipPath, "rb");
  if (!file) return fail(systemError("open", zipPath, lastRuntimeError()));
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
  if (!source) {
    std::fclose(file);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  zip_error_fini(&error);

  const fs::path base = absoluteClean(destination);
  std::vector<char> buffer(kCopyBufferSize);
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* stored = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (!stored) return fail(zip_strerror(archive.get()));
    std::string name = stored;
    fs::path target = entryTarget(destination, name);
    if (!isInside(target, base)) return fail("zip-slip: " + name);

    EntryMode mode = entryMode(archive.get(), index, name);
    if (mode.directory) {
      makeFolders(target, mode.permissions);
      continue;
    }
    if (auto extracted = extractFile(archive.get(), index, target, mode.permissions, buffer); !extracted)
      return extracted;
  }
  return {};
}

}  // namespace varnok
