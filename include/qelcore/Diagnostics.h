// Diagnostics of the core layer: log records, trace lines, non-fatal
// assertions, the localisable error, and small process flags.
//
// Invariants:
//  - A diagnostic record has two forms with the same level, message and
//    ordered named values: the log record (only while logging is enabled) and
//    then the trace line (only while tracing is enabled for its domain).
//  - Trace line text: the message, then for each named value ", ", the name,
//    ": " and the value as JSON, then "\n".
//  - Logging and tracing are off until the host enables them; the host may
//    install its own sinks. Default sinks write to stderr.
//  - A named text value holds at most kMaxNamedTextBytes of its text, and
//    then its full length, in both forms of every record.
//  - Assertions never abort: they go to the assertion sink (with a call
//    stack) and break into an attached debugger; the caller carries on.
#pragma once

#include <qelcore/Export.h>
#include <qelcore/Strings.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace qelcore::logging {

using NamedValueData = std::variant<std::int64_t, std::uint64_t, UTF8String>;

// A text value longer than this keeps only its first bytes (cut at a character
// boundary) and its full length: a record about a failed 256 MiB write must not
// copy the 256 MiB, twice over, into a log record and a trace line.
inline constexpr std::size_t kMaxNamedTextBytes = 4096;
// inText as a named value holds it: whole up to kMaxNamedTextBytes, otherwise
// its first bytes followed by "... (N bytes)", N being its full length.
QELCORE_API UTF8String CappedText(std::string_view inText);

// One named value of a record. Names are static texts (string literals).
// Texts are capped (CappedText) as the value is made, for every record.
struct NamedValue {
  const char* name;
  NamedValueData value;

  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  NamedValue(const char* inName, T inValue) : name(inName), value(static_cast<std::int64_t>(inValue)) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>, int> = 0>
  NamedValue(const char* inName, T inValue) : name(inName), value(static_cast<std::uint64_t>(inValue)) {}
  NamedValue(const char* inName, const char* inText)
      : name(inName), value(CappedText(inText ? std::string_view(inText) : std::string_view())) {}
  NamedValue(const char* inName, std::string_view inText) : name(inName), value(CappedText(inText)) {}
  NamedValue(const char* inName, const std::string& inText) : name(inName), value(CappedText(inText)) {}
  NamedValue(const char* inName, const UTF8String& inText)
      : name(inName), value(CappedText(std::string_view(inText.data(), inText.size()))) {}
};

using NamedValues = std::vector<NamedValue>;

struct LogRecord {
  const char* domain = "";
  int level = 0;
  const char* file = "";
  int line = 0;
  const char* function = "";
  std::uint64_t utcMicroseconds = 0;  // since the Unix epoch
  std::uint64_t threadID = 0;
  NamedValues values;                 // at most 16 are kept
  UTF8String message;
  UTF8String stackTrace;              // empty unless the record asked for it
};

QELCORE_API bool LoggingIsEnabled();
QELCORE_API void SetLoggingEnabled(bool inEnabled);
QELCORE_API void Log(const LogRecord& inRecord);
using LogSink = std::function<void(const LogRecord&)>;
// Null restores the default sink. Returns the sink that was installed.
QELCORE_API LogSink SetLogSink(LogSink inSink);

}  // namespace qelcore::logging

namespace qelcore::serialization {
// inText as a JSON string, quotes included. Bytes that are not UTF-8 become
// U+FFFD, so the result is always valid UTF-8 and valid JSON.
QELCORE_API UTF8String GetJSONUTF8String(std::string_view inText);
}  // namespace qelcore::serialization

namespace qelcore::debug {

QELCORE_API bool TraceEnabled(const char* inDomain);
// inDomain null: every domain.
QELCORE_API void SetTraceEnabled(const char* inDomain, bool inEnabled);
// Changes whenever a trace setting changes, so callers may cache TraceEnabled.
QELCORE_API std::uint32_t TraceChangeCount();
QELCORE_API void Trace(const char* inDomain, int inLevel, std::string_view inLine);
using TraceSink = std::function<void(const char* domain, int level, std::string_view line)>;
QELCORE_API TraceSink SetTraceSink(TraceSink inSink);

// The trace line of a record, "\n" included.
QELCORE_API UTF8String FormatTraceLine(std::string_view inMessage, const logging::NamedValues& inValues);

// One diagnostic record in both forms (see the invariants above). The time
// and thread are taken here. With inWithStackTrace the log record carries up
// to 10 frames of the caller's stack.
QELCORE_API void Report(const char* inDomain, int inLevel, const char* inFile, int inLine, const char* inFunction,
                        std::string_view inMessage, logging::NamedValues inValues, bool inWithStackTrace = false);
// A trace line alone (no log record), for warnings that have no record.
QELCORE_API void ReportTraceOnly(const char* inDomain, int inLevel, std::string_view inMessage,
                                 const logging::NamedValues& inValues = {});

// Up to inMaxFrames frames of the calling thread's stack, one per line.
QELCORE_API UTF8String GenerateStackTrace(int inMaxFrames = 10);

using DebugDictionary = std::map<std::string, std::string>;
QELCORE_API DebugDictionary CreateDebugDictionary(const char* inFile, int inLine, const char* inFunction,
                                                  const char* inExpression, const char* inMessage);
QELCORE_API bool IsDebuggerAttached();
// Breaks into an attached debugger; nothing happens without one.
QELCORE_API void BreakAfterAssertDialog(const DebugDictionary& inDictionary);
QELCORE_API void BreakIntoDebuggerIfAttached();

struct AssertionRecord {
  std::string file;
  int line = 0;
  std::string function;
  std::string expression;
  std::string message;
  std::string stackTrace;
};
// The non-fatal assertion: to the sink, then to an attached debugger. Returns.
QELCORE_API void ReportAssertion(const char* inFile, int inLine, const char* inFunction, const char* inExpression,
                                 const char* inMessage);
using AssertionSink = std::function<void(const AssertionRecord&)>;
QELCORE_API AssertionSink SetAssertionSink(AssertionSink inSink);

// Named timings; a measurement longer than its threshold writes a trace line.
class QELCORE_API GlobalTimeMeasurement {
 public:
  static void BeginMeasurement(const char* inName, const char* inText, bool inEnabled, int inThresholdMs);
  static void EndMeasurement(const char* inName, const char* inText, bool inEnabled);
};

}  // namespace qelcore::debug

// Non-fatal assertion: reports and goes on.
#define QEL_ASSERT_MSG(cond, msg)                                                                  \
  do {                                                                                             \
    if (!(cond)) ::qelcore::debug::ReportAssertion(__FILE__, __LINE__, __PRETTY_FUNCTION__, #cond, msg); \
  } while (0)
#define QEL_ASSERT(cond) QEL_ASSERT_MSG(cond, "")

namespace qelcore::config {

// A replacement value of a localisable error: empty, UTF-16 text, int,
// double or unsigned 64-bit.
using ReplacementValue = std::variant<std::monostate, UTF16String, int, double, std::uint64_t>;

// The exception of the core layer: file and folder operations raise it, and
// ThrowError raises it with a localisation key.
class QELCORE_API qel_exception : public std::runtime_error {
 public:
  explicit qel_exception(const std::string& inWhat);
  qel_exception(int inLevel, std::string inKey, std::string inDefaultText, std::uint32_t inCode, int inID,
                std::vector<ReplacementValue> inValues, const std::string& inWhat);
  ~qel_exception() override;

  int Level() const noexcept { return mLevel; }
  // "$$$/domain/key" (empty for a plain qel_exception).
  const std::string& Key() const noexcept { return mKey; }
  // The English text after "=", with its "^1".."^4" / "@0" "@1" markers.
  const std::string& DefaultText() const noexcept { return mDefaultText; }
  std::uint32_t Code() const noexcept { return mCode; }
  int ID() const noexcept { return mID; }
  const std::vector<ReplacementValue>& Values() const noexcept { return mValues; }

 private:
  int mLevel = 0;
  std::string mKey;
  std::string mDefaultText;
  std::uint32_t mCode = 0;
  int mID = 0;
  std::vector<ReplacementValue> mValues;
};

// Raises qel_exception from "$$$/domain/key=default text". what() is the
// default text with the values in place of "^1".."^4" (and, for keys of the
// private domain, "@0" and "@1" for the first two). Never returns.
[[noreturn]] QELCORE_API void ThrowError(int inLevel, const char* inKeyAndDefault, std::uint32_t inCode, int inID,
                                         bool inFlag, ReplacementValue inValue1 = {}, ReplacementValue inValue2 = {},
                                         ReplacementValue inValue3 = {}, ReplacementValue inValue4 = {});

// True when the host runs without user interface. Default false: the host is
// a desktop application unless it says otherwise.
QELCORE_API bool GetAppIsHeadless();
QELCORE_API void SetAppIsHeadless(bool inHeadless);

}  // namespace qelcore::config
