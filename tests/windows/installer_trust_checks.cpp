// The check a program must pass before the launcher starts it with administrator rights, under Wine with the
// real Win32 layer. The signed stand-ins, their test root and a tampered copy are made by
// signed_installers_test.py (openssl, osslsigncode) in VARNOK_TRUST_DIR; the root is trusted here, in this
// test's own Wine prefix, and nowhere else.

// windows.h first: wincrypt.h uses its types.
#include <windows.h>

#include <wincrypt.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "base/text_path.h"
#include "common/crypto.h"
#include "config/deployment.h"
#include "platform/platform.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

fs::path trustDir() { return fs::path(_wgetenv(L"VARNOK_TRUST_DIR")); }

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A folder whose path holds blanks and Cyrillic, removed afterwards.
struct Scratch {
  fs::path path = fs::temp_directory_path() / (L"установщики " + std::to_wstring(GetCurrentProcessId()));
  Scratch() {
    fs::remove_all(path);
    fs::create_directories(path / "redist");
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

class InstallerTrust : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string root = readAll(trustDir() / "root.der");
    ASSERT_FALSE(root.empty());
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(root.data()),
                                                 static_cast<DWORD>(root.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                 nullptr));
    CertCloseStore(store, 0);
  }
  Scratch scratch;
};

// The stand-in records its start beside itself ("<path>.record"): only the accepted one may leave one.
TEST_F(InstallerTrust, OnlyAnInstallerSignedByTheDeploymentsSignerRuns) {
  ASSERT_EQ(deployment().installerSigner, "Varnok Test Installers");
  struct Case {
    const char* file;
    std::string error;  // empty: runs
  };
  const Case cases[] = {
      {"signed.exe", ""},
      {"unsigned.exe",
       "ошибка установки DirectX: установщик не прошёл проверку: подпись не прошла проверку (0x800B0100)"},
      {"tampered.exe",
       "ошибка установки DirectX: установщик не прошёл проверку: подпись не прошла проверку (0x80096010)"},
      {"other-signer.exe",
       "ошибка установки DirectX: установщик не прошёл проверку: подписан не Varnok Test Installers («Someone Else»)"},
  };
  App app(platform::systemPlatform());
  const fs::path installer = scratch.path / "redist" / "dxwebsetup.exe";
  for (const Case& c : cases) {
    fs::remove(fs::path(installer.wstring() + L".record"));
    fs::copy_file(trustDir() / c.file, installer, fs::copy_options::overwrite_existing);
    auto result = app.EnsureDirectX(toText(scratch.path));
    EXPECT_EQ(result ? "" : result.error().text(), c.error) << c.file;
    EXPECT_EQ(fs::exists(fs::path(installer.wstring() + L".record")), c.error.empty()) << c.file;
  }
}

// A signed release's self-update asks who signed the running launcher and requires the same of the new one.
TEST_F(InstallerTrust, AProgramsSignerIsReadOnlyFromAValidSignature) {
  struct Case {
    const char* file;
    std::string signer;  // empty: no signer can be read
    std::string error;
  };
  const Case cases[] = {
      {"signed.exe", "Varnok Test Installers", ""},
      {"other-signer.exe", "Someone Else", ""},
      {"unsigned.exe", "", "подпись не прошла проверку (0x800B0100)"},
      {"tampered.exe", "", "подпись не прошла проверку (0x80096010)"},
  };
  for (const Case& c : cases) {
    auto signer = platform::programSigner(trustDir() / c.file);
    EXPECT_EQ(signer ? *signer : "", c.signer) << c.file;
    EXPECT_EQ(signer ? "" : signer.error().text(), c.error) << c.file;
  }
  EXPECT_FALSE(platform::programSigner(trustDir() / "missing.exe")) << "a missing program has no signer";
}

// From another thread, while the program is held: it can't be replaced, rewritten or removed; what runs is the
// checked file. Both kinds of check: a component installer's signature, the downloaded launcher's digest.
TEST_F(InstallerTrust, AHeldProgramCannotBeSwappedBeforeItRuns) {
  const std::string signedBytes = readAll(trustDir() / "signed.exe");
  platform::ProgramTrust bySigner, byDigest;
  bySigner.signer = "Varnok Test Installers";
  byDigest.sha256 = sha256Hex(signedBytes);
  for (const platform::ProgramTrust& trust : {bySigner, byDigest}) {
    const fs::path program =
        scratch.path / (trust.signer.empty() ? "varnop-launcher-update.exe" : "redist/vcredist_x86.exe");
    const fs::path swap = scratch.path / "swap.exe";
    fs::copy_file(trustDir() / "signed.exe", program, fs::copy_options::overwrite_existing);
    fs::copy_file(trustDir() / "unsigned.exe", swap, fs::copy_options::overwrite_existing);
    auto held = platform::holdVerifiedProgram(program, trust);
    ASSERT_TRUE(held) << held.error().text();

    bool replaced = true, rewritten = true, removed = true;
    std::thread([&] {
      replaced = MoveFileExW(swap.c_str(), program.c_str(), MOVEFILE_REPLACE_EXISTING);
      HANDLE writer =
          CreateFileW(program.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
      rewritten = writer != INVALID_HANDLE_VALUE;
      if (rewritten) CloseHandle(writer);
      removed = DeleteFileW(program.c_str());
    }).join();
    EXPECT_FALSE(replaced) << (*held)->proof();
    EXPECT_FALSE(rewritten) << (*held)->proof();
    EXPECT_FALSE(removed) << (*held)->proof();

    platform::ProcessCommand run;
    run.program = (*held)->runPath();
    run.args = {"/Q"};
    auto outcome = platform::systemPlatform().processes.runAndWait(run);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_TRUE(fs::exists(fs::path(program.wstring() + L".record")));
    EXPECT_EQ(readAll(program), signedBytes);

    held->reset();  // let go: now the file is an ordinary one again
    EXPECT_TRUE(MoveFileExW(swap.c_str(), program.c_str(), MOVEFILE_REPLACE_EXISTING));
  }
}

}  // namespace
}  // namespace varnok
