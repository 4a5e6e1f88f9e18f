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

// The SHA-256 of the whole file behind `file`, read from its start through the handle; every byte read is
// written to `copyTo` as well when one is given, so the digest is of exactly the bytes copied.
Result<std::string> sha256Of(const fs::path& path, HANDLE file, HANDLE copyTo = INVALID_HANDLE_VALUE) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
    return fail("SHA-256 недоступен");
  Result<std::string> result = fail("SHA-256 недоступен");
  if (BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
    LARGE_INTEGER start{};
    SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
    static thread_local unsigned char buffer[64 * 1024];
    DWORD n = 0, written = 0;
    bool ok = true, copied = true;
    while ((ok = ReadFile(file, buffer, sizeof buffer, &n, nullptr)) && n > 0) {
      BCryptHashData(hash, buffer, n, 0);
      if (copyTo != INVALID_HANDLE_VALUE && !(copied = WriteFile(copyTo, buffer, n, &written, nullptr) && written == n))
        break;
    }
    unsigned char digest[32];
    if (!ok) {
      result = fail(fmt::format("read {}: {}", narrow(path.wstring()), systemErrorText(GetLastError())));
    } else if (!copied) {
      result =
          fail(fmt::format("не удалось скопировать {}: {}", narrow(path.wstring()), systemErrorText(GetLastError())));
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

Status sameDigest(const std::string& digest, const ProgramTrust& trust) {
  if (digest == trust.sha256) return {};
  return fail(fmt::format("контрольная сумма не совпала: got={} want={}", digest, trust.sha256));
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

// The held file's signer, when `trust` names one: it must be that one.
Status checkSigner(HeldFile& held, const ProgramTrust& trust) {
  if (trust.signer.empty()) return {};
  auto signer = authenticodeSigner(held.runPath(), held.handle());
  if (!signer) return fail(signer.error());
  if (*signer != trust.signer) return fail(fmt::format("подписан не {} («{}»)", trust.signer, *signer));
  held.addProof("подписан " + *signer);
  return {};
}

// The program to copy, opened for reading with read sharing only: a reparse point in its place (asked of
// the path, as Wine shows a link made on the Unix side only there, and of the handle) is refused.
Result<HANDLE> openProgramItself(const fs::path& program) {
  DWORD attributes = GetFileAttributesW(program.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return fail(fmt::format("{} — ссылка, а не файл", narrow(program.wstring())));
  HANDLE file = CreateFileW(program.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return fail(fmt::format("не удалось открыть {}: {}", narrow(program.wstring()), systemErrorText(GetLastError())));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    CloseHandle(file);
    return fail(fmt::format("{} — не обычный файл", narrow(program.wstring())));
  }
  return file;
}

}  // namespace

Result<std::unique_ptr<HeldProgram>> holdVerifiedCopy(const fs::path& program, const ProgramTrust& trust,
                                                      const fs::path& folder) {
  if (trust.sha256.empty()) return fail("нечем проверить программу: не задана её контрольная сумма");
  auto source = openProgramItself(program);
  if (!source) return fail(source.error());
  const fs::path target = folder / program.filename();
  // Made here, never one that was there (CREATE_NEW refuses any name taken, a link's too).
  HANDLE copy = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (copy == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    CloseHandle(*source);
    return fail(fmt::format("не удалось создать {}: {}", narrow(target.wstring()), systemErrorText(error)));
  }
  auto digest = sha256Of(program, *source, copy);
  CloseHandle(*source);
  const bool closed = CloseHandle(copy);
  Status kept = !digest   ? fail(digest.error())
                : !closed ? fail("не удалось записать копию")
                          : sameDigest(*digest, trust);
  // Opened again for reading alone: the system opens an image for reading and execution, which a handle
  // with write access would refuse. The folder is the administrators' own, so nothing changes it between.
  HANDLE file = kept ? CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)
                     : INVALID_HANDLE_VALUE;
  if (kept && file == INVALID_HANDLE_VALUE)
    kept = fail(fmt::format("не удалось открыть {}: {}", narrow(target.wstring()), systemErrorText(GetLastError())));
  if (!kept) {
    DeleteFileW(target.c_str());
    return fail(kept.error());
  }
  auto held = std::make_unique<HeldFile>(target, file);
  held->addProof("SHA-256 " + *digest);
  if (auto signedBy = checkSigner(*held, trust); !signedBy) {
    held.reset();
    DeleteFileW(target.c_str());
    return fail(signedBy.error());
  }
  return std::unique_ptr<HeldProgram>(std::move(held));
}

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
    if (auto same = sameDigest(*digest, trust); !same) return fail(same.error());
    held->addProof("SHA-256 " + *digest);
  }
  if (auto signedBy = checkSigner(*held, trust); !signedBy) return fail(signedBy.error());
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
