// The local service's contracts, as the launcher and the page meet them, over its real listeners.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zip.h>

#include <cstdio>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "integration/devservice_fixture.h"
#include "service/http_client.h"
#include "update/manifest.h"
#include "update/manifest_decode.h"
#include "update/verify_manifest.h"

namespace varnok::testing {
namespace {

using json = nlohmann::json;

// The back end's side: HTTPS verified against the service's development root.
std::unique_ptr<httplib::SSLClient> backEnd(const DevService& service) {
  auto client = std::make_unique<httplib::SSLClient>("localhost", service.httpsPort());
  // The development root is not among the system's trusted certificates, so verification would
  // fail without this file.
  client->set_ca_cert_path((service.dataDir() / "tls" / "root.pem").c_str());
  client->enable_server_certificate_verification(true);
  // Long enough for slow runs; the fault test shortens it so that a stall shows up quickly.
  client->set_read_timeout(std::chrono::seconds(60));
  return client;
}

// The page's side: plain HTTP.
httplib::Client page(const DevService& service) { return httplib::Client("127.0.0.1", service.httpPort()); }

// The manifest as the launcher reads it.
ClientManifest readManifest(const json& doc) {
  auto manifest = decodeManifest(doc.dump());
  // ASSERT macros need a void function, so a decoding error is recorded with EXPECT and the caller
  // goes on with an empty manifest.
  EXPECT_TRUE(manifest) << manifest.error().text();
  return manifest ? *manifest : ClientManifest{};
}

// Whether the manifest's signature verifies as the launcher checks it.
bool signatureVerifies(const std::string& publicKeyHex, const ClientManifest& manifest) {
  auto valid = verifyManifest(manifestSignedBytes(manifest), manifest.Signature, publicKeyHex);
  // The outer result tells whether the check could be carried out, the inner one its verdict.
  // False therefore covers both a failed check and a wrong signature.
  return valid && *valid;
}

// GoogleTest builds a new fixture object for each test, so each one gets its own service, and
// faults, releases and logged requests do not carry over.
class DevServiceTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running against a service that did not
  // start.
  void SetUp() override { ASSERT_TRUE(service.ok()) << service.error(); }

  json fetchManifest() {
    auto res = backEnd(service)->Get("/api/v1/client/manifest");
    // `res` is empty when no complete answer arrived, so it is tested before the status is read.
    // The message then shows either the HTTP status or the transport error.
    if (!res || res->status != 200) {
      ADD_FAILURE() << "manifest: " << (res ? std::to_string(res->status) : httplib::to_string(res.error()));
      return json();
    }
    return json::parse(res->body);
  }

  DevService service;
};

// A second service on a port the first holds must fail, not share the port and take part of its
// connections with its own keys and files (tests and demos run the service on fixed ports).
TEST_F(DevServiceTest, ASecondServiceCannotListenOnAPortTheFirstHolds) {
  // timeout ends a second service that did start listening, so the test reports rather than hangs.
  std::string command = "timeout 10 " + std::string(DEVSERVICE_BIN) + " --data-dir '" + service.dataDir().string() +
                        "' --https-port " + std::to_string(service.httpsPort()) + " --http-port 0 2>&1";
  // popen passes on standard output only; the 2>&1 in the command is what brings the error text
  // into `output`.
  FILE* second = ::popen(command.c_str(), "r");
  ASSERT_NE(second, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, second)) output.append(buffer, n);
  // The output is read to its end first, because pclose waits for the command, and a command
  // blocked on a full pipe would not finish.
  int status = ::pclose(second);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_NE(WEXITSTATUS(status), 0) << output;
  // 124 is the code `timeout` returns when it had to end the command itself. It is also nonzero,
  // so the check above would accept it.
  EXPECT_NE(WEXITSTATUS(status), 124) << "the second service listened:\n" << output;
  EXPECT_NE(output.find("cannot listen for HTTPS on 127.0.0.1:" + std::to_string(service.httpsPort())),
            std::string::npos)
      << output;
}

// Compares the served manifest with two independent sources, the sample client on disk and the
// archive as downloaded, after checking its signature with the service's public key.
TEST_F(DevServiceTest, ServedManifestListsThePublishedClientAndVerifiesWithTheServiceKey) {
  json doc = fetchManifest();
  ClientManifest manifest = readManifest(doc);
  EXPECT_TRUE(signatureVerifies(service.publicKeyHex(), manifest));
  EXPECT_EQ(manifest.Signature.size(), 128u);

  ASSERT_TRUE(manifest.Files);
  std::size_t onDisk = 0;
  for (auto it = fs::recursive_directory_iterator(service.sampleClientDir()); it != fs::recursive_directory_iterator();
       ++it)
    onDisk += it->is_regular_file();
  // The equal count complements the loop below: the loop checks the files that are listed, the
  // count shows up one that was left out.
  EXPECT_EQ(manifest.Files->size(), onDisk);
  EXPECT_EQ(manifest.TotalFiles, static_cast<std::int64_t>(onDisk));
  for (const ClientFileInfo& file : *manifest.Files) {
    fs::path local = service.sampleClientDir() / file.Path;
    // If the local file cannot be read, the fallback is an empty string, which does not match a
    // digest.
    EXPECT_EQ(file.SHA256, sha256File(local).value_or("")) << file.Path;
    EXPECT_EQ(file.Size, static_cast<std::int64_t>(fs::file_size(local))) << file.Path;
  }

  // The address is absolute and carries the port this service was started on, so it differs
  // between runs.
  EXPECT_EQ(manifest.ArchiveURL, service.httpsBase() + "/downloads/client.zip");
  auto archive = backEnd(service)->Get("/downloads/client.zip");
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->status, 200);
  EXPECT_EQ(static_cast<std::int64_t>(archive->body.size()), manifest.ArchiveSize);
  EXPECT_EQ(sha256Hex(archive->body), manifest.ArchiveSHA256);
}

TEST_F(DevServiceTest, FilesAreServedByTheirManifestPath) {
  // Publishes a client whose names hold characters that URL or form decoding could alter: a space,
  // "&", "+", "=" and a Cyrillic letter.
  fs::path folder = service.dataDir().parent_path() / "odd-client";
  writeFile(folder / "MTA" / "data" / "my file.txt", "spaces");
  writeFile(folder / "MTA" / "a&b+c=d.txt", "form characters");
  writeFile(folder / "models" / "Ж.img", "cyrillic");
  writeFile(folder / "MTA" / "empty.log", "");
  ASSERT_EQ(service.publish(folder), "");

  struct Case {
    const char* query;
    int status;
    std::string body;
  };
  // Form decoding would end the path of the third case at "&" and leave "MTA/a"; the expected
  // answer takes everything after "path=" as the path, with "+" kept as it is. %D0%96 is the UTF-8
  // form of "Ж". The empty file must give 200 with no body, which keeps it apart from an unknown
  // path. A path that climbs out with ".." is answered like an unknown one, and a query without
  // "path" is a bad request.
  const Case cases[] = {
      {"path=MTA%2Fdata%2Fmy%20file.txt", 200, "spaces"},
      {"path=MTA%2Fa%26b%2Bc%3Dd.txt", 200, "form characters"},
      {"path=MTA%2Fa&b+c=d.txt", 200, "form characters"},  // "&", "+" and "=" left unencoded
      {"path=models%2F%D0%96.img", 200, "cyrillic"},
      {"path=MTA/data/my%20file.txt", 200, "spaces"},
      {"path=MTA%2Fempty.log", 200, ""},
      {"path=MTA%2Fdata%2Fnothing.txt", 404, ""},
      {"path=..%2F..%2Fsigning%2Fprivate.pem", 404, ""},
      {"file=MTA%2Fdata%2Fmy%20file.txt", 400, ""},
  };
  auto client = backEnd(service);
  for (const Case& c : cases) {
    auto res = client->Get((std::string("/api/v1/client/files?") + c.query).c_str());
    ASSERT_TRUE(res) << c.query;
    EXPECT_EQ(res->status, c.status) << c.query;
    if (c.status == 200) {
      EXPECT_EQ(res->body, c.body) << c.query;
    } else {
      // Refusals carry JSON with a text under "error", for 404 and 400 alike.
      EXPECT_TRUE(json::parse(res->body).at("error").is_string()) << c.query;
    }
  }
}

TEST_F(DevServiceTest, ArchiveDownloadResumesWithRange) {
  auto client = backEnd(service);
  std::string whole = readFile(service.dataDir() / "release" / "client.zip");
  // The cut at 5000 bytes and the ranges below need an archive longer than that, or they would not
  // test a partial transfer.
  ASSERT_GT(whole.size(), 10'000u);

  // The first transfer breaks off after 5000 bytes.
  service.addFault({{"endpoint", "archive"}, {"kind", "cut"}, {"bytes", 5000}, {"count", 1}});
  std::string received;
  // The callback receives the body piece by piece, so the bytes that came before the break are
  // kept even though the request as a whole fails.
  auto broken = client->Get("/downloads/client.zip", [&](const char* data, std::size_t n) {
    received.append(data, n);
    return true;
  });
  EXPECT_FALSE(broken);
  ASSERT_EQ(received.size(), 5000u);

  // Byte positions start at 0: the 5000 bytes received are 0 to 4999, so their count is also the
  // position of the next one.
  auto rest = client->Get("/downloads/client.zip", {{"Range", "bytes=" + std::to_string(received.size()) + "-"}});
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->status, 206);
  // The last position in Content-Range is inclusive. An archive of 12,000 bytes would give "bytes
  // 5000-11999/12000".
  EXPECT_EQ(rest->get_header_value("Content-Range"),
            "bytes 5000-" + std::to_string(whole.size() - 1) + "/" + std::to_string(whole.size()));
  EXPECT_EQ(received + rest->body, whole);

  struct Case {
    const char* name;
    std::string range;
    int status;
    std::string body;
    std::string contentRange;
  };
  std::string size = std::to_string(whole.size());
  const Case cases[] = {
      {"closed range", "bytes=10-19", 206, whole.substr(10, 10), "bytes 10-19/" + size},
      {"suffix", "bytes=-7", 206, whole.substr(whole.size() - 7),
       "bytes " + std::to_string(whole.size() - 7) + "-" + std::to_string(whole.size() - 1) + "/" + size},
      {"last byte", "bytes=" + std::to_string(whole.size() - 1) + "-", 206, whole.substr(whole.size() - 1),
       "bytes " + std::to_string(whole.size() - 1) + "-" + std::to_string(whole.size() - 1) + "/" + size},
      {"at the end", "bytes=" + size + "-", 416, "", "bytes */" + size},
      {"past the end", "bytes=" + std::to_string(whole.size() + 100) + "-", 416, "", "bytes */" + size},
      {"several ranges", "bytes=0-1,5-6", 200, whole, ""},
  };
  for (const Case& c : cases) {
    auto res = client->Get("/downloads/client.zip", {{"Range", c.range}});
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->get_header_value("Content-Range"), c.contentRange) << c.name;
    if (c.status != 416) {
      EXPECT_EQ(res->body, c.body) << c.name;
    }
  }
}

// Each case sets one fault, sends one request that meets it and checks the outcome, then repeats
// the request to see that the fault is used up.
TEST_F(DevServiceTest, FaultsMisbehaveAsAskedAndOnlyForTheirCount) {
  // Read before any fault is set, so it serves as the true values that altered manifests are
  // compared with.
  ClientManifest real = readManifest(fetchManifest());
  // The case that alters one file expects the first entry to change and the last to stay, which
  // needs two different entries.
  ASSERT_TRUE(real.Files && real.Files->size() > 1);
  const std::string firstPath = real.Files->front().Path;

  struct Case {
    const char* name;
    json fault;
    const char* target;
    // The received bytes are passed separately because a failed result has no response that could
    // hold them.
    std::function<void(const httplib::Result&, const std::string& partial)> check;
  };
  auto manifestOf = [](const httplib::Result& res) { return readManifest(json::parse(res->body)); };
  const Case cases[] = {
      {"status",
       {{"endpoint", "manifest"}, {"kind", "status"}, {"status", 503}},
       "/api/v1/client/manifest",
       [](const httplib::Result& res, const std::string&) {
         ASSERT_TRUE(res);
         EXPECT_EQ(res->status, 503);
         EXPECT_TRUE(json::parse(res->body).at("error").is_string());
       }},
      {"not json",
       {{"endpoint", "launcher_version"}, {"kind", "not_json"}},
       "/api/v1/launcher/version",
       [](const httplib::Result& res, const std::string&) {
         ASSERT_TRUE(res);
         EXPECT_EQ(res->status, 200);
         // With exceptions turned off, parse returns a discarded value for text that is not JSON
         // instead of throwing.
         EXPECT_TRUE(json::parse(res->body, nullptr, false).is_discarded());
       }},
      {"cut",
       {{"endpoint", "files"}, {"kind", "cut"}, {"bytes", 100}},
       "/api/v1/client/files?path=gta_sa.exe",
       [](const httplib::Result& res, const std::string& partial) {
         EXPECT_FALSE(res);
         EXPECT_EQ(partial.size(), 100u);
       }},
      {"stall mid-body",
       {{"endpoint", "files"}, {"kind", "stall"}, {"seconds", 5}, {"bytes", 100}},
       "/api/v1/client/files?path=gta_sa.exe",
       [](const httplib::Result& res, const std::string& partial) {
         // The stall lasts 5 s, so the client's limit of 1 s runs out first; the 100 bytes sent
         // before the stall have already arrived.
         EXPECT_FALSE(res);  // the client gives up after 1 s of silence
         EXPECT_EQ(partial.size(), 100u);
       }},
      {"stall",
       {{"endpoint", "manifest"}, {"kind", "stall"}, {"seconds", 5}},
       "/api/v1/client/manifest",
       [](const httplib::Result& res, const std::string& partial) {
         EXPECT_FALSE(res);
         // Without "bytes" the stall comes before any of the body.
         EXPECT_EQ(partial, "");
       }},
      {"wrong digest",
       {{"endpoint", "manifest"}, {"kind", "wrong_digest"}},
       "/api/v1/client/manifest",
       [&](const httplib::Result& res, const std::string&) {
         ClientManifest m = manifestOf(res);
         // The altered manifest is signed again, so its signature holds and only comparing the
         // digests with the actual files can reveal the fault.
         EXPECT_TRUE(signatureVerifies(service.publicKeyHex(), m));
         for (std::size_t i = 0; i < m.Files->size(); ++i) {
           // The entries are compared by position, which relies on both manifests listing the
           // files in the same order.
           EXPECT_NE((*m.Files)[i].SHA256, (*real.Files)[i].SHA256);
           EXPECT_EQ((*m.Files)[i].SHA256.size(), 64u);
         }
         EXPECT_NE(m.ArchiveSHA256, real.ArchiveSHA256);
       }},
      {"wrong digest of one file",
       {{"endpoint", "manifest"}, {"kind", "wrong_digest"}, {"path", firstPath}},
       "/api/v1/client/manifest",
       [&](const httplib::Result& res, const std::string&) {
         ClientManifest m = manifestOf(res);
         EXPECT_TRUE(signatureVerifies(service.publicKeyHex(), m));
         EXPECT_NE(m.Files->front().SHA256, real.Files->front().SHA256);
         // With "path" given, the other entries and the archive's digest keep their true values.
         EXPECT_EQ(m.Files->back().SHA256, real.Files->back().SHA256);
         EXPECT_EQ(m.ArchiveSHA256, real.ArchiveSHA256);
       }},
      {"no signature",
       {{"endpoint", "manifest"}, {"kind", "no_signature"}},
       "/api/v1/client/manifest",
       [](const httplib::Result& res, const std::string&) {
         ASSERT_TRUE(res);
         EXPECT_FALSE(json::parse(res->body).contains("signature"));
       }},
      {"bad signature",
       {{"endpoint", "manifest"}, {"kind", "bad_signature"}},
       "/api/v1/client/manifest",
       [&](const httplib::Result& res, const std::string&) {
         ClientManifest m = manifestOf(res);
         // The signature keeps its usual length, so it has to fail in verification and not in a
         // mere length check.
         EXPECT_EQ(m.Signature.size(), 128u);
         EXPECT_FALSE(signatureVerifies(service.publicKeyHex(), m));
       }},
      {"range ignored",
       {{"endpoint", "archive"}, {"kind", "ignore_range"}},
       "/downloads/client.zip",
       [&](const httplib::Result& res, const std::string&) {
         ASSERT_TRUE(res);
         EXPECT_EQ(res->status, 200);
         // The request asked for "bytes=10-" but gets the full archive with 200. A client that
         // appended this to its first 10 bytes would spoil its file.
         EXPECT_EQ(static_cast<std::int64_t>(res->body.size()), real.ArchiveSize);
       }},
      {"range shifted",
       {{"endpoint", "archive"}, {"kind", "shift_range"}, {"bytes", 4}},
       "/downloads/client.zip",
       [&](const httplib::Result& res, const std::string&) {
         ASSERT_TRUE(res);
         EXPECT_EQ(res->status, 206);
         // The request starts at byte 10 and the fault moves it back by 4, so the answer starts at
         // 6 and says so in its header. It is therefore 4 bytes longer than what was asked for.
         EXPECT_EQ(res->get_header_value("Content-Range"), fmt::format("bytes 6-{}/{}", real.ArchiveSize - 1, real.ArchiveSize));
         EXPECT_EQ(static_cast<std::int64_t>(res->body.size()), real.ArchiveSize - 6);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json fault = c.fault;
    // The count is added to a copy here, so each case in the table states only its fault.
    fault["count"] = 1;
    service.addFault(fault);
    auto client = backEnd(service);
    // Must stay below the 5 s of the stall cases, or they would end in a complete answer.
    client->set_read_timeout(std::chrono::seconds(1));
    httplib::Headers headers{{"Range", "bytes=10-"}};  // only the archive looks at it
    std::string partial;
    auto res = client->Get(c.target, headers, [&](const char* data, std::size_t n) {
      partial.append(data, n);
      return true;
    });
    // With a content callback the library leaves the response's body empty; filling it in lets the
    // checks read `res->body` as usual.
    if (res) res->body = partial;
    // A failed ASSERT inside a check leaves only that lambda, so the loop still sends the second
    // request and goes on to the next case.
    c.check(res, partial);

    // Spent after one request: the same request now gets the real answer.
    auto again = backEnd(service)->Get(c.target);
    // This request carries no Range header, so even the archive answers 200 and not 206.
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
  }
  // Faults that have been used up must also be gone from the service's list.
  EXPECT_EQ(service.admin("GET", "/admin/faults").body, json::array());
}

// The launcher's own client, pinning only the intermediate certificate the service sends.
TEST_F(DevServiceTest, LauncherClientPinningTheIntermediateGetsManifestFilesAndAResumedArchive) {
  // The root lets the chain verify, and the pin must match a key in it. As the listener does not
  // send the root, the pin names the intermediate certificate.
  HttpClient client({.pinnedKeyHashes = {service.intermediatePin()}, .extraRootCertPem = service.rootPem()});
  auto manifestAnswer = client.fetch({.url = service.httpsBase() + "/api/v1/client/manifest"});
  ASSERT_TRUE(manifestAnswer) << manifestAnswer.error().text();
  ASSERT_EQ(manifestAnswer->status, 200);
  ClientManifest manifest = readManifest(json::parse(manifestAnswer->body));
  EXPECT_TRUE(signatureVerifies(service.publicKeyHex(), manifest));

  const ClientFileInfo& font =
      *std::find_if(manifest.Files->begin(), manifest.Files->end(),
                    [](const ClientFileInfo& f) { return f.Path.ends_with("default font.ttf"); });
  // The file name contains a space, so the path has to be percent-encoded before it goes into the
  // query.
  auto file = client.fetch({.url = service.httpsBase() + "/api/v1/client/files?path=" + percentEncode(font.Path)});
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(sha256Hex(file->body), font.SHA256);

  service.addFault({{"endpoint", "archive"}, {"kind", "cut"}, {"bytes", 3000}, {"count", 1}});
  std::string archive;
  // The first callback sees the response's head, the second each piece of the body; an empty
  // Status lets the transfer go on. Both transfers below share this handler, so the second one
  // appends to what the first left in `archive`.
  BodyHandler collect{[](const HttpResponse&) -> Status { return {}; },
                      [&](std::string_view data) -> Status {
                        archive.append(data);
                        return {};
                      }};
  // The cut must surface as an error and not as a short but successful download, while the 3000
  // bytes already delivered stay in `archive`.
  EXPECT_FALSE(client.stream({.url = manifest.ArchiveURL}, collect));
  ASSERT_EQ(archive.size(), 3000u);
  auto rest = client.stream({.url = manifest.ArchiveURL, .headers = {{"Range", "bytes=3000-"}}}, collect);
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_EQ(rest->status, 206);
  EXPECT_EQ(static_cast<std::int64_t>(archive.size()), manifest.ArchiveSize);
  // The digest covers both parts joined, so a gap or an overlap at byte 3000 would show here.
  EXPECT_EQ(sha256Hex(archive), manifest.ArchiveSHA256);

  // Checks the whole request log, so this test must not use the `backEnd` or `page` helpers, whose
  // requests carry the library's own user agent.
  for (const json& request : service.requests())
    EXPECT_EQ(request["headers"].value("User-Agent", ""), "VarnokLauncher");
}

TEST_F(DevServiceTest, FaultsWithoutCountStayUntilCleared) {
  service.addFault({{"endpoint", "patch_notes"}, {"kind", "status"}, {"status", 500}});
  // Three requests in a row show that a fault without a count is not used up by the first one.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(page(service).Get("/api/v1/patch-notes")->status, 500);
  service.clearFaults();
  EXPECT_EQ(page(service).Get("/api/v1/patch-notes")->status, 200);
}

TEST_F(DevServiceTest, MalformedFaultsAreRefused) {
  // Each entry breaks one rule: an unknown endpoint, an unknown kind, a kind that does not fit its
  // endpoint (twice), a cut without "bytes", a stall without "seconds", a status out of range, a
  // status given as text, and a negative count.
  const json cases[] = {
      {{"endpoint", "nowhere"}, {"kind", "status"}, {"status", 500}},
      {{"endpoint", "me"}, {"kind", "explode"}},
      {{"endpoint", "me"}, {"kind", "wrong_digest"}},
      {{"endpoint", "manifest"}, {"kind", "ignore_range"}},
      {{"endpoint", "files"}, {"kind", "cut"}},
      {{"endpoint", "files"}, {"kind", "stall"}},
      {{"endpoint", "files"}, {"kind", "status"}, {"status", 42}},
      {{"endpoint", "files"}, {"kind", "status"}, {"status", "500"}},
      {{"endpoint", "files"}, {"kind", "status"}, {"status", 500}, {"count", -1}},
  };
  for (const json& fault : cases) {
    // Posts directly because the fixture's `addFault` reports a refusal as a test failure, and
    // here the refusal is the expected answer.
    auto res = page(service).Post("/admin/faults", fault.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << fault.dump();
    EXPECT_TRUE(json::parse(res->body).at("error").is_string()) << fault.dump();
  }
  // A refused fault must leave nothing behind that could affect later requests.
  EXPECT_EQ(service.admin("GET", "/admin/faults").body, json::array());
}

}  // namespace
}  // namespace varnok::testing
