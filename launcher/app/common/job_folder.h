#pragma once

#include <filesystem>
#include <memory>

#include "base/error.h"
#include "platform/platform.h"

namespace varnok {

// A new folder with a random name inside the admin-only folder (Folders::adminOnlyFolder), made for one
// system step and removed, with everything in it, when this object goes. What runs with administrator
// rights is copied here and runs from here, its temporary files in `temp()`.
class JobFolder {
 public:
  static Result<std::unique_ptr<JobFolder>> make(const platform::Folders& folders);
  ~JobFolder();
  JobFolder(const JobFolder&) = delete;
  JobFolder& operator=(const JobFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path temp() const { return path_ / "temp"; }

 private:
  explicit JobFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace varnok
