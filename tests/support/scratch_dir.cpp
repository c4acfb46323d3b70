/*
 * Makes a directory when constructed, either uniquely named or at a given path, and deletes it
 * with its contents when destroyed.
 */
#include "scratch_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace mkd {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / prefix).string() + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  // By now mkdtemp has replaced the X's in pattern with the name it created.
  path_ = fs::canonical(pattern);
}

ScratchDir::ScratchDir(FreshPath, const fs::path& path) : path_(path) {
  fs::remove_all(path_);
  fs::create_directories(path_);
}

ScratchDir ScratchDir::Fresh(const fs::path& path) { return ScratchDir(FreshPath{}, path); }

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace mkd
