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

Result<std::unique_ptr<HeldProgram>> holdVerifiedProgram(const fs::path& program, const ProgramTrust& trust) {
  // No Authenticode here: a signer asked for is not checked, and the digest has to be given.
  if (trust.sha256.empty()) return fail("нечем проверить программу: не задана её контрольная сумма");
  Descriptor source(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.fd < 0) return fail(fmt::format("open {}: {}", program.string(), errnoText()));
  Descriptor copy(::memfd_create(program.filename().c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (copy.fd < 0) return fail(fmt::format("memfd_create: {}", errnoText()));
  // The digest is taken of exactly the bytes that go into the copy: one read feeds both.
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  char buffer[64 * 1024];
  Status copied;
  for (;;) {
    ssize_t n = ::read(source.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copied = fail(fmt::format("read {}: {}", program.string(), errnoText()));
      break;
    }
    if (n == 0) break;
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(buffer), static_cast<gssize>(n));
    for (ssize_t done = 0; done < n && copied;) {
      ssize_t w = ::write(copy.fd, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) copied = fail(fmt::format("write memfd: {}", errnoText()));
      else done += w;
    }
    if (!copied) break;
  }
  std::string digest = g_checksum_get_string(checksum);
  g_checksum_free(checksum);
  if (!copied) return fail(copied.error());
  if (digest != trust.sha256)
    return fail(fmt::format("контрольная сумма не совпала: got={} want={}", digest, trust.sha256));
  if (::fchmod(copy.fd, 0500) != 0 ||
      ::fcntl(copy.fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    return fail(fmt::format("не удалось запечатать копию {}: {}", program.string(), errnoText()));
  // A file still open for writing can't be executed (ETXTBSY), sealed or not: keep a read-only descriptor.
  Descriptor readOnly(::open(fmt::format("/proc/self/fd/{}", copy.fd).c_str(), O_RDONLY | O_CLOEXEC));
  if (readOnly.fd < 0) return fail(fmt::format("не удалось открыть копию {}: {}", program.string(), errnoText()));
  return std::make_unique<SealedCopy>(readOnly.release(), digest);
}

Result<std::string> programSigner(const fs::path& program) {
  return fail(fmt::format("подпись Authenticode ({}) проверяется только в Windows", program.string()));
}

}  // namespace varnok::platform
