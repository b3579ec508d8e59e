// Reading archives: the unpacked size, extraction below a folder, and single
// entries into memory or a file, from archives made by libzip, by the zip
// tool (with and without a password) and written byte by byte.
#include "zip/ZipTestSupport.h"

#include <qelcore/TestSink.h>

#include <climits>
#include <functional>
#include <iostream>
#include <map>

namespace {

using qelstorage::ZipFile;
using qeltest::TempDir;
using namespace ziptest;

constexpr std::time_t kTime = 1500000000;  // even: DOS times have 2-second steps

// Offset and length of the stored bytes of an entry, from the local headers.
std::pair<std::size_t, std::size_t> LocalData(const std::string& inArchive, const std::string& inName) {
  auto field = [&](std::size_t at, int bytes) {
    std::size_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(inArchive[at + i]);
    return value;
  };
  for (std::size_t at = 0; inArchive.compare(at, 4, "PK\x03\x04") == 0;) {
    const std::size_t stored = field(at + 18, 4), nameLength = field(at + 26, 2);
    const std::size_t data = at + 30 + nameLength + field(at + 28, 2);
    if (inArchive.compare(at + 30, nameLength, inName) == 0) return {data, stored};
    at = data + stored;
  }
  return {0, 0};
}

// Archives that cannot be opened: every operation fails and creates nothing.
TEST(Unzip, ArchiveThatCannotBeOpened) {
  TempDir tmp;
  Put(tmp.Sub("text.zip"), "just a line of text\n");
  const ZipFile archives[] = {ZipFile(FileAt(tmp.Sub("missing.zip")), ""), ZipFile(FileAt(tmp.Sub("text.zip")), ""),
                              ZipFile(Buffer("just a line of text\n"), "")};
  for (const ZipFile& zip : archives) {
    long long size = -1;
    EXPECT_FALSE(zip.GetUnZippedSize(&size));
    EXPECT_EQ(size, 0);
    EXPECT_FALSE(zip.UnZip(DirAt(tmp.Sub("out")), false));
    EXPECT_FALSE(fs::exists(tmp.Sub("out")));
    const auto item = zip.UnzipItem("a");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->size(), 0u);
    EXPECT_FALSE(zip.UnzipItems("a", DirAt(tmp.Sub("out/a"))));
    EXPECT_FALSE(fs::exists(tmp.Sub("out")));
  }
}

TEST(Unzip, ArchiveWithoutEntries) {
  TempDir tmp;
  ZipFile zip(Buffer(EmptyArchive()), "");
  long long size = -1;
  EXPECT_TRUE(zip.GetUnZippedSize(&size));
  EXPECT_EQ(size, 0);
  EXPECT_TRUE(zip.UnZip(DirAt(tmp.Sub("out/deeper")), false));
  EXPECT_TRUE(fs::is_directory(tmp.Sub("out/deeper")));
  EXPECT_EQ(zip.UnzipItem("a")->size(), 0u);
  EXPECT_FALSE(zip.UnzipItems("a", DirAt(tmp.Sub("item"))));
}

TEST(Unzip, SizeIsTheSumOfTheEntries) {
  TempDir tmp;
  MakeArchive(tmp.Sub("a.zip"), {{"a", "abc"}, {"b", ""}, {"c", "12345"}});
  long long size = 0;
  EXPECT_TRUE(ZipFile(FileAt(tmp.Sub("a.zip")), "").GetUnZippedSize(&size));
  EXPECT_EQ(size, 8);
}

// Nested names, "./" forms, a folder entry, the chunk size and one byte more,
// and an empty entry: every file gets its bytes and its entry's time.
TEST(Unzip, ExtractsBelowTheDestinationWithTimes) {
  TempDir tmp;
  const std::string chunk = Pattern(10240, 1), chunkPlusOne = Pattern(10241, 2), large = Pattern(300000, 3);
  const std::vector<Entry> entries = {
      {"a/b/c.txt", "abc", kTime},  {"./", "", kTime},          {"./x.txt", "x", kTime + 2},
      {"d/", "", kTime},            {"chunk", chunk, kTime},    {"chunk+1", chunkPlusOne, kTime, false, true},
      {"large", large, kTime},      {"empty.txt", "", kTime + 4},
  };
  MakeArchive(tmp.Sub("a.zip"), entries);
  const std::string out = tmp.Sub("out/dest");

  EXPECT_TRUE(ZipFile(FileAt(tmp.Sub("a.zip")), "").UnZip(DirAt(out), false));

  EXPECT_EQ(Tree(out), (std::vector<std::string>{"a", "a/b", "a/b/c.txt", "chunk", "chunk+1", "d", "empty.txt",
                                                  "large", "x.txt"}));
  EXPECT_EQ(qeltest::ReadFile(out + "/a/b/c.txt"), "abc");
  EXPECT_EQ(qeltest::ReadFile(out + "/x.txt"), "x");
  EXPECT_EQ(qeltest::ReadFile(out + "/chunk"), chunk);
  EXPECT_EQ(qeltest::ReadFile(out + "/chunk+1"), chunkPlusOne);
  EXPECT_EQ(qeltest::ReadFile(out + "/large"), large);
  EXPECT_EQ(fs::file_size(out + "/empty.txt"), 0u);
  EXPECT_EQ(MTime(out + "/a/b/c.txt"), kTime);
  EXPECT_EQ(MTime(out + "/x.txt"), kTime + 2);
  EXPECT_EQ(MTime(out + "/empty.txt"), kTime + 4);
}

// What the zip tool makes (nested and non-ASCII names, deflated and stored
// entries) comes back byte for byte.
TEST(Unzip, ExtractsWhatTheZipToolMade) {
  TempDir tmp;
  const std::string name = "\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0/\xe0\xa4\x95.txt";
  const std::map<std::string, std::string> files = {
      {"top.txt", "top"}, {"n/e/s/t.bin", Pattern(10241, 4)}, {name, "utf-8"}, {"z.bin", Pattern(100000, 5)}};
  for (const auto& [path, bytes] : files) Put(tmp.Sub("src/" + path), bytes);
  for (const char* level : {"-0", "-9"}) {
    SCOPED_TRACE(level);
    const std::string archive = tmp.Sub(std::string("tool") + level + ".zip");
    ASSERT_EQ(qeltest::Run("cd " + qeltest::ShellQuote(tmp.Sub("src")) + " && zip -r -q " + level + " " +
                           qeltest::ShellQuote(archive) + " .")
                  .exitCode,
              0);
    const std::string out = tmp.Sub(std::string("out") + level);
    EXPECT_TRUE(ZipFile(FileAt(archive), "").UnZip(DirAt(out), false));
    for (const auto& [path, bytes] : files) EXPECT_EQ(qeltest::ReadFile(out + "/" + path), bytes) << path;
  }
}

TEST(Unzip, KeepExistingLeavesTargetsUntouched) {
  for (bool keepExisting : {true, false}) {
    SCOPED_TRACE(keepExisting ? "keep" : "replace");
    TempDir tmp;
    MakeArchive(tmp.Sub("a.zip"), {{"old.txt", "new", kTime}, {"fresh.txt", "fresh", kTime}});
    const std::string out = tmp.Sub("out");
    Put(out + "/old.txt", "the old, longer content");
    fs::last_write_time(out + "/old.txt", kTime - 1000);

    EXPECT_TRUE(ZipFile(FileAt(tmp.Sub("a.zip")), "").UnZip(DirAt(out), keepExisting));
    EXPECT_EQ(qeltest::ReadFile(out + "/fresh.txt"), "fresh");
    EXPECT_EQ(qeltest::ReadFile(out + "/old.txt"), keepExisting ? "the old, longer content" : "new");
    EXPECT_EQ(MTime(out + "/old.txt"), keepExisting ? kTime - 1000 : kTime);
  }
}

// The third of five entries is damaged: the first two are complete, the
// third is not left half-written, the last two were never reached.
TEST(Unzip, ReadFailureStopsAtTheDamagedEntry) {
  TempDir tmp;
  std::vector<Entry> entries;
  for (int i = 1; i <= 5; ++i) entries.push_back({"f" + std::to_string(i), std::string(30000, 'a' + i), kTime});
  MakeArchive(tmp.Sub("a.zip"), entries);
  std::string bytes = qeltest::ReadFile(tmp.Sub("a.zip"));
  const auto [data, length] = LocalData(bytes, "f3");
  ASSERT_GT(length, 8u);
  for (std::size_t i = data + 4; i < data + length - 4; ++i) bytes[i] = static_cast<char>(~bytes[i]);
  Put(tmp.Sub("bad.zip"), bytes);
  const std::string out = tmp.Sub("out");

  EXPECT_FALSE(ZipFile(FileAt(tmp.Sub("bad.zip")), "").UnZip(DirAt(out), false));
  EXPECT_EQ(qeltest::ReadFile(out + "/f1"), std::string(30000, 'b'));
  EXPECT_EQ(qeltest::ReadFile(out + "/f2"), std::string(30000, 'c'));
  EXPECT_EQ(MTime(out + "/f2"), kTime);
  EXPECT_FALSE(fs::exists(out + "/f3"));
  EXPECT_FALSE(fs::exists(out + "/f4"));
  EXPECT_FALSE(fs::exists(out + "/f5"));
  EXPECT_EQ(ZipFile(FileAt(tmp.Sub("bad.zip")), "").UnzipItem("f3"), nullptr);
}

TEST(UnzipItem, FindsTheFirstEntryOfExactlyThatName) {
  TempDir tmp;
  MakeArchive(tmp.Sub("a.zip"), {{"Dir/Name.txt", "bytes"}, {"d/", ""}, {"zero", ""}, {"big", Pattern(200000, 6)}});
  ZipFile zip(FileAt(tmp.Sub("a.zip")), "");
  struct Case {
    const char* name;
    std::string bytes;  // expected; every case gives a non-null buffer
  };
  const Case cases[] = {
      {"Dir/Name.txt", "bytes"}, {"dir/name.txt", ""}, {"Dir\\Name.txt", ""}, {"d", ""},
      {"d/", ""},                {"zero", ""},         {"big", Pattern(200000, 6)}, {"", ""},
  };
  for (const Case& c : cases) {
    const auto item = zip.UnzipItem(c.name);
    ASSERT_NE(item, nullptr) << c.name;
    EXPECT_EQ(Bytes(*item), c.bytes) << c.name;
  }

  // Two entries of one name (only a hand-written archive has them).
  ZipFile twice(Buffer(RawArchive({{"same", "first", 5}, {"same", "second", 6}})), "");
  EXPECT_EQ(Bytes(*twice.UnzipItem("same")), "first");
  EXPECT_TRUE(twice.UnzipItems("same", DirAt(tmp.Sub("same.out"))));
  EXPECT_EQ(qeltest::ReadFile(tmp.Sub("same.out")), "first");
}

TEST(UnzipItems, WritesANewFileAndNeverOverwrites) {
  TempDir tmp;
  MakeArchive(tmp.Sub("a.zip"), {{"e.txt", "entry", kTime}, {"zero", ""}, {"d/", ""}});
  ZipFile zip(FileAt(tmp.Sub("a.zip")), "");

  EXPECT_TRUE(zip.UnzipItems("e.txt", DirAt(tmp.Sub("new/folder/e.txt"))));
  EXPECT_EQ(qeltest::ReadFile(tmp.Sub("new/folder/e.txt")), "entry");
  EXPECT_GT(MTime(tmp.Sub("new/folder/e.txt")), kTime);  // the time of writing, not the entry's

  Put(tmp.Sub("existing"), "mine");
  EXPECT_TRUE(zip.UnzipItems("e.txt", DirAt(tmp.Sub("existing"))));
  EXPECT_EQ(qeltest::ReadFile(tmp.Sub("existing")), "mine");

  for (const char* name : {"zero", "d/"}) {
    EXPECT_TRUE(zip.UnzipItems(name, DirAt(tmp.Sub(std::string("empty-") + (name[0] == 'd' ? "d" : "z")))));
  }
  EXPECT_EQ(fs::file_size(tmp.Sub("empty-z")), 0u);
  EXPECT_EQ(fs::file_size(tmp.Sub("empty-d")), 0u);
  EXPECT_FALSE(zip.UnzipItems("E.txt", DirAt(tmp.Sub("no"))));
  EXPECT_FALSE(fs::exists(tmp.Sub("no")));
}

// An archive made by `zip -P`: the right password reads it, a wrong one or
// none reads nothing.
TEST(Password, EncryptedEntriesNeedTheRightPassword) {
  TempDir tmp;
  const std::string data = Pattern(20000, 7);
  Put(tmp.Sub("src/secret.bin"), data);
  const std::string archive = tmp.Sub("p.zip");
  ASSERT_EQ(qeltest::Run("cd " + qeltest::ShellQuote(tmp.Sub("src")) + " && zip -q -P right " +
                         qeltest::ShellQuote(archive) + " secret.bin")
                .exitCode,
            0);

  ZipFile right(FileAt(archive), "right");
  EXPECT_EQ(Bytes(*right.UnzipItem("secret.bin")), data);
  EXPECT_TRUE(right.UnZip(DirAt(tmp.Sub("out")), false));
  EXPECT_EQ(qeltest::ReadFile(tmp.Sub("out/secret.bin")), data);

  for (const char* password : {"wrong", ""}) {
    SCOPED_TRACE(password);
    ZipFile wrong(FileAt(archive), password);
    EXPECT_EQ(wrong.UnzipItem("secret.bin"), nullptr);
    const std::string target = tmp.Sub(std::string("item-") + password);
    EXPECT_FALSE(wrong.UnzipItems("secret.bin", DirAt(target)));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(wrong.UnZip(DirAt(tmp.Sub(std::string("out-") + password)), false));
    long long size = 0;
    EXPECT_TRUE(wrong.GetUnZippedSize(&size));  // sizes are readable without it
    EXPECT_EQ(size, 20000);
  }
}


// A password other than the right one that traditional encryption's one-byte
// check turns away at once, found by asking libzip itself (about one in 256
// passes the check and fails only at the CRC).
std::string PasswordFailingTheCheck(const std::string& inArchive) {
  int error = 0;
  zip_t* archive = zip_open(inArchive.c_str(), ZIP_RDONLY, &error);
  if (!archive) return "";
  std::string found;
  for (int i = 0; i < 100 && found.empty(); ++i) {
    const std::string candidate = "wrong" + std::to_string(i);
    zip_file_t* entry = zip_fopen_index_encrypted(archive, 0, 0, candidate.c_str());
    if (entry) {
      zip_fclose(entry);
    } else {
      found = candidate;
    }
  }
  zip_discard(archive);
  return found;
}

// Entries that cannot be read at all (encrypted without the right password,
// or in a method this libzip cannot decode) through every extraction road,
// from a file and from memory, twice: false both times, and nothing made at
// the target, so the retry cannot take a leftover for the entry. The right
// password gives the bytes on every road.
TEST(Unreadable, FailedExtractionLeavesNothingAndFailsAgain) {
  TempDir tmp;
  const std::string data = Pattern(5000, 21);
  Put(tmp.Sub("src/d/secret.bin"), data);
  ASSERT_EQ(qeltest::Run("cd " + qeltest::ShellQuote(tmp.Sub("src")) + " && zip -q -P right " +
                         qeltest::ShellQuote(tmp.Sub("encrypted.zip")) + " d/secret.bin")
                .exitCode,
            0);
  ASSERT_EQ(qeltest::Run("python3 -c 'import sys, zipfile\n"
                         "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_LZMA) as z:\n"
                         "  z.write(sys.argv[2], \"d/secret.bin\")' " +
                         qeltest::ShellQuote(tmp.Sub("lzma.zip")) + " " + qeltest::ShellQuote(tmp.Sub("src/d/secret.bin")))
                .exitCode,
            0);
  const std::string wrong = PasswordFailingTheCheck(tmp.Sub("encrypted.zip"));
  ASSERT_FALSE(wrong.empty());

  struct Case {
    const char* what;
    const char* archive;
    std::string password;
  };
  std::vector<Case> cases = {{"wrong password", "encrypted.zip", wrong}, {"no password", "encrypted.zip", ""}};
  if (zip_compression_method_supported(ZIP_CM_LZMA, 0) == 0) {
    cases.push_back({"LZMA, which this libzip cannot decode", "lzma.zip", ""});
  } else {
    std::cout << "LZMA case not run: this libzip decodes LZMA\n";
  }
  using Road = std::function<bool(const ZipFile&, const std::string&)>;
  const std::pair<const char*, Road> roads[] = {
      {"UnZip", [](const ZipFile& zip, const std::string& out) { return zip.UnZip(DirAt(out), false); }},
      {"UnZip keeping what exists", [](const ZipFile& zip, const std::string& out) { return zip.UnZip(DirAt(out), true); }},
      {"UnzipItems", [](const ZipFile& zip, const std::string& out) {
         return zip.UnzipItems("d/secret.bin", DirAt(out + "/item/secret.bin"));
       }},
      {"UnzipItem", [](const ZipFile& zip, const std::string&) { return zip.UnzipItem("d/secret.bin") != nullptr; }},
  };
  for (const Case& c : cases) {
    for (bool inMemory : {false, true}) {
      const std::string archive = tmp.Sub(c.archive);
      const ZipFile zip = inMemory ? ZipFile(Buffer(qeltest::ReadFile(archive)), c.password)
                                   : ZipFile(FileAt(archive), c.password);
      for (const auto& [road, extract] : roads) {
        SCOPED_TRACE(std::string(c.what) + (inMemory ? ", in memory, " : ", in a file, ") + road);
        const std::string out = tmp.Sub("out");
        fs::remove_all(out);
        fs::create_directories(out);
        for (int attempt = 0; attempt < 2; ++attempt) {
          EXPECT_FALSE(extract(zip, out)) << "attempt " << attempt;
          EXPECT_EQ(Tree(out), std::vector<std::string>{}) << "attempt " << attempt;
        }
      }
    }
  }

  for (bool inMemory : {false, true}) {
    SCOPED_TRACE(inMemory ? "right password, in memory" : "right password, in a file");
    const std::string archive = tmp.Sub("encrypted.zip");
    const ZipFile right = inMemory ? ZipFile(Buffer(qeltest::ReadFile(archive)), "right") : ZipFile(FileAt(archive), "right");
    const std::string out = tmp.Sub(inMemory ? "right-memory" : "right-file");
    EXPECT_TRUE(right.UnZip(DirAt(out + "/all"), false));
    EXPECT_EQ(qeltest::ReadFile(out + "/all/d/secret.bin"), data);
    EXPECT_TRUE(right.UnzipItems("d/secret.bin", DirAt(out + "/item/secret.bin")));
    EXPECT_EQ(qeltest::ReadFile(out + "/item/secret.bin"), data);
    const auto item = right.UnzipItem("d/secret.bin");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(Bytes(*item), data);
    for (const std::string& name : Tree(out)) EXPECT_EQ(name.find(".qelzip"), std::string::npos) << name;
  }
}

}  // namespace
