// The browser build's processor: WebAssembly has none of the x86 features a
// session module can ask for, so such a module is refused with 204 (no
// coprocessor) as on a machine without it.
#include "modules/processor_features.h"

namespace mkd {

HostProcessor::HostProcessor() = default;

bool HostProcessor::Supports(std::string_view) const { return false; }

}  // namespace mkd
