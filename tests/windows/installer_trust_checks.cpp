// The check a program must pass before the launcher starts it with administrator rights, under Wine with the
// real Win32 layer. The signed stand-ins, their test root and a tampered copy are made by
// signed_installers_test.py (openssl, osslsigncode) in VARNOK_TRUST_DIR; the root is trusted here, in this
// test's own Wine prefix, and nowhere else.

// windows.h first: wincrypt.h uses its types.
#include <windows.h>

#include <wincrypt.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/text_path.h"
#include "common/crypto.h"
#include "common/job_folder.h"
#include "config/deployment.h"
#include "environment/components.h"
#include "platform/platform.h"
#include "service/update_service.h"
#include "unix_link.h"
#include "update/manifest.h"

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

// The real process starter, keeping the record each stand-in leaves beside the image it ran from, read as
// soon as the run ends: the job folder it ran in goes with the step.
class RecordingProcesses : public platform::Processes {
 public:
  explicit RecordingProcesses(platform::Processes& real) : real_(real) {}
  Status startDetached(const platform::ProcessCommand& process) override { return real_.startDetached(process); }
  Result<std::unique_ptr<platform::RunningProcess>> startFollowed(const platform::ProcessCommand& process) override {
    return real_.startFollowed(process);
  }
  std::unique_ptr<platform::RunningProcess> findRunning(const fs::path& program) override {
    return real_.findRunning(program);
  }
  Result<platform::ProcessOutcome> runAndWait(const platform::ProcessCommand& process) override {
    auto outcome = real_.runAndWait(process);
    started.push_back(process);
    records.push_back(readAll(fs::path(process.program.wstring() + L".record")));
    return outcome;
  }
  std::vector<std::string> environment() const override { return real_.environment(); }
  Result<fs::path> executablePath() const override { return real_.executablePath(); }
  Result<platform::ElevatedOutcome> runElevated(const fs::path& program,
                                                const std::vector<std::string>& args) override {
    return real_.runElevated(program, args);
  }
  std::vector<platform::ProcessCommand> started;
  std::vector<std::string> records;

 private:
  platform::Processes& real_;
};

// A verified manifest listing `file`'s bytes as the DirectX installer: the digest holds, the signature
// decides.
ClientManifest listingAsDirectX(const fs::path& file) {
  const std::string bytes = readAll(file);
  ClientManifest manifest;
  manifest.Files.emplace();
  manifest.Files->push_back({"redist/dxwebsetup.exe", sha256Hex(bytes), static_cast<std::int64_t>(bytes.size())});
  return manifest;
}

// Only the accepted stand-in runs, from its copy in a job folder of ProgramData\Varnok (the loader takes
// its DLLs from there, not from the game folder), in that folder, with the fixed environment; it leaves its
// record there, and the job folder is gone afterwards.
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
  platform::Platform& system = platform::systemPlatform();
  RecordingProcesses processes(system.processes);
  platform::Platform recorded{system.folders,   system.registry, system.userRegistry, system.systemStore,
                              processes,        system.machine,  system.desktop};
  const UpdateService service = deployedService(recorded.machine);
  const fs::path installer = scratch.path / "redist" / "dxwebsetup.exe";
  auto adminOnly = system.folders.adminOnlyFolder();
  ASSERT_TRUE(adminOnly) << adminOnly.error().text();
  for (const Case& c : cases) {
    processes.started.clear();
    processes.records.clear();
    fs::copy_file(trustDir() / c.file, installer, fs::copy_options::overwrite_existing);
    // As in the system program, which goes by the manifest it read and checked itself.
    auto result = ensureDirectX(recorded, service, listingAsDirectX(installer), toText(scratch.path));
    EXPECT_EQ(result ? "" : result.error().text(), c.error) << c.file;
    EXPECT_FALSE(fs::exists(fs::path(installer.wstring() + L".record"))) << c.file;
    ASSERT_EQ(processes.started.size(), c.error.empty() ? 1u : 0u) << c.file;
    if (!c.error.empty()) continue;
    const platform::ProcessCommand& run = processes.started[0];
    const fs::path job = run.program.parent_path();
    EXPECT_EQ(job.parent_path(), *adminOnly) << toText(run.program);
    EXPECT_EQ(run.program.filename(), fs::path(L"dxwebsetup.exe"));
    const std::string& record = processes.records[0];
    EXPECT_NE(record.find("cwd " + toText(job) + "\n"), std::string::npos) << record;
    // The fixed entries and nothing else, but for what Wine adds to every process it starts (WINE...).
    std::set<std::string> fixed, seen;
    for (const std::string& entry : platform::systemStepEnvironment(job / L"temp")) fixed.insert(entry);
    std::istringstream lines(record);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("env ") && !line.starts_with("env WINE")) seen.insert(line.substr(4));
    EXPECT_EQ(seen, fixed) << record;
    EXPECT_FALSE(fs::exists(job)) << toText(job);
  }
  // Nothing listed, nothing runs, signed or not.
  auto unlisted = ensureDirectX(recorded, service, ClientManifest{}, toText(scratch.path));
  EXPECT_EQ(
      unlisted ? "" : unlisted.error().text(),
      "ошибка установки DirectX: установщик не прошёл проверку: redist/dxwebsetup.exe нет в проверенном манифесте");
}

fs::path programData() {
  PWSTR found = nullptr;
  SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &found);
  fs::path folder(found);
  CoTaskMemFree(found);
  return folder;
}

// The folder's owner, as SDDL text ("BA" for Administrators, "SY" for SYSTEM, else a SID).
std::string ownerOf(const fs::path& folder) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                            nullptr, &descriptor) != ERROR_SUCCESS)
    return "?";
  std::string text = IsWellKnownSid(owner, WinLocalSystemSid)             ? "SY"
                     : IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ? "BA"
                                                                          : "";
  LPWSTR sid = nullptr;
  if (text.empty() && ConvertSidToStringSidW(owner, &sid)) text = toText(fs::path(sid));
  LocalFree(sid);
  LocalFree(descriptor);
  return text;
}

// ProgramData\Varnok made first by someone else, as anyone may, is never used. A folder of their own with a
// file of theirs in it goes, and the folder is made anew. A link planted here from
// the Unix side can be neither moved nor removed by Wine (Windows moves a junction aside as the link): it
// is refused, and nothing is made or written through it.
TEST_F(InstallerTrust, ProgramDataVarnokMadeBySomeoneElseIsNotUsed) {
  const fs::path folder = programData() / L"Varnok";
  const fs::path outside = scratch.path / L"чужая папка";
  fs::create_directories(outside);
  std::ofstream(outside / L"keep.txt") << "someone else's";
  std::error_code ec;
  {
    fs::remove_all(folder, ec);
    UnixLink planted(outside, folder);
    ASSERT_TRUE(planted.planted());
    ASSERT_EQ(GetFileAttributesW(folder.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, DWORD(FILE_ATTRIBUTE_REPARSE_POINT));
    auto refused = platform::systemPlatform().folders.adminOnlyFolder();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("не удалось убрать чужую папку " + toText(folder) + ": "))
        << refused.error().text();
    EXPECT_FALSE(JobFolder::make(platform::systemPlatform().folders));
    std::vector<fs::path> there;
    for (const auto& entry : fs::directory_iterator(outside)) there.push_back(entry.path().filename());
    EXPECT_EQ(there, std::vector<fs::path>{L"keep.txt"});
  }

  fs::remove_all(folder, ec);
  PSECURITY_DESCRIPTOR everyones = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:WDD:(A;OICI;FA;;;WD)", SDDL_REVISION_1,
                                                                   &everyones, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, everyones, FALSE};
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), &attributes));
  LocalFree(everyones);
  const std::string planter = ownerOf(folder);
  ASSERT_TRUE(planter != "BA" && planter != "SY") << planter;
  std::ofstream(folder / L"planted.exe") << "theirs";

  auto taken = platform::systemPlatform().folders.adminOnlyFolder();
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ(*taken, folder);
  const DWORD now = GetFileAttributesW(folder.c_str());
  EXPECT_TRUE((now & FILE_ATTRIBUTE_DIRECTORY) && !(now & FILE_ATTRIBUTE_REPARSE_POINT)) << now;
  // Wine makes every folder its user's, whatever owner the creation asks for ("O:BA" here): the owner
  // can't show the new folder, the planted file gone can.
  EXPECT_FALSE(fs::exists(folder / L"planted.exe"));
  // Moved aside and removed there.
  for (const auto& entry : fs::directory_iterator(programData()))
    EXPECT_FALSE(entry.path().filename().wstring().starts_with(L"Varnok-")) << toText(entry.path());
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
// checked file. Each kind of hold: a program checked by its signature, the downloaded launcher by its digest,
// and a component installer's copy in a job folder, checked by both as it was copied.
TEST_F(InstallerTrust, AHeldProgramCannotBeSwappedBeforeItRuns) {
  const std::string signedBytes = readAll(trustDir() / "signed.exe");
  platform::ProgramTrust bySigner, byDigest, byBoth;
  bySigner.signer = "Varnok Test Installers";
  byDigest.sha256 = sha256Hex(signedBytes);
  byBoth = bySigner;
  byBoth.sha256 = byDigest.sha256;
  struct Variant {
    platform::ProgramTrust trust;
    const char* program;
    bool copied;  // a component installer: checked as it is copied into a job folder, the copy held
  };
  const fs::path job = scratch.path / "job";
  fs::create_directories(job);
  for (const Variant& v :
       {Variant{bySigner, "redist/vcredist_x86.exe", false}, Variant{byDigest, "varnop-launcher-update.exe", false},
        Variant{byBoth, "redist/dxwebsetup.exe", true}}) {
    const fs::path program = scratch.path / v.program;
    const fs::path swap = scratch.path / "swap.exe";
    fs::copy_file(trustDir() / "signed.exe", program, fs::copy_options::overwrite_existing);
    fs::copy_file(trustDir() / "unsigned.exe", swap, fs::copy_options::overwrite_existing);
    auto held =
        v.copied ? platform::holdVerifiedCopy(program, v.trust, job) : platform::holdVerifiedProgram(program, v.trust);
    ASSERT_TRUE(held) << held.error().text();
    const fs::path runs = (*held)->runPath();
    EXPECT_EQ(runs, v.copied ? job / program.filename() : program);

    bool replaced = true, rewritten = true, removed = true;
    std::thread([&] {
      replaced = MoveFileExW(swap.c_str(), runs.c_str(), MOVEFILE_REPLACE_EXISTING);
      HANDLE writer = CreateFileW(runs.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
      rewritten = writer != INVALID_HANDLE_VALUE;
      if (rewritten) CloseHandle(writer);
      removed = DeleteFileW(runs.c_str());
    }).join();
    EXPECT_FALSE(replaced) << (*held)->proof();
    EXPECT_FALSE(rewritten) << (*held)->proof();
    EXPECT_FALSE(removed) << (*held)->proof();

    platform::ProcessCommand run;
    run.program = runs;
    run.args = {"/Q"};
    auto outcome = platform::systemPlatform().processes.runAndWait(run);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_TRUE(fs::exists(fs::path(runs.wstring() + L".record")));
    EXPECT_EQ(readAll(runs), signedBytes);

    held->reset();  // let go: now the file is an ordinary one again
    EXPECT_TRUE(MoveFileExW(swap.c_str(), runs.c_str(), MOVEFILE_REPLACE_EXISTING));
  }
}

}  // namespace
}  // namespace varnok
