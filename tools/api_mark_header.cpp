// api-mark-header: writes module_api_mark.h, the compatibility mark of
// module_api.h's table as a C constant, for modules written in C (the C++
// header computes the mark itself; C cannot at compile time).
//
//   api-mark-header OUTPUT.h
#include <cinttypes>
#include <cstdio>

#include "module_api.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: api-mark-header OUTPUT.h\n");
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(out,
               "/* Written by api-mark-header when the SDK is built: the compatibility mark\n"
               " * of module_api.h's table (the hash of MKD_CONSOLE_API_LAYOUT). */\n"
               "#ifndef MKD_MODULE_API_MARK_H\n"
               "#define MKD_MODULE_API_MARK_H\n"
               "#define MKD_CONSOLE_API_MARK UINT64_C(0x%016" PRIx64
               ")\n"
               "#endif\n",
               mkd::kConsoleApiMark);
  const bool written = std::ferror(out) == 0;
  if (std::fclose(out) != 0 || !written) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
