// Signed documents that are old: a manifest below the highest version accepted, a version document below
// the highest serial accepted. Each table runs in order against one store, as a launcher meets them.

#include <gtest/gtest.h>

#include "common/highest_accepted.h"
#include "selfupdate/version_document.h"
#include "service/update_service.h"
#include "support/fake_platform.h"
#include "support/test_signer.h"
#include "update/manifest.h"
#include "update/verified_manifest.h"

namespace varnok {
namespace {

TEST(Replay, ManifestVersionsNeverGoBack) {
  testing::FakePlatform fake;
  testing::TestSigner signer;
  useSignerForTesting(signer.publicKeyHex);
  struct Case {
    std::int64_t version;
    std::string error;  // empty: accepted
    std::int64_t highestAfter;
  };
  const Case cases[] = {
      {5, "", 5},
      {5, "", 5},  // the same manifest served again
      {6, "", 6},
      {4, "устаревший манифест: версия 4 ниже уже принятой 6", 6},
      {5, "устаревший манифест: версия 5 ниже уже принятой 6", 6},
      {9, "", 9},
  };
  for (const Case& c : cases) {
    ClientManifest manifest;
    manifest.Version = c.version;
    manifest.Files.emplace();
    manifest.Signature = signer.signHex(manifestSignedBytes(manifest));
    const std::string body = "{\"version\":" + std::to_string(c.version) + ",\"files\":[],\"signature\":\"" +
                             manifest.Signature + "\"}";
    auto accepted = acceptVerifiedManifest(fake.platform, manifest, body);
    EXPECT_EQ(accepted ? "" : accepted.error().text(), c.error) << c.version;
    EXPECT_EQ(highestAccepted(fake.userRegistry, kManifestVersionName).value(), c.highestAfter) << c.version;
    // The kept manifest is the last accepted one; a refused one replaces nothing.
    auto kept = lastVerifiedManifest(fake.platform);
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_EQ(kept->Version, c.highestAfter);
  }
}

TEST(Replay, TheKeptManifestCountsOnlyWhileItHolds) {
  testing::FakePlatform fake;
  testing::TestSigner signer;
  useSignerForTesting(signer.publicKeyHex);
  EXPECT_EQ(lastVerifiedManifest(fake.platform).error().text(),
            "нет проверенного манифеста: сначала нужна проверка файлов клиента");
  ClientManifest manifest;
  manifest.Version = 3;
  manifest.Files.emplace();
  manifest.Signature = signer.signHex(manifestSignedBytes(manifest));
  const std::string body = "{\"version\":3,\"files\":[],\"signature\":\"" + manifest.Signature + "\"}";
  ASSERT_TRUE(acceptVerifiedManifest(fake.platform, manifest, body));
  ASSERT_TRUE(lastVerifiedManifest(fake.platform));

  const auto stored = fake.folders.appData() / "Varnok" / "verified_manifest.json";
  testing::writeFile(stored, "{\"version\":3,\"files\":[{\"path\":\"x\",\"sha256\":\"00\",\"size\":1}],\"signature\":\"" +
                                 manifest.Signature + "\"}");
  EXPECT_EQ(lastVerifiedManifest(fake.platform).error().text(), "подпись сохранённого манифеста недействительна");
  testing::writeFile(stored, body);
  ASSERT_TRUE(recordAccepted(fake.userRegistry, kManifestVersionName, 4));
  EXPECT_EQ(lastVerifiedManifest(fake.platform).error().text(), "сохранённый манифест устарел: версия 3");
}

TEST(Replay, VersionDocumentsAreSignedAndTheirSerialsNeverGoBack) {
  testing::FakePlatform fake;
  testing::TestSigner project, other;
  // Fills in the fields the rows do not vary, so they differ in serial, version text and signing
  // alone.
  auto document = [](std::int64_t serial, std::string version) {
    LauncherVersionResponse d;
    d.Serial = serial;
    d.Version = std::move(version);
    d.Checksum = std::string(64, 'a');
    d.Size = 1000;
    d.DownloadURL = "https://127.0.0.1:8443/downloads/VarnokLauncher.exe";
    return d;
  };
  struct Case {
    std::string name;
    LauncherVersionResponse served;
    const testing::TestSigner* signer;  // null: unsigned
    bool tampered;                      // a field changed after signing
    std::string error;                  // empty: accepted
    std::int64_t highestAfter;
  };
  // The rows build on each other through one registry. The refused documents with serial 11 must
  // leave the mark at 10, or a badly signed one could block later genuine ones. The final row
  // shows that order is judged by serial: version 1.0.3 is accepted after 1.0.4 because 11 is
  // above 10.
  const Case cases[] = {
      {"good", document(10, "1.0.4"), &project, false, "", 10},
      {"the same served again", document(10, "1.0.4"), &project, false, "", 10},
      {"unsigned", document(11, "1.0.5"), nullptr, false, "документ версии лаунчера не подписан", 10},
      {"bad signature", document(11, "1.0.5"), &project, true, "подпись документа версии лаунчера недействительна", 10},
      {"signed by another key", document(11, "1.0.5"), &other, false,
       "подпись документа версии лаунчера недействительна", 10},
      {"old serial", document(9, "1.0.5"), &project, false,
       "устаревший документ версии лаунчера: серийный номер 9 ниже уже принятого 10", 10},
      {"a downgrade under a higher serial", document(11, "1.0.3"), &project, false, "", 11},
  };
  for (const Case& c : cases) {
    LauncherVersionResponse served = c.served;
    // Signing comes before the change below; in the other order the altered address would be
    // covered by a valid signature.
    if (c.signer) served.Signature = c.signer->signHex(launcherVersionSignedBytes(served));
    if (c.tampered) served.DownloadURL = "https://elsewhere.example/VarnokLauncher.exe";
    // The key is passed in directly, so this test needs neither an App nor the shared test key.
    auto accepted = acceptLauncherVersion(fake.registry, served, project.publicKeyHex);
    EXPECT_EQ(accepted ? "" : accepted.error().text(), c.error) << c.name;
    EXPECT_EQ(highestAccepted(fake.registry, kLauncherSerialName).value(), c.highestAfter) << c.name;
  }
}

// An unreadable mark must not count as zero, since any old document would then be accepted.
TEST(Replay, ABrokenStoreIsNotAnEmptyOne) {
  testing::FakePlatform fake;
  fake.registry.values[kAcceptedKey][kLauncherSerialName] = "ten";
  auto highest = highestAccepted(fake.registry, kLauncherSerialName);
  ASSERT_FALSE(highest);
  EXPECT_EQ(highest.error().text(), "в хранилище LauncherSerial не число: «ten»");
  // Recording fails too, so a damaged value is not quietly replaced by a low number such as 1.
  EXPECT_FALSE(recordAccepted(fake.registry, kLauncherSerialName, 1));
}

}  // namespace
}  // namespace varnok
