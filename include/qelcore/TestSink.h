// Capture of diagnostics for tests: log records, trace lines and assertions in
// the order they happened.
//
// Invariants: while a CaptureSink lives, logging is enabled, tracing is enabled
// for every domain, and the three sinks feed it; its destruction restores the
// sinks and switches that were in force before. One at a time per process.
#pragma once

#include <qelcore/Diagnostics.h>
#include <qelcore/Export.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelcore::testing {

struct CapturedValue {
  std::string name;
  logging::NamedValueData value;
};

struct CapturedEvent {
  enum class Kind { kLog, kTrace, kAssertion };
  Kind kind = Kind::kLog;
  std::string domain;
  int level = 0;
  std::string message;               // log: the message; assertion: its message
  std::vector<CapturedValue> values; // log records only
  std::string text;                  // trace: the whole line; assertion: the expression
  std::string file;
  int line = 0;
  std::string function;
  std::string stackTrace;
  std::uint64_t utcMicroseconds = 0;
  std::uint64_t threadID = 0;

  // The named value, if there is one of that name.
  const CapturedValue* Find(std::string_view inName) const;
  std::optional<std::int64_t> Int(std::string_view inName) const;
  std::optional<std::uint64_t> UInt(std::string_view inName) const;
  std::optional<std::string> Text(std::string_view inName) const;
  // The names of the values, in order.
  std::vector<std::string> Names() const;
};

class QELCORE_API CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<CapturedEvent> Events() const;
  std::vector<CapturedEvent> Logs() const;
  std::vector<CapturedEvent> Traces() const;
  std::vector<CapturedEvent> Assertions() const;
  // Log records with exactly this message.
  std::vector<CapturedEvent> LogsWithMessage(std::string_view inMessage) const;
  void Clear();

 private:
  struct State;
  State* mState;
};

}  // namespace qelcore::testing
