// Log records, trace lines, assertions and process flags.
//
// Invariants:
//  - Sinks are held as shared pointers and called outside every lock of this
//    file, so a sink may itself report (or swap sinks) without deadlock; a
//    sink that was just replaced may still see a call already under way.
//  - Report produces the log record first, then the trace line, from the same
//    message and the same (at most 16) named values.
//  - The switches are cheap to read when off: one relaxed atomic load each.
//  - An assertion raised from inside the assertion sink goes to stderr only,
//    so a faulty sink cannot recurse without end.
#include <qelcore/Diagnostics.h>
#include <qelcore/Threads.h>

#include "DiagnosticsState.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qelcore {

namespace {

// Cap on named values for a record or trace line. Extra values at the end are dropped silently, so
// with 20 values the first 16 survive.
constexpr std::size_t kMaxNamedValues = 16;
constexpr const char* kCoreDomain = "qelcore";

// The installed sinks; a null slot means the default sink. A heap object never
// destroyed, because worker threads may still report while the process exits.
struct SinkSlots {
  // Guards the three pointers only and is held just long enough to copy or exchange one. The sinks
  // themselves run after it is released.
  std::mutex mutex;
  std::shared_ptr<const logging::LogSink> log;
  std::shared_ptr<const debug::TraceSink> trace;
  std::shared_ptr<const debug::AssertionSink> assertion;
};
SinkSlots& Sinks() {
  // Initialisation of a function-local static is thread-safe, so the first reports may come from
  // several threads at once.
  static auto* slots = new SinkSlots;
  return *slots;
}

void WriteToStderr(std::string_view inText) {
  std::fwrite(inText.data(), 1, inText.size(), stderr);
  std::fflush(stderr);
}

// Installs inSink in a slot and returns what was there. An empty function becomes a null slot,
// which selects the default sink again. The allocation happens before the lock is taken, and the
// old sink is handed to the caller instead of being destroyed here, so no destructor of a sink
// runs under the mutex.
template <class Sink>
std::shared_ptr<const Sink> Swap(std::shared_ptr<const Sink>& ioSlot, Sink inSink) {
  auto next = inSink ? std::make_shared<const Sink>(std::move(inSink)) : nullptr;
  std::lock_guard<std::mutex> lock(Sinks().mutex);
  auto previous = std::move(ioSlot);
  ioSlot = std::move(next);
  return previous;
}

// Returns a counted copy of the slot's pointer. The copy keeps the sink alive for the caller's
// whole call, even if another thread replaces it meanwhile. Null means the default sink.
template <class Sink>
std::shared_ptr<const Sink> Current(const std::shared_ptr<const Sink>& inSlot) {
  std::lock_guard<std::mutex> lock(Sinks().mutex);
  return inSlot;
}

// Logging starts off: until SetLoggingEnabled(true), Log drops records and Report does not even
// build them.
std::atomic<bool> sLoggingEnabled{false};

// Trace switches. sTraceAny is false exactly when no domain can be enabled,
// which keeps TraceEnabled lock-free in the usual case.
// Heap objects never destroyed: workers may still report during exit.
struct TraceState {
  // Guards settings. sTraceAny is also stored under it, so the flag and the settings come from the
  // same update.
  std::mutex mutex;
  debug::internal::TraceSettings settings;
};
TraceState& Traces() {
  static auto* state = new TraceState;
  return *state;
}
std::atomic<bool> sTraceAny{false};
std::atomic<std::uint32_t> sTraceChangeCount{0};

std::atomic<bool> sAppIsHeadless{false};

// Appends each value as ", name: value", so a value count = 3 after the message "done" gives
// "done, count: 3". Numbers are written plainly; text goes through the JSON formatter so that it
// can be told apart from the surrounding line. A null name is written as nothing.
void AppendNamedValues(UTF8String& ioOut, const logging::NamedValues& inValues) {
  for (const auto& v : inValues) {
    ioOut += ", ";
    ioOut += v.name ? v.name : "";
    ioOut += ": ";
    if (const auto* i = std::get_if<std::int64_t>(&v.value))
      ioOut += std::to_string(*i);
    else if (const auto* u = std::get_if<std::uint64_t>(&v.value))
      ioOut += std::to_string(*u);
    else
      ioOut += serialization::GetJSONUTF8String(std::get<UTF8String>(v.value));
  }
}

// Counts from 1970-01-01 UTC: 1500000 gives 1970-01-01T00:00:01.500000Z. Boost leaves the fraction
// out when it is zero, so 1000000 gives 1970-01-01T00:00:01Z and the length of the text varies.
std::string FormatUTC(std::uint64_t inMicroseconds) {
  const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  const auto t = epoch + boost::posix_time::microseconds(static_cast<std::int64_t>(inMicroseconds));
  return boost::posix_time::to_iso_extended_string(t) + "Z";
}

// Builds the whole record in one string and writes it with one call, so that parts of records from
// different threads do not alternate. The stack trace follows on its own lines and is empty unless
// the reporter asked for one.
void DefaultLogSink(const logging::LogRecord& inRecord) {
  UTF8String out;
  out += FormatUTC(inRecord.utcMicroseconds);
  out += " [";
  out += inRecord.domain ? inRecord.domain : "";
  out += "] L" + std::to_string(inRecord.level) + " T" + std::to_string(inRecord.threadID) + " ";
  out += inRecord.file ? inRecord.file : "";
  out += ":" + std::to_string(inRecord.line) + " ";
  out += inRecord.function ? inRecord.function : "";
  out += ": ";
  out += inRecord.message;
  AppendNamedValues(out, inRecord.values);
  out += "\n";
  out += inRecord.stackTrace;
  WriteToStderr(out);
}

void DefaultAssertionSink(const debug::AssertionRecord& inRecord) {
  std::string out = "Assertion failed: " + inRecord.expression;
  if (!inRecord.message.empty()) out += " (" + inRecord.message + ")";
  out += " at " + inRecord.file + ":" + std::to_string(inRecord.line) + " in " + inRecord.function + "\n";
  out += inRecord.stackTrace;
  WriteToStderr(out);
}

std::uint64_t NowUTCMicroseconds() {
  static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  const auto now = boost::posix_time::microsec_clock::universal_time();
  return static_cast<std::uint64_t>((now - epoch).total_microseconds());
}

// Constructing a std::string from a null pointer is undefined, so optional C strings pass through
// here first.
const char* OrEmpty(const char* inText) { return inText ? inText : ""; }

}  // namespace

// ---------------------------------------------------------------- logging

namespace logging {

// Text within the limit is returned unchanged. Longer text is cut and gets a suffix with its full
// length, such as "... (5000 bytes)", so the result can exceed the limit by the length of that
// suffix.
UTF8String CappedText(std::string_view inText) {
  if (inText.size() <= kMaxNamedTextBytes) return UTF8String(inText);
  // Back up over UTF-8 continuation bytes, so the cut leaves no half character.
  std::size_t keep = kMaxNamedTextBytes;
  // inText[keep] is the first byte dropped; it exists because the text is longer than the limit.
  // If it is a continuation byte (0x80 to 0xBF), the cut falls inside a character. For a
  // three-byte character starting one byte before the limit, one step back lands on its lead byte
  // and drops it whole. UTF-8 characters have at most three continuation bytes, so three steps
  // suffice, and malformed text cannot pull the cut back further.
  for (int step = 0; step < 3 && keep > 0 && (static_cast<unsigned char>(inText[keep]) & 0xC0) == 0x80; ++step) --keep;
  UTF8String capped(inText.substr(0, keep));
  capped += "... (";
  capped += std::to_string(inText.size());
  capped += " bytes)";
  return capped;
}

bool LoggingIsEnabled() { return sLoggingEnabled.load(std::memory_order_relaxed); }
void SetLoggingEnabled(bool inEnabled) { sLoggingEnabled.store(inEnabled, std::memory_order_relaxed); }

void Log(const LogRecord& inRecord) {
  if (!LoggingIsEnabled()) return;
  if (inRecord.values.size() > kMaxNamedValues) {
    // The caller's record is const, so the surplus is removed from a copy. The nested call then
    // sees exactly 16 values and does not come back here.
    LogRecord kept = inRecord;
    kept.values.erase(kept.values.begin() + kMaxNamedValues, kept.values.end());
    Log(kept);
    return;
  }
  const auto sink = Current(Sinks().log);
  if (sink)
    (*sink)(inRecord);
  else
    DefaultLogSink(inRecord);
}

// Returns the sink that was installed, or an empty function if the default was in use. Either
// result can be passed back in to restore the earlier state.
LogSink SetLogSink(LogSink inSink) {
  auto previous = Swap(Sinks().log, std::move(inSink));
  return previous ? *previous : LogSink();
}

}  // namespace logging

// ---------------------------------------------------------------- tracing

namespace debug {

namespace internal {

TraceSettings GetTraceSettings() {
  auto& state = Traces();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.settings;
}

void SetTraceSettings(const TraceSettings& inSettings) {
  auto& state = Traces();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.settings = inSettings;
  // The flag may be true although a given domain is disabled; TraceEnabled then decides under the
  // lock. It must not be false while a domain is enabled, or that domain's traces would be lost.
  sTraceAny.store(inSettings.allDomains || !inSettings.enabled.empty(), std::memory_order_relaxed);
  // Counts calls, not differences: storing equal settings raises it too.
  sTraceChangeCount.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace internal

// An entry in enabled wins over everything else. Otherwise the domain is on only if allDomains is
// set and the domain is not listed in disabled. With allDomains set and "a" in disabled, "b" is
// traced and "a" is not. A null domain is looked up as the empty name.
bool TraceEnabled(const char* inDomain) {
  if (!sTraceAny.load(std::memory_order_relaxed)) return false;
  const std::string domain = OrEmpty(inDomain);
  auto& state = Traces();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.settings.enabled.count(domain)) return true;
  return state.settings.allDomains && !state.settings.disabled.count(domain);
}

// A null domain sets the switch for all domains and discards every exception made for a single
// one. Enabling everything and then disabling "a" leaves allDomains set with "a" in disabled.
void SetTraceEnabled(const char* inDomain, bool inEnabled) {
  auto settings = internal::GetTraceSettings();
  if (!inDomain) {
    settings = internal::TraceSettings{};
    settings.allDomains = inEnabled;
  } else if (inEnabled) {
    settings.enabled.insert(inDomain);
    settings.disabled.erase(inDomain);
  } else {
    settings.enabled.erase(inDomain);
    // Without allDomains a domain missing from enabled is off already, so no exception needs to be
    // recorded.
    if (settings.allDomains) settings.disabled.insert(inDomain);
  }
  internal::SetTraceSettings(settings);
}

std::uint32_t TraceChangeCount() { return sTraceChangeCount.load(std::memory_order_relaxed); }

// Passes the line on exactly as given; no newline is added, so the caller supplies it, as
// FormatTraceLine does.
void Trace(const char* inDomain, int inLevel, std::string_view inLine) {
  if (!TraceEnabled(inDomain)) return;
  const auto sink = Current(Sinks().trace);
  if (sink)
    (*sink)(OrEmpty(inDomain), inLevel, inLine);
  else
    WriteToStderr(inLine);
}

TraceSink SetTraceSink(TraceSink inSink) {
  auto previous = Swap(Sinks().trace, std::move(inSink));
  return previous ? *previous : TraceSink();
}

UTF8String FormatTraceLine(std::string_view inMessage, const logging::NamedValues& inValues) {
  UTF8String line(inMessage);
  AppendNamedValues(line, inValues);
  line += "\n";
  return line;
}

// ---------------------------------------------------------------- records

__attribute__((noinline)) void Report(const char* inDomain, int inLevel, const char* inFile, int inLine,
                                      const char* inFunction, std::string_view inMessage,
                                      logging::NamedValues inValues, bool inWithStackTrace) {
  // Trimming here, before the two outputs part, gives both the same values. inValues is this
  // function's own copy, so the caller's list is untouched.
  if (inValues.size() > kMaxNamedValues) inValues.erase(inValues.begin() + kMaxNamedValues, inValues.end());
  if (logging::LoggingIsEnabled()) {
    logging::LogRecord record;
    record.domain = OrEmpty(inDomain);
    record.level = inLevel;
    record.file = OrEmpty(inFile);
    record.line = inLine;
    record.function = OrEmpty(inFunction);
    record.utcMicroseconds = NowUTCMicroseconds();
    record.threadID = threads::GetCurrentThreadID();
    record.message = UTF8String(inMessage);
    // Skip 1 stands for Report's own frame, so the trace is meant to begin at its caller. This is
    // why Report is marked noinline.
    if (inWithStackTrace) record.stackTrace = internal::GenerateStackTraceSkipping(10, 1);
    record.values = std::move(inValues);
    logging::Log(record);
    // The values were moved into the record above, so the trace line must read them from there and
    // not from inValues. Checking the switch first saves formatting a line that Trace would drop.
    if (TraceEnabled(inDomain)) Trace(inDomain, inLevel, FormatTraceLine(inMessage, record.values));
    return;
  }
  if (TraceEnabled(inDomain)) Trace(inDomain, inLevel, FormatTraceLine(inMessage, inValues));
}

// Makes no log record, whatever the logging switch says. The list is copied only when it has to be
// shortened.
void ReportTraceOnly(const char* inDomain, int inLevel, std::string_view inMessage,
                     const logging::NamedValues& inValues) {
  if (!TraceEnabled(inDomain)) return;
  if (inValues.size() > kMaxNamedValues) {
    const logging::NamedValues kept(inValues.begin(), inValues.begin() + kMaxNamedValues);
    Trace(inDomain, inLevel, FormatTraceLine(inMessage, kept));
    return;
  }
  Trace(inDomain, inLevel, FormatTraceLine(inMessage, inValues));
}

// ---------------------------------------------------------------- stacks

namespace internal {

// Lists up to inMaxFrames callers, numbered from 0, after leaving out this function and inSkip
// frames above it. With 10 and 1, twelve frames are captured, the first two are passed over and
// the rest become #0 to #9. Being inlined would shift that count.
__attribute__((noinline)) UTF8String GenerateStackTraceSkipping(int inMaxFrames, int inSkip) {
  if (inMaxFrames <= 0) return {};
  constexpr int kCapacity = 128;
  void* frames[kCapacity];
  // One more for this function's own frame.
  const int wanted = std::min(kCapacity, inMaxFrames + inSkip + 1);
  const int count = backtrace(frames, wanted);
  UTF8String out;
  int number = 0;
  for (int i = inSkip + 1; i < count && number < inMaxFrames; ++i, ++number) {
    char line[64];
    std::snprintf(line, sizeof line, "#%d %p ", number, frames[i]);
    out += line;
    Dl_info info;
    if (dladdr(frames[i], &info) && info.dli_fname) {
      const char* module = std::strrchr(info.dli_fname, '/');
      out += module ? module + 1 : info.dli_fname;
      // dladdr finds only symbols in the dynamic symbol table, so static functions, for instance,
      // have no name of their own here. Such a frame gets its offset from the module's load base,
      // which stays the same between runs even when the absolute address does not.
      if (info.dli_sname) {
        int status = -1;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        out += " ";
        // Demangling fails for plain C names, which are then printed as they are. The demangled
        // buffer comes from malloc and is freed below; free accepts the null left by a failure.
        out += status == 0 && demangled ? demangled : info.dli_sname;
        std::free(demangled);
        std::snprintf(line, sizeof line, " + %#zx",
                      static_cast<std::size_t>(static_cast<char*>(frames[i]) - static_cast<char*>(info.dli_saddr)));
        out += line;
      } else {
        std::snprintf(line, sizeof line, " + %#zx",
                      static_cast<std::size_t>(static_cast<char*>(frames[i]) - static_cast<char*>(info.dli_fbase)));
        out += line;
      }
    } else {
      out += "?";
    }
    out += "\n";
  }
  return out;
}

}  // namespace internal

__attribute__((noinline)) UTF8String GenerateStackTrace(int inMaxFrames) {
  return internal::GenerateStackTraceSkipping(inMaxFrames, 1);
}

// ---------------------------------------------------------------- assertions

DebugDictionary CreateDebugDictionary(const char* inFile, int inLine, const char* inFunction,
                                      const char* inExpression, const char* inMessage) {
  return DebugDictionary{{"file", OrEmpty(inFile)},
                         {"line", std::to_string(inLine)},
                         {"function", OrEmpty(inFunction)},
                         {"expression", OrEmpty(inExpression)},
                         {"message", OrEmpty(inMessage)}};
}

// Reads the Linux process status anew on each call, since a debugger may attach or detach at any
// time. The number after "TracerPid:" (10 characters) is 0 when nobody traces the process; strtol
// skips the tab before it. If the file cannot be read, the answer is false.
bool IsDebuggerAttached() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return std::strtol(line.c_str() + 10, nullptr, 10) != 0;
  }
  return false;
}

void BreakIntoDebuggerIfAttached() {
  // Unhandled, SIGTRAP ends the process, so it is raised only when a tracer is there to catch it.
  if (IsDebuggerAttached()) std::raise(SIGTRAP);
}

void BreakAfterAssertDialog(const DebugDictionary& inDictionary) { BreakIntoDebuggerIfAttached(); }

__attribute__((noinline)) void ReportAssertion(const char* inFile, int inLine, const char* inFunction,
                                               const char* inExpression, const char* inMessage) {
  // Per thread, so an assertion on one thread does not divert a simultaneous one on another thread
  // away from the sink.
  static thread_local int sDepth = 0;
  AssertionRecord record;
  record.file = OrEmpty(inFile);
  record.line = inLine;
  record.function = OrEmpty(inFunction);
  record.expression = OrEmpty(inExpression);
  record.message = OrEmpty(inMessage);
  record.stackTrace = internal::GenerateStackTraceSkipping(10, 1);
  // A null sink selects the default below, both when none is installed and when this thread is
  // already inside an assertion report.
  const auto sink = sDepth == 0 ? Current(Sinks().assertion) : nullptr;
  ++sDepth;
  try {
    if (sink)
      (*sink)(record);
    else
      DefaultAssertionSink(record);
  } catch (...) {
    // A throwing sink must not turn a non-fatal assertion into a fatal one.
  }
  // Reached after a throw as well, because the handler above swallows it; otherwise this thread
  // would bypass the installed sink from then on.
  --sDepth;
  // Comes after the sink, so the report has been delivered by the time a debugger stops the
  // process.
  BreakAfterAssertDialog(CreateDebugDictionary(inFile, inLine, inFunction, inExpression, inMessage));
}

AssertionSink SetAssertionSink(AssertionSink inSink) {
  auto previous = Swap(Sinks().assertion, std::move(inSink));
  return previous ? *previous : AssertionSink();
}

// ---------------------------------------------------------------- timings

namespace {

struct OpenMeasurement {
  // A steady clock, so adjusting the system time cannot distort a measurement.
  std::chrono::steady_clock::time_point start;
  int thresholdMs = 0;
  std::string beginText;
};

// Per thread: the same name measured on two threads at once is two measurements.
thread_local std::unordered_map<std::string, OpenMeasurement> tMeasurements;

}  // namespace

void GlobalTimeMeasurement::BeginMeasurement(const char* inName, const char* inText, bool inEnabled,
                                             int inThresholdMs) {
  if (!inEnabled) return;
  // Beginning a name again on the same thread overwrites the open measurement. Of two nested ones
  // with the same name only the inner is measured, and the outer end finds nothing.
  tMeasurements[OrEmpty(inName)] = OpenMeasurement{std::chrono::steady_clock::now(), inThresholdMs, OrEmpty(inText)};
}

void GlobalTimeMeasurement::EndMeasurement(const char* inName, const char* inText, bool inEnabled) {
  if (!inEnabled) return;
  const auto it = tMeasurements.find(OrEmpty(inName));
  // An end without a matching begin on this thread is ignored, including one whose begin was
  // disabled.
  if (it == tMeasurements.end()) return;
  // Taken out of the map before the erase, which destroys the entry.
  const OpenMeasurement open = std::move(it->second);
  tMeasurements.erase(it);
  const auto elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - open.start).count();
  // Whole milliseconds, rounded down, must exceed the threshold: with a threshold of 20, 20.9 ms
  // counts as 20 and stays silent, while 21 ms is reported.
  if (elapsedMs <= open.thresholdMs) return;
  ReportTraceOnly(kCoreDomain, 5, "GlobalTimeMeasurement: measurement exceeded its threshold",
                  {{"name", OrEmpty(inName)},
                   {"beginText", open.beginText},
                   {"endText", OrEmpty(inText)},
                   {"elapsedMs", static_cast<std::int64_t>(elapsedMs)},
                   {"thresholdMs", open.thresholdMs}});
}

}  // namespace debug

// ---------------------------------------------------------------- flags

namespace config {

// Relaxed order is enough because the flag stands alone; reading it promises nothing about other
// data written by the setting thread.
bool GetAppIsHeadless() { return sAppIsHeadless.load(std::memory_order_relaxed); }
void SetAppIsHeadless(bool inHeadless) { sAppIsHeadless.store(inHeadless, std::memory_order_relaxed); }

}  // namespace config

}  // namespace qelcore
