// clang-format off
#include "platform/windows/win_text.h"
#include <bcrypt.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>
// clang-format on

#include <fmt/core.h>

#include <iterator>

#include "platform/platform.h"

namespace varnok::platform {
namespace {

using windows_impl::hresultText;
using windows_impl::narrow;
using windows_impl::systemErrorText;

// The organisation named by the certificate that signed the file held by `file`, once its Authenticode
// signature holds: the file's digest matches the signature and the chain ends at a root the system trusts.
// The check reads through the held handle, so it sees the bytes that will run.
Result<std::string> authenticodeSigner(const fs::path& path, HANDLE file) {
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof(fileInfo);
  fileInfo.pcwszFilePath = path.c_str();
  fileInfo.hFile = file;
  WINTRUST_DATA trust{};
  trust.cbStruct = sizeof(trust);
  trust.dwUIChoice = WTD_UI_NONE;
  trust.fdwRevocationChecks = WTD_REVOKE_NONE;
  trust.dwUnionChoice = WTD_CHOICE_FILE;
  trust.pFile = &fileInfo;
  trust.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG verdict = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
  std::wstring organisation;
  if (verdict == ERROR_SUCCESS) {
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(trust.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    if (signer && signer->csCertChain > 0 && signer->pasCertChain[0].pCert) {
      wchar_t name[256] = {};
      CertGetNameStringW(signer->pasCertChain[0].pCert, CERT_NAME_ATTR_TYPE, 0,
                         const_cast<char*>(szOID_ORGANIZATION_NAME), name, std::size(name));
      organisation = name;
    }
  }
  trust.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
  if (verdict != ERROR_SUCCESS)
    return fail("подпись не прошла проверку (" + hresultText(verdict) + ")");
  return narrow(organisation);
}

// The SHA-256 of the whole file behind `file`, read from its start through the handle.
Result<std::string> sha256Of(const fs::path& path, HANDLE file) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
    return fail("SHA-256 недоступен");
  Result<std::string> result = fail("SHA-256 недоступен");
  if (BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
    LARGE_INTEGER start{};
    SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
    static thread_local unsigned char buffer[64 * 1024];
    DWORD n = 0;
    bool ok = true;
    while ((ok = ReadFile(file, buffer, sizeof buffer, &n, nullptr)) && n > 0) BCryptHashData(hash, buffer, n, 0);
    unsigned char digest[32];
    if (!ok) {
      result = fail(fmt::format("read {}: {}", narrow(path.wstring()), systemErrorText(GetLastError())));
    } else if (BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0))) {
      std::string hex;
      for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
      result = hex;
    }
    BCryptDestroyHash(hash);
  }
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return result;
}

class HeldFile : public HeldProgram {
 public:
  HeldFile(fs::path path, HANDLE file) : path_(std::move(path)), file_(file) {}
  ~HeldFile() override { CloseHandle(file_); }
  fs::path runPath() const override { return path_; }
  std::string proof() const override { return proof_; }
  HANDLE handle() const { return file_; }
  void addProof(const std::string& found) { proof_ = proof_.empty() ? found : proof_ + ", " + found; }

 private:
  fs::path path_;
  HANDLE file_;
  std::string proof_;
};

}  // namespace

Result<std::unique_ptr<HeldProgram>> holdVerifiedProgram(const fs::path& program, const ProgramTrust& trust) {
  if (trust.signer.empty() && trust.sha256.empty())
    return fail("нечем проверить программу: не задано, кем она подписана");
  // Read sharing only: the program can still be started (the system opens it for reading and execution), but
  // nobody can write to it, rename it or delete it until this handle closes.
  HANDLE file = CreateFileW(program.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return fail(fmt::format("не удалось открыть {}: {}", narrow(program.wstring()), systemErrorText(GetLastError())));
  auto held = std::make_unique<HeldFile>(program, file);  // closes the file on every refusal below
  if (!trust.sha256.empty()) {
    auto digest = sha256Of(program, file);
    if (!digest) return fail(digest.error());
    if (*digest != trust.sha256)
      return fail(fmt::format("контрольная сумма не совпала: got={} want={}", *digest, trust.sha256));
    held->addProof("SHA-256 " + *digest);
  }
  if (!trust.signer.empty()) {
    auto signer = authenticodeSigner(program, file);
    if (!signer) return fail(signer.error());
    if (*signer != trust.signer) return fail(fmt::format("подписан не {} («{}»)", trust.signer, *signer));
    held->addProof("подписан " + *signer);
  }
  return std::unique_ptr<HeldProgram>(std::move(held));
}

Result<std::string> programSigner(const fs::path& program) {
  HANDLE file = CreateFileW(program.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return fail(fmt::format("не удалось открыть {}: {}", narrow(program.wstring()), systemErrorText(GetLastError())));
  auto signer = authenticodeSigner(program, file);
  CloseHandle(file);
  return signer;
}

}  // namespace varnok::platform
