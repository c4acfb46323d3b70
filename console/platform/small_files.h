// The system's small files and directories (sysfs attributes, /dev), read
// with plain libc: std::filesystem and the stream classes would page in a
// quarter of a megabyte of the C++ library for one directory listing, at a
// moment the user waits for (the first beep).
#pragma once

#include <functional>
#include <string>

namespace mkd {

// Calls `visit` with each name in `directory` (not "." and "..") until it
// returns false; false when the directory cannot be read.
bool ForEachDirectoryEntry(const std::string& directory, const std::function<bool(const std::string&)>& visit);

// The first 512 bytes of a small file such as a sysfs attribute; "" when
// it cannot be read.
std::string ReadSmallFile(const std::string& path);

}  // namespace mkd
