// Writing archives: the open/close cycle of the archive object, zipping a
// folder with and without progress, and adding or replacing entries. Every
// result is checked with zipinfo, unzip and python3's zipfile.
#include "zip/ZipTestSupport.h"

#include <qelcore/TestSink.h>

#include <dirent.h>

#include <map>

namespace {

using qelstorage::ZipFile;
using qeltest::TempDir;
using namespace ziptest;

const std::string kDevanagari = "\xe0\xa4\x95\xe0\xa4\x96\xe0\xa4\x97";  // U+0915 U+0916 U+0917
const std::string kTestData = "This is test data";
const std::function<bool(double, void*)> kNoProgress;

std::map<std::string, unsigned> FlagsByName(const std::string& inArchive) {
  std::map<std::string, unsigned> flags;
  std::istringstream lines(PythonFlags(inArchive));
  for (std::string line; std::getline(lines, line);) {
    const auto blank = line.rfind(' ');
    flags[line.substr(0, blank)] = static_cast<unsigned>(std::stoul(line.substr(blank + 1), nullptr, 16));
  }
  return flags;
}

int OpenDescriptors() {
  int count = 0;
  if (DIR* folder = opendir("/proc/self/fd")) {
    while (readdir(folder)) ++count;
    closedir(folder);
  }
  return count;
}

TEST(ZipFolder, NestedNonAsciiFolderGivesRelativeUtf8NamesAndNoFolderEntries) {
  TempDir tmp;
  const std::string root = tmp.Sub("TestZip");
  const std::vector<std::string> names = {
      "ZipContent/subDir1/subDir11/file11.txt", "ZipContent/subDir2/subDir21/file21.txt",
      "ZipContent/subDir3/file3.txt", "ZipContent/" + kDevanagari + "/file4.txt"};
  for (const std::string& name : names) Put(root + "/" + name, kTestData);
  fs::create_directories(root + "/ZipContent/empty");
  const std::string archive = tmp.Sub(kDevanagari + ".zip");

  ZipFile zip(FileAt(archive), "");
  EXPECT_TRUE(zip.Zip(DirAt(root), kNoProgress, nullptr));

  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ZipinfoNames(archive), expected);
  EXPECT_TRUE(UnzipTestPasses(archive));
  for (const std::string& name : names) EXPECT_EQ(UnzipPipe(archive, name), kTestData) << name;
  const auto flags = FlagsByName(archive);
  ASSERT_EQ(flags.size(), 4u);
  EXPECT_EQ(flags.at("ZipContent/" + kDevanagari + "/file4.txt") & 0x800, 0x800u);  // marked UTF-8
  for (const auto& [name, bits] : flags) EXPECT_EQ(bits & 1u, 0u) << name << " is encrypted";
}

TEST(ZipFolder, EmptyFolderAddsNothingAndCreatesNoArchive) {
  TempDir tmp;
  fs::create_directories(tmp.Sub("empty/inner"));
  const std::string missing = tmp.Sub("missing.zip");
  EXPECT_TRUE(ZipFile(FileAt(missing), "").Zip(DirAt(tmp.Sub("empty")), kNoProgress, nullptr));
  EXPECT_FALSE(fs::exists(missing));

  const std::string existing = tmp.Sub("existing.zip");
  MakeArchive(existing, {{"a.txt", "A"}});
  const std::string before = qeltest::ReadFile(existing);
  EXPECT_TRUE(ZipFile(FileAt(existing), "").Zip(DirAt(tmp.Sub("empty")), kNoProgress, nullptr));
  EXPECT_EQ(qeltest::ReadFile(existing), before);
}

TEST(ZipFolder, MissingFolderFailsWithAndWithoutProgress) {
  TempDir tmp;
  const std::string archive = tmp.Sub("a.zip");
  auto progress = [](double, void*) { return false; };
  EXPECT_FALSE(ZipFile(FileAt(archive), "").Zip(DirAt(tmp.Sub("nope")), kNoProgress, nullptr));
  EXPECT_FALSE(ZipFile(FileAt(archive), "").Zip(DirAt(tmp.Sub("nope")), progress, nullptr));
  EXPECT_FALSE(fs::exists(archive));
}

TEST(ZipFolder, ExistingArchiveKeepsOtherEntriesAndSameNamesAreReplaced) {
  TempDir tmp;
  Put(tmp.Sub("src/a.txt"), "new a");
  Put(tmp.Sub("src/d/b.txt"), "b");
  const std::string archive = tmp.Sub("a.zip");
  Put(tmp.Sub("old/a.txt"), "old a");
  Put(tmp.Sub("old/keep.txt"), "keep");
  ASSERT_EQ(qeltest::Run("cd " + qeltest::ShellQuote(tmp.Sub("old")) + " && zip -q " + qeltest::ShellQuote(archive) +
                         " a.txt keep.txt")
                .exitCode,
            0);

  EXPECT_TRUE(ZipFile(FileAt(archive), "").Zip(DirAt(tmp.Sub("src")), kNoProgress, nullptr));
  EXPECT_EQ(ZipinfoNames(archive), (std::vector<std::string>{"a.txt", "d/b.txt", "keep.txt"}));
  EXPECT_EQ(UnzipPipe(archive, "a.txt"), "new a");
  EXPECT_EQ(UnzipPipe(archive, "keep.txt"), "keep");
  EXPECT_TRUE(UnzipTestPasses(archive));
}

// Links: a file link gives the target's data under the link's name, a folder
// link is walked, a dangling one skipped, and links that lead back to a folder
// already walked (a loop) are not entered again.
TEST(ZipFolder, LinksAreFollowedAndEveryRealFolderIsWalkedOnce) {
  TempDir tmp;
  const std::string root = tmp.Sub("root");
  Put(root + "/.hidden", "h");
  Put(root + "/real.txt", "r");
  Put(root + "/sub/b.txt", "b");
  Put(tmp.Sub("outside/c.txt"), "c");
  fs::create_symlink("real.txt", root + "/file-link");
  fs::create_symlink("..", root + "/sub/up");
  fs::create_symlink(".", root + "/self");
  fs::create_symlink(tmp.Sub("outside"), root + "/outside-link");
  fs::create_symlink("missing", root + "/dangling");
  // Links to a folder of the tree, whichever the system lists first: the
  // folder goes in under its own name only.
  fs::create_symlink("sub", root + "/aaa-sub");
  fs::create_symlink("sub", root + "/zzz-sub");
  const std::vector<std::string> expected = {".hidden", "file-link", "outside-link/c.txt", "real.txt", "sub/b.txt"};

  for (bool withProgress : {false, true}) {
    SCOPED_TRACE(withProgress ? "with progress" : "without progress");
    const std::string archive = tmp.Sub(withProgress ? "p.zip" : "n.zip");
    std::vector<double> calls;
    std::function<bool(double, void*)> progress;
    if (withProgress)
      progress = [&](double inDone, void*) {
        calls.push_back(inDone);
        return false;
      };
    EXPECT_TRUE(ZipFile(FileAt(archive), "").Zip(DirAt(root), progress, nullptr));
    EXPECT_EQ(ZipinfoNames(archive), expected);
    EXPECT_EQ(UnzipPipe(archive, "file-link"), "r");
    if (withProgress) {
      ASSERT_EQ(calls.size(), 6u);  // 0.0, then once per file
      EXPECT_DOUBLE_EQ(calls.back(), 1.0);
    }
  }
}

// Progress on three files: 0.0, 1/3, 2/3, 1.0 with userData, each file
// committed before its call; a true result stops the walk.
TEST(ZipFolder, ProgressReportsEachCommitAndCanStop) {
  struct Case {
    const char* what;
    int stopAtCall;  // index of the call that returns true; -1: none
    bool result;
    std::size_t entries;
    std::size_t calls;
  };
  const Case cases[] = {
      {"never stops", -1, true, 3, 4},
      {"true at 0.0 changes nothing", 0, true, 3, 4},
      {"stop at two thirds", 2, false, 2, 3},
      {"stop at 1.0", 3, false, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    Put(tmp.Sub("src/one.txt"), "1");
    Put(tmp.Sub("src/d/two.txt"), "2");
    Put(tmp.Sub("src/three.txt"), "3");
    const std::string archive = tmp.Sub("a.zip");
    int user = 0;
    std::vector<double> values;
    std::vector<std::size_t> onDisk;
    auto progress = [&](double inDone, void* inUser) {
      EXPECT_EQ(inUser, &user);
      values.push_back(inDone);
      onDisk.push_back(fs::exists(archive) ? ZipinfoNames(archive).size() : 0);
      return static_cast<int>(values.size()) - 1 == c.stopAtCall;
    };

    EXPECT_EQ(ZipFile(FileAt(archive), "").Zip(DirAt(tmp.Sub("src")), progress, &user), c.result);

    ASSERT_EQ(values.size(), c.calls);
    const double expected[] = {0.0, 1.0 / 3, 2.0 / 3, 1.0};
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_DOUBLE_EQ(values[i], expected[i]);
      EXPECT_EQ(onDisk[i], i);  // the file reported is already committed
    }
    const std::vector<std::string> names = ZipinfoNames(archive);
    EXPECT_EQ(names.size(), c.entries);
    for (const std::string& name : names) EXPECT_TRUE(name == "one.txt" || name == "three.txt" || name == "d/two.txt");
    EXPECT_TRUE(UnzipTestPasses(archive));
  }
}

// Progress on enough files that commits are batched: the calls are those of
// one commit per file (0.0 first, then done / total for each file up to
// exactly 1.0), and at every call the archive on disk holds at least the
// files reported. A stop at the fourth call leaves exactly the three files
// reported; a stop later keeps every file reported, and no call follows it.
TEST(ZipFolder, ProgressOnManyFilesReportsOnlyCommittedFiles) {
  constexpr int kFiles = 300;
  TempDir tmp;
  const std::vector<std::string> all = ManyFiles(tmp.Sub("src"), kFiles, 300);
  struct Case {
    const char* what;
    int stopAtCall;  // -1: never
    bool result;
  };
  const Case cases[] = {{"never stops", -1, true}, {"stop at the fourth call", 3, false}, {"stop at call 200", 200, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string archive = tmp.Sub(std::string("a") + std::to_string(c.stopAtCall) + ".zip");
    std::vector<double> values;
    std::vector<zip_int64_t> onDisk;
    auto progress = [&](double inDone, void*) {
      values.push_back(inDone);
      onDisk.push_back(EntryCount(archive));
      return static_cast<int>(values.size()) - 1 == c.stopAtCall;
    };

    EXPECT_EQ(ZipFile(FileAt(archive), "").Zip(DirAt(tmp.Sub("src")), progress, nullptr), c.result);

    const std::size_t calls = c.stopAtCall < 0 ? kFiles + 1 : static_cast<std::size_t>(c.stopAtCall) + 1;
    ASSERT_EQ(values.size(), calls);
    EXPECT_EQ(values[0], 0.0);
    EXPECT_EQ(onDisk[0], -1);  // nothing committed before the first call
    for (std::size_t i = 1; i < values.size(); ++i) {
      EXPECT_EQ(values[i], static_cast<double>(i) / kFiles) << i;
      EXPECT_GE(onDisk[i], static_cast<zip_int64_t>(i)) << i;
    }
    if (c.stopAtCall < 0) {
      EXPECT_EQ(values.back(), 1.0);
      // Batched: some calls find files committed that are not reported yet.
      std::size_t ahead = 0;
      for (std::size_t i = 1; i < onDisk.size(); ++i) ahead += onDisk[i] > static_cast<zip_int64_t>(i);
      EXPECT_GT(ahead, 0u);
    }
    EXPECT_TRUE(UnzipTestPasses(archive));
    const std::vector<std::string> names = ZipinfoNames(archive);
    EXPECT_GE(names.size(), calls - 1);
    if (c.stopAtCall == 3) {
      EXPECT_EQ(names.size(), 3u);
    }
    if (c.stopAtCall < 0) {
      EXPECT_EQ(names, all);
    }
    for (const std::string& name : names) EXPECT_TRUE(std::binary_search(all.begin(), all.end(), name)) << name;
  }
}

TEST(AddItem, AddsReplacesAndRefusesByExactName) {
  TempDir tmp;
  const std::string archive = tmp.Sub("a.zip");
  MakeArchive(archive, {{"a.txt", "A"}, {"keep.txt", "K"}});
  Put(tmp.Sub("new"), "new bytes");
  const auto source = DirAt(tmp.Sub("new"));
  ZipFile zip(FileAt(archive), "");

  EXPECT_TRUE(zip.AddItem("b.txt", source, false));
  EXPECT_EQ(ZipinfoNames(archive), (std::vector<std::string>{"a.txt", "b.txt", "keep.txt"}));
  EXPECT_EQ(UnzipPipe(archive, "b.txt"), "new bytes");

  const std::string before = qeltest::ReadFile(archive);
  EXPECT_FALSE(zip.AddItem("a.txt", source, false));
  EXPECT_EQ(qeltest::ReadFile(archive), before);

  EXPECT_TRUE(zip.AddItem("a.txt", source, true));
  EXPECT_EQ(ZipinfoNames(archive), (std::vector<std::string>{"a.txt", "b.txt", "keep.txt"}));
  EXPECT_EQ(UnzipPipe(archive, "a.txt"), "new bytes");
  EXPECT_EQ(UnzipPipe(archive, "keep.txt"), "K");

  EXPECT_TRUE(zip.AddItem("A.TXT", source, false));  // another name: byte comparison
  EXPECT_EQ(ZipinfoNames(archive).size(), 4u);
  EXPECT_TRUE(UnzipTestPasses(archive));
}

TEST(AddItem, MissingArchiveIsCreatedOnlyByAWrite) {
  TempDir tmp;
  const std::string archive = tmp.Sub("new.zip");
  Put(tmp.Sub("src"), "data");
  ZipFile zip(FileAt(archive), "");
  long long size = -1;
  EXPECT_FALSE(zip.GetUnZippedSize(&size));
  EXPECT_EQ(size, 0);
  EXPECT_FALSE(fs::exists(archive));

  EXPECT_TRUE(zip.AddItem(qelcore::UTF8String(kDevanagari + ".txt"), DirAt(tmp.Sub("src")), false));
  EXPECT_EQ(ZipinfoNames(archive), std::vector<std::string>{kDevanagari + ".txt"});
  EXPECT_EQ(FlagsByName(archive).at(kDevanagari + ".txt") & 0x800, 0x800u);
}

TEST(AddItem, MissingSourceFailsAndKeepsTheArchive) {
  qelcore::testing::CaptureSink sink;
  TempDir tmp;
  const std::string archive = tmp.Sub("a.zip");
  MakeArchive(archive, {{"a.txt", "A"}});
  const std::string before = qeltest::ReadFile(archive);
  ZipFile zip(FileAt(archive), "");
  EXPECT_FALSE(zip.AddItem("x", DirAt(tmp.Sub("no-such-file")), false));
  EXPECT_EQ(qeltest::ReadFile(archive), before);
  long long size = 0;
  EXPECT_TRUE(zip.GetUnZippedSize(&size));  // the next open lets the broken change go
  EXPECT_EQ(size, 1);
  EXPECT_EQ(qeltest::ReadFile(archive), before);
}

TEST(ArchiveObject, PasswordDecryptsOnlyAndNewEntriesAreNotEncrypted) {
  TempDir tmp;
  const std::string archive = tmp.Sub("a.zip");
  Put(tmp.Sub("src"), "plain");
  ZipFile zip(FileAt(archive), "secret");
  EXPECT_TRUE(zip.AddItem("e.txt", DirAt(tmp.Sub("src")), false));
  EXPECT_EQ(FlagsByName(archive).at("e.txt") & 1u, 0u);
  EXPECT_EQ(UnzipPipe(archive, "e.txt"), "plain");  // no password needed
  EXPECT_EQ(Bytes(*zip.UnzipItem("e.txt")), "plain");
}

TEST(ArchiveObject, MemoryArchiveIsNeverWritten) {
  TempDir tmp;
  MakeArchive(tmp.Sub("m.zip"), {{"a.txt", "A"}});
  const std::string bytes = qeltest::ReadFile(tmp.Sub("m.zip"));
  const auto buffer = Buffer(bytes);
  Put(tmp.Sub("src/b.txt"), "B");
  ZipFile zip(buffer, "");

  EXPECT_TRUE(zip.AddItem("b.txt", DirAt(tmp.Sub("src/b.txt")), false));
  EXPECT_TRUE(zip.Zip(DirAt(tmp.Sub("src")), kNoProgress, nullptr));
  EXPECT_EQ(Bytes(*buffer), bytes);
  const auto gone = zip.UnzipItem("b.txt");  // what was written is gone with the close
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->size(), 0u);
  EXPECT_EQ(Bytes(*zip.UnzipItem("a.txt")), "A");
}

// A null buffer and a buffer with null data read as zero bytes, like an
// empty buffer with a real address.
TEST(ArchiveObject, NullBuffersAreZeroLength) {
  static const char kByte = 0;
  long long expected = -1;
  const bool expectedResult =
      ZipFile(qelcore::allocator::RecycledMemory::CreateBorrowed(&kByte, 0), "").GetUnZippedSize(&expected);
  const qelcore::ConstRecycledMemoryPtr buffers[] = {nullptr, qelcore::allocator::RecycledMemory::CreateWithNullData(7)};
  for (const auto& buffer : buffers) {
    long long size = -1;
    EXPECT_EQ(ZipFile(buffer, "").GetUnZippedSize(&size), expectedResult);
    EXPECT_EQ(size, expected);
    EXPECT_EQ(ZipFile(buffer, "").UnzipItem("x")->size(), 0u);
  }
}

// A close that fails asserts with libzip's error numbers and keeps the archive
// with its changes: the next operation commits them once it can.
TEST(ArchiveObject, FailedCloseAssertsAndTheNextOperationCommits) {
  qelcore::testing::CaptureSink sink;
  TempDir tmp;
  Put(tmp.Sub("src"), "data");
  const std::string archive = tmp.Sub("later/a.zip");  // its folder is missing: no temporary file
  ZipFile zip(FileAt(archive), "");

  EXPECT_FALSE(zip.AddItem("x.txt", DirAt(tmp.Sub("src")), false));
  const auto assertions = sink.Assertions();
  ASSERT_EQ(assertions.size(), 1u);
  EXPECT_EQ(assertions[0].text, "success == 0");
  EXPECT_EQ(assertions[0].message, "zip error: sys_err:2 zip_err:12 ");  // ENOENT, ZIP_ER_TMPOPEN
  EXPECT_EQ(assertions[0].function, "bool qelstorage::ZipFile::impl::CloseArchive()");
  EXPECT_NE(assertions[0].file.find("zip/ZipFile"), std::string::npos);
  EXPECT_TRUE(sink.Logs().empty());
  EXPECT_TRUE(sink.Traces().empty());

  fs::create_directories(tmp.Sub("later"));
  EXPECT_TRUE(zip.AddItem("y.txt", DirAt(tmp.Sub("src")), false));
  EXPECT_EQ(ZipinfoNames(archive), (std::vector<std::string>{"x.txt", "y.txt"}));
  EXPECT_EQ(sink.Assertions().size(), 1u);
}

// Each destructor tries the close once more; when the last try fails the
// archive is still released (its open file with it).
TEST(ArchiveObject, DestructionReleasesAnArchiveThatCannotBeClosed) {
  qelcore::testing::CaptureSink sink;
  TempDir tmp;
  Put(tmp.Sub("src/f.txt"), "f");
  MakeArchive(tmp.Sub("arch/a.zip"), {{"old.txt", "old"}});
  const int before = OpenDescriptors();
  {
    ZipFile zip(FileAt(tmp.Sub("arch/a.zip")), "");
    auto removeArchiveFolder = [&](double inDone, void*) {
      if (inDone == 0.0) fs::remove_all(tmp.Sub("arch"));
      return false;
    };
    EXPECT_FALSE(zip.Zip(DirAt(tmp.Sub("src")), removeArchiveFolder, nullptr));
    EXPECT_EQ(sink.Assertions().size(), 1u);
    EXPECT_GT(OpenDescriptors(), before);  // still open with its pending entry
  }
  EXPECT_EQ(sink.Assertions().size(), 3u);  // one more try in each destructor
  EXPECT_EQ(OpenDescriptors(), before);
}


// python3's zipfile reads every entry and finds each CRC right.
bool PythonTestPasses(const std::string& inArchive) {
  return qeltest::Run("python3 -c 'import sys, zipfile\n"
                      "sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)' " +
                      qeltest::ShellQuote(inArchive))
             .exitCode == 0;
}

// A self-extracting archive: a shell program, then a zip whose offsets count
// from the start of the file, as `zip -A` leaves them (or, with no entries,
// an end record alone). Every write keeps the program byte for byte and the
// file's mode: it still runs, and unzip, python3 and the library read the
// old entries and the new ones.
TEST(SelfExtracting, WritesKeepTheProgramBeforeTheFirstEntry) {
  const std::string kProgram = "#!/bin/sh\necho program ran\nexit 0\n";
  struct Case {
    const char* what;
    bool noEntries;  // the program before an end record alone
    std::function<bool(const ZipFile&, const std::string&)> write;  // gets the temporary folder
    std::map<std::string, std::string> entries;                      // afterwards
  };
  const std::function<bool(double, void*)> countCalls = [](double, void* inCalls) {
    ++*static_cast<int*>(inCalls);
    return false;
  };
  const Case cases[] = {
      {"AddItem, a new name", false,
       [](const ZipFile& zip, const std::string& tmp) { return zip.AddItem("new.txt", DirAt(tmp + "/new"), false); },
       {{"first.txt", "first"}, {"second.txt", "second"}, {"new.txt", "new bytes"}}},
      {"AddItem, replacing the first entry", false,
       [](const ZipFile& zip, const std::string& tmp) { return zip.AddItem("first.txt", DirAt(tmp + "/new"), true); },
       {{"first.txt", "new bytes"}, {"second.txt", "second"}}},
      {"Zip", false,
       [](const ZipFile& zip, const std::string& tmp) { return zip.Zip(DirAt(tmp + "/folder"), kNoProgress, nullptr); },
       {{"first.txt", "first"}, {"second.txt", "replaced"}, {"z/one.txt", "one"}, {"z/two.txt", "two"}}},
      {"Zip with progress", false,
       [&](const ZipFile& zip, const std::string& tmp) {
         int calls = 0;
         return zip.Zip(DirAt(tmp + "/folder"), countCalls, &calls) && calls == 4;
       },
       {{"first.txt", "first"}, {"second.txt", "replaced"}, {"z/one.txt", "one"}, {"z/two.txt", "two"}}},
      {"AddItem, no entries before", true,
       [](const ZipFile& zip, const std::string& tmp) { return zip.AddItem("new.txt", DirAt(tmp + "/new"), false); },
       {{"new.txt", "new bytes"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    Put(tmp.Sub("new"), "new bytes");
    Put(tmp.Sub("folder/second.txt"), "replaced");
    Put(tmp.Sub("folder/z/one.txt"), "one");
    Put(tmp.Sub("folder/z/two.txt"), "two");
    Put(tmp.Sub("old/first.txt"), "first");
    Put(tmp.Sub("old/second.txt"), "second");
    const std::string plain = tmp.Sub("plain.zip"), archive = tmp.Sub("sfx");
    if (c.noEntries) {
      Put(plain, EmptyArchive());
    } else {
      ASSERT_EQ(qeltest::Run("cd " + qeltest::ShellQuote(tmp.Sub("old")) + " && zip -q " + qeltest::ShellQuote(plain) +
                             " first.txt second.txt")
                    .exitCode,
                0);
    }
    Put(archive, kProgram + qeltest::ReadFile(plain));
    if (!c.noEntries) {
      ASSERT_EQ(qeltest::Run("zip -qA " + qeltest::ShellQuote(archive)).exitCode, 0);
      ASSERT_TRUE(UnzipTestPasses(archive));
    }
    fs::permissions(archive, fs::perms(0755));
    ASSERT_EQ(qeltest::OutputOf(qeltest::ShellQuote(archive)), "program ran\n");

    EXPECT_TRUE(c.write(ZipFile(FileAt(archive), ""), tmp.path()));

    EXPECT_EQ(qeltest::ReadFile(archive).substr(0, kProgram.size()), kProgram);
    EXPECT_EQ(fs::status(archive).permissions() & fs::perms(07777), fs::perms(0755));
    EXPECT_EQ(qeltest::OutputOf(qeltest::ShellQuote(archive)), "program ran\n");
    EXPECT_TRUE(UnzipTestPasses(archive));  // no "extra bytes" warning: the offsets are the file's own
    EXPECT_TRUE(PythonTestPasses(archive));
    std::vector<std::string> names;
    for (const auto& [name, bytes] : c.entries) {
      names.push_back(name);
      EXPECT_EQ(UnzipPipe(archive, name), bytes) << name;
      const auto item = ZipFile(FileAt(archive), "").UnzipItem(qelcore::UTF8String(name));
      ASSERT_NE(item, nullptr) << name;
      EXPECT_EQ(Bytes(*item), bytes) << name;
    }
    EXPECT_EQ(ZipinfoNames(archive), names);
  }
}

// A program put before an archive without adjusting its offsets: libzip does
// not take it for an archive, so no write touches it.
TEST(SelfExtracting, UnadjustedOffsetsAreRefusedAndTheFileStaysAsItWas) {
  TempDir tmp;
  Put(tmp.Sub("old/first.txt"), "first");
  Put(tmp.Sub("new"), "new bytes");
  ASSERT_EQ(qeltest::Run("cd " + qeltest::ShellQuote(tmp.Sub("old")) + " && zip -q " +
                         qeltest::ShellQuote(tmp.Sub("plain.zip")) + " first.txt")
                .exitCode,
            0);
  const std::string archive = tmp.Sub("sfx");
  Put(archive, "#!/bin/sh\nexit 0\n" + qeltest::ReadFile(tmp.Sub("plain.zip")));
  const std::string before = qeltest::ReadFile(archive);
  Put(tmp.Sub("folder/f.txt"), "f");
  const ZipFile zip(FileAt(archive), "");
  EXPECT_FALSE(zip.AddItem("new.txt", DirAt(tmp.Sub("new")), false));
  EXPECT_FALSE(zip.Zip(DirAt(tmp.Sub("folder")), kNoProgress, nullptr));
  EXPECT_EQ(qeltest::ReadFile(archive), before);
}

}  // namespace
