#include "common/job_folder.h"

#include <fmt/core.h>

#include "common/crypto.h"
#include "common/files.h"

namespace varnok {

namespace fs = std::filesystem;

Result<std::unique_ptr<JobFolder>> JobFolder::make(const platform::Folders& folders) {
  auto adminOnly = folders.adminOnlyFolder();
  if (!adminOnly) return fail(Error::wrap("нет папки для системного шага", adminOnly.error()));
  return makeIn(*adminOnly);
}

Result<std::unique_ptr<JobFolder>> JobFolder::makeIn(const fs::path& parent) {
  auto random = randomBytes(16);
  if (!random) return fail(random.error());
  const fs::path folder = parent / ("job-" + toHex(*random));
  // Made by this call or not at all: a name already taken (by anything, a link too) is a failure. It takes
  // the rights of the folder it is made in.
  std::error_code ec;
  if (!fs::create_directory(folder, ec))
    return fail(systemError("mkdir", folder, ec ? ec : std::make_error_code(std::errc::file_exists)));
  std::unique_ptr<JobFolder> job(new JobFolder(folder));
  if (!fs::create_directory(job->temp(), ec))
    return fail(systemError("mkdir", job->temp(), ec ? ec : std::make_error_code(std::errc::file_exists)));
  return job;
}

JobFolder::~JobFolder() { removeTree(path_); }

}  // namespace varnok
