#pragma once

// One large file of known size and digest (the client's archive, a large file downloaded whole) fetched
// from several content hosts at once, as download accelerators do: the file is cut into segments, a few
// exchanges per host still in the call take them one after another (the best hosts first, the faster taking
// more), and each segment's bytes are written at their place in the partial. A host that fails, stalls or
// is too slow is dropped as the call's content sources drop it, and the rest of its segment goes on from
// another host at the byte where it stood; the service's own address comes last and is never dropped.
//
// The partial keeps the stored format of every partial beside the game folder: the file under its name,
// and a flush record counting the bytes safely on disk. With segments written out of order the record
// counts only the prefix that is complete, so a later call (or a route fetching from one address) goes on
// from there; the segments past it are fetched again.
//
// The digest is taken over the prefix as it completes, so that little is left to read once the last
// segment is in. When the whole file does not match, some host sent wrong bytes: the stretches that did
// not come from the service are asked of the service again, one source after another, and compared with
// what is on disk; a stretch that differs is overwritten with the service's bytes and its host dropped and
// reported, and the mending ends as soon as the file matches. The file then costs at most its size once more
// from the service, and the host that lied is known by name.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transfer/file_sink.h"
#include "transfer/partial_file.h"
#include "transfer/transfer.h"

namespace varnok {

class ContentSources;
class EventSink;
class Sha256;

struct SegmentedFile {
  std::string path;        // in the content tree ("archive/<sha256>.zip")
  std::string serviceURL;  // the service's address of the same bytes; it answers Range
  std::string sha256;      // what the whole file must hash to: 64 lower-case hex digits
  std::int64_t size = 0;
  std::filesystem::path partial;  // where the file grows, beside its flush record
  std::string name;               // for the log
};

// The segment length for a file of `size` bytes: a few dozen segments, none under 64 KiB (a host that lets
// only the first few KB of a connection through must cost little) nor over 8 MiB (a dropped host's segment
// is taken over quickly).
std::int64_t segmentBytes(std::int64_t size);

// How many exchanges run at once for `hosts` content hosts in the call: two a host, a few in all.
int segmentLanes(std::size_t hosts);

class SegmentedFetch {
 public:
  // `sources` is the call's and must outlive the fetch; `shell` hears of the "resuming" stage while a
  // recovered prefix is read back into the digest.
  SegmentedFetch(ContentSources& sources, SegmentedFile file, EventSink* shell);
  ~SegmentedFetch();
  SegmentedFetch(const SegmentedFetch&) = delete;
  SegmentedFetch& operator=(const SegmentedFetch&) = delete;

  // Takes up the prefix an earlier call recorded (the partial cut back to it) and returns its length; 0
  // when there is none.
  std::int64_t recover();

  // One attempt: every segment still missing, then the digest. Done: every byte is on disk and the whole
  // file matches. Otherwise the first failure of a segment the service could not give either (a broken
  // body, a status, no answer), a sink end (the partial could not be opened or written: failedStep() says
  // which step) or a refused end (the bytes did not match even after the service's own were compared). What
  // came stays for the next attempt. `onBytes` hears of every piece of every body, from any thread.
  TransferEnd run(const std::function<void(std::int64_t bytes)>& onBytes);

  // The bytes on disk in whole segments and in the segments' started parts.
  std::int64_t held() const;
  // The bytes of this call by where they came from (a host's base address, or the service's address).
  std::vector<std::pair<std::string, std::int64_t>> bytesBySource() const;
  std::optional<FileSink::Step> failedStep() const { return failed_; }

  // Closes the partial, everything on disk; the caller reads it where it lies and removes it.
  Status close();
  // Moves the checked partial into `target`'s place.
  Status place(const std::filesystem::path& target);
  // Removes the partial and its record.
  void remove();

 private:
  // A stretch of a segment and where its bytes came from: a host's base address, the service's address, or
  // empty for what an earlier call left.
  struct Piece {
    std::int64_t from = 0, to = 0;
    std::string source;
    bool checked = false;  // compared with the service's bytes and found the same
  };
  struct Segment {
    std::int64_t first = 0, end = 0;
    std::int64_t at = 0;  // the first byte still missing
    bool running = false;
    std::vector<Piece> pieces;
    bool done() const { return at == end; }
  };
  class Sink;
  class Comparison;

  void layOut(std::int64_t held);
  Status open();
  Status writeAt(std::int64_t offset, std::string_view data);
  Status readAt(std::int64_t offset, char* into, std::size_t size);
  Segment* takeSegment();
  void segmentEnded(Segment& segment);
  std::int64_t prefixLocked() const;
  Status hashTo(std::int64_t end);
  void restartHash();
  TransferEnd mend(const std::function<void(std::int64_t)>& onBytes);
  TransferEnd sinkEnd(FileSink::Step step, Error error);

  ContentSources& sources_;
  const SegmentedFile file_;
  EventSink* const shell_;
  FlushRecord record_;
  std::FILE* handle_ = nullptr;
  mutable std::mutex fileMutex_;     // the handle: a seek and a write or read go together
  mutable std::mutex segmentsMutex_;  // the segments and the record
  std::vector<Segment> segments_;
  std::int64_t recorded_ = 0;
  std::mutex hashMutex_;
  std::unique_ptr<Sha256> hash_;
  std::int64_t hashed_ = 0;
  std::optional<FileSink::Step> failed_;
};

}  // namespace varnok
