// KeyValueTable on real database files, in both text encodings (a database
// made by Open16 holds UTF-16 text, one by OpenWithoutMutexLocking UTF-8):
// every operation with and without the table, NULL and binary values, ReadAll,
// read-only refusal, and what the sqlite3 tool sees in the file.
#include "SQLiteTestHelpers.h"

#include <qelstorage/KeyValueTable.h>

#include <qelcore/TestSink.h>

#include <sqlite3.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <vector>

namespace {

using namespace qeltest::sqlite;
using qelcore::ConstRecycledMemoryPtr;
using qelcore::ImmutableString;
using qelcore::UTF8String;
using qelcore::allocator::RecycledMemory;
using qelstorage::sqlite::KeyValueMap;
using qelstorage::sqlite::KeyValueTable;
using qelstorage::sqlite::kOK;

ImmutableString K(const char* inKey) { return ImmutableString::Create(inKey); }
// A string literal passed here is measured up to its first NUL, so bytes with a NUL inside have to
// come in as a std::string built with an explicit length, as the binary tests do.
ConstRecycledMemoryPtr Copy(std::string_view inBytes) {
  return RecycledMemory::CreateCopy(inBytes.data(), inBytes.size());
}
// Gives an empty string for a null pointer, for null data and for size 0 alike. A test that has to
// tell these apart checks the pointer or the size itself. The data check matters because a
// std::string must not be built from a null pointer with a non-zero count.
std::string Bytes(const ConstRecycledMemoryPtr& inBuffer) {
  return inBuffer && inBuffer->data() ? std::string(static_cast<const char*>(inBuffer->data()), inBuffer->size())
                                      : std::string();
}

TEST(KeyValueTable, EmptyDbPtrFailsEverywhereSilently) {
  qelcore::testing::CaptureSink capture;
  const DbPtr none;
  // Starts with a known text so that the check after the calls can show that a failed read leaves
  // its output as it was.
  UTF8String text("kept");
  ConstRecycledMemoryPtr buffer;
  KeyValueMap map;
  EXPECT_FALSE(KeyValueTable::CreateKeyValueTable(none));
  EXPECT_FALSE(KeyValueTable::HasKeyValueTable(none));
  EXPECT_FALSE(KeyValueTable::WriteValue(none, K("k"), "v", 1));
  EXPECT_FALSE(KeyValueTable::ReadValue(none, K("k"), text));
  EXPECT_FALSE(KeyValueTable::WriteValueAs(none, K("k"), Copy("v")));
  EXPECT_FALSE(KeyValueTable::ReadValueAs(none, K("k"), buffer));
  EXPECT_FALSE(KeyValueTable::RemoveKey(none, K("k")));
  EXPECT_FALSE(KeyValueTable::ReadAll(none, map));
  EXPECT_EQ(text, "kept");
  EXPECT_TRUE(capture.Events().empty());
}

// One way of opening a database. The name becomes the test suffix and is also compared with
// "Utf16" in KeysAndTextAreExactOrRefused, so renaming that entry would make the test expect the
// results of a UTF-8 database. The open field is a plain function pointer, which works only with
// lambdas that capture nothing.
struct Opener {
  const char* name;
  DbPtr (*open)(const std::string&);
  const char* hexOfTextWithNul;  // "ab\0cd" as the file stores it
};
// The five characters take two bytes each in UTF-16, low byte first, so 'a' is 6100 and the whole
// text is 20 hex digits. In UTF-8 they take one byte each, 10 digits in all.
const Opener kOpeners[] = {
    {"Utf16", [](const std::string& p) { return Open16(p); }, "61006200000063006400"},
    {"Utf8", [](const std::string& p) { return OpenNoMutex(false, p); }, "6162006364"},
};

class KeyValueTest : public ::testing::TestWithParam<Opener> {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use db without
  // checking it again.
  void SetUp() override {
    path = dir.Sub("kv.sqlite3");
    db = GetParam().open(path);
    ASSERT_TRUE(db);
  }
  void Reopen() {
    // The old connection is given up before the new one is opened. With the assignment alone both
    // would be open for a moment, and the test would not show that the data outlives its
    // connection.
    db.reset();
    db = GetParam().open(path);
    ASSERT_TRUE(db);
  }
  // Runs the command line tool as a separate process, so it sees only what has been committed to
  // the file. Columns come back separated by "|" and each row ends with a newline, which the
  // expected strings include.
  std::string Sqlite3(const std::string& inSQL) {
    return qeltest::OutputOf("sqlite3 " + qeltest::ShellQuote(path) + " " + qeltest::ShellQuote(inSQL));
  }
  // Declared before db on purpose: members are destroyed in reverse order, so the connection goes
  // before the directory that holds its file.
  qeltest::TempDir dir;
  std::string path;
  DbPtr db;
};

TEST_P(KeyValueTest, TextValuesWriteReadReplaceRemove) {
  EXPECT_FALSE(KeyValueTable::HasKeyValueTable(db));
  ASSERT_TRUE(KeyValueTable::CreateKeyValueTable(db));
  EXPECT_TRUE(KeyValueTable::HasKeyValueTable(db));
  EXPECT_EQ(QueryOne(*db, "PRAGMA journal_mode"), "wal");
  // Capturing starts only after the table exists. From here to the Logs check, even a read of a
  // missing key has to stay without a log record, since a missing key is an ordinary false and not
  // an error.
  qelcore::testing::CaptureSink capture;
  EXPECT_TRUE(KeyValueTable::CreateKeyValueTable(db));  // already there: runs nothing

  UTF8String value;
  EXPECT_TRUE(KeyValueTable::WriteValue(db, K("key"), "value", 3));  // only the count is stored
  ASSERT_TRUE(KeyValueTable::ReadValue(db, K("key"), value));
  EXPECT_EQ(value, "val");
  EXPECT_TRUE(KeyValueTable::WriteValue(db, K("key"), "-4", 2));
  ASSERT_TRUE(KeyValueTable::ReadValue(db, K("key"), value));
  EXPECT_EQ(value, "-4");
  // The count is in bytes, not characters: three for the euro sign, one for the space and one for
  // the digit make 5. The space also ends the hex escape, which would otherwise take in the 5.
  EXPECT_TRUE(KeyValueTable::WriteValue(db, K("other \xE2\x82\xAC"), "\xE2\x82\xAC 5", 5));

  EXPECT_TRUE(KeyValueTable::RemoveKey(db, K("key")));
  value = "kept";
  EXPECT_FALSE(KeyValueTable::ReadValue(db, K("key"), value));
  EXPECT_EQ(value, "kept");
  ConstRecycledMemoryPtr buffer = Copy("old");
  EXPECT_FALSE(KeyValueTable::ReadValueAs(db, K("key"), buffer));
  EXPECT_EQ(Bytes(buffer), "old");
  // Removing a key that has no row counts as success, because a DELETE that matches nothing is not
  // an error in SQLite.
  EXPECT_TRUE(KeyValueTable::RemoveKey(db, K("never written")));
  EXPECT_TRUE(KeyValueTable::WriteValue(db, K("key"), "again", 5));
  EXPECT_TRUE(capture.Logs().empty());

  // A key that looks like SQL is only ever data.
  const char* hostile = "x'); DROP TABLE KeyValue; --";
  EXPECT_TRUE(KeyValueTable::WriteValue(db, K(hostile), hostile, std::strlen(hostile)));
  ASSERT_TRUE(KeyValueTable::ReadValue(db, K(hostile), value));
  EXPECT_EQ(value, hostile);
  EXPECT_TRUE(KeyValueTable::RemoveKey(db, K(hostile)));
  EXPECT_TRUE(KeyValueTable::HasKeyValueTable(db));

  Reopen();
  ASSERT_TRUE(KeyValueTable::ReadValue(db, K("other \xE2\x82\xAC"), value));
  EXPECT_EQ(value, "\xE2\x82\xAC 5");
  // Closing the last connection lets SQLite move the write-ahead log into the main file before the
  // integrity check and the tool look at it.
  db.reset();
  EXPECT_EQ(IntegrityCheck(path), "ok");
  EXPECT_EQ(Sqlite3("SELECT Key, Value FROM KeyValue ORDER BY Key"), "key|again\nother \xE2\x82\xAC|\xE2\x82\xAC 5\n");
}

TEST_P(KeyValueTest, NullAndBinaryValues) {
  ASSERT_TRUE(KeyValueTable::CreateKeyValueTable(db));
  qelcore::testing::CaptureSink capture;
  // The array has no terminating NUL, so the code under test has to go by the count of 5 and
  // cannot look for an end.
  const char withNul[] = {'a', 'b', '\0', 'c', 'd'};

  // Through WriteValue: ReadValueAs gives all 5 bytes, ReadValue stops at the NUL.
  ASSERT_TRUE(KeyValueTable::WriteValue(db, K("text"), withNul, 5));
  ConstRecycledMemoryPtr buffer;
  ASSERT_TRUE(KeyValueTable::ReadValueAs(db, K("text"), buffer));
  EXPECT_EQ(Bytes(buffer), std::string(withNul, 5));
  UTF8String text;
  ASSERT_TRUE(KeyValueTable::ReadValue(db, K("text"), text));
  EXPECT_EQ(text, "ab");

  // Through WriteValueAs: every byte value, NULs included, comes back whole.
  std::string binary;
  // The loop gives the 256 byte values in order and the next line adds 5 more, 261 bytes in all.
  // The very first byte is a NUL, so a path that stopped at a NUL would return nothing.
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  binary += std::string(withNul, 5);
  ASSERT_TRUE(KeyValueTable::WriteValueAs(db, K("blob"), Copy(binary)));
  ASSERT_TRUE(KeyValueTable::ReadValueAs(db, K("blob"), buffer));
  EXPECT_EQ(Bytes(buffer), binary);

  // No data (null data, or no buffer at all) stores NULL; data of size 0 an
  // empty BLOB.
  ASSERT_TRUE(KeyValueTable::WriteValueAs(db, K("null data"), RecycledMemory::CreateWithNullData(8)));
  ASSERT_TRUE(KeyValueTable::WriteValueAs(db, K("no buffer"), ConstRecycledMemoryPtr()));
  static const char kByte = 'z';
  // The address is real and only the size is 0, which is what separates an empty BLOB from NULL.
  // The byte is static so that it outlives the buffer that borrows it.
  ASSERT_TRUE(KeyValueTable::WriteValueAs(db, K("empty blob"), RecycledMemory::CreateBorrowed(&kByte, 0)));
  // A null pointer stores NULL whatever the count says; the 4 here must not lead to a read.
  ASSERT_TRUE(KeyValueTable::WriteValue(db, K("null text"), nullptr, 4));
  for (const char* key : {"null data", "no buffer", "empty blob", "null text"}) {
    SCOPED_TRACE(key);
    // Both outputs are filled with "old" before each read, so a read that returned true without
    // setting them would show. NULL and an empty BLOB both come back as a real buffer of size 0. A
    // missing key differs: it returns false and leaves the output alone.
    buffer = Copy("old");
    ASSERT_TRUE(KeyValueTable::ReadValueAs(db, K(key), buffer));
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->size(), 0u);
    text = "old";
    ASSERT_TRUE(KeyValueTable::ReadValue(db, K(key), text));
    EXPECT_EQ(text, "");
  }
  // The inner query sorts the keys as blob, empty blob, no buffer, null data, null text, text, and
  // the types are listed in that order. This is where NULL and the empty BLOB are told apart,
  // since the read calls return the same for both.
  EXPECT_EQ(QueryOne(*db, "SELECT group_concat(typeof(Value), ',') FROM (SELECT Value FROM KeyValue ORDER BY Key)"),
            "blob,blob,null,null,null,text");

  // ReadAll keeps other entries and replaces those of keys in the table.
  KeyValueMap map;
  map[K("stranger")] = Copy("s");
  map[K("text")] = Copy("stale");
  ASSERT_TRUE(KeyValueTable::ReadAll(db, map));
  // Six rows plus "stranger" make 7, as "text" was in the map already and is replaced, not added.
  // The size is checked before the lookups below because operator[] adds an entry for a key it
  // does not find.
  EXPECT_EQ(map.size(), 7u);
  EXPECT_EQ(Bytes(map[K("stranger")]), "s");
  EXPECT_EQ(Bytes(map[K("text")]), std::string(withNul, 5));
  EXPECT_EQ(Bytes(map[K("blob")]), binary);
  for (const char* key : {"null data", "no buffer", "empty blob", "null text"}) {
    ASSERT_TRUE(map[K(key)]) << key;
    EXPECT_EQ(map[K(key)]->size(), 0u) << key;
  }
  EXPECT_TRUE(capture.Logs().empty());

  db.reset();
  EXPECT_EQ(IntegrityCheck(path), "ok");
  EXPECT_EQ(Sqlite3("SELECT hex(Value) FROM KeyValue WHERE Key = 'text'"),
            GetParam().hexOfTextWithNul + std::string("\n"));
}

TEST_P(KeyValueTest, ReadAllOfAnEmptyTableLeavesTheMap) {
  ASSERT_TRUE(KeyValueTable::CreateKeyValueTable(db));
  KeyValueMap map;
  map[K("a")] = Copy("1");
  EXPECT_TRUE(KeyValueTable::ReadAll(db, map));
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(Bytes(map[K("a")]), "1");
}

TEST_P(KeyValueTest, WithoutTheTableEveryOperationFailsWithItsRecord) {
  qelcore::testing::CaptureSink capture;
  // The record is compared with the connection's own name for its file, which SQLite may spell
  // differently from the path it was given.
  const std::string file = db->DbFilename("main");
  UTF8String text("kept");
  ConstRecycledMemoryPtr buffer;
  KeyValueMap map;
  // One entry for each call that logs its failure. Names are compared as a whole list, so an
  // added, missing or reordered field fails the test. Writes and removals log at level 4, reads at
  // level 6.
  const struct {
    const char* message;
    int level;
    std::function<bool()> run;
    std::vector<std::string> names;
  } cases[] = {
      {"Cannot insert value into key/value SQLite3 database",
       4,
       [&] { return KeyValueTable::WriteValue(db, K("k1"), "v\0w", 3); },
       {"result", "key", "value", "message", "file", "extended", "expression"}},
      {"Cannot read value from key/value SQLite3 database",
       6,
       [&] { return KeyValueTable::ReadValue(db, K("k1"), text); },
       {"result", "key", "message", "file", "extended"}},
      {"Cannot insert data into key/value SQLite3 database",
       4,
       [&] { return KeyValueTable::WriteValueAs(db, K("k1"), Copy("v")); },
       {"result", "key", "message", "file", "extended", "expression"}},
      {"Cannot read data from key/value SQLite3 database",
       6,
       [&] { return KeyValueTable::ReadValueAs(db, K("k1"), buffer); },
       {"result", "key", "message", "file", "extended"}},
      {"Cannot remove value from key/value SQLite3 database",
       4,
       [&] { return KeyValueTable::RemoveKey(db, K("k1")); },
       {"result", "key", "message", "file", "extended"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    capture.Clear();
    EXPECT_FALSE(c.run());
    const auto logs = capture.Logs();
    // Just one record, because SQLite reports a missing table while preparing the statement. No
    // statement ever runs, so there is no failed step for sqlite3_finalize to report again.
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].message, c.message);
    EXPECT_EQ(logs[0].level, c.level);
    EXPECT_EQ(logs[0].Names(), c.names);
    EXPECT_EQ(logs[0].Int("result"), SQLITE_ERROR);
    EXPECT_EQ(logs[0].Text("key"), std::string("k1"));
    EXPECT_EQ(logs[0].Text("message"), std::string("no such table: KeyValue"));
    EXPECT_EQ(logs[0].Text("file"), file);
    EXPECT_EQ(logs[0].Int("extended"), SQLITE_ERROR);
    // Only the WriteValue case carries this field. It was given the 3 bytes "v\0w", and the record
    // shows the text up to the NUL, "v".
    if (logs[0].Find("value")) {
      EXPECT_EQ(logs[0].Text("value"), std::string("v"));
    }
    if (logs[0].Find("expression")) {
      EXPECT_EQ(logs[0].Text("expression"), std::string("result != kDone"));
    }
  }
  EXPECT_EQ(text, "kept");
  EXPECT_FALSE(buffer);

  capture.Clear();
  // Unlike the five calls above, these two report a missing table by their result alone and log
  // nothing.
  EXPECT_FALSE(KeyValueTable::HasKeyValueTable(db));
  EXPECT_FALSE(KeyValueTable::ReadAll(db, map));
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(capture.Logs().empty());
}

TEST_P(KeyValueTest, AFailedStepAddsTheFinalizeRecordAfterwards) {
  ASSERT_TRUE(KeyValueTable::CreateKeyValueTable(db));
  // The trigger lets the INSERT be prepared but makes it fail when it is stepped. sqlite3_finalize
  // then returns the error of that last step once more, which gives the second record after the
  // first.
  ASSERT_EQ(db->ExecuteCmd("CREATE TRIGGER refuse BEFORE INSERT ON KeyValue BEGIN SELECT RAISE(ABORT, 'refused'); END"),
            kOK);
  qelcore::testing::CaptureSink capture;
  EXPECT_FALSE(KeyValueTable::WriteValue(db, K("k"), "v", 1));
  const auto logs = capture.Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].message, "Cannot insert value into key/value SQLite3 database");
  EXPECT_EQ(logs[0].Int("result"), SQLITE_CONSTRAINT);
  EXPECT_EQ(logs[0].Text("message"), std::string("refused"));
  EXPECT_EQ(logs[1].message, "sqlite3_finalize: unexpected result");
  EXPECT_EQ(logs[1].Int("result"), SQLITE_CONSTRAINT);
}

// A byte count that an int cannot hold is refused, not narrowed into a
// shorter (or negative, "up to the NUL") length that would store a cut value.
TEST_P(KeyValueTest, AValueLongerThanAnIntCanSayIsRefused) {
  ASSERT_TRUE(KeyValueTable::CreateKeyValueTable(db));
  qelcore::testing::CaptureSink capture;
  // The cast comes before the addition because INT_MAX + 1 would overflow in int. The real buffer
  // is only "v" and its NUL, so the call has to refuse the count before it reads that many bytes.
  const std::size_t tooLong = static_cast<std::size_t>(INT_MAX) + 1;
  EXPECT_FALSE(KeyValueTable::WriteValue(db, K("big"), "v", tooLong));
  const auto logs = capture.LogsWithMessage("Cannot insert value into key/value SQLite3 database");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Int("result"), SQLITE_TOOBIG);
  EXPECT_EQ(logs[0].Text("value"), std::string("v"));
  UTF8String value;
  EXPECT_FALSE(KeyValueTable::ReadValue(db, K("big"), value));
}

// Inside the caller's transaction the table is made and the call is true;
// the journal settings, which SQLite refuses there, come with the first call
// made outside it. The sqlite3 tool reads the mode from the file.
TEST_P(KeyValueTest, CreatedInsideATransactionGetsItsJournalSettingsLater) {
  // FULL reads back as 2 and NORMAL as 1, so starting from FULL makes the later change visible. It
  // is set before BEGIN because SQLite does not change this setting inside a transaction.
  ASSERT_EQ(db->ExecuteCmd("PRAGMA synchronous = FULL"), kOK);
  ASSERT_EQ(db->ExecuteCmd("BEGIN"), kOK);
  qelcore::testing::CaptureSink capture;
  EXPECT_TRUE(KeyValueTable::CreateKeyValueTable(db));
  EXPECT_TRUE(KeyValueTable::HasKeyValueTable(db));
  EXPECT_TRUE(KeyValueTable::WriteValue(db, K("k"), "v", 1));
  EXPECT_TRUE(capture.Logs().empty());
  EXPECT_TRUE(KeyValueTable::CreateKeyValueTable(db));  // still inside: nothing to apply yet
  ASSERT_EQ(db->ExecuteCmd("COMMIT"), kOK);
  EXPECT_EQ(Sqlite3("PRAGMA journal_mode"), "delete\n");
  // The synchronous setting belongs to the connection and is not kept in the file, so it is asked
  // through db and not through the tool.
  EXPECT_EQ(QueryOne(*db, "PRAGMA synchronous"), "2");

  EXPECT_TRUE(KeyValueTable::CreateKeyValueTable(db));
  EXPECT_EQ(Sqlite3("PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(QueryOne(*db, "PRAGMA synchronous"), "1");
  EXPECT_TRUE(capture.Logs().empty());
  // Puts FULL back by hand. If the next call applied the journal settings a second time, the value
  // would fall to 1 again.
  ASSERT_EQ(db->ExecuteCmd("PRAGMA synchronous = FULL"), kOK);
  EXPECT_TRUE(KeyValueTable::CreateKeyValueTable(db));  // applied once: runs nothing more
  EXPECT_EQ(QueryOne(*db, "PRAGMA synchronous"), "2");
  db.reset();
  EXPECT_EQ(Sqlite3("SELECT Key, Value FROM KeyValue"), "k|v\n");
}

// Eight connections without a busy timeout make the table of a new file at
// the same moment: each waits for the others' locks, and every one is true.
TEST_P(KeyValueTest, ConcurrentCreatorsAllSucceed) {
  db.reset();
  qelcore::testing::CaptureSink capture;
  // Only the first creation in a file is a race, so each round uses a new file.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string file = dir.Sub("race" + std::to_string(round) + ".sqlite3");
    std::vector<DbPtr> connections;
    for (int i = 0; i < 8; ++i) connections.push_back(GetParam().open(file));
    std::atomic<bool> go{false};
    // The -1 marks a thread that never stored a result. The elements are int because threads may
    // write different elements of such a vector at once, while vector<bool> packs its elements
    // together.
    std::vector<int> created(connections.size(), -1);
    std::vector<std::thread> threads;
    // The index is captured by value since the loop goes on changing it. The rest is captured by
    // reference and has to live until the joins below.
    for (std::size_t i = 0; i < connections.size(); ++i)
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        created[i] = KeyValueTable::CreateKeyValueTable(connections[i]) ? 1 : 0;
      });
    // The threads spin until this is set, so that they enter CreateKeyValueTable as close together
    // as possible and not in the order they were started.
    go = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(created, std::vector<int>(connections.size(), 1));
    connections.clear();
    EXPECT_EQ(qeltest::Run("sqlite3 " + qeltest::ShellQuote(file) + " 'PRAGMA journal_mode; SELECT count(*) FROM KeyValue'")
                  .output,
              "wal\n0\n");
  }
  EXPECT_TRUE(capture.Logs().empty());
}

// A refused write of a large value records its first bytes and its length,
// not a copy of the whole value in the record and the trace line.
TEST_P(KeyValueTest, AFailedLargeWriteRecordsAShortValue) {
  qelcore::testing::CaptureSink capture;
  // 64 << 20 is 67108864 bytes, the number expected in the record. The record keeps the first 4096
  // bytes and adds the length, and the trace line has to stay under 8192 bytes with everything
  // else it holds.
  const std::string large(64u << 20, 'v');
  EXPECT_FALSE(KeyValueTable::WriteValue(db, K("big"), large.data(), large.size()));  // no table yet
  const auto logs = capture.LogsWithMessage("Cannot insert value into key/value SQLite3 database");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Text("value"), std::string(4096, 'v') + "... (67108864 bytes)");
  ASSERT_FALSE(capture.Traces().empty());
  EXPECT_LT(capture.Traces().back().text.size(), 8192u);
}

// Keys are unique byte for byte and text comes back as its bytes. A UTF-16
// database converts bound text: plain UTF-8 survives that exactly, anything
// else is refused there with a record and nothing written (never merged with
// the key it would turn into), and is never found or removed.
TEST_P(KeyValueTest, KeysAndTextAreExactOrRefused) {
  ASSERT_TRUE(KeyValueTable::CreateKeyValueTable(db));
  const bool utf16 = std::string(GetParam().name) == "Utf16";
  // The plain flag says whether a key survives the conversion to UTF-16 and back. SQLite would
  // turn both "ff fe" and "ff fd" into two replacement characters, which is a key of its own in
  // this table, so storing them converted would merge three keys into one row.
  const struct {
    const char* name;
    std::string key;
    bool plain;
  } keys[] = {
      {"ascii", "key", true},
      {"two-byte", "\xc3\xa9", true},
      {"three-byte", "\xe2\x82\xac", true},
      {"four-byte", "\xf0\x9f\x98\x80", true},
      {"largest", "\xf4\x8f\xbf\xbf", true},
      {"replacement character twice", "\xef\xbf\xbd\xef\xbf\xbd", true},
      {"noncharacter of plane 1", "\xf0\x9f\xbf\xbe", true},
      {"ff fe", "\xff\xfe", false},
      {"ff fd", "\xff\xfd", false},
      {"overlong slash", "\xc0\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"U+FFFE", "\xef\xbf\xbe", false},
      {"U+FFFF", "\xef\xbf\xbf", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"lone continuation", "a\x80", false},
      {"cut short", "\xe2\x82", false},
  };
  std::map<std::string, std::string> expected;
  for (const auto& k : keys) {
    const std::string value = std::string("value of ") + k.name;
    const ImmutableString key = ImmutableString::Create(k.key.data(), k.key.size());
    qelcore::testing::CaptureSink capture;
    // A UTF-8 database takes all 16 keys and a UTF-16 one only the 7 plain ones. The values
    // written are plain ASCII, so a refusal can come only from the key.
    const bool stored = !utf16 || k.plain;
    EXPECT_EQ(KeyValueTable::WriteValue(db, key, value.data(), value.size()), stored) << k.name;
    // The same key is written a second time, now as bytes. It replaces the row just written, so
    // the row count still equals the number of stored keys.
    EXPECT_EQ(KeyValueTable::WriteValueAs(db, key, Copy(value)), stored) << k.name;
    if (stored) {
      expected[k.key] = value;
      EXPECT_TRUE(capture.Events().empty()) << k.name;
    } else {
      const auto records = capture.LogsWithMessage("Cannot insert value into key/value SQLite3 database");
      ASSERT_EQ(records.size(), 1u) << k.name;
      EXPECT_EQ(records[0].Int("result"), SQLITE_MISMATCH) << k.name;
      EXPECT_EQ(capture.LogsWithMessage("Cannot insert data into key/value SQLite3 database").size(), 1u) << k.name;
    }
  }
  // Every key that was stored is its own row, and nothing else is.
  EXPECT_EQ(Sqlite3("SELECT count(*) FROM KeyValue"), std::to_string(expected.size()) + "\n");
  KeyValueMap all;
  ASSERT_TRUE(KeyValueTable::ReadAll(db, all));
  ASSERT_EQ(all.size(), expected.size());
  for (const auto& [key, buffer] : all) {
    const std::string text(key.c_str(), key.size());
    // This has to stop the test before the next line, where operator[] would quietly add an
    // unknown key to expected.
    ASSERT_EQ(expected.count(text), 1u);
    EXPECT_EQ(Bytes(buffer), expected[text]);
  }
  for (const auto& k : keys) {
    const ImmutableString key = ImmutableString::Create(k.key.data(), k.key.size());
    UTF8String text("kept");
    ConstRecycledMemoryPtr buffer;
    const bool stored = expected.count(k.key) != 0;
    EXPECT_EQ(KeyValueTable::ReadValue(db, key, text), stored) << k.name;
    EXPECT_EQ(KeyValueTable::ReadValueAs(db, key, buffer), stored) << k.name;
    if (stored) {
      EXPECT_EQ(std::string(text.data(), text.size()), expected[k.key]) << k.name;
      EXPECT_EQ(Bytes(buffer), expected[k.key]) << k.name;
    } else {
      EXPECT_EQ(text, "kept") << k.name;
      // Removing it succeeds and takes no other key's row.
      EXPECT_TRUE(KeyValueTable::RemoveKey(db, key)) << k.name;
    }
  }
  // The count is unchanged after the removals. Had "ff fe" been converted for the DELETE, the row
  // of the doubled replacement character would be gone.
  EXPECT_EQ(Sqlite3("SELECT count(*) FROM KeyValue"), std::to_string(expected.size()) + "\n");

  // Text values: plain text comes back as its bytes in both encodings; other
  // bytes as text are refused where they would change.
  const struct {
    const char* name;
    std::string value;
    bool plain;
  } values[] = {
      {"ascii", "abcd", true},
      {"euro sign", "ab\xe2\x82\xac", true},
      {"nul inside", std::string("ab\0cd", 5), true},
      {"not UTF-8", std::string("\xff\xfe\x00\x01", 4), false},
  };
  for (const auto& v : values) {
    qelcore::testing::CaptureSink capture;
    const bool stored = !utf16 || v.plain;
    // A known value goes in first, so a refused write can be seen to leave the old row in place
    // and not an empty or cut one.
    ASSERT_TRUE(KeyValueTable::WriteValue(db, K("text"), "before", 6));
    EXPECT_EQ(KeyValueTable::WriteValue(db, K("text"), v.value.data(), v.value.size()), stored) << v.name;
    ConstRecycledMemoryPtr buffer;
    ASSERT_TRUE(KeyValueTable::ReadValueAs(db, K("text"), buffer)) << v.name;
    EXPECT_EQ(Bytes(buffer), stored ? v.value : std::string("before")) << v.name;
    UTF8String text;
    ASSERT_TRUE(KeyValueTable::ReadValue(db, K("text"), text)) << v.name;
    // Both sides are cut at the first NUL: "ab\0cd" is expected as "ab" here, while the buffer
    // check above wants all 5 bytes.
    EXPECT_EQ(std::string(text.c_str()), stored ? std::string(v.value.c_str()) : std::string("before")) << v.name;
  }
  // A byte value read as text is its bytes up to the first NUL, in either
  // encoding.
  ASSERT_TRUE(KeyValueTable::WriteValueAs(db, K("bytes"), Copy(std::string("\xff\xfex\0y", 5))));
  UTF8String text;
  ASSERT_TRUE(KeyValueTable::ReadValue(db, K("bytes"), text));
  // Of the stored bytes ff fe 78 00 79, the first three come back. In a UTF-16 database too they
  // are passed on as they are and not decoded as UTF-16 text.
  EXPECT_EQ(std::string(text.data(), text.size()), "\xff\xfex");
}

// Runs each TEST_P once for each opener. GoogleTest needs the names from the lambda to be unique
// and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(BothEncodings, KeyValueTest, ::testing::ValuesIn(kOpeners),
                         [](const auto& inInfo) { return std::string(inInfo.param.name); });

TEST(KeyValueTable, AWriteThroughAReadOnlyConnectionIsRefused) {
  qeltest::TempDir dir;
  const std::string path = dir.Sub("ro.sqlite3");
  // The encoding is fixed when the database is made, so the reader opened below through the UTF-8
  // call still works on UTF-16 text.
  DbPtr writer = Open16(path);
  ASSERT_TRUE(KeyValueTable::CreateKeyValueTable(writer));
  ASSERT_TRUE(KeyValueTable::WriteValue(writer, K("k"), "v", 1));
  writer.reset();

  DbPtr reader = OpenNoMutex(true, path);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(KeyValueTable::CreateKeyValueTable(reader));  // there already: nothing to write
  qelcore::testing::CaptureSink capture;
  UTF8String value;
  ASSERT_TRUE(KeyValueTable::ReadValue(reader, K("k"), value));
  EXPECT_EQ(value, "v");
  EXPECT_FALSE(KeyValueTable::WriteValue(reader, K("k"), "w", 1));
  EXPECT_FALSE(KeyValueTable::WriteValueAs(reader, K("k"), Copy("w")));
  EXPECT_FALSE(KeyValueTable::RemoveKey(reader, K("k")));
  const char* messages[] = {"Cannot insert value into key/value SQLite3 database",
                            "Cannot insert data into key/value SQLite3 database",
                            "Cannot remove value from key/value SQLite3 database"};
  for (const char* message : messages) {
    const auto logs = capture.LogsWithMessage(message);
    ASSERT_EQ(logs.size(), 1u) << message;
    EXPECT_EQ(logs[0].level, 4);
    EXPECT_EQ(logs[0].Int("result"), qelstorage::sqlite::kReadOnly);
    EXPECT_EQ(logs[0].Text("message"), std::string("attempt to write a readonly database"));
  }
  ASSERT_TRUE(KeyValueTable::ReadValue(reader, K("k"), value));
  EXPECT_EQ(value, "v");
  reader.reset();
  EXPECT_EQ(IntegrityCheck(path), "ok");

  // A table made elsewhere without write-ahead logging: there, so true, and
  // a read-only connection does not try to change the journal mode.
  const std::string other = dir.Sub("other.sqlite3");
  ASSERT_EQ(qeltest::Run("sqlite3 " + qeltest::ShellQuote(other) +
                         " 'CREATE TABLE KeyValue (Key TEXT PRIMARY KEY, Value TEXT) WITHOUT ROWID'")
                .exitCode,
            0);
  reader = OpenNoMutex(true, other);
  // Drops the records of the refused writes above, so that the Events check covers only the call
  // on the second file.
  capture.Clear();
  EXPECT_TRUE(KeyValueTable::CreateKeyValueTable(reader));
  EXPECT_TRUE(capture.Events().empty());
  reader.reset();
  // Still "delete", so the read-only call left the journal mode of the file as the tool had made
  // it.
  EXPECT_EQ(qeltest::Run("sqlite3 " + qeltest::ShellQuote(other) + " 'PRAGMA journal_mode'").output, "delete\n");
}

}  // namespace
