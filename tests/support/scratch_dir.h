// A directory of the test's own, removed with all it holds at the end of its
// scope.
#pragma once

#include <filesystem>
#include <string_view>

namespace mkd {

class ScratchDir {
 public:
  // A new directory under the system's temporary directory, named `prefix`
  // and six random characters (mkdtemp); its path has no symbolic link in
  // it. Throws std::runtime_error when it cannot be made.
  explicit ScratchDir(std::string_view prefix = "mkd-test");
  // `path` itself, made anew: whatever stood there is removed first.
  static ScratchDir Fresh(const std::filesystem::path& path);
  ~ScratchDir();  // errors in the removal are ignored
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  struct FreshPath {};
  ScratchDir(FreshPath, const std::filesystem::path& path);
  std::filesystem::path path_;
};

}  // namespace mkd
