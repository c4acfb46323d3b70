// The current directory changed for a scope: back to the one before at its
// end, however the scope is left.
#pragma once

#include <filesystem>
#include <system_error>

namespace mkd {

class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& dir) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(before_, ignored);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path before_;
};

}  // namespace mkd
