#include "archive/unzip.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/text_path.h"
#include "common/crypto.h"
#include "common/files.h"
#include "platform/platform.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyBufferSize = 64 * 1024;
constexpr std::size_t kReadBufferSize = 256 * 1024;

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

// An archive open for reading, with the buffer of the stream libzip reads it through: the buffer must
// outlive the stream, so it is declared first and goes last.
struct OpenArchive {
  std::unique_ptr<char[]> readBuffer;
  std::unique_ptr<zip_t, ArchiveCloser> zip;
  zip_t* get() const { return zip.get(); }
};

// The archive is opened here and handed to libzip as a stream, so any folder name works on every system.
Result<OpenArchive> openArchive(const fs::path& zipPath) {
  std::FILE* file = platform::openFile(zipPath, "rb");
  if (!file) return fail(systemError("open", zipPath, lastRuntimeError()));
  OpenArchive archive;
  // libzip reads an entry's data a few kilobytes at a time and seeks before each read; with a large
  // buffer that is one read system call in many, and the seeks land inside the buffer and cost none.
  archive.readBuffer = std::make_unique_for_overwrite<char[]>(kReadBufferSize);
  std::setvbuf(file, archive.readBuffer.get(), _IOFBF, kReadBufferSize);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
  if (!source) {
    std::fclose(file);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  archive.zip.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive.zip) {
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  zip_error_fini(&error);
  return archive;
}

// One entry as the extraction will write it; the names were checked against the destination already.
struct PlannedEntry {
  zip_uint64_t index;
  fs::path target;
  EntryMode mode;
  std::optional<std::string> expectedDigest;
};

// The entries in central-directory order, up to the first that can't be extracted at all (a name that would
// leave the destination, or one the reader can't give); `stop` says why the plan ends early.
struct Plan {
  std::vector<PlannedEntry> entries;
  std::optional<Error> stop;
};

Plan planEntries(zip_t* archive, const fs::path& destination, const DigestCheck* check) {
  Plan plan;
  const fs::path base = absoluteClean(destination);
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* stored = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (!stored) {
      plan.stop = Error(zip_strerror(archive));
      break;
    }
    std::string name = stored;
    fs::path target = entryTarget(destination, name);
    // Under Wine a name such as "Z:/x" becomes a folder "Z:" in the game folder; on Windows it names another
    // drive ("C:x") or a stream of another file ("a.dll:s"). No client file has a colon in its name.
    if (!isInside(target, base) || name.find(':') != std::string::npos) {
      plan.stop = Error("zip-slip: " + name);
      break;
    }
    std::optional<std::string> expected = check && check->expected ? check->expected(name) : std::nullopt;
    plan.entries.push_back({index, std::move(target), entryMode(archive, index, name), std::move(expected)});
  }
  return plan;
}

// Several threads take the planned entries in order, each through an archive handle of its own, and
// inflate them side by side. Taking an entry, its folders, its data and its target file are opened under
// one lock, so a failure there stops every later entry before it starts, as it would one entry at a time.
// Only a failure found while copying (a bad CRC-32, a full disk) can leave later entries written.
//
// The handles are all opened by the calling thread, one after another, before any worker starts. Opening
// an archive reads its central directory, and libzip turns every entry's DOS date and time into a time_t
// with mktime() as it does. mktime() works on the C runtime's time zone state, which the whole process
// shares: with TZ unset, glibc frees it and reads /etc/localtime again on every call, under a lock inside
// the C library. Handles opened side by side only queue for that lock, and a checker that can't see the
// lock (ThreadSanitizer) sees the frees race. The workers open entries by index and read them, which
// converts no times.
class ParallelExtraction {
 public:
  ParallelExtraction(const Plan& plan, const std::function<void(std::size_t)>& onWritten)
      : plan_(plan), onWritten_(onWritten), mismatched_(plan.entries.size(), false) {}

  // The files written whose digest differs from the expected one, in entry order; after run().
  std::vector<fs::path> mismatched() const {
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < mismatched_.size(); ++i)
      if (mismatched_[i]) files.push_back(plan_.entries[i].target);
    return files;
  }

  // Runs up to `threads` workers; the first uses `archive`, each other one a handle of `zipPath` opened
  // here. The result is the failure of the earliest entry that failed.
  Status run(zip_t* archive, const fs::path& zipPath, unsigned threads) {
    std::vector<OpenArchive> handles;
    for (unsigned t = 1; t < threads; ++t)
      // A handle that can't be had costs only its worker's share: the others take its entries.
      if (auto own = openArchive(zipPath)) handles.push_back(std::move(*own));
    std::vector<std::thread> workers;
    for (OpenArchive& own : handles) workers.emplace_back([this, &own] { work(own.get()); });
    work(archive);
    for (std::thread& worker : workers) worker.join();
    if (failure_) return fail(failure_->second);
    return {};
  }

 private:
  struct Claimed {
    std::size_t position;
    std::unique_ptr<zip_file_t, EntryCloser> data;
    std::FILE* file;
  };

  void work(zip_t* archive) {
    std::vector<char> buffer(kCopyBufferSize);
    while (auto claimed = claim(archive)) {
      const PlannedEntry& entry = plan_.entries[claimed->position];
      auto copied = copy(*claimed, entry, buffer);
      std::lock_guard lock(mutex_);
      if (!copied) record(claimed->position, copied.error());
      else if (!*copied) mismatched_[claimed->position] = true;
    }
  }

  // The next file entry with its data and target open; folders on the way are made here. Nothing once a
  // failure is known or every entry is taken.
  std::optional<Claimed> claim(zip_t* archive) {
    std::lock_guard lock(mutex_);
    while (!failure_ && next_ < plan_.entries.size()) {
      std::size_t position = next_++;
      const PlannedEntry& entry = plan_.entries[position];
      if (entry.mode.directory) {
        makeFolders(entry.target, entry.mode.permissions);
        continue;
      }
      makeFolders(entry.target.parent_path(), fs::perms(0755));
      std::unique_ptr<zip_file_t, EntryCloser> data(zip_fopen_index(archive, entry.index, 0));
      if (!data) {
        record(position, Error(zip_strerror(archive)));
        break;
      }
      std::FILE* file = platform::openFile(entry.target, "wb");
      if (!file) {
        record(position, systemError("open", entry.target, lastRuntimeError()));
        break;
      }
      return Claimed{position, std::move(data), file};
    }
    return std::nullopt;
  }

  // Copies the entry's data into its file; true when the data has the expected digest or none is expected.
  Result<bool> copy(Claimed& claimed, const PlannedEntry& entry, std::vector<char>& buffer) {
    const fs::path& target = entry.target;
    std::error_code ec;
    fs::permissions(target, entry.mode.permissions, ec);
    std::optional<Sha256> digest;
    if (entry.expectedDigest) digest.emplace();
    Status copied;
    if (ec) copied = fail(systemError("chmod", target, ec));
    while (copied) {
      zip_int64_t n = zip_fread(claimed.data.get(), buffer.data(), buffer.size());
      if (n < 0) {
        copied = fail(zip_file_strerror(claimed.data.get()));
        break;
      }
      if (n == 0) break;
      if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), claimed.file) != static_cast<std::size_t>(n))
        copied = fail(systemError("write", target, lastRuntimeError()));
      if (copied && digest) digest->update(buffer.data(), static_cast<std::size_t>(n));
      if (copied && onWritten_) onWritten_(static_cast<std::size_t>(n));
    }
    if (std::fclose(claimed.file) != 0 && copied) copied = fail(systemError("close", target, lastRuntimeError()));
    if (!copied) return fail(copied.error());
    return !digest || digest->finishHex() == *entry.expectedDigest;
  }

  // Keeps the failure of the earliest entry; the caller holds the lock.
  void record(std::size_t position, Error error) {
    if (!failure_ || position < failure_->first) failure_.emplace(position, std::move(error));
  }

  const Plan& plan_;
  const std::function<void(std::size_t)>& onWritten_;
  std::mutex mutex_;
  std::size_t next_ = 0;
  std::optional<std::pair<std::size_t, Error>> failure_;
  std::vector<bool> mismatched_;  // by plan position, under the lock
};

}  // namespace

Status unzipInto(const fs::path& zipPath, const fs::path& destination,
                 const std::function<void(std::size_t)>& onWritten, DigestCheck* check) {
  auto opened = openArchive(zipPath);
  if (!opened) return fail(opened.error());
  zip_t* archive = opened->get();

  const Plan plan = planEntries(archive, destination, check);
  std::size_t files = 0;
  for (const PlannedEntry& entry : plan.entries) files += entry.mode.directory ? 0 : 1;
  unsigned threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, std::max<std::size_t>(files, 1));
  ParallelExtraction extraction(plan, onWritten);
  Status extracted = extraction.run(archive, zipPath, threads);
  if (check) check->mismatched = extraction.mismatched();
  if (!extracted) return extracted;
  if (plan.stop) return fail(*plan.stop);
  return {};
}

Result<std::int64_t> unpackedSize(const fs::path& zipPath) {
  auto opened = openArchive(zipPath);
  if (!opened) return fail(opened.error());
  zip_t* archive = opened->get();
  std::int64_t total = 0;
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0) return fail(zip_strerror(archive));
    if ((stat.valid & ZIP_STAT_SIZE) != 0) total += static_cast<std::int64_t>(stat.size);
  }
  return total;
}

}  // namespace varnok
