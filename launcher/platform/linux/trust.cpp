#include <fcntl.h>
#include <glib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "platform/platform.h"

namespace varnok::platform {
namespace {

// A descriptor closed when the holder goes.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int f) : fd(f) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int release() { return std::exchange(fd, -1); }
};

class SealedCopy : public HeldProgram {
 public:
  SealedCopy(int fd, std::string digest) : fd_(fd), digest_(std::move(digest)) {}
  ~SealedCopy() override { ::close(fd_); }
  // The process starter keeps this descriptor open in the child (its path names it), so a script's
  // interpreter can still open it by that path.
  fs::path runPath() const override { return fmt::format("/proc/self/fd/{}", fd_); }
  std::string proof() const override { return "SHA-256 " + digest_; }

 private:
  int fd_;
  std::string digest_;
};

}  // namespace

namespace {

// Copies everything from `from` into `to`, and answers the SHA-256 of exactly the bytes copied: one read
// feeds both.
Result<std::string> copyHashed(int from, int to, const fs::path& program) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  char buffer[64 * 1024];
  Status copied;
  for (;;) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copied = fail(fmt::format("read {}: {}", program.string(), errnoText()));
      break;
    }
    if (n == 0) break;
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(buffer), static_cast<gssize>(n));
    for (ssize_t done = 0; done < n && copied;) {
      ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0)
        copied = fail(fmt::format("write {}: {}", program.filename().string(), errnoText()));
      else done += w;
    }
    if (!copied) break;
  }
  std::string digest = g_checksum_get_string(checksum);
  g_checksum_free(checksum);
  if (!copied) return fail(copied.error());
  return digest;
}

Status sameDigest(const std::string& digest, const ProgramTrust& trust) {
  if (digest == trust.sha256) return {};
  return fail(fmt::format("контрольная сумма не совпала: got={} want={}", digest, trust.sha256));
}

// The program itself, opened for reading: a link in its place is refused, not followed.
Result<int> openProgram(const fs::path& program) {
  int fd = ::open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("open {}: {}", program.string(), errnoText()));
  return fd;
}

constexpr const char* kNoDigest = "нечем проверить программу: не задана её контрольная сумма";

// A checked copy in a job folder, held through a read-only descriptor; it runs by its path.
class HeldCopy : public HeldProgram {
 public:
  HeldCopy(int fd, fs::path path, std::string digest) : fd_(fd), path_(std::move(path)), digest_(std::move(digest)) {}
  ~HeldCopy() override { ::close(fd_); }
  fs::path runPath() const override { return path_; }
  std::string proof() const override { return "SHA-256 " + digest_; }

 private:
  int fd_;
  fs::path path_;
  std::string digest_;
};

}  // namespace

Result<std::unique_ptr<HeldProgram>> holdVerifiedProgram(const fs::path& program, const ProgramTrust& trust) {
  // No Authenticode here: a signer asked for is not checked, and the digest has to be given.
  if (trust.sha256.empty()) return fail(kNoDigest);
  auto opened = openProgram(program);
  if (!opened) return fail(opened.error());
  Descriptor source(*opened);
  Descriptor copy(::memfd_create(program.filename().c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (copy.fd < 0) return fail(fmt::format("memfd_create: {}", errnoText()));
  auto digest = copyHashed(source.fd, copy.fd, program);
  if (!digest) return fail(digest.error());
  if (auto same = sameDigest(*digest, trust); !same) return fail(same.error());
  if (::fchmod(copy.fd, 0500) != 0 ||
      ::fcntl(copy.fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    return fail(fmt::format("не удалось запечатать копию {}: {}", program.string(), errnoText()));
  // A file still open for writing can't be executed (ETXTBSY), sealed or not: keep a read-only descriptor.
  Descriptor readOnly(::open(fmt::format("/proc/self/fd/{}", copy.fd).c_str(), O_RDONLY | O_CLOEXEC));
  if (readOnly.fd < 0) return fail(fmt::format("не удалось открыть копию {}: {}", program.string(), errnoText()));
  return std::make_unique<SealedCopy>(readOnly.release(), *digest);
}

Result<std::unique_ptr<HeldProgram>> holdVerifiedCopy(const fs::path& program, const ProgramTrust& trust,
                                                      const fs::path& folder) {
  if (trust.sha256.empty()) return fail(kNoDigest);
  auto opened = openProgram(program);
  if (!opened) return fail(opened.error());
  Descriptor source(*opened);
  const fs::path target = folder / program.filename();
  // Made here, never one that was there: O_EXCL also refuses a link in its place.
  Descriptor copy(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (copy.fd < 0) return fail(fmt::format("open {}: {}", target.string(), errnoText()));
  auto digest = copyHashed(source.fd, copy.fd, program);
  Status kept = digest ? sameDigest(*digest, trust) : fail(digest.error());
  struct stat written {};
  if (kept && (::fchmod(copy.fd, 0500) != 0 || ::fstat(copy.fd, &written) != 0))
    kept = fail(fmt::format("chmod {}: {}", target.string(), errnoText()));
  ::close(copy.release());
  // A file still open for writing can't be executed (ETXTBSY): the hold is a read-only descriptor of the
  // very file written.
  Descriptor readOnly(kept ? ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
  struct stat held {};
  if (kept && (readOnly.fd < 0 || ::fstat(readOnly.fd, &held) != 0 || held.st_ino != written.st_ino ||
               held.st_dev != written.st_dev))
    kept = fail(fmt::format("не удалось открыть копию {}: {}", target.string(), errnoText()));
  if (!kept) {
    ::unlink(target.c_str());
    return fail(kept.error());
  }
  return std::make_unique<HeldCopy>(readOnly.release(), target, *digest);
}

Result<std::string> programSigner(const fs::path& program) {
  return fail(fmt::format("подпись Authenticode ({}) проверяется только в Windows", program.string()));
}

}  // namespace varnok::platform
