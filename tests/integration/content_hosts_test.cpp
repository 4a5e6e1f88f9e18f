// Content from hosts other than the service: the content tree the publisher writes, served by a plain
// nginx and fetched from it by digest, and the signed host list the local service serves.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/highest_accepted.h"
#include "delta/chunk_index.h"
#include "hosts/content_hosts.h"
#include "hosts/host_list.h"
#include "integration/devservice_fixture.h"
#include "integration/static_server.h"
#include "service/http_client.h"
#include "transfer/memory_sink.h"
#include "transfer/ranges_sink.h"
#include "transfer/transfer.h"
#include "transfer/validators.h"
#include "update/manifest_decode.h"
#include "service/update_service.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::readFile;
using testing::writeFile;

// Reads the manifest from the release folder on disk, so the expectations don't depend on a fetch.
// A manifest that doesn't decode fails the test without stopping it and comes back empty, which is
// why callers that walk Files assert it first.
ClientManifest publishedManifest(const testing::DevService& service) {
  auto manifest = decodeManifest(readFile(service.dataDir() / "release" / "manifest.json"));
  EXPECT_TRUE(manifest) << manifest.error().text();
  return manifest ? *manifest : ClientManifest{};
}

// Tells an entry left alone from one written again with the same bytes: a file replaced by a new
// one gets another inode, one written in place gets another modification time, so both are
// compared.
struct Entry {
  ino_t inode;
  std::int64_t modified;
};
Entry entryOf(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Whole nanoseconds, so that a rewrite within the same second still shows: 5 s and 20 ns give
  // 5'000'000'020.
  return {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

TEST(ContentTree, HoldsEverythingAReleaseNamesByDigestAndNeverRewritesAnEntry) {
  testing::DevService service({.publishSampleClient = false});
  ASSERT_TRUE(service.ok()) << service.error();
  testing::TempDir dir;
  const fs::path client = dir / "client";
  writeFile(client / "MTA" / "small.dll", "small");
  writeFile(client / "same-as-small.txt", "small");  // one entry for both
  // Longer than kLargeFileSize; the chunks and blocks entries below are looked up for this file
  // alone.
  writeFile(client / "models" / "big.img", std::string(kLargeFileSize + 4096, 'b'));
  ASSERT_EQ(service.publish(client), "");
  const fs::path tree = service.dataDir() / "content";

  ClientManifest first = publishedManifest(service);
  ASSERT_TRUE(first.Files);
  for (const ClientFileInfo& file : *first.Files) {
    EXPECT_EQ(readFile(tree / "files" / file.SHA256), readFile(client / file.Path)) << file.Path;
  }
  const std::string big = sha256Hex(std::string(kLargeFileSize + 4096, 'b'));
  EXPECT_EQ(readFile(tree / "chunks" / big), readFile(service.dataDir() / "release" / "chunks" / big));
  EXPECT_EQ(readFile(tree / "blocks" / big), readFile(service.dataDir() / "release" / "blocks" / big));
  // The archive is hashed from its bytes on disk, so its name has to be the digest of what it
  // really holds.
  EXPECT_EQ(sha256File(tree / "archive" / (first.ArchiveSHA256 + ".zip")).value(), first.ArchiveSHA256);
  // Three paths with two different contents make 2 entries; a leftover temporary file in the
  // folder would raise the count as well.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tree / "files")) ++entries;
  EXPECT_EQ(entries, 2u);

  // The next release: the unchanged file's entry stays as it was written, a broken entry is mended, the
  // changed file gets an entry beside the old one, which stays for launchers still fetching the old release.
  const std::string small = sha256Hex("small");
  // Taken before the second publish, since only the state from before it can show that the entry
  // wasn't touched.
  const Entry kept = entryOf(tree / "files" / big);
  // Damaged at the same length, 5 bytes for 5, so a check by size alone would let it pass.
  writeFile(tree / "files" / small, "smalL");
  // The digest of "small" is still named by the new release, through same-as-small.txt, so its
  // broken entry has to be mended even though this path moves on to another one.
  writeFile(client / "MTA" / "small.dll", "changed");
  ASSERT_EQ(service.publish(client), "");
  const Entry after = entryOf(tree / "files" / big);
  EXPECT_EQ(after.inode, kept.inode);
  EXPECT_EQ(after.modified, kept.modified);
  EXPECT_EQ(readFile(tree / "files" / small), "small");
  EXPECT_EQ(readFile(tree / "files" / sha256Hex("changed")), "changed");
  EXPECT_TRUE(fs::exists(tree / "archive" / (first.ArchiveSHA256 + ".zip")));
  // The manifest is read again because `first` still holds the digest of the earlier archive,
  // checked on the line above.
  EXPECT_TRUE(fs::exists(tree / "archive" / (publishedManifest(service).ArchiveSHA256 + ".zip")));

  // A launcher build, by its digest too.
  ASSERT_EQ(service.admin("PUT", "/admin/launcher?version=2.0.0", "MZ launcher").status, 200);
  EXPECT_EQ(readFile(tree / "launcher" / (sha256Hex("MZ launcher") + ".exe")), "MZ launcher");
}

// nginx serves the tree as it lies, with the development chain the deployment's content client trusts, and
// the launcher's transfer takes a whole file and a range of it by digest through that client.
TEST(ContentTree, APlainStaticServerServesItByDigest) {
  testing::DevService service;
  ASSERT_TRUE(service.ok()) << service.error();
  const fs::path chain = fs::path(DEVSERVICE_DATA_DIR) / "tls";
  testing::StaticServer nginx(service.dataDir() / "content", chain / "chain.pem", chain / "leaf.key");
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  auto client = createContentHostClient();

  ClientManifest manifest = publishedManifest(service);
  ASSERT_TRUE(manifest.Files && !manifest.Files->empty());
  // The largest file leaves room for the ranges asked below, which reach byte 25; a file of 27
  // bytes would still have one byte past them.
  const ClientFileInfo file = *std::max_element(manifest.Files->begin(), manifest.Files->end(),
                                                [](const auto& a, const auto& b) { return a.Size < b.Size; });
  ASSERT_GT(file.Size, 26);
  const std::string content = readFile(service.sampleClientDir() / file.Path);
  const ContentHost host{nginx.base() + "/", 1, ""};

  MemorySink whole;
  Sha256Check digest(file.SHA256);
  TransferEnd end = transferOnce(*client, {.urls = {contentURL(host, "files/" + file.SHA256)}, .ranges = {}}, whole, {&digest});
  ASSERT_TRUE(end.done()) << (end.error ? end.error->text() : "");
  EXPECT_EQ(whole.bytes(), content);

  // One range, and two in one multipart answer, as the delta route asks for changed blocks.
  for (const std::vector<ByteRange>& ranges : {std::vector<ByteRange>{{3, 9}}, std::vector<ByteRange>{{3, 9}, {20, 25}}}) {
    // Both start as dots at full size, so a byte written outside the asked ranges shows as a
    // difference, not only a missing one.
    std::string got(content.size(), '.'), expected(content.size(), '.');
    // The offset counts from the start of the file, not of the answer: the second range lands at
    // 20, though only 7 bytes came before it.
    RangesSink part([&got](std::int64_t offset, std::string_view data) {
      got.replace(static_cast<std::size_t>(offset), data.size(), data);
      return Status{};
    });
    // `part` is passed twice, as the sink that takes the bytes and among the checks of the
    // finished transfer.
    end = transferOnce(*client, {.urls = {contentURL(host, "files/" + file.SHA256)}, .ranges = ranges}, part, {&part});
    ASSERT_TRUE(end.done()) << (end.error ? end.error->text() : "");
    // A server that ignored the ranges would answer 200 with the whole file.
    EXPECT_EQ(end.status, 206);
    EXPECT_TRUE(part.complete());
    // The last byte of a range is included, hence the + 1: {3, 9} is 7 bytes and {20, 25} is 6.
    for (const ByteRange& r : ranges)
      expected.replace(r.first, r.last - r.first + 1, content.substr(r.first, r.last - r.first + 1));
    EXPECT_EQ(got, expected) << ranges.size() << " ranges";
  }

  // Bytes 0 and 1 of a zip archive are "PK", enough to tell that the range was served from the
  // archive itself.
  auto head = client->fetch({.url = contentURL(host, "archive/" + manifest.ArchiveSHA256 + ".zip"),
                             .headers = {{"Range", "bytes=0-1"}}});
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->body, "PK");
  // A name made of the digest never gets other content, so a cache may keep the answer for a year
  // without asking again.
  EXPECT_EQ(head->header("Cache-Control"), "public, max-age=31536000, immutable");
  auto missing = client->fetch({.url = contentURL(host, "files/" + sha256Hex("not published"))});
  // An answer with an error status is still a successful fetch, so the status is checked apart
  // from the result.
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(missing->status, 404);
}

class HostListFromTheService : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.ok()) << service.error(); }
  // Each refresh gets a new handle, while `reports` belongs to the fixture: whatever keeps a
  // report from repeating has to outlive the handle. The three parts are joined into one string,
  // so the tests can compare them whole.
  UpdateService handle() {
    return UpdateService{service.httpsBase(), client, service.publicKeyHex(),
                         [this](const std::string& context, const std::string& message, const Error* cause) {
                           reports.push_back(context + ": " + message + ": " + (cause ? cause->text() : ""));
                         }};
  }

  // Declared first because the client and the hosts below are built from its pins, certificate and
  // key; members are initialized in order of declaration.
  testing::DevService service{{.publishSampleClient = false}};
  HttpClient client{{.pinnedKeyHashes = {service.intermediatePin()}, .extraRootCertPem = service.rootPem()}};
  testing::FakePlatform fake;
  const std::vector<ContentHost> builtIn{{"https://built-in.example", 0, ""}};
  ContentHosts hosts{fake.folders, fake.userRegistry, {service.publicKeyHex(), builtIn, false}};
  std::vector<std::string> reports;
};

TEST_F(HostListFromTheService, ThePublishedListIsTakenAndANewerOneReplacesIt) {
  // With no list published the refresh fails and the built-in hosts stay in use; the check of
  // `reports` at the end shows that this 404 isn't reported.
  auto before = hosts.refresh(handle());
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text(), "сервис не отдал список серверов контента: статус 404");
  EXPECT_EQ(hosts.current(), builtIn);

  // Published with priority 20 ahead of 10 and expected the other way round: the lower number
  // comes first.
  ASSERT_EQ(service.publishHosts(json::array({{{"url", "https://b.example/varnok"}, {"priority", 20}},
                                              {{"url", "https://a.example"}, {"priority", 10}, {"region", "ru"}}})),
            "");
  ASSERT_TRUE(hosts.refresh(handle()));
  EXPECT_EQ(hosts.current(),
            (std::vector<ContentHost>{{"https://a.example", 10, "ru"}, {"https://b.example/varnok", 20, ""}}));
  // Without a priority or region the host gets 0 and an empty string. This list replaces the
  // former one whole, nothing is merged.
  ASSERT_EQ(service.publishHosts(json::array({{{"url", "https://c.example"}}})), "");
  ASSERT_TRUE(hosts.refresh(handle()));
  EXPECT_EQ(hosts.current(), (std::vector<ContentHost>{{"https://c.example", 0, ""}}));
  // Two lists were published, so the highest serial accepted is 2.
  EXPECT_EQ(highestAccepted(fake.userRegistry, kHostListSerialName).value(), 2);
  EXPECT_TRUE(reports.empty());

  // The publisher takes only addresses the launcher takes.
  EXPECT_NE(service.publishHosts(json::array({{{"url", "ftp://c.example"}}})), "");
}

TEST_F(HostListFromTheService, AListThatDoesNotHoldIsRefusedAndReportedOnce) {
  ASSERT_EQ(service.publishHosts(json::array({{{"url", "https://a.example"}}})), "");
  // The second publish raises the serial to 2, which leaves serial 1 for the old_serial case to
  // serve as outdated.
  ASSERT_EQ(service.publishHosts(json::array({{{"url", "https://b.example"}}})), "");
  ASSERT_TRUE(hosts.refresh(handle()));
  const std::vector<ContentHost> accepted{{"https://b.example", 0, ""}};
  struct Case {
    const char* fault;
    const char* error;
  };
  const Case cases[] = {
      {"no_signature", "список серверов контента не подписан"},
      {"bad_signature", "подпись списка серверов контента недействительна"},
      {"other_key", "подпись списка серверов контента недействительна"},
      {"old_serial", "устаревший список серверов контента: серийный номер 1 ниже уже принятого 2"},
      {"not_json", "список серверов контента не JSON"},
  };
  for (const Case& c : cases) {
    // The fault lasts exactly the two refreshes below, so the next case meets only its own fault
    // and the last refresh gets the true list.
    service.addFault({{"endpoint", "content_hosts"}, {"kind", c.fault}, {"count", 2}});
    for (int served = 0; served < 2; ++served) {
      auto refreshed = hosts.refresh(handle());
      EXPECT_EQ(refreshed ? "" : refreshed.error().text(), c.error) << c.fault;
    }
    EXPECT_EQ(hosts.current(), accepted) << c.fault;
  }
  // Ten refusals leave four reports: the second of each case adds none, and other_key ends in the
  // same text as bad_signature just before it.
  EXPECT_EQ(reports, (std::vector<std::string>{
                         "content_hosts: Список серверов контента отклонён: список серверов контента не подписан",
                         "content_hosts: Список серверов контента отклонён: подпись списка серверов контента недействительна",
                         "content_hosts: Список серверов контента отклонён: устаревший список серверов контента: "
                         "серийный номер 1 ниже уже принятого 2",
                         "content_hosts: Список серверов контента отклонён: список серверов контента не JSON",
                     }));
  // The list with serial 2 is taken again after the refusals: only a serial below the accepted one
  // is outdated, an equal one is not.
  EXPECT_TRUE(hosts.refresh(handle()));
  EXPECT_EQ(hosts.current(), accepted);
}

}  // namespace
}  // namespace varnok
