// Internal to qelcore: the switches of the diagnostics as one value, so that a
// capture in tests can put back exactly what was in force before it.
#pragma once

#include <qelcore/Diagnostics.h>

#include <set>
#include <string>

namespace qelcore::debug::internal {

struct TraceSettings {
  bool allDomains = false;             // SetTraceEnabled(nullptr, ...)
  std::set<std::string> enabled;       // domains switched on one by one
  std::set<std::string> disabled;      // domains switched off while allDomains
};

TraceSettings GetTraceSettings();
void SetTraceSettings(const TraceSettings& inSettings);

// GenerateStackTrace without the inSkip innermost frames of the caller (the
// reporting functions themselves).
UTF8String GenerateStackTraceSkipping(int inMaxFrames, int inSkip);

}  // namespace qelcore::debug::internal
