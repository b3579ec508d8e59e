// Capture of diagnostics for tests.
//
// Invariants:
//  - Events are kept in the order their sink calls took the capture's lock,
//    from any thread.
//  - The installed sinks hold the event buffer by shared pointer, so a report
//    already under way on another thread when the capture ends writes into a
//    buffer nobody reads any more, never into freed memory.
//  - Destruction restores the three sinks, the logging switch and every trace
//    switch exactly as they were at construction.
#include <qelcore/TestSink.h>

#include "DiagnosticsState.h"

#include <atomic>

namespace qelcore::testing {

namespace {

// Replaces the process's log, trace and assertion sinks with lambdas that turn each report into a
// CapturedEvent and append it to one mutex-guarded buffer. CaptureSink's constructor saves the old
// sinks and switches in State before turning logging and tracing on, and its destructor puts them
// back from there. In between, the query methods lock the buffer and return copies, so a test can
// inspect events with Find and the typed getters while other threads go on reporting.
struct Buffer {
  mutable std::mutex mutex;
  std::vector<CapturedEvent> events;

  // By value, so the event and its strings are built before the lock is taken; the lock covers
  // only the append.
  void Add(CapturedEvent inEvent) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(inEvent));
  }
};

std::atomic<int> sLiveCaptures{0};

}  // namespace

// The buffer is shared with the sinks; the other fields are filled by the constructor, and the
// sinks among them are moved out again by the destructor.
struct CaptureSink::State {
  std::shared_ptr<Buffer> buffer = std::make_shared<Buffer>();
  logging::LogSink previousLogSink;
  debug::TraceSink previousTraceSink;
  debug::AssertionSink previousAssertionSink;
  bool previousLoggingEnabled = false;
  debug::internal::TraceSettings previousTraceSettings;
};

// With duplicate names the first one wins. The pointer leads into this event's own values, so it
// must not outlive the event or a change to them.
const CapturedValue* CapturedEvent::Find(std::string_view inName) const {
  for (const auto& v : values)
    if (v.name == inName) return &v;
  return nullptr;
}

// No conversion between types: a value stored as std::uint64_t 5 gives 5 from UInt but nullopt
// here, just as an absent name does.
std::optional<std::int64_t> CapturedEvent::Int(std::string_view inName) const {
  const CapturedValue* v = Find(inName);
  if (!v) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(&v->value)) return *i;
  return std::nullopt;
}

std::optional<std::uint64_t> CapturedEvent::UInt(std::string_view inName) const {
  const CapturedValue* v = Find(inName);
  if (!v) return std::nullopt;
  if (const auto* u = std::get_if<std::uint64_t>(&v->value)) return *u;
  return std::nullopt;
}

// An empty text comes back as an empty string, distinct from nullopt. Copying by size keeps
// embedded NULs.
std::optional<std::string> CapturedEvent::Text(std::string_view inName) const {
  const CapturedValue* v = Find(inName);
  if (!v) return std::nullopt;
  if (const auto* t = std::get_if<UTF8String>(&v->value)) return std::string(t->data(), t->size());
  return std::nullopt;
}

std::vector<std::string> CapturedEvent::Names() const {
  std::vector<std::string> names;
  names.reserve(values.size());
  for (const auto& v : values) names.push_back(v.name);
  return names;
}

CaptureSink::CaptureSink() : mState(new State) {
  // Two at once would restore each other's sinks in the wrong order.
  if (sLiveCaptures.fetch_add(1) != 0)
    debug::ReportAssertion(__FILE__, __LINE__, __PRETTY_FUNCTION__, "sLiveCaptures == 0",
                           "only one CaptureSink may live at a time");
  // The lambdas capture this pointer by value; reaching the buffer through mState would tie them
  // to an object the destructor deletes.
  std::shared_ptr<Buffer> buffer = mState->buffer;

  mState->previousLogSink = logging::SetLogSink([buffer](const logging::LogRecord& inRecord) {
    CapturedEvent e;
    e.kind = CapturedEvent::Kind::kLog;
    // A std::string must not be built from a null pointer, so null names become empty strings here
    // and below.
    e.domain = inRecord.domain ? inRecord.domain : "";
    e.level = inRecord.level;
    e.message.assign(inRecord.message.data(), inRecord.message.size());
    for (const auto& v : inRecord.values) e.values.push_back(CapturedValue{v.name ? v.name : "", v.value});
    e.file = inRecord.file ? inRecord.file : "";
    e.line = inRecord.line;
    e.function = inRecord.function ? inRecord.function : "";
    e.stackTrace.assign(inRecord.stackTrace.data(), inRecord.stackTrace.size());
    e.utcMicroseconds = inRecord.utcMicroseconds;
    e.threadID = inRecord.threadID;
    buffer->Add(std::move(e));
  });
  mState->previousTraceSink = debug::SetTraceSink([buffer](const char* inDomain, int inLevel, std::string_view inLine) {
    CapturedEvent e;
    e.kind = CapturedEvent::Kind::kTrace;
    e.domain = inDomain ? inDomain : "";
    e.level = inLevel;
    // A trace line goes to text and leaves message empty.
    e.text = std::string(inLine);
    buffer->Add(std::move(e));
  });
  mState->previousAssertionSink = debug::SetAssertionSink([buffer](const debug::AssertionRecord& inRecord) {
    CapturedEvent e;
    e.kind = CapturedEvent::Kind::kAssertion;
    e.message = inRecord.message;
    // For assertions, text holds the failed expression and message the explanation.
    e.text = inRecord.expression;
    e.file = inRecord.file;
    e.line = inRecord.line;
    e.function = inRecord.function;
    e.stackTrace = inRecord.stackTrace;
    buffer->Add(std::move(e));
  });

  // Read before the switches are turned on, otherwise the destructor would restore the capture's
  // own settings.
  mState->previousLoggingEnabled = logging::LoggingIsEnabled();
  mState->previousTraceSettings = debug::internal::GetTraceSettings();
  logging::SetLoggingEnabled(true);
  debug::SetTraceEnabled(nullptr, true);
}

CaptureSink::~CaptureSink() {
  // The switches go back while the capture's sinks are still installed, so output enabled only for
  // the capture does not spill into the restored sinks.
  debug::internal::SetTraceSettings(mState->previousTraceSettings);
  logging::SetLoggingEnabled(mState->previousLoggingEnabled);
  debug::SetAssertionSink(std::move(mState->previousAssertionSink));
  debug::SetTraceSink(std::move(mState->previousTraceSink));
  logging::SetLogSink(std::move(mState->previousLogSink));
  delete mState;
  // Last, so a capture constructed while the restoring still runs finds a non-zero count and is
  // reported.
  sLiveCaptures.fetch_sub(1);
}

std::vector<CapturedEvent> CaptureSink::Events() const {
  std::lock_guard<std::mutex> lock(mState->buffer->mutex);
  return mState->buffer->events;
}

namespace {

// The predicate runs under the buffer's non-recursive mutex, so it must not call back into the
// capture or report anything.
template <class Pred>
std::vector<CapturedEvent> Select(const Buffer& inBuffer, Pred inPred) {
  std::lock_guard<std::mutex> lock(inBuffer.mutex);
  std::vector<CapturedEvent> out;
  for (const auto& e : inBuffer.events)
    if (inPred(e)) out.push_back(e);
  return out;
}

}  // namespace

std::vector<CapturedEvent> CaptureSink::Logs() const {
  return Select(*mState->buffer, [](const CapturedEvent& e) { return e.kind == CapturedEvent::Kind::kLog; });
}

std::vector<CapturedEvent> CaptureSink::Traces() const {
  return Select(*mState->buffer, [](const CapturedEvent& e) { return e.kind == CapturedEvent::Kind::kTrace; });
}

std::vector<CapturedEvent> CaptureSink::Assertions() const {
  return Select(*mState->buffer, [](const CapturedEvent& e) { return e.kind == CapturedEvent::Kind::kAssertion; });
}

// Matches the whole message exactly: "load" does not find "load failed".
std::vector<CapturedEvent> CaptureSink::LogsWithMessage(std::string_view inMessage) const {
  return Select(*mState->buffer, [inMessage](const CapturedEvent& e) {
    return e.kind == CapturedEvent::Kind::kLog && e.message == inMessage;
  });
}

// The sinks stay installed, so recording continues; copies returned earlier are unaffected.
void CaptureSink::Clear() {
  std::lock_guard<std::mutex> lock(mState->buffer->mutex);
  mState->buffer->events.clear();
}

}  // namespace qelcore::testing
