// The pager's code inside smd-pack: a module made from a texts file alone is
// this shared object packed with those texts, so an author needs no
// compiler and smd-pack needs no file beside it.
#include "pager_code.h"

// The bytes of the built pager (MKD_PAGER_CODE, its path in the build tree),
// taken in by the assembler.
// clang-format off
__asm__(
    ".pushsection .rodata.mkd_pager_code,\"a\",@progbits\n"
    ".balign 64\n"
    ".globl mkd_pager_code_begin\n"
    ".hidden mkd_pager_code_begin\n"
    "mkd_pager_code_begin:\n"
    ".incbin \"" MKD_PAGER_CODE "\"\n"
    ".globl mkd_pager_code_end\n"
    ".hidden mkd_pager_code_end\n"
    "mkd_pager_code_end:\n"
    ".popsection\n");
// clang-format on

extern "C" const unsigned char mkd_pager_code_begin[];
extern "C" const unsigned char mkd_pager_code_end[];

namespace mkd {

std::span<const std::uint8_t> PagerCode() {
  return {mkd_pager_code_begin, static_cast<std::size_t>(mkd_pager_code_end - mkd_pager_code_begin)};
}

}  // namespace mkd
