// Diagnostic records, trace lines, JSON text, assertions and the capture sink.
#include <qelcore/Diagnostics.h>
#include <qelcore/TestSink.h>
#include <qelcore/Threads.h>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using qelcore::testing::CapturedEvent;
using qelcore::testing::CaptureSink;
namespace debug = qelcore::debug;
namespace logging = qelcore::logging;

// Copies by length rather than up to a terminator, so text with a NUL inside would be compared in
// full.
std::string Str(const qelcore::UTF8String& inText) { return std::string(inText.data(), inText.size()); }

// UTC microseconds since 1970, the same scale as the time in a log record, so that two readings
// can bracket one.
std::uint64_t NowMicros() {
  const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  return static_cast<std::uint64_t>((boost::posix_time::microsec_clock::universal_time() - epoch).total_microseconds());
}

TEST(JsonText, EscapesAndReplacesIllFormedBytes) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // Each replacement is the three bytes EF BF BD. A sequence that starts well but is cut off gives
  // one: E2 82 becomes a single replacement. Bytes that cannot belong together count singly: A0
  // may not follow ED, so ED A0 80 becomes three. The control case passes its length of 4 because
  // it holds a NUL.
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\n\t\r\b\f", R"("\n\t\r\b\f")"},
      {"other controls", std::string("\x01\x1f\0z", 4), R"("\u0001\u001f\u0000z")"},
      {"DEL and slash stay", "\x7f/", "\"\x7f/\""},
      {"valid multi-byte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"stray continuation", "a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"invalid lead bytes", "\xFF\xC0", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong slash", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"truncated at end", "a\xE2\x82", "\"a\xEF\xBF\xBD\""},
      {"truncated before ASCII", "\xF0\x9F\x98" "x", "\"\xEF\xBF\xBDx\""},
      {"encoded surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(qelcore::serialization::GetJSONUTF8String(c.in)), c.out) << c.what;
}

TEST(Diagnostics, OffUntilEnabledAndSinksSwap) {
  // Logging and tracing are switched process-wide, so these checks rely on the other tests
  // switching off again whatever they switch on.
  EXPECT_FALSE(logging::LoggingIsEnabled());
  EXPECT_FALSE(debug::TraceEnabled("qelstorage"));

  int logs = 0, traces = 0;
  // The sinks refer to local counters, so they must be replaced before this test returns.
  // Installing them does not switch anything on: the report below reaches neither.
  auto oldLog = logging::SetLogSink([&](const logging::LogRecord&) { ++logs; });
  auto oldTrace = debug::SetTraceSink([&](const char*, int, std::string_view) { ++traces; });
  debug::Report("qelstorage", 4, __FILE__, __LINE__, __func__, "nothing", {{"a", 1}});
  EXPECT_EQ(logs, 0);
  EXPECT_EQ(traces, 0);

  // Tracing per domain; logging independent of it.
  const auto changes = debug::TraceChangeCount();
  debug::SetTraceEnabled("qelstorage", true);
  // Only the difference matters. The counter tells that a trace setting was changed, and the test
  // does not depend on its value.
  EXPECT_NE(debug::TraceChangeCount(), changes);
  EXPECT_TRUE(debug::TraceEnabled("qelstorage"));
  EXPECT_FALSE(debug::TraceEnabled("other"));
  debug::Report("other", 4, __FILE__, __LINE__, __func__, "m", {});
  debug::Report("qelstorage", 4, __FILE__, __LINE__, __func__, "m", {});
  EXPECT_EQ(logs, 0);
  EXPECT_EQ(traces, 1);
  // Now the untraced domain is logged but still not traced: logs goes from 0 to 1 while traces
  // stays at 1.
  logging::SetLoggingEnabled(true);
  debug::Report("other", 4, __FILE__, __LINE__, __func__, "m", {});
  EXPECT_EQ(logs, 1);
  EXPECT_EQ(traces, 1);

  // All domains on, one switched off; then everything off again.
  debug::SetTraceEnabled(nullptr, true);
  // A setting for one domain made after the switch for all acts as an exception to it.
  debug::SetTraceEnabled("quiet", false);
  EXPECT_TRUE(debug::TraceEnabled("other"));
  EXPECT_FALSE(debug::TraceEnabled("quiet"));
  // Switching all domains off also overrides qelstorage, which was switched on by name above.
  debug::SetTraceEnabled(nullptr, false);
  EXPECT_FALSE(debug::TraceEnabled("qelstorage"));
  logging::SetLoggingEnabled(false);

  // The setters hand back what they replaced.
  EXPECT_FALSE(oldLog);
  // Restoring hands back the counting lambda, hence true, while the sink it had replaced was
  // empty.
  EXPECT_TRUE(logging::SetLogSink(std::move(oldLog)));
  EXPECT_TRUE(debug::SetTraceSink(std::move(oldTrace)));
}

TEST(Diagnostics, ReportGivesLogRecordThenExactTraceLine) {
  CaptureSink sink;
  // The record's time must fall between this reading and the one taken after the call, bounds
  // included.
  const std::uint64_t before = NowMicros();
  const int line = __LINE__ + 1;
  debug::Report("qelstorage", 4, __FILE__, line, "void F(int)", "Git operation error",
                {{"result", -3},
                 {"big", std::numeric_limits<std::uint64_t>::max()},
                 {"min", std::numeric_limits<std::int64_t>::min()},
                 {"text", "say \"hi\"\\\n\tnow\x01"},
                 {"bad", std::string_view("a\xFF" "b")},
                 {"empty", ""}});
  const std::uint64_t after = NowMicros();

  const auto events = sink.Events();
  // Stops the test here if the count is wrong, since the indexing below needs both events.
  ASSERT_EQ(events.size(), 2u);
  const CapturedEvent& log = events[0];
  EXPECT_EQ(log.kind, CapturedEvent::Kind::kLog);
  EXPECT_EQ(log.domain, "qelstorage");
  EXPECT_EQ(log.level, 4);
  EXPECT_EQ(log.message, "Git operation error");
  EXPECT_EQ(log.file, __FILE__);
  EXPECT_EQ(log.line, line);
  EXPECT_EQ(log.function, "void F(int)");
  EXPECT_GE(log.utcMicroseconds, before);
  EXPECT_LE(log.utcMicroseconds, after);
  EXPECT_EQ(log.threadID, qelcore::threads::GetCurrentThreadID());
  EXPECT_TRUE(log.stackTrace.empty());
  // The names must come back in the order in which they were passed, not sorted.
  EXPECT_EQ(log.Names(), (std::vector<std::string>{"result", "big", "min", "text", "bad", "empty"}));
  EXPECT_EQ(log.Int("result"), -3);
  EXPECT_EQ(log.UInt("big"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(log.Text("text"), "say \"hi\"\\\n\tnow\x01");
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape.
  EXPECT_EQ(log.Text("bad"), "a\xFF" "b");  // the record keeps the bytes; only JSON replaces them
  EXPECT_FALSE(log.Int("big"));            // no silent change of kind
  EXPECT_FALSE(log.Find("absent"));

  const CapturedEvent& trace = events[1];
  EXPECT_EQ(trace.kind, CapturedEvent::Kind::kTrace);
  EXPECT_EQ(trace.domain, "qelstorage");
  EXPECT_EQ(trace.level, 4);
  // The trace line is the message, then a comma, name and value for each entry, then a newline.
  // Numbers stand bare and texts are written as JSON strings, so the stray \xFF appears here as
  // the replacement character.
  EXPECT_EQ(trace.text,
            "Git operation error, result: -3, big: 18446744073709551615, min: -9223372036854775808, "
            "text: \"say \\\"hi\\\"\\\\\\n\\tnow\\u0001\", bad: \"a\xEF\xBF\xBD" "b\", empty: \"\"\n");
}

TEST(Diagnostics, TraceOnlyStackAndValueLimit) {
  CaptureSink sink;
  debug::ReportTraceOnly("qelstorage", 5, "stopped by partial block #3 while reading into index.");
  ASSERT_EQ(sink.Events().size(), 1u);
  EXPECT_EQ(sink.Traces().at(0).text, "stopped by partial block #3 while reading into index.\n");
  EXPECT_EQ(sink.Traces().at(0).level, 5);
  sink.Clear();
  EXPECT_TRUE(sink.Events().empty());

  // The last argument asks for a stack trace, which the log record then carries as text with one
  // line per frame.
  debug::Report("qelstorage", 3, __FILE__, __LINE__, __func__, "with stack", {}, true);
  const auto logs = sink.LogsWithMessage("with stack");
  ASSERT_EQ(logs.size(), 1u);
  const std::string& stack = logs[0].stackTrace;
  EXPECT_FALSE(stack.empty());
  const auto frames = std::count(stack.begin(), stack.end(), '\n');
  EXPECT_GE(frames, 1);
  EXPECT_LE(frames, 10);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(stack.rfind("#0 ", 0), 0u);
  const std::string three = Str(debug::GenerateStackTrace(3));
  EXPECT_EQ(std::count(three.begin(), three.end(), '\n'), 3);

  logging::NamedValues many;
  for (int i = 0; i < 20; ++i) many.emplace_back("v", i);
  debug::Report("qelstorage", 7, __FILE__, __LINE__, __func__, "many", many);
  const auto manyLog = sink.LogsWithMessage("many");
  ASSERT_EQ(manyLog.size(), 1u);
  EXPECT_EQ(manyLog[0].values.size(), 16u);
  const std::string line = sink.Traces().back().text;
  // The message has no comma and each value is preceded by one, so 16 commas mean 16 values. Of
  // the numbers 0 to 19, those from 0 to 15 stay, and the newline follows the last one directly.
  EXPECT_EQ(std::count(line.begin(), line.end(), ','), 16);  // the same 16 in both forms
  EXPECT_NE(line.find("v: 15\n"), std::string::npos);
}

// A long text value keeps its first 4 KiB and says its full length, in the
// log record and the trace line alike; it is never copied whole.
TEST(Diagnostics, LongTextValuesAreCapped) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    const char* what;
    std::string in;
    std::string kept;  // "" for the whole text
  };
  // The cut never splits a character. With 4095 letters and a three-byte euro sign, the sign would
  // end at byte 4098, so it is dropped whole and 4095 bytes remain. The length in brackets is that
  // of the original text.
  const Case cases[] = {
      {"at the limit", std::string(logging::kMaxNamedTextBytes, 'a'), ""},
      {"one byte over", std::string(logging::kMaxNamedTextBytes + 1, 'a'),
       std::string(logging::kMaxNamedTextBytes, 'a') + "... (4097 bytes)"},
      {"a character across the limit", std::string(logging::kMaxNamedTextBytes - 1, 'a') + euro,
       std::string(logging::kMaxNamedTextBytes - 1, 'a') + "... (4098 bytes)"},
      {"64 MiB", std::string(64u << 20, 'x'), std::string(logging::kMaxNamedTextBytes, 'x') + "... (67108864 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string expected = c.kept.empty() ? c.in : c.kept;
    CaptureSink sink;
    // The same text goes in as a string view, a C string and a UTF8String, so the cap is checked
    // for each way of passing text.
    debug::Report("qelstorage", 4, __FILE__, __LINE__, __func__, "long",
                  {{"view", std::string_view(c.in)}, {"text", c.in.c_str()}, {"utf8", qelcore::UTF8String(c.in)}});
    const auto logs = sink.LogsWithMessage("long");
    ASSERT_EQ(logs.size(), 1u);
    for (const char* name : {"view", "text", "utf8"}) EXPECT_EQ(logs[0].Text(name), expected) << name;
    const std::string line = sink.Traces().at(0).text;
    // The line with three empty texts gives the fixed part, and the expected text is added three
    // times. The sum works because nothing in these texts needs escaping.
    EXPECT_EQ(line.size(), std::string("long, view: \"\", text: \"\", utf8: \"\"\n").size() + 3 * expected.size());
  }
}

TEST(Diagnostics, AssertionIsReportedAndExecutionGoesOn) {
  CaptureSink sink;
  bool continued = false;
  // The assertion has to stay on the line right after this one, because its reported line is
  // compared with this number.
  const int line = __LINE__ + 1;
  QEL_ASSERT_MSG(1 + 1 == 3, "arithmetic is off");
  continued = true;
  QEL_ASSERT(continued);  // holds: no report
  EXPECT_TRUE(continued);
  // This expects a run without a debugger, as does the last call of the test, which has to return.
  EXPECT_FALSE(debug::IsDebuggerAttached());

  const auto asserts = sink.Assertions();
  ASSERT_EQ(asserts.size(), 1u);
  EXPECT_EQ(asserts[0].text, "1 + 1 == 3");
  EXPECT_EQ(asserts[0].message, "arithmetic is off");
  EXPECT_EQ(asserts[0].file, __FILE__);
  EXPECT_EQ(asserts[0].line, line);
  // TestBody is the method into which GoogleTest's TEST macro puts this code.
  EXPECT_NE(asserts[0].function.find("TestBody"), std::string::npos);
  EXPECT_FALSE(asserts[0].stackTrace.empty());

  // The dictionary holds text only: the line number 12 becomes "12", and a null message becomes an
  // empty string.
  const auto dict = debug::CreateDebugDictionary("f.cpp", 12, "g()", "x > 0", nullptr);
  EXPECT_EQ(dict.at("file"), "f.cpp");
  EXPECT_EQ(dict.at("line"), "12");
  EXPECT_EQ(dict.at("expression"), "x > 0");
  EXPECT_EQ(dict.at("message"), "");
  debug::BreakAfterAssertDialog(dict);  // no debugger: returns
}

TEST(CaptureSink, RestoresSinksAndSwitches) {
  int outerLogs = 0;
  auto original = logging::SetLogSink([&](const logging::LogRecord&) { ++outerLogs; });
  // One domain is switched on beforehand, so that restoring can be told apart from simply
  // switching everything off.
  debug::SetTraceEnabled("kept", true);
  {
    CaptureSink sink;
    EXPECT_TRUE(logging::LoggingIsEnabled());
    EXPECT_TRUE(debug::TraceEnabled("anything"));
    debug::Report("d", 5, __FILE__, __LINE__, __func__, "inside", {});
    EXPECT_EQ(sink.Logs().size(), 1u);
  }
  EXPECT_FALSE(logging::LoggingIsEnabled());
  // The capture had switched on all domains. Afterwards the earlier mix must be back, with this
  // one on and the others off.
  EXPECT_TRUE(debug::TraceEnabled("kept"));
  EXPECT_FALSE(debug::TraceEnabled("anything"));
  logging::SetLoggingEnabled(true);
  debug::Report("d", 5, __FILE__, __LINE__, __func__, "outside", {});
  // The count is 1 and not 2, because the report made inside the block went to the capture sink
  // alone.
  EXPECT_EQ(outerLogs, 1);
  logging::SetLoggingEnabled(false);
  debug::SetTraceEnabled(nullptr, false);
  // The outer sink refers to the local counter, so it may not stay installed beyond this function.
  logging::SetLogSink(std::move(original));
}

TEST(CaptureSink, KeepsEveryEventFromManyThreads) {
  CaptureSink sink;
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) debug::Report("qelstorage", 6, __FILE__, __LINE__, __func__, "m", {{"t", t}});
    });
  for (auto& th : threads) th.join();
  const auto events = sink.Events();
  // 8 threads with 200 reports each make 1600 reports, and each gives a log record and a trace
  // line: 3200 events.
  ASSERT_EQ(events.size(), 2u * kThreads * kEach);
  // Each thread's log record comes before its trace line.
  std::vector<int> open(kThreads, 0);
  // Events of different threads may interleave freely, so the order is checked per thread. A log
  // record adds one to its thread's counter and a trace line takes one away, which requires a
  // record still waiting for its line.
  for (const auto& e : events) {
    if (e.kind == CapturedEvent::Kind::kLog) {
      ++open[*e.Int("t")];
    } else {
      // The text before the number is six characters long, so index 6 is the digit. This holds
      // only while thread numbers have a single digit.
      const int t = e.text[6] - '0';  // "m, t: N\n"
      ASSERT_GT(open[t], 0);
      --open[t];
    }
  }
}

TEST(GlobalTimeMeasurement, TracesOnlyPastItsThreshold) {
  CaptureSink sink;
  // Four measurements, of which one may trace. This one ends far below its threshold, "Slow"
  // passes a threshold of 0, "Off" is disabled by its flag although time passes, and the last was
  // never begun.
  debug::GlobalTimeMeasurement::BeginMeasurement("RopeReading", "Starting first block read", true, 1000);
  debug::GlobalTimeMeasurement::EndMeasurement("RopeReading", "Finished all block reads", true);
  debug::GlobalTimeMeasurement::BeginMeasurement("Slow", "begin", true, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  debug::GlobalTimeMeasurement::EndMeasurement("Slow", "end", true);
  debug::GlobalTimeMeasurement::BeginMeasurement("Off", "begin", false, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  debug::GlobalTimeMeasurement::EndMeasurement("Off", "end", false);
  debug::GlobalTimeMeasurement::EndMeasurement("NeverBegun", "end", true);

  const auto traces = sink.Traces();
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].domain, "qelcore");
  // The elapsed time differs from run to run, so only the text in front of it is compared.
  EXPECT_EQ(traces[0].text.rfind("GlobalTimeMeasurement: measurement exceeded its threshold, name: \"Slow\", "
                                 "beginText: \"begin\", endText: \"end\", elapsedMs: ",
                                 0),
            0u);
  EXPECT_TRUE(sink.Logs().empty());
}

TEST(Config, AppIsHeadlessDefaultsToFalse) {
  EXPECT_FALSE(qelcore::config::GetAppIsHeadless());
  qelcore::config::SetAppIsHeadless(true);
  EXPECT_TRUE(qelcore::config::GetAppIsHeadless());
  // The setting outlives the test, so the default is put back for whatever runs next in this
  // process.
  qelcore::config::SetAppIsHeadless(false);
}

}  // namespace
