// Which named processor features this machine has.
//
// A session module that needs a numeric coprocessor names the processor
// feature it was compiled for; the hand-off asks this probe before loading
// it. The names are those of the compilers' -march levels and feature flags.
#pragma once

#include <span>
#include <string_view>

#include "core/module_format.h"

namespace mkd {

// Every name a module may ask for, in the order `smd-pack` lists them.
std::span<const std::string_view> KnownProcessorFeatures();
bool IsKnownProcessorFeature(std::string_view name);

// Asks the processor itself (cpuid), and the operating system for the
// register state the vector features need (xgetbv): a processor with AVX
// whose kernel does not save the YMM registers cannot run AVX code.
class HostProcessor final : public ProcessorProbe {
 public:
  HostProcessor();
  bool Supports(std::string_view feature) const override;

 private:
  unsigned leaf1_ecx_ = 0, leaf1_edx_ = 0;
  unsigned leaf7_ebx_ = 0;
  unsigned ext1_ecx_ = 0;
  bool ymm_state_ = false;  // the kernel saves SSE and AVX state
  bool zmm_state_ = false;  // ... and the AVX-512 state
};

}  // namespace mkd
