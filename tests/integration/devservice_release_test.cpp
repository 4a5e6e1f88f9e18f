// Releasing a client through the local service: the sample client, its stand-in game, the published
// archive, and the HTTPS listener's connection handling.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "integration/devservice_fixture.h"
#include "support/child_process.h"

namespace varnok::testing {
namespace {

using json = nlohmann::json;

// Walks the whole tree and adds up regular files only, so folders add neither bytes nor count. The
// count goes out through `files` if the caller passes a pointer; null means only the size is
// wanted.
std::int64_t totalSize(const fs::path& folder, std::int64_t* files = nullptr) {
  std::int64_t bytes = 0, count = 0;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    bytes += static_cast<std::int64_t>(it->file_size());
    ++count;
  }
  if (files) *files = count;
  return bytes;
}

// Starts `program` the way a user would from a shell in `cwd`, with `env`, and waits for it.
int runByHand(const fs::path& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
              const fs::path& cwd) {
  pid_t pid = forkEndingWithTest();
  // The child must leave through execve or _exit. Returning from here would run the rest of the
  // test a second time in a copy of the process.
  if (pid == 0) {
    // 126 and 127 are the codes a shell uses when a command cannot be run or found, so a failed
    // start differs from an exit code of 0. _exit skips the exit handlers and buffered output
    // copied from the test process.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    // The program's own path comes first, as argv[0]. The arrays only point into the caller's
    // strings, which stay alive until execve replaces the process; the casts are there because
    // execve takes non-const pointers.
    std::vector<char*> argv{const_cast<char*>(program.c_str())}, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    // execve finds the end of each array by its null pointer, so an empty `env` still needs this
    // entry.
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code; -1 keeps it apart from any real one, which lies in
  // 0 to 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the game from a folder other than its own. The record must appear beside the program, while
// the "cwd" it holds must name the folder it was started in.
TEST(SampleClient, StandInGameRecordsWhatItWasGiven) {
  TempDir dir;
  ASSERT_EQ(DevService::writeSampleClient(dir / "Game Folder"), "");
  fs::path game = dir / "Game Folder" / "Multi Theft Auto.exe";
  fs::path record = dir / "Game Folder" / "launch-record.json";
  fs::create_directories(dir / "elsewhere");

  // Without a token file.
  ASSERT_EQ(runByHand(game, {}, {"A=1"}, dir / "elsewhere"), 0);
  json first = json::parse(readFile(record));
  EXPECT_EQ(first["args"], json::array());
  // A missing token file is recorded as null, which keeps it apart from a file that is empty.
  EXPECT_TRUE(first["token"].is_null());

  // The "&" and the final newline must come back unchanged, so the token may be neither trimmed
  // nor escaped.
  writeFile(dir / "Game Folder" / "mods" / "deathmatch" / "resources" / "auth" / "varnok_token.txt", "tok&en\n");
  // The empty argument and the one with a space would be lost or split if the arguments were ever
  // joined into one command line and parsed again.
  const std::vector<std::string> args{"--session-key=QUJD+/==", "--mac=00:1A:2B:3C:4D:5E", "--custom-menu",
                                      "--connect=127.0.0.1:22003", "--nick", "Player_0A1B2C3D", "", "two words"};
  const std::vector<std::string> env{"PATH=/usr/bin", "LANG=ru_RU.UTF-8", "MTA_CUSTOM_MENU=1", "MTA_CONNECT=127.0.0.1:22003"};
  ASSERT_EQ(runByHand(game, args, env, dir / "elsewhere"), 0);
  json second = json::parse(readFile(record));
  EXPECT_EQ(second["args"], json(args));
  // The whole array is compared, so a variable added, dropped or reordered on the way fails here.
  EXPECT_EQ(second["env"], json(env));
  // canonical resolves symbolic links, since a process sees its resolved working directory even
  // when the temporary folder was reached through a link.
  EXPECT_EQ(fs::path(second["cwd"].get<std::string>()), fs::canonical(dir / "elsewhere"));
  EXPECT_EQ(second["token"], "tok&en\n");
  EXPECT_EQ(fs::path(second["program"].get<std::string>()), fs::canonical(game));
}

TEST(SampleClient, IsShapedLikeTheGameClientAndGrowsOnRequest) {
  TempDir dir;
  ASSERT_EQ(DevService::writeSampleClient(dir / "small"), "");
  for (const char* path : {"Multi Theft Auto.exe", "gta_sa.exe", "models/gta3.img", "MTA/coreconfig.xml",
                           "MTA/cef/cef.pak", "MTA/data/gta_sa_diff.dat", "mods/deathmatch/resources/varnok-hud/meta.xml"})
    EXPECT_TRUE(fs::is_regular_file(dir / "small" / path)) << path;
  EXPECT_TRUE((fs::status(dir / "small" / "Multi Theft Auto.exe").permissions() & fs::perms::owner_exec) != fs::perms::none);

  // Both totals are exact: 40 files that together hold 3,000,000 bytes. The second folder is made
  // with the same numbers to show that the content is repeatable.
  ASSERT_EQ(DevService::writeSampleClient(dir / "big", 40, 3'000'000), "");
  ASSERT_EQ(DevService::writeSampleClient(dir / "big-again", 40, 3'000'000), "");
  std::int64_t files = 0;
  EXPECT_EQ(totalSize(dir / "big", &files), 3'000'000);
  EXPECT_EQ(files, 40);
  EXPECT_EQ(readFile(dir / "big" / "mods/deathmatch/resources/pack/res_00000.dat"),
            readFile(dir / "big-again" / "mods/deathmatch/resources/pack/res_00000.dat"));

  // An existing folder with content is left alone.
  writeFile(dir / "taken" / "keep.txt", "mine");
  // The refusal must be reported and must also leave no trace: the old file keeps its text and no
  // client file appears beside it.
  EXPECT_NE(DevService::writeSampleClient(dir / "taken"), "");
  EXPECT_EQ(readFile(dir / "taken" / "keep.txt"), "mine");
  EXPECT_FALSE(fs::exists(dir / "taken" / "gta_sa.exe"));
}

// Follows one release folder through its life: the first publication at service start, an edit of
// the source folder, two replacements and a failed attempt. The steps build on each other, as each
// expected version depends on the one before.
TEST(Publisher, ArchiveHoldsTheWholeClientWithItsModes) {
  DevService service;
  ASSERT_TRUE(service.ok()) << service.error();
  json manifest = json::parse(readFile(service.dataDir() / "release" / "manifest.json"));
  EXPECT_EQ(manifest["version"], 1);

  int code = 0;
  fs::path zipPath = service.dataDir() / "release" / "client.zip";
  // ZIP_CHECKCONS makes libzip run extra consistency checks on the archive and refuse to open it
  // if they fail; `code` then tells why.
  zip_t* archive = zip_open(zipPath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  ASSERT_NE(archive, nullptr) << code;
  for (const json& file : manifest["files"]) {
    std::string path = file["path"];
    zip_stat_t st;
    // The lookup by name yields the entry's index and unpacked size; the calls below reuse the
    // index.
    ASSERT_EQ(zip_stat(archive, path.c_str(), 0, &st), 0) << path;
    std::string content(st.size, '\0');
    zip_file_t* entry = zip_fopen_index(archive, st.index, 0);
    ASSERT_NE(entry, nullptr) << path;
    EXPECT_EQ(zip_fread(entry, content.data(), st.size), static_cast<zip_int64_t>(st.size)) << path;
    zip_fclose(entry);
    EXPECT_EQ(sha256Hex(content), file["sha256"]) << path;

    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive, st.index, 0, &system, &attributes);
    EXPECT_EQ(system, ZIP_OPSYS_UNIX) << path;
    mode_t expected = path == "Multi Theft Auto.exe" ? 0755 : 0644;
    // For an entry marked as Unix, the upper 16 bits of the attributes hold the file mode. A mode
    // of 0100755 shifted down and masked with 0777 leaves 0755.
    EXPECT_EQ((attributes >> 16) & 0777, expected) << path;
  }
  EXPECT_GE(zip_name_locate(archive, "MTA/cef/", 0), 0);  // folders are entries too
  // Closes the archive without writing anything back.
  zip_discard(archive);

  // The release keeps what was published, whatever happens to the folder afterwards.
  std::string published = sha256File(service.sampleClientDir() / "gta_sa.exe").value_or("");
  // The digest is taken before this edit. A release that merely linked to the client folder could
  // change along with it.
  writeFile(service.sampleClientDir() / "gta_sa.exe", "edited in place");
  EXPECT_EQ(sha256File(service.dataDir() / "release" / "files" / "gta_sa.exe").value_or(""), published);

  // Publishing again replaces the release as a whole, with the next version unless one is given.
  fs::path next = service.dataDir().parent_path() / "next";
  writeFile(next / "only.txt", "one file");
  // No version is given, so the publisher counts on from 1 to 2; the explicit 40 below skips
  // ahead.
  ASSERT_EQ(service.publish(next), "");
  manifest = json::parse(readFile(service.dataDir() / "release" / "manifest.json"));
  EXPECT_EQ(manifest["version"], 2);
  EXPECT_EQ(manifest["total_files"], 1);
  ASSERT_EQ(service.publish(next, 40), "");
  EXPECT_EQ(json::parse(readFile(service.dataDir() / "release" / "manifest.json"))["version"], 40);
  // A file of the first release that the new client lacks must be gone, so releases are not
  // merged.
  EXPECT_FALSE(fs::exists(service.dataDir() / "release" / "files" / "gta_sa.exe"));
  // A failed publication must leave the current release in place, still at version 40.
  EXPECT_NE(service.publish(service.dataDir().parent_path() / "no-such-folder"), "");
  EXPECT_EQ(json::parse(readFile(service.dataDir() / "release" / "manifest.json"))["version"], 40);
}

TEST(HttpsListener, CountsOneHandshakePerConnection) {
  DevService service;
  ASSERT_TRUE(service.ok()) << service.error();
  // Only differences from this starting value are compared, so handshakes made earlier do not
  // matter.
  std::int64_t before = service.tlsHandshakes();
  {
    httplib::SSLClient client("localhost", service.httpsPort());
    client.set_ca_cert_path((service.dataDir() / "tls" / "root.pem").c_str());
    client.enable_server_certificate_verification(true);
    client.set_keep_alive(true);
    // With keep-alive, all 20 requests travel over one connection and so cost a single handshake.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(client.Get("/api/v1/client/manifest")->status, 200);
  }
  EXPECT_EQ(service.tlsHandshakes(), before + 1);
  httplib::SSLClient other("localhost", service.httpsPort());
  // This client is not given the development root, so verification is off; here only the extra
  // handshake counts.
  other.enable_server_certificate_verification(false);
  ASSERT_EQ(other.Get("/api/v1/patch-notes")->status, 200);
  EXPECT_EQ(service.tlsHandshakes(), before + 2);
}

}  // namespace
}  // namespace varnok::testing
