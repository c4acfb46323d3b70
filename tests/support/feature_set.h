// A processor that has exactly the features it is given, for tests of the
// module checks.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "modules/processor_features.h"

namespace mkd {

class FeatureSet final : public ProcessorProbe {
 public:
  explicit FeatureSet(std::set<std::string, std::less<>> features) : features_(std::move(features)) {}
  bool Supports(std::string_view feature) const override { return features_.count(feature) != 0; }

 private:
  std::set<std::string, std::less<>> features_;
};

}  // namespace mkd
