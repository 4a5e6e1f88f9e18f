#include "archive/unzip.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/text_path.h"
#include "common/case_folding.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/windows_names.h"
#include "platform/platform.h"
#include "update/client_paths.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyBufferSize = 64 * 1024;
constexpr std::size_t kReadBufferSize = 256 * 1024;

// The entry's name as a path below the destination: "/" and the backslash both separate (on every system,
// as on Windows), empty and "." steps go and ".." removes the step before it, so a name that begins with a
// separator lands below the destination too. Nothing when a ".." would climb out of the archive's root.
std::optional<std::string> entryPath(std::string_view name) {
  std::vector<std::string_view> steps;
  const std::string slashed = slashForm(name);
  for (std::size_t start = 0; start <= slashed.size();) {
    std::size_t end = std::min(slashed.find('/', start), slashed.size());
    std::string_view step = std::string_view(slashed).substr(start, end - start);
    if (step == "..") {
      if (steps.empty()) return std::nullopt;
      steps.pop_back();
    } else if (!step.empty() && step != ".") {
      steps.push_back(step);
    }
    start = end + 1;
  }
  std::string path;
  for (std::string_view step : steps) {
    if (!path.empty()) path += '/';
    path += step;
  }
  return path;
}

// Why a path ("/"-form, as entryPath gives it) can't be written as it says: the first of its steps that
// Windows reads otherwise.
std::optional<std::string> pathProblem(std::string_view path) {
  if (path.empty()) return "пустое имя";
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = std::min(path.find('/', start), path.size());
    if (auto problem = windowsNameProblem(path.substr(start, end - start))) return problem;
    start = end + 1;
  }
  return std::nullopt;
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

// One entry as the extraction will write it; its name was read already.
struct PlannedEntry {
  zip_uint64_t index;
  fs::path target;
  std::string path;  // the target below the destination, "/"-form
  EntryMode mode;
  std::optional<std::string> expectedDigest;
};

// The entries to write in central-directory order, unless a name climbs out of the archive's root or the
// reader can't give one: then `stop` says why and nothing is to be written.
struct Plan {
  std::vector<PlannedEntry> entries;
  std::vector<EntrySelection::Dropped> dropped;
  std::optional<Error> stop;
};

Plan planEntries(zip_t* archive, const fs::path& destination, const EntrySelection* selection) {
  Plan plan;
  const bool selecting = selection && selection->select;
  std::unordered_set<std::string> taken;  // the target paths, folded as Windows compares names
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* stored = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (!stored) {
      plan.stop = Error(zip_strerror(archive));
      break;
    }
    const std::string name = stored;
    const std::optional<std::string> path = entryPath(name);
    if (!path) {
      plan.stop = Error("zip-slip: " + name);
      break;
    }
    const EntryMode mode = entryMode(archive, index, name);
    if (mode.directory) {
      if (!selecting && !path->empty() && !pathProblem(*path))
        plan.entries.push_back({index, destination / toPath(*path), *path, mode, std::nullopt});
      continue;
    }
    if (auto problem = pathProblem(*path)) {
      plan.dropped.push_back({name, *problem});
      continue;
    }
    EntryTarget target{*path, ""};
    if (selecting) {
      auto chosen = selection->select(*path);
      if (!chosen) {
        plan.dropped.push_back({name, ""});
        continue;
      }
      target = std::move(*chosen);
      if (auto problem = pathProblem(target.path)) {
        plan.dropped.push_back({name, *problem});
        continue;
      }
    }
    if (!taken.insert(foldCase(target.path)).second) {
      plan.dropped.push_back({name, "второй файл того же имени"});
      continue;
    }
    std::optional<std::string> expected;
    if (!target.sha256.empty()) expected = target.sha256;
    fs::path where = destination / toPath(target.path);
    plan.entries.push_back({index, std::move(where), std::move(target.path), mode, std::move(expected)});
  }
  if (plan.stop) plan.entries.clear();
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
      : plan_(plan), onWritten_(onWritten), outcomes_(plan.entries.size(), Outcome::NotWritten) {}

  enum class Outcome { NotWritten, Written, Mismatched };
  // What came of each planned entry, by plan position; after run().
  const std::vector<Outcome>& outcomes() const { return outcomes_; }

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
      else outcomes_[claimed->position] = *copied ? Outcome::Written : Outcome::Mismatched;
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
  std::vector<Outcome> outcomes_;  // by plan position, under the lock
};

}  // namespace

Status unzipInto(const fs::path& zipPath, const fs::path& destination,
                 const std::function<void(std::size_t)>& onWritten, EntrySelection* selection) {
  auto opened = openArchive(zipPath);
  if (!opened) return fail(opened.error());
  zip_t* archive = opened->get();

  Plan plan = planEntries(archive, destination, selection);
  if (selection) selection->dropped = std::move(plan.dropped);
  if (plan.stop) return fail(*plan.stop);
  std::size_t files = 0;
  for (const PlannedEntry& entry : plan.entries) files += entry.mode.directory ? 0 : 1;
  unsigned threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, std::max<std::size_t>(files, 1));
  ParallelExtraction extraction(plan, onWritten);
  Status extracted = extraction.run(archive, zipPath, threads);
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const PlannedEntry& entry = plan.entries[i];
    if (entry.mode.directory) continue;
    switch (extraction.outcomes()[i]) {
      case ParallelExtraction::Outcome::Written:
        if (selection) selection->written.push_back(entry.path);
        break;
      case ParallelExtraction::Outcome::Mismatched: {
        std::error_code ignored;
        fs::remove(entry.target, ignored);
        if (selection) selection->mismatched.push_back(entry.path);
        break;
      }
      case ParallelExtraction::Outcome::NotWritten:
        break;
    }
  }
  return extracted;
}

Result<std::int64_t> unpackedSize(const fs::path& zipPath, const EntrySelection* selection) {
  auto opened = openArchive(zipPath);
  if (!opened) return fail(opened.error());
  zip_t* archive = opened->get();
  const Plan plan = planEntries(archive, {}, selection);
  std::int64_t total = 0;
  for (const PlannedEntry& entry : plan.entries) {
    zip_stat_t stat;
    if (zip_stat_index(archive, entry.index, 0, &stat) != 0) return fail(zip_strerror(archive));
    if ((stat.valid & ZIP_STAT_SIZE) != 0) total += static_cast<std::int64_t>(stat.size);
  }
  return total;
}

}  // namespace varnok
