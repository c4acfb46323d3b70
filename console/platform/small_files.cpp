/*
 * Lists a directory's names through a callback and reads the start of a file, telling of failure
 * by the return value alone.
 */
#include "platform/small_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <string>

namespace mkd {

bool ForEachDirectoryEntry(const std::string& directory, const std::function<bool(const std::string&)>& visit) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return false;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // A visitor that stops early still leads to true: false means only that the directory did not
    // open.
    if (!visit(name)) break;
  }
  closedir(dir);
  return true;
}

std::string ReadSmallFile(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[512];
  // One read and no loop: whatever it returns is kept as it is, a trailing line end included.
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) text.assign(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

}  // namespace mkd
