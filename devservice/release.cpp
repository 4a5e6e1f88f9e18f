/*
 * Builds, signs and stores the client releases, launcher builds and content host lists kept in a
 * data folder, and reads published ones back. The three publish functions share one pattern: look
 * up what was published before to choose the next version or serial, fill in the document, sign
 * it, then write it to disk. A client release is assembled in a staging folder beside the live one
 * and swapped in by rename once its manifest is written. Signing has to follow the last change to
 * a signed member, because the signature is computed from the document's signed bytes.
 * ReleaseShelf is the reading side: it caches the decoded manifest and uses the file's
 * modification time to notice a new release.
 */
#include "release.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <vector>

#include "common/crypto.h"
#include "content_tree.h"
#include "delta/block_sums.h"
#include "delta/chunk_index.h"
#include "files.h"
#include "json/json_writer.h"
#include "update/manifest_decode.h"

namespace varnok::devservice {

namespace fs = std::filesystem;

// Reuses the signed bytes instead of writing those members again, so the served text cannot drift
// from what the signature covers. This relies on manifestSignedBytes ending exactly with the
// closing brace, with nothing after it.
std::string manifestDocument(const ClientManifest& manifest) {
  std::string out = manifestSignedBytes(manifest);
  out.pop_back();  // the closing brace; the unsigned members follow
  out += ",\"total_files\":" + std::to_string(manifest.TotalFiles);
  out += ",\"archive_url\":";
  appendJsonString(out, manifest.ArchiveURL);
  out += ",\"archive_sha256\":";
  appendJsonString(out, manifest.ArchiveSHA256);
  out += ",\"archive_size\":" + std::to_string(manifest.ArchiveSize);
  if (!manifest.Signature.empty()) {  // an unsigned manifest has no member at all
    out += ",\"signature\":";
    appendJsonString(out, manifest.Signature);
  }
  out += "}\n";
  return out;
}

// The archive members and the file count that manifestDocument appends lie outside the signed
// bytes, so setting them later needs no new signature. A change to the version or the file list
// does.
Status signManifest(ClientManifest& manifest, const Signer& signer) {
  auto signature = signer.signHex(manifestSignedBytes(manifest));
  if (!signature) return fail(signature.error());
  manifest.Signature = *signature;
  return {};
}

namespace {

struct ClientEntry {
  std::string name;  // relative, with "/"
  fs::path source;
  bool directory;
  // Ends up in the ZIP entry's Unix attributes, so unpacking can restore modes such as the
  // executable bit.
  fs::perms perms;
};

// Sorting by name makes the result independent of the order in which the file system lists
// entries. A folder comes before its contents, since its name is a prefix of theirs, though
// siblings can fall in between: "data", "data.txt", "data/a.pak".
Result<std::vector<ClientEntry>> listClient(const fs::path& root) {
  std::vector<ClientEntry> entries;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return fail("cannot read " + root.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return fail("cannot read " + root.string() + ": " + ec.message());
    // Looks at the entry itself rather than a link's target, so a link to a regular file is
    // skipped too.
    fs::file_status status = it->symlink_status();
    bool directory = fs::is_directory(status);
    if (!directory && !fs::is_regular_file(status)) continue;  // links and devices are not part of a client
    entries.push_back({it->path().lexically_relative(root).generic_string(), it->path(), directory,
                       status.permissions()});
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check inside it runs. Without this test a partly read folder would pass for a complete one.
  if (ec) return fail("cannot read " + root.string() + ": " + ec.message());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

// Adding an entry only registers its source; libzip reads and compresses the data in zip_close.
// The source files therefore have to stay in place until then, and read errors may surface only at
// the close.
Status writeArchive(const fs::path& zipPath, const std::vector<ClientEntry>& entries, bool store) {
  int code = 0;
  zip_t* archive = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail("cannot create " + zipPath.string() + ": " + why);
  }
  // The error text belongs to the archive handle, so it is copied before zip_discard frees the
  // handle.
  auto abandon = [&](const std::string& what) {
    std::string why = zip_strerror(archive);
    zip_discard(archive);
    return fail(what + ": " + why);
  };
  for (const ClientEntry& entry : entries) {
    zip_int64_t index;
    mode_t mode = static_cast<mode_t>(entry.perms & fs::perms::mask);
    if (entry.directory) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
      mode |= S_IFDIR;
    } else {
      zip_source_t* source = zip_source_file(archive, entry.source.c_str(), 0, 0);
      if (!source) return abandon("cannot read " + entry.source.string());
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      // zip_file_add takes ownership of the source only when it succeeds; after a failure it is
      // still ours to free.
      if (index < 0) zip_source_free(source);
      mode |= S_IFREG;
    }
    if (index < 0) return abandon("cannot add " + entry.name);
    // With the Unix system code, the upper 16 bits of the attributes hold the file type and mode.
    // A regular file with mode 0755 gives 0100755, or 0x81ED, stored as 0x81ED0000.
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(mode) << 16);
    if (store && !entry.directory) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  // A failed zip_close leaves the handle open, so abandon can still read its error and must
  // discard it.
  if (zip_close(archive) != 0) return abandon("cannot write " + zipPath.string());
  return {};
}

// A copy, never a link: the release must not change when someone edits the folder it came from.
Status placeFile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return fail("cannot create " + to.parent_path().string() + ": " + ec.message());
  // Without an overwrite option this fails if the target exists. The staging folder starts out
  // empty and paths are distinct, so that does not happen in a normal run.
  fs::copy_file(from, to, ec);
  if (ec) return fail("cannot copy " + from.string() + ": " + ec.message());
  return {};
}

// Both paths lie in the data folder, so the swap is made of renames and no file is copied. The old
// release has to move aside first, because a rename cannot replace a folder that has contents.
Status replaceRelease(const fs::path& staged, const fs::path& target) {
  std::error_code ec;
  fs::path old = target;
  old += ".old-" + std::to_string(::getpid());
  bool hadOld = fs::exists(target);
  if (hadOld) fs::rename(target, old, ec);
  if (ec) return fail("cannot move the old release aside: " + ec.message());
  fs::rename(staged, target, ec);
  if (ec) return fail("cannot put the new release in place: " + ec.message());
  // The new release is already in place here, so failing to delete the old one is not reported as
  // a failed publication.
  if (hadOld) fs::remove_all(old, ec);
  return {};
}

}  // namespace

Result<ClientManifest> publishRelease(const PublishOptions& options, const Signer& signer) {
  if (!fs::is_directory(options.clientDir)) return fail("not a folder: " + options.clientDir.string());
  auto entries = listClient(options.clientDir);
  if (!entries) return fail(entries.error());

  fs::path target = options.dataDir / "release";
  const fs::path tree = contentTreePath(options.dataDir);
  ClientManifest manifest;
  manifest.Version = options.version;
  auto previous = readFile(target / "manifest.json");
  auto parsed = previous ? decodeManifest(*previous) : Result<ClientManifest>(fail("none"));
  // With version 7 published, 0 becomes 8, an explicit 7 is accepted again, and 6 is refused
  // below.
  if (manifest.Version == 0) manifest.Version = parsed ? parsed->Version + 1 : 1;
  if (parsed && manifest.Version < parsed->Version)
    return fail("version " + std::to_string(manifest.Version) + " is lower than the published " +
                std::to_string(parsed->Version) + ": launchers that have seen it refuse an older manifest");
  fs::path staged = options.dataDir / ("release.new-" + std::to_string(::getpid()));
  std::error_code ec;
  // Clears what an earlier run with the same process id may have left behind.
  fs::remove_all(staged, ec);
  fs::create_directories(staged / "files", ec);
  if (!ec) fs::create_directories(staged / "chunks", ec);
  if (!ec) fs::create_directories(staged / "blocks", ec);
  if (ec) return fail("cannot create " + staged.string() + ": " + ec.message());

  // Makes the list present even when the folder holds no files, so the manifest carries an empty
  // list rather than none.
  manifest.Files.emplace();
  for (const ClientEntry& entry : *entries) {
    if (entry.directory) continue;
    std::int64_t size = static_cast<std::int64_t>(fs::file_size(entry.source, ec));
    if (ec) return fail("cannot read " + entry.source.string() + ": " + ec.message());
    std::string digest;
    if (size >= kLargeFileSize) {
      // The launcher rebuilds a changed large file from the old one and the chunks this index names.
      auto index = indexFile(entry.source);
      if (!index) return fail(index.error());
      // Indexing has already computed the whole file's digest, so a large file is not hashed a
      // second time here.
      digest = index->fileSha256;
      const std::string chunks = encodeChunkIndex(*index);
      if (auto ok = writeFileAtomic(staged / "chunks" / digest, chunks); !ok) return fail(ok.error());
      auto sums = encodeBlockSums(entry.source, *index);
      if (!sums) return fail(sums.error());
      if (auto ok = writeFileAtomic(staged / "blocks" / digest, *sums); !ok) return fail(ok.error());
      // These entries are named by the client file's digest but contain the index or the sums, so
      // the last argument is the digest of those bytes. For "files/" entries below, name and
      // content digest are the same.
      for (auto [kind, bytes] : {std::pair<const char*, const std::string*>{"chunks", &chunks}, {"blocks", &*sums}})
        if (auto ok = placeContentEntry(tree, std::string(kind) + "/" + digest, staged / kind / digest, sha256Hex(*bytes));
            !ok)
          return fail(ok.error());
    } else {
      auto hashed = sha256File(entry.source);
      if (!hashed) return fail(hashed.error());
      digest = *hashed;
    }
    manifest.Files->push_back({entry.name, digest, size});
    if (auto ok = placeFile(entry.source, staged / "files" / entry.name); !ok) return fail(ok.error());
    if (auto ok = placeContentEntry(tree, "files/" + digest, staged / "files" / entry.name, digest); !ok)
      return fail(ok.error());
  }
  // Counts files only; folders go into the archive but not into the manifest.
  manifest.TotalFiles = static_cast<std::int64_t>(manifest.Files->size());

  fs::path archive = staged / "client.zip";
  if (auto ok = writeArchive(archive, *entries, options.storeUncompressed); !ok) return fail(ok.error());
  auto archiveDigest = sha256File(archive);
  if (!archiveDigest) return fail(archiveDigest.error());
  manifest.ArchiveSHA256 = *archiveDigest;
  manifest.ArchiveSize = static_cast<std::int64_t>(fs::file_size(archive, ec));
  manifest.ArchiveURL = options.archiveUrl;
  // The tree holds everything the manifest names before the manifest is published.
  if (auto ok = placeContentEntry(tree, "archive/" + *archiveDigest + ".zip", archive, *archiveDigest); !ok)
    return fail(ok.error());

  if (auto ok = signManifest(manifest, signer); !ok) return fail(ok.error());
  if (auto ok = writeFileAtomic(staged / "manifest.json", manifestDocument(manifest)); !ok) return fail(ok.error());
  if (auto ok = replaceRelease(staged, target); !ok) return fail(ok.error());
  return manifest;
}

// The trailing newline is added after the signed bytes and is not part of them. An empty signature
// gives just those bytes plus the newline.
std::string launcherVersionDocument(const LauncherVersionResponse& document) {
  std::string out = launcherVersionSignedBytes(document);
  if (!document.Signature.empty()) {
    out.pop_back();  // the closing brace
    out += ",\"signature\":";
    appendJsonString(out, document.Signature);
    out += '}';
  }
  return out + "\n";
}

Status signLauncherVersion(LauncherVersionResponse& document, const Signer& signer) {
  auto signature = signer.signHex(launcherVersionSignedBytes(document));
  if (!signature) return fail(signature.error());
  document.Signature = *signature;
  return {};
}

// No document means nothing has been published, while one that cannot be read or decoded is an
// error. Keeping the two apart stops publishLauncher from restarting the serial at 1 over a
// damaged document.
Result<std::optional<LauncherVersionResponse>> publishedLauncher(const fs::path& dataDir) {
  if (!fs::exists(launcherDocumentPath(dataDir))) return std::nullopt;
  auto text = readFile(launcherDocumentPath(dataDir));
  if (!text) return fail(text.error());
  auto document = decodeLauncherVersion(*text);
  if (!document) return fail(document.error());
  return std::optional<LauncherVersionResponse>(std::move(*document));
}

Result<LauncherVersionResponse> publishLauncher(const fs::path& dataDir, std::string_view executable,
                                                const std::string& version, const std::string& downloadUrl,
                                                const Signer& signer) {
  auto previous = publishedLauncher(dataDir);
  if (!previous) return fail(previous.error());
  const fs::path file = launcherFilePath(dataDir);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (!executable.empty())
    if (auto ok = writeFileAtomic(file, executable, fs::perms(0755)); !ok) return fail(ok.error());
  LauncherVersionResponse document;
  document.Version = version;
  document.DownloadURL = downloadUrl;
  // Digest and size come from the file on disk, not from the argument, so they also hold when an
  // empty `executable` keeps the existing build. If there is no such build, publishing fails here.
  auto digest = sha256File(file);
  if (!digest) return fail(digest.error());
  document.Checksum = *digest;
  document.Size = static_cast<std::int64_t>(fs::file_size(file, ec));
  if (auto ok = placeContentEntry(contentTreePath(dataDir), "launcher/" + *digest + ".exe", file, *digest); !ok)
    return fail(ok.error());
  // The previous document was read before anything was written: serial 4 gives 5, and none gives
  // 1.
  document.Serial = *previous ? (*previous)->Serial + 1 : 1;
  if (auto ok = signLauncherVersion(document, signer); !ok) return fail(ok.error());
  // Written last, so the document appears only after the executable and its content tree entry are
  // in place.
  if (auto ok = writeFileAtomic(launcherDocumentPath(dataDir), launcherVersionDocument(document)); !ok)
    return fail(ok.error());
  return document;
}

Status signHostList(HostList& list, const Signer& signer) {
  auto signature = signer.signHex(hostListSignedBytes(list));
  if (!signature) return fail(signature.error());
  list.signature = *signature;
  return {};
}

// As with publishedLauncher, a damaged list is an error and not "none", which keeps
// publishHostList from reusing low serials.
Result<std::optional<HostList>> publishedHostList(const fs::path& dataDir) {
  if (!fs::exists(hostListPath(dataDir))) return std::nullopt;
  auto text = readFile(hostListPath(dataDir));
  if (!text) return fail(text.error());
  auto list = decodeHostList(*text);
  if (!list) return fail(list.error());
  return std::optional<HostList>(std::move(*list));
}

Result<HostList> publishHostList(const fs::path& dataDir, std::vector<ContentHost> hosts, const Signer& signer) {
  auto previous = publishedHostList(dataDir);
  if (!previous) return fail(previous.error());
  HostList list;
  list.serial = *previous ? (*previous)->serial + 1 : 1;
  list.hosts = std::move(hosts);
  // Read back the way the launcher reads it, so a list it would refuse is never published.
  if (auto readable = decodeHostList(hostListDocument(list)); !readable) return fail(readable.error());
  // The check above runs on the still unsigned list; signing comes after the serial and hosts are
  // final.
  if (auto ok = signHostList(list, signer); !ok) return fail(ok.error());
  std::error_code ec;
  fs::create_directories(hostListPath(dataDir).parent_path(), ec);
  if (ec) return fail("cannot create " + hostListPath(dataDir).parent_path().string() + ": " + ec.message());
  if (auto ok = writeFileAtomic(hostListPath(dataDir), hostListDocument(list)); !ok) return fail(ok.error());
  return list;
}

// The lock covers the whole reload, so simultaneous requests after a publication read the manifest
// once. Callers hold a shared pointer, so a release they already have stays valid when the cache
// moves on to a newer one.
Result<std::shared_ptr<const Release>> ReleaseShelf::current() {
  std::lock_guard lock(mutex_);
  fs::path manifestFile = dir_ / "manifest.json";
  std::error_code ec;
  auto time = fs::last_write_time(manifestFile, ec);
  if (ec) {
    cached_.reset();
    return std::shared_ptr<const Release>();
  }
  // Compares for equality, not for a later time, so a manifest with an older timestamp is reloaded
  // as well.
  if (cached_ && time == cachedTime_) return cached_;

  auto text = readFile(manifestFile);
  if (!text) return fail(text.error());
  auto manifest = decodeManifest(*text);
  if (!manifest) return fail(manifest.error());
  auto release = std::make_shared<Release>();
  release->dir = dir_;
  release->manifest = std::move(*manifest);
  if (release->manifest.Files)
    for (const ClientFileInfo& file : *release->manifest.Files) release->byPath.emplace(file.Path, file);
  // Set only after a successful decode, so a failed reload is tried again on the next call. The
  // time was taken before the text was read: if the manifest is replaced in between, the stored
  // time no longer matches and the next call reloads.
  cached_ = release;
  cachedTime_ = time;
  return cached_;
}

}  // namespace varnok::devservice
