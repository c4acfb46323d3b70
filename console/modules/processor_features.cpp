/*
 * Answers whether this x86 processor can run code built for a named feature or micro-architecture
 * level. The constructor takes one snapshot of cpuid and of the register state the kernel saves,
 * and Supports then answers from those members alone, without asking the processor again. A
 * feature is looked up in one table for its register, bit and needed state; a level is spelled out
 * as feature names that go back through Supports. The list of known names is built from the same
 * two tables, so it cannot drift from what Supports recognises.
 */
#include "modules/processor_features.h"

#include <cpuid.h>

#include <algorithm>
#include <array>

namespace mkd {
namespace {

enum class Reg { Leaf1Ecx, Leaf1Edx, Leaf7Ebx, Ext1Ecx };
enum class State { Basic, Ymm, Zmm };  // register state the kernel must save

struct Feature {
  std::string_view name;
  Reg reg;
  int bit;
  State state;
};

// cpuid bits as the processor manuals number them.
constexpr std::array<Feature, 30> kFeatures = {{
    {"x87", Reg::Leaf1Edx, 0, State::Basic},  // the numeric coprocessor itself
    {"cx8", Reg::Leaf1Edx, 8, State::Basic},     {"cmov", Reg::Leaf1Edx, 15, State::Basic},
    {"mmx", Reg::Leaf1Edx, 23, State::Basic},    {"fxsr", Reg::Leaf1Edx, 24, State::Basic},
    {"sse", Reg::Leaf1Edx, 25, State::Basic},    {"sse2", Reg::Leaf1Edx, 26, State::Basic},
    {"sse3", Reg::Leaf1Ecx, 0, State::Basic},    {"pclmul", Reg::Leaf1Ecx, 1, State::Basic},
    {"ssse3", Reg::Leaf1Ecx, 9, State::Basic},   {"fma", Reg::Leaf1Ecx, 12, State::Ymm},
    {"cx16", Reg::Leaf1Ecx, 13, State::Basic},   {"sse4.1", Reg::Leaf1Ecx, 19, State::Basic},
    {"sse4.2", Reg::Leaf1Ecx, 20, State::Basic}, {"movbe", Reg::Leaf1Ecx, 22, State::Basic},
    {"popcnt", Reg::Leaf1Ecx, 23, State::Basic}, {"aes", Reg::Leaf1Ecx, 25, State::Basic},
    {"xsave", Reg::Leaf1Ecx, 26, State::Basic},  {"avx", Reg::Leaf1Ecx, 28, State::Ymm},
    {"f16c", Reg::Leaf1Ecx, 29, State::Ymm},     {"bmi", Reg::Leaf7Ebx, 3, State::Basic},
    {"avx2", Reg::Leaf7Ebx, 5, State::Ymm},      {"bmi2", Reg::Leaf7Ebx, 8, State::Basic},
    {"avx512f", Reg::Leaf7Ebx, 16, State::Zmm},  {"avx512dq", Reg::Leaf7Ebx, 17, State::Zmm},
    {"avx512cd", Reg::Leaf7Ebx, 28, State::Zmm}, {"avx512bw", Reg::Leaf7Ebx, 30, State::Zmm},
    {"avx512vl", Reg::Leaf7Ebx, 31, State::Zmm}, {"sahf", Reg::Ext1Ecx, 0, State::Basic},
    {"lzcnt", Reg::Ext1Ecx, 5, State::Basic},
}};

// The x86-64 micro-architecture levels of the psABI, each including the one
// before it.
struct Level {
  std::string_view name;
  // Exactly one blank between names, each spelled as in kFeatures: a doubled blank or an unlisted
  // name looks up as unknown and makes the level, and those above it, unsupported.
  std::string_view features;  // blank-separated
};
constexpr std::array<Level, 4> kLevels = {{
    {"x86-64", "x87 cx8 cmov mmx fxsr sse sse2"},
    {"x86-64-v2", "cx16 sahf popcnt sse3 sse4.1 sse4.2 ssse3"},
    {"x86-64-v3", "avx avx2 bmi bmi2 f16c fma lzcnt movbe xsave"},
    {"x86-64-v4", "avx512f avx512bw avx512cd avx512dq avx512vl"},
}};

// Levels fill indexes 0 to 3 and features follow from 4, 34 names in all, worked out at compile
// time.
constexpr std::array<std::string_view, kFeatures.size() + kLevels.size()> MakeKnownNames() {
  std::array<std::string_view, kFeatures.size() + kLevels.size()> names{};
  std::size_t i = 0;
  for (const Level& level : kLevels) names[i++] = level.name;
  for (const Feature& feature : kFeatures) names[i++] = feature.name;
  return names;
}
constexpr auto kKnownNames = MakeKnownNames();

// Points into the static table, so the result stays valid; null for an unknown name.
const Feature* FindFeature(std::string_view name) {
  const auto it = std::find_if(kFeatures.begin(), kFeatures.end(), [&](const Feature& f) { return f.name == name; });
  return it == kFeatures.end() ? nullptr : &*it;
}

// The instruction faults unless the kernel has enabled it, so the caller tests for that first. The
// value comes back in two halves, the high one in edx.
unsigned long long ReadXcr0() {
  unsigned eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<unsigned long long>(edx) << 32) | eax;
}

}  // namespace

std::span<const std::string_view> KnownProcessorFeatures() { return kKnownNames; }

bool IsKnownProcessorFeature(std::string_view name) {
  return std::find(kKnownNames.begin(), kKnownNames.end(), name) != kKnownNames.end();
}

HostProcessor::HostProcessor() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // A leaf the processor lacks makes the call return 0; the members then keep their initial 0 and
  // the features in them count as absent.
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    leaf1_ecx_ = c;
    leaf1_edx_ = d;
  }
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) leaf7_ebx_ = b;
  if (__get_cpuid(0x80000001u, &a, &b, &c, &d)) ext1_ecx_ = c;
  // XCR0 may be read only when the kernel has set CR4.OSXSAVE (bit 27).
  if ((leaf1_ecx_ >> 27) & 1u) {
    const unsigned long long xcr0 = ReadXcr0();
    // All bits of a mask must be set: an XCR0 of 0x7 gives YMM but not ZMM, 0xE7 gives both.
    ymm_state_ = (xcr0 & 0x6u) == 0x6u;    // SSE and AVX state
    zmm_state_ = (xcr0 & 0xE6u) == 0xE6u;  // ... plus opmask, ZMM0-15 high halves, ZMM16-31
  }
}

// Level names are tried first. The recursion goes one step deep, since the lists hold feature
// names only.
bool HostProcessor::Supports(std::string_view feature) const {
  for (std::size_t i = 0; i < kLevels.size(); ++i) {
    if (kLevels[i].name != feature) continue;
    // A level holds its own features and those of every level below it.
    for (std::size_t j = 0; j <= i; ++j) {
      std::string_view list = kLevels[j].features;
      while (!list.empty()) {
        const std::size_t blank = list.find(' ');
        // For the last name `blank` is npos, and substr then takes the whole rest.
        if (!Supports(list.substr(0, blank))) return false;
        list = blank == std::string_view::npos ? std::string_view{} : list.substr(blank + 1);
      }
    }
    return true;
  }
  const Feature* f = FindFeature(feature);
  if (f == nullptr) return false;
  unsigned reg = 0;
  switch (f->reg) {
    case Reg::Leaf1Ecx: reg = leaf1_ecx_; break;
    case Reg::Leaf1Edx: reg = leaf1_edx_; break;
    case Reg::Leaf7Ebx: reg = leaf7_ebx_; break;
    case Reg::Ext1Ecx: reg = ext1_ecx_; break;
  }
  // For "avx", bit 28 of leaf 1's ecx is shifted down to bit 0 and tested.
  if (((reg >> f->bit) & 1u) == 0) return false;
  switch (f->state) {
    case State::Basic: return true;
    case State::Ymm: return ymm_state_;
    case State::Zmm: return zmm_state_;
  }
  return false;
}

}  // namespace mkd
