#pragma once

#include <filesystem>
#include <memory>

#include "base/error.h"
#include "platform/platform.h"

namespace varnok {

// A new folder with a random name, made for one step and removed, with everything in it, when this object
// goes; what the step runs is copied or downloaded here and runs from here, its temporary files in `temp()`.
class JobFolder {
 public:
  // Inside the admin-only folder (Folders::adminOnlyFolder): for what runs with administrator rights.
  static Result<std::unique_ptr<JobFolder>> make(const platform::Folders& folders);
  // Inside `parent`, a folder of the caller's own choosing.
  static Result<std::unique_ptr<JobFolder>> makeIn(const std::filesystem::path& parent);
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
