#include "delta/large_file_fetch.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <unordered_map>
#include <vector>

#include "app/stage_events.h"
#include "base/text_path.h"
#include "common/crypto.h"
#include "common/files.h"
#include "delta/block_sums.h"
#include "delta/chunk_index.h"
#include "delta/chunker.h"
#include "transfer/partial_file.h"
#include "log/log.h"
#include "platform/platform.h"
#include "service/byte_ranges.h"
#include "service/http_client.h"

namespace varnok {

namespace fs = std::filesystem;

namespace {

// The partial file's name after the digest, in the partial folder.
constexpr std::string_view kPartialSuffix = ".part";

// Missing chunks go out as multi-range requests on the kept connection: a few dozen ranges a request keeps
// the header small for any server, and a bound on the bytes keeps one broken request from costing much.
constexpr std::size_t kRangesPerRequest = 48;
constexpr std::int64_t kBytesPerRequest = 32 * 1024 * 1024;
constexpr std::size_t kCopyBlock = 1024 * 1024;
// How far around a changed stretch the old file is searched for its blocks, and the most that is read for it.
constexpr std::int64_t kSearchMargin = 1024 * 1024;
constexpr std::int64_t kMaxSearch = 64 * 1024 * 1024;

// A stretch of the new file: copied from the old file at `from`, or fetched (`from` < 0). A stretch of whole
// chunks found in the old file is copied as it is; everything else (fetched bytes, and blocks of a changed
// chunk found in the old file) goes into its chunk, which must match the index's SHA-256.
struct Segment {
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::int64_t from = -1;
  bool checked = false;
  std::size_t firstChunk = 0;  // of a stretch of whole chunks
  std::int64_t end() const { return offset + length; }
  bool fetched() const { return from < 0; }
};

struct Plan {
  std::vector<Segment> segments;
  std::int64_t start = 0;  // where the building begins: a chunk boundary at or before the resumed length
  std::int64_t fetchBytes = 0;
  std::int64_t reusedBytes = 0;
};

struct ChunkKey {
  std::uint32_t length;
  FastDigest fast;
  bool operator==(const ChunkKey&) const = default;
};
struct ChunkKeyHash {
  std::size_t operator()(const ChunkKey& key) const { return static_cast<std::size_t>(key.fast.low ^ key.length); }
};
using OldChunks = std::unordered_map<ChunkKey, std::int64_t, ChunkKeyHash>;

// Where the sums of the file's block `block` (counted over all chunks) begin in its block sums.
std::int64_t entriesAt(std::int64_t block) { return kBlockSumsHeaderSize + block * kBlockSumSize; }

// Why the delta route was left for the whole file; the attempt itself goes on.
struct Fallback {
  std::string reason;
};

class LargeFile {
 public:
  explicit LargeFile(const LargeFileFetch& job)
      : job_(job), record_(job.partialFolder / toPath(job.sha256 + std::string(kPartialSuffix)), job.sha256) {}
  ~LargeFile() { close(); }

  Result<std::int64_t> run() {
    if (auto made = makeDirs(job_.partialFolder, fs::perms(0700)); !made) {
      logf("Ошибка создания папки для {}: {}", job_.path, made.error().text());
      return fail(fmt::format("не удалось создать папку для {}", job_.path));
    }
    std::int64_t resumeAt = record_.recover();
    if (resumeAt > 0) logf("   📥 {}: докачка с {} байт ({:.1f} МБ)", job_.path, resumeAt, resumeAt / 1048576.0);

    auto plan = planDelta(resumeAt);
    if (plan) {
      job_.onPlanned(network_ + plan->fetchBytes);
      delta_ = true;
      Status built = buildDelta(*plan);
      if (built) built = finish();
      if (built) {
        logf("{}: {} байт взято из старого файла, {} байт скачано", job_.path, plan->reusedBytes, network_);
        return network_;
      }
      if (!fallback_) return fail(built.error());  // a broken transfer: the next attempt goes on from the record
      logf("⚠️ {}: дельта не удалась ({}), файл скачивается целиком", job_.path, fallback_->reason);
      close();
      record_.remove();
      resumeAt = 0;
    } else if (fallback_) {
      logf("{}: без дельты ({}), файл скачивается целиком", job_.path, fallback_->reason);
    }
    delta_ = false;
    fallback_.reset();
    job_.onPlanned(network_ + job_.size - resumeAt);
    if (auto whole = downloadWhole(resumeAt); !whole) return fail(whole.error());
    if (auto placed = finish(); !placed) return fail(placed.error());
    logf("{}: скачан целиком, {} байт по сети", job_.path, network_);
    return network_;
  }

 private:
  // ---- the delta plan ----

  // The plan, or none with fallback_ saying why (none at all when there is no old file to start from).
  std::optional<Plan> planDelta(std::int64_t resumeAt) {
    PathStatus old = pathStatus(job_.target);
    if (!old.exists() || old.isDir || old.size == 0) return std::nullopt;
    auto index = fetchIndex();
    if (!index) {
      fallback_ = Fallback{index.error().text()};
      return std::nullopt;
    }
    auto chunks = scanOld(old.size);
    if (!chunks) {
      fallback_ = Fallback{chunks.error().text()};
      return std::nullopt;
    }
    index_ = std::move(*index);
    Plan plan;
    std::size_t first = 0;
    while (first < index_.chunks.size() && index_.chunks[first].offset + index_.chunks[first].length <= resumeAt) ++first;
    plan.start = first < index_.chunks.size() ? index_.chunks[first].offset : index_.size;
    for (std::size_t i = first; i < index_.chunks.size(); ++i) {
      const IndexedChunk& chunk = index_.chunks[i];
      auto found = chunks->find(ChunkKey{chunk.length, chunk.fast});
      std::int64_t from = found == chunks->end() ? -1 : found->second;
      Segment* last = plan.segments.empty() ? nullptr : &plan.segments.back();
      bool joins = last && (from < 0 ? last->fetched() : !last->fetched() && last->from + last->length == from);
      if (joins) {
        last->length += chunk.length;
      } else {
        plan.segments.push_back({chunk.offset, chunk.length, from, from < 0, i});
      }
      (from < 0 ? plan.fetchBytes : plan.reusedBytes) += chunk.length;
    }
    // Never more through the index than the file itself costs.
    if (plan.fetchBytes > 0 && network_ + plan.fetchBytes >= job_.size - resumeAt) {
      fallback_ = Fallback{fmt::format("изменено почти всё: {} из {} байт", plan.fetchBytes, job_.size)};
      return std::nullopt;
    }
    if (plan.fetchBytes > 0) refine(plan, static_cast<std::int64_t>(old.size));
    return plan;
  }

  // ---- blocks of the changed chunks ----

  // A fetched stretch of whole chunks, the part of the old file its blocks are looked for in, and the sums
  // of its blocks once they came.
  struct Search {
    std::size_t segment = 0;
    std::int64_t from = 0, to = 0;  // in the old file
    std::int64_t firstBlock = 0, blocks = 0;
    std::string sums;
    std::int64_t received = 0;
  };

  // Replaces the fetched stretches of whole chunks by their blocks found in the old file and the rest. The
  // sums come in one request for all stretches; without them (an older release, a failed request) the whole
  // chunks are fetched, as planned.
  void refine(Plan& plan, std::int64_t oldSize) {
    std::vector<std::int64_t> firstBlock(index_.chunks.size() + 1, 0);
    for (std::size_t i = 0; i < index_.chunks.size(); ++i)
      firstBlock[i + 1] = firstBlock[i] + blocksOf(index_.chunks[i].length);
    std::vector<Search> searches;
    for (std::size_t i = 0; i < plan.segments.size(); ++i) {
      const Segment& segment = plan.segments[i];
      if (!segment.fetched()) continue;
      // Around the old file's place for the stretch: between the copies on either side of it.
      std::optional<std::int64_t> from, to;
      if (i > 0) from = plan.segments[i - 1].from + plan.segments[i - 1].length;
      else if (segment.offset == 0) from = 0;
      if (i + 1 < plan.segments.size()) to = plan.segments[i + 1].from;
      else if (segment.end() == index_.size) to = oldSize;
      if (!from && !to) continue;
      if (!from) from = std::max<std::int64_t>(0, *to - segment.length - kSearchMargin);
      if (!to || *to <= *from) to = std::min(oldSize, *from + segment.length + kSearchMargin);
      if (*to - *from < kBlockSize || *to - *from > kMaxSearch) continue;
      std::size_t endChunk = segment.firstChunk;
      while (endChunk < index_.chunks.size() && index_.chunks[endChunk].offset < segment.end()) ++endChunk;
      searches.push_back({i, *from, *to, firstBlock[segment.firstChunk], firstBlock[endChunk] - firstBlock[segment.firstChunk], {}, 0});
    }
    if (searches.empty()) return;
    if (auto fetched = fetchBlockSums(searches); !fetched) {
      logf("{}: без сумм блоков ({}), изменённые блоки скачиваются целиком", job_.path, fetched.error().text());
      fallback_.reset();
      return;
    }

    std::ifstream old(job_.target, std::ios::binary);
    std::vector<Segment> refined;
    std::size_t next = 0;
    std::string region;
    for (std::size_t i = 0; i < plan.segments.size(); ++i) {
      const Segment& segment = plan.segments[i];
      if (next == searches.size() || searches[next].segment != i) {
        refined.push_back(segment);
        continue;
      }
      const Search& search = searches[next++];
      region.resize(static_cast<std::size_t>(search.to - search.from));
      old.seekg(search.from);
      if (!old.read(region.data(), static_cast<std::streamsize>(region.size()))) {
        old.clear();
        refined.push_back(segment);
        continue;
      }
      // The stretch's blocks, chunk by chunk, and where each one is found.
      std::vector<BlockSum> sums;
      std::vector<std::uint32_t> lengths;
      std::vector<std::int64_t> offsets;
      for (std::size_t c = segment.firstChunk; c < index_.chunks.size() && index_.chunks[c].offset < segment.end(); ++c) {
        const IndexedChunk& chunk = index_.chunks[c];
        for (std::uint32_t at = 0; at < chunk.length; at += kBlockSize) {
          sums.push_back(decodeBlockSum(std::string_view(search.sums).substr(sums.size() * kBlockSumSize, kBlockSumSize)));
          lengths.push_back(std::min(kBlockSize, chunk.length - at));
          offsets.push_back(chunk.offset + at);
        }
      }
      std::vector<std::int64_t> found = findBlocks(sums, lengths, region, search.from);
      for (std::size_t b = 0; b < found.size(); ++b) {
        Segment piece{offsets[b], lengths[b], found[b], true, 0};
        Segment* last = refined.empty() ? nullptr : &refined.back();
        bool joins = last && last->end() == piece.offset && last->checked &&
                     (piece.fetched() ? last->fetched() : !last->fetched() && last->from + last->length == piece.from);
        if (joins) {
          last->length += piece.length;
        } else {
          refined.push_back(piece);
        }
        if (!piece.fetched()) {
          plan.fetchBytes -= piece.length;
          plan.reusedBytes += piece.length;
        }
      }
    }
    plan.segments = std::move(refined);
  }

  // The sums of every search's blocks, and the header, in requests of a few dozen ranges.
  Status fetchBlockSums(std::vector<Search>& searches) {
    std::string head;
    auto accept = [&](std::int64_t at, std::string_view data) -> Status {
      while (!data.empty()) {
        if (at < kBlockSumsHeaderSize) {
          std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(kBlockSumsHeaderSize - at, static_cast<std::int64_t>(data.size())));
          if (static_cast<std::int64_t>(head.size()) == at) head.append(data.substr(0, take));
          at += static_cast<std::int64_t>(take);
          data.remove_prefix(take);
          continue;
        }
        // The first search whose entries end after `at`; bytes before its entries (a server may merge
        // ranges) are skipped.
        auto search = std::find_if(searches.begin(), searches.end(),
                                   [&](const Search& s) { return entriesAt(s.firstBlock + s.blocks) > at; });
        if (search != searches.end() && entriesAt(search->firstBlock) > at) {
          std::size_t skip = static_cast<std::size_t>(std::min<std::int64_t>(entriesAt(search->firstBlock) - at, static_cast<std::int64_t>(data.size())));
          at += static_cast<std::int64_t>(skip);
          data.remove_prefix(skip);
          continue;
        }
        const std::int64_t until = search == searches.end() ? at + static_cast<std::int64_t>(data.size())
                                                            : entriesAt(search->firstBlock + search->blocks);
        std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(until - at, static_cast<std::int64_t>(data.size())));
        if (search != searches.end()) {
          std::int64_t into = at - entriesAt(search->firstBlock);
          if (into != search->received) return fail("суммы блоков пришли не по порядку");
          search->sums.append(data.substr(0, take));
          search->received += static_cast<std::int64_t>(take);
        }
        at += static_cast<std::int64_t>(take);
        data.remove_prefix(take);
      }
      return {};
    };
    std::vector<std::string> ranges{fmt::format("0-{}", kBlockSumsHeaderSize - 1)};
    for (const Search& search : searches)
      ranges.push_back(fmt::format("{}-{}", entriesAt(search.firstBlock), entriesAt(search.firstBlock + search.blocks) - 1));
    for (std::size_t first = 0; first < ranges.size(); first += kRangesPerRequest) {
      std::string header = "bytes=";
      for (std::size_t i = first; i < std::min(ranges.size(), first + kRangesPerRequest); ++i)
        header += (i == first ? "" : ",") + ranges[i];
      if (auto asked = requestRanges(job_.baseURL + blockSumsPath(job_.sha256), header, accept); !asked) return asked;
    }
    if (!isBlockSumsHeader(head)) return fail("не суммы блоков");
    for (const Search& search : searches)
      if (search.received != search.blocks * kBlockSumSize) return fail("суммы блоков пришли не все");
    return {};
  }

  Result<ChunkIndex> fetchIndex() {
    HttpRequest request;
    request.url = job_.baseURL + chunkIndexPath(job_.sha256);
    std::string body;
    long status = 0;
    const std::int64_t limit = maxChunkIndexBytes(job_.size);
    BodyHandler handler{[&](const HttpResponse& head) -> Status {
                          status = head.status;
                          if (status != 200) return fail(fmt::format("индекс блоков: сервер вернул {}", status));
                          return {};
                        },
                        [&](std::string_view data) -> Status {
                          body.append(data);
                          countNetwork(static_cast<std::int64_t>(data.size()));
                          if (static_cast<std::int64_t>(body.size()) > limit) return fail("индекс блоков слишком велик");
                          return {};
                        }};
    auto response = job_.client.stream(request, handler);
    if (!response) return fail(response.error());
    return decodeChunkIndex(body, job_.sha256, job_.size);
  }

  // Cuts the old file with the publisher's chunker: what each chunk holds, by length and fast digest.
  Result<OldChunks> scanOld(std::uintmax_t size) {
    std::ifstream in(job_.target, std::ios::binary);
    if (!in) return fail(fmt::format("не удалось открыть старый файл {}", job_.path));
    StageCounter comparing(job_.shell, "comparing", "bytes", static_cast<std::int64_t>(size));
    comparing.report();
    OldChunks chunks;
    auto cut = cutChunks(
        in,
        [&](std::int64_t offset, std::string_view bytes) -> Status {
          chunks.try_emplace(ChunkKey{static_cast<std::uint32_t>(bytes.size()), fastDigest(bytes)}, offset);
          return {};
        },
        [&](std::size_t read) {
          comparing.advance(static_cast<std::int64_t>(read));
          job_.onReceived(network_);  // nothing crosses the network meanwhile, yet the transfer is not stalled
        });
    comparing.report();
    if (!cut) return fail(fmt::format("не удалось прочитать старый файл {}", job_.path));
    return chunks;
  }

  // ---- building the new file ----

  Status buildDelta(const Plan& plan) {
    if (auto opened = openPartial(plan.start); !opened) return opened;
    old_.open(job_.target, std::ios::binary);
    if (!old_) return failFallback(fmt::format("не удалось открыть старый файл {}", job_.path));
    pending_.clear();
    const std::vector<Segment>& segments = plan.segments;
    for (std::size_t i = 0; i < segments.size();) {
      if (!segments[i].fetched()) {
        if (auto copied = copyOld(segments[i]); !copied) return copied;
        ++i;
        continue;
      }
      // The ranges of this request, with the copies between them.
      std::size_t end = i, ranges = 0;
      std::int64_t bytes = 0;
      for (std::size_t j = i; j < segments.size() && ranges < kRangesPerRequest && bytes < kBytesPerRequest; ++j) {
        if (!segments[j].fetched()) continue;
        ++ranges;
        bytes += segments[j].length;
        end = j + 1;
      }
      if (auto fetched = fetchRanges(segments, i, end); !fetched) return fetched;
      i = end;
    }
    if (!pending_.empty()) return failFallback("сервер прислал не все диапазоны");
    return {};
  }

  Status copyOld(const Segment& segment) {
    old_.seekg(segment.from);
    std::int64_t left = segment.length;
    while (left > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, kCopyBlock));
      if (!old_.read(copyBuffer_.data(), static_cast<std::streamsize>(n)))
        return failFallback(fmt::format("не удалось прочитать старый файл {}", job_.path));
      Status taken = segment.checked ? takeChecked({copyBuffer_.data(), n}) : append(copyBuffer_.data(), n);
      if (!taken) return taken;
      left -= static_cast<std::int64_t>(n);
      job_.onReceived(network_);
    }
    return {};
  }

  // Bytes of a changed chunk, in order: the chunk is written once it is whole and matches the index.
  Status takeChecked(std::string_view data) {
    while (!data.empty()) {
      if (pending_.empty()) {
        auto at = std::partition_point(index_.chunks.begin(), index_.chunks.end(),
                                       [&](const IndexedChunk& c) { return c.offset < length_; });
        if (at == index_.chunks.end() || at->offset != length_) return failFallback("блоки не легли на границы индекса");
        chunk_ = &*at;
      }
      std::size_t take = std::min(data.size(), static_cast<std::size_t>(chunk_->length) - pending_.size());
      pending_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (pending_.size() < chunk_->length) continue;
      Bytes digest = sha256(pending_);
      if (!std::equal(digest.begin(), digest.end(), chunk_->sha256.begin()))
        return failFallback(fmt::format("блок на {} не совпал с индексом", chunk_->offset));
      if (auto written = append(pending_.data(), pending_.size()); !written) return written;
      pending_.clear();
    }
    return {};
  }

  // One multi-range request for the fetched segments in [first, end), copying the old file's segments
  // between them as the parts arrive, so the partial always grows from its start.
  Status fetchRanges(const std::vector<Segment>& segments, std::size_t first, std::size_t end) {
    std::string ranges;
    for (std::size_t i = first; i < end; ++i) {
      if (!segments[i].fetched()) continue;
      ranges += fmt::format("{}{}-{}", ranges.empty() ? "bytes=" : ",", segments[i].offset, segments[i].end() - 1);
    }
    std::size_t cursor = first;
    // Data for offset `at` of the new file: copies what comes before it from the old file, skips what is
    // already there (a server may merge ranges) and hands the rest to its chunk.
    auto accept = [&](std::int64_t at, std::string_view data) -> Status {
      while (!data.empty()) {
        const std::int64_t have = length_ + static_cast<std::int64_t>(pending_.size());
        if (at < have) {
          std::size_t skip = static_cast<std::size_t>(std::min<std::int64_t>(have - at, static_cast<std::int64_t>(data.size())));
          at += static_cast<std::int64_t>(skip);
          data.remove_prefix(skip);
          continue;
        }
        if (cursor == end) return failFallback("сервер прислал не те диапазоны");
        const Segment& segment = segments[cursor];
        if (!segment.fetched()) {
          if (auto copied = copyOld(segment); !copied) return copied;
          ++cursor;
          continue;
        }
        if (at > have) return failFallback("сервер пропустил часть диапазона");
        std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(segment.end() - at, static_cast<std::int64_t>(data.size())));
        if (auto taken = takeChecked(data.substr(0, take)); !taken) return taken;
        at += static_cast<std::int64_t>(take);
        data.remove_prefix(take);
        if (at == segment.end()) ++cursor;
      }
      return {};
    };
    if (auto asked = requestRanges(job_.fileURL, ranges, accept); !asked) return asked;
    if (cursor != end) return failFallback("сервер прислал не все диапазоны");
    return {};
  }

  // One Range request to `url`: every byte of the answer goes to `accept` with its offset, whether the server
  // answers with one part or several. A server that answers with the whole file ends the delta.
  Status requestRanges(const std::string& url, const std::string& ranges, const ByteRangesReader::Sink& accept) {
    std::optional<ByteRangesReader> multipart;
    std::int64_t single = 0;  // the next offset of a single-part answer
    std::optional<Error> stopped;
    HttpRequest request;
    request.url = url;
    request.headers.emplace_back("Range", ranges);
    BodyHandler handler{[&](const HttpResponse& head) -> Status {
                          if (head.status == 200) return stop(stopped, failFallback("сервер не поддерживает Range"));
                          if (head.status != 206) return stop(stopped, badStatus(head.status));
                          std::string type = head.header("Content-Type");
                          if (type.starts_with("multipart/byteranges")) {
                            multipart.emplace(boundaryOf(type), accept);
                            return {};
                          }
                          auto range = parseContentRange(head.header("Content-Range"));
                          if (!range) return stop(stopped, failFallback("ответ 206 без Content-Range"));
                          single = range->first;
                          return {};
                        },
                        [&](std::string_view data) -> Status {
                          if (countNetwork(static_cast<std::int64_t>(data.size())) > job_.size)
                            return stop(stopped, failFallback("по дельте пришло больше целого файла"));
                          Status taken = multipart ? multipart->feed(data) : accept(single, data);
                          single += static_cast<std::int64_t>(data.size());
                          if (!taken) return stop(stopped, taken);
                          return {};
                        }};
    auto response = job_.client.stream(request, handler);
    if (stopped) return fail(*stopped);
    if (!response) return broken(response.error());
    if (multipart && !multipart->done()) return broken(Error("ответ оборвался"));
    return {};
  }

  // ---- the whole file ----

  Status downloadWhole(std::int64_t resumeAt) {
    // Everything is there already (the last run stopped before the check): only the check is left.
    if (resumeAt >= job_.size) return openPartial(resumeAt);
    HttpRequest request;
    request.url = job_.fileURL;
    if (resumeAt > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", resumeAt));
    std::optional<Error> stopped;
    BodyHandler handler{[&](const HttpResponse& head) -> Status {
                          if (head.status != 200 && head.status != 206) return stop(stopped, badStatus(head.status));
                          std::int64_t from = 0;
                          if (head.status == 206) {
                            auto range = parseContentRange(head.header("Content-Range"));
                            if (!range || range->first != resumeAt)
                              return stop(stopped, fail(fmt::format("неверный ответ на докачку {}", job_.path)));
                            from = resumeAt;
                          }
                          // A 200 starts the file over: the server ignored the range.
                          if (auto opened = openPartial(from); !opened) return stop(stopped, opened);
                          return {};
                        },
                        [&](std::string_view data) -> Status {
                          countNetwork(static_cast<std::int64_t>(data.size()));
                          if (auto written = append(data.data(), data.size()); !written) return stop(stopped, written);
                          return {};
                        }};
    auto response = job_.client.stream(request, handler);
    if (stopped) return fail(*stopped);
    if (!response && !file_) {
      logf("Ошибка скачивания {}: {}", job_.path, response.error().text());
      return fail(fmt::format("не удалось скачать файл {}", job_.path));
    }
    if (!response) return broken(response.error());
    return {};
  }

  // ---- the partial file ----

  // Opens the partial to grow from `from`: what it holds before that is read back into the digest.
  Status openPartial(std::int64_t from) {
    close();
    hash_ = std::make_unique<Sha256>();
    std::error_code ec;
    if (from > 0) fs::resize_file(record_.partial(), static_cast<std::uintmax_t>(from), ec);
    file_ = platform::openFile(record_.partial(), from > 0 && !ec ? "r+b" : "w+b");
    if (!file_) {
      logf("Ошибка создания файла {}: {}", toText(record_.partial()), errnoText());
      return fail(fmt::format("не удалось создать файл {}", job_.path));
    }
    length_ = 0;
    if (from > 0 && !ec) {
      StageCounter resuming(job_.shell, "resuming", "bytes", from);
      resuming.report();
      while (std::size_t n = std::fread(copyBuffer_.data(), 1, copyBuffer_.size(), file_)) {
        hash_->update(copyBuffer_.data(), n);
        length_ += static_cast<std::int64_t>(n);
        resuming.advance(static_cast<std::int64_t>(n));
      }
      resuming.report();
      if (std::ferror(file_) || length_ != from || std::fseek(file_, 0, SEEK_END) != 0)
        return fail(fmt::format("не удалось прочитать файл {} для проверки", job_.path));
    }
    if (auto recorded = record_.record(file_, length_); !recorded) return fail(recorded.error());
    return {};
  }

  Status append(const char* data, std::size_t size) {
    if (std::fwrite(data, 1, size, file_) != size) {
      logf("Ошибка записи файла {}: {}", toText(record_.partial()), errnoText());
      return fail(fmt::format("не удалось записать файл {}", job_.path));
    }
    hash_->update(data, size);
    length_ += static_cast<std::int64_t>(size);
    return record_.advance(file_, length_);
  }

  // Checks the finished partial against the manifest's digest and moves it over the old file.
  Status finish() {
    if (!file_) return fail(fmt::format("не удалось открыть файл {} для проверки", job_.path));
    bool flushed = std::fflush(file_) == 0;
    close();
    if (!flushed) return fail(fmt::format("не удалось записать файл {}", job_.path));
    if (hash_->finishHex() != job_.sha256) {
      record_.remove();
      if (delta_) return failFallback("итоговый хеш не совпал с манифестом");
      return fail(fmt::format("файл {} скачан с ошибкой (не совпадает хеш)", job_.path));
    }
    if (auto made = makeDirs(job_.target.parent_path(), fs::perms(0700)); !made) {
      logf("Ошибка создания папки для {}: {}", job_.path, made.error().text());
      return fail(fmt::format("не удалось создать папку для {}", job_.path));
    }
    // The partial lies beside the game folder, usually on its volume; on another one it is copied beside
    // the target first, so the old file stays whole until the new one replaces it.
    if (auto placed = placeFile(record_.partial(), job_.target); !placed) {
      logf("Ошибка создания файла {}: {}", job_.path, placed.error().text());
      return fail(fmt::format("не удалось создать файл {}", job_.path));
    }
    record_.forget();
    return {};
  }

  void close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    if (old_.is_open()) old_.close();
  }

  // ---- outcomes ----

  std::int64_t countNetwork(std::int64_t bytes) {
    network_ += bytes;
    job_.onReceived(network_);
    return network_;
  }

  Status failFallback(std::string reason) {
    fallback_ = Fallback{reason};
    return fail(std::move(reason));
  }

  Status badStatus(long status) {
    logf("Сервер вернул {} для {}", status, job_.path);
    return fail(fmt::format("сервер вернул ошибку {} для {}", status, job_.path));
  }

  // A transfer that broke off: what is on disk is recorded, so the next attempt (or the next start) goes on.
  Status broken(const Error& cause) {
    if (file_) (void)record_.record(file_, length_);
    return fail(Error::wrap(fmt::format("ошибка скачивания {}", job_.path), cause));
  }

  // Keeps why a handler ended the transfer: the client returns the handler's error, but the fallback or
  // the attempt's text must survive it.
  static Status stop(std::optional<Error>& stopped, const Status& why) {
    stopped = why.error();
    return why;
  }

  const LargeFileFetch& job_;
  FlushRecord record_;
  ChunkIndex index_;
  std::optional<Fallback> fallback_;
  bool delta_ = false;  // building from the old file and ranges, not downloading the whole file
  std::FILE* file_ = nullptr;
  std::ifstream old_;
  std::unique_ptr<Sha256> hash_;
  std::int64_t length_ = 0;   // bytes in the partial
  std::int64_t network_ = 0;  // bytes received in this attempt
  std::vector<char> copyBuffer_ = std::vector<char>(kCopyBlock);
  std::string pending_;                     // bytes of the changed chunk being put together
  const IndexedChunk* chunk_ = nullptr;     // that chunk
};

}  // namespace

Result<std::int64_t> fetchLargeFile(const LargeFileFetch& job) { return LargeFile(job).run(); }

fs::path partialFolderFor(const fs::path& gameFolder) { return besideGameFolder(gameFolder, "varnok-downloads"); }

bool isLargeDownload(const ClientFileInfo& file) { return file.Size >= kLargeFileSize && isDigestName(file.SHA256); }

void removeStaleFilePartials(const fs::path& gameFolder, const std::vector<const ClientFileInfo*>& wanted) {
  std::vector<std::string> keep;
  for (const ClientFileInfo* file : wanted)
    if (isLargeDownload(*file)) keep.push_back(file->SHA256);
  removeStalePartials(partialFolderFor(gameFolder), "", kPartialSuffix, keep);
}

}  // namespace varnok
