// The pager's code inside smd-pack: a module made from a texts file alone is
// this code packed with those texts, so an author needs no compiler and
// smd-pack needs no file beside it.
#include "pager_code.h"

// The bytes of the built pager, taken in by the assembler: the shared object
// (MKD_PAGER_CODE, its path in the build tree) and, where the build made one,
// the side module (MKD_PAGER_WASM_CODE).
// clang-format off
#define MKD_EMBED(name, path)                 \
  ".pushsection .rodata." name ",\"a\",@progbits\n" \
  ".balign 64\n"                               \
  ".globl " name "_begin\n"                    \
  ".hidden " name "_begin\n"                   \
  name "_begin:\n"                             \
  ".incbin \"" path "\"\n"                     \
  ".globl " name "_end\n"                      \
  ".hidden " name "_end\n"                     \
  name "_end:\n"                               \
  ".popsection\n"
__asm__(MKD_EMBED("mkd_pager_code", MKD_PAGER_CODE));
#if defined(MKD_PAGER_WASM_CODE)
__asm__(MKD_EMBED("mkd_pager_wasm_code", MKD_PAGER_WASM_CODE));
#endif
// clang-format on

extern "C" const unsigned char mkd_pager_code_begin[];
extern "C" const unsigned char mkd_pager_code_end[];
#if defined(MKD_PAGER_WASM_CODE)
extern "C" const unsigned char mkd_pager_wasm_code_begin[];
extern "C" const unsigned char mkd_pager_wasm_code_end[];
#endif

namespace mkd {

std::vector<std::span<const std::uint8_t>> PagerCodes() {
  std::vector<std::span<const std::uint8_t>> codes;
  codes.emplace_back(mkd_pager_code_begin, static_cast<std::size_t>(mkd_pager_code_end - mkd_pager_code_begin));
#if defined(MKD_PAGER_WASM_CODE)
  codes.emplace_back(mkd_pager_wasm_code_begin,
                     static_cast<std::size_t>(mkd_pager_wasm_code_end - mkd_pager_wasm_code_begin));
#endif
  return codes;
}

}  // namespace mkd
