// Extraction against hostile or unlucky input: names and links that would
// lead out of the target folder, files planted where an entry goes, entries
// that cannot be created or written, damaged entries, and sizes an archive
// claims but does not hold; and what the writing side refuses to make.
#include "zip/ZipTestSupport.h"

#include <qelcore/TestSink.h>

#include <chrono>
#include <csignal>
#include <climits>
#include <fcntl.h>
#include <functional>
#include <future>
#include <iostream>
#include <random>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using qelstorage::ZipFile;
using qeltest::TempDir;
using namespace ziptest;

long PeakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Entries before the bad name are extracted; nothing appears outside "dest".
TEST(Traversal, DotDotNamesAreRefused) {
  for (const char* name : {"../x", "a/../../x", "..", "../", "a/..", "ok/../../../../x"}) {
    SCOPED_TRACE(name);
    TempDir tmp;
    MakeArchive(tmp.Sub("a.zip"), {{"before.txt", "b"}, {name, "evil"}, {"after.txt", "a"}});
    EXPECT_FALSE(ZipFile(FileAt(tmp.Sub("a.zip")), "").UnZip(DirAt(tmp.Sub("box/dest")), false));
    EXPECT_EQ(Tree(tmp.path()), (std::vector<std::string>{"a.zip", "box", "box/dest", "box/dest/before.txt"}));
  }
}

TEST(Traversal, AbsoluteNamesStayBelowTheTarget) {
  TempDir tmp;
  const std::string escape = "/tmp/qelzip-escape-" + std::to_string(getpid());
  MakeArchive(tmp.Sub("a.zip"), {{"/etc/x", "1"}, {escape, "2"}, {"//double//slash", "3"}});
  const std::string dest = tmp.Sub("dest");
  EXPECT_TRUE(ZipFile(FileAt(tmp.Sub("a.zip")), "").UnZip(DirAt(dest), false));
  EXPECT_EQ(qeltest::ReadFile(dest + "/etc/x"), "1");
  EXPECT_EQ(qeltest::ReadFile(dest + escape), "2");
  EXPECT_EQ(qeltest::ReadFile(dest + "/double/slash"), "3");
  EXPECT_FALSE(fs::exists(escape));
}

// Links already in the target folder are never written through, whether
// they lead to a folder, to a file, or nowhere yet.
TEST(Traversal, LinksInTheTargetAreNotFollowed) {
  struct Case {
    const char* what;
    const char* link;    // below dest
    const char* target;  // below the temporary folder
    const char* entry;
    bool keepExisting;
    bool result;
  };
  const Case cases[] = {
      {"folder link", "ln", "outside", "ln/x", false, false},
      {"deeper folder link", "a/ln", "outside", "a/ln/b/x", false, false},
      {"file link", "f", "outside/victim", "f", false, false},
      {"dangling link", "dl", "outside/created", "dl", false, false},
      {"file link kept", "f", "outside/victim", "f", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    Put(tmp.Sub("outside/victim"), "victim");
    const std::string dest = tmp.Sub("dest");
    fs::create_directories(fs::path(dest + "/" + c.link).parent_path());
    fs::create_symlink(tmp.Sub(c.target), dest + "/" + c.link);
    MakeArchive(tmp.Sub("a.zip"), {{c.entry, "evil"}});

    EXPECT_EQ(ZipFile(FileAt(tmp.Sub("a.zip")), "").UnZip(DirAt(dest), c.keepExisting), c.result);
    EXPECT_EQ(Tree(tmp.Sub("outside")), std::vector<std::string>{"victim"});
    EXPECT_EQ(qeltest::ReadFile(tmp.Sub("outside/victim")), "victim");
    EXPECT_TRUE(fs::is_symlink(dest + "/" + c.link));
  }
}

// Extraction never makes links: a link entry becomes a plain file holding the
// link's target text, and a later entry cannot write through it.
TEST(Traversal, LinkEntriesBecomePlainFiles) {
  TempDir tmp;
  Put(tmp.Sub("outside/victim"), "victim");
  MakeArchive(tmp.Sub("a.zip"), {{"ln", tmp.Sub("outside"), 0, true}, {"ln/victim", "evil"}});
  EXPECT_FALSE(ZipFile(FileAt(tmp.Sub("a.zip")), "").UnZip(DirAt(tmp.Sub("dest")), false));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tmp.Sub("dest/ln"))));
  EXPECT_EQ(qeltest::ReadFile(tmp.Sub("dest/ln")), tmp.Sub("outside"));
  EXPECT_EQ(qeltest::ReadFile(tmp.Sub("outside/victim")), "victim");

  // The zip tool stores links with -y.
  Put(tmp.Sub("src/ok.txt"), "ok");
  fs::create_symlink(tmp.Sub("outside"), tmp.Sub("src/link"));
  ASSERT_EQ(qeltest::Run("cd " + qeltest::ShellQuote(tmp.Sub("src")) + " && zip -q -y " +
                         qeltest::ShellQuote(tmp.Sub("y.zip")) + " link ok.txt")
                .exitCode,
            0);
  EXPECT_TRUE(ZipFile(FileAt(tmp.Sub("y.zip")), "").UnZip(DirAt(tmp.Sub("dest-y")), false));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tmp.Sub("dest-y/link"))));
  EXPECT_EQ(qeltest::ReadFile(tmp.Sub("dest-y/link")), tmp.Sub("outside"));
  EXPECT_EQ(qeltest::ReadFile(tmp.Sub("dest-y/ok.txt")), "ok");
}

// An entry that cannot be created does not stop the others, but the result
// says that not everything was extracted.
TEST(WriteFailure, EntryThatCannotBeCreatedFailsTheExtraction) {
  TempDir tmp;
  MakeArchive(tmp.Sub("a.zip"), {{"a.txt", "a"}, {"blocker", "x"}, {"c.txt", "c"}});
  const std::string dest = tmp.Sub("dest");
  fs::create_directories(dest + "/blocker");  // a folder where the file would go
  EXPECT_FALSE(ZipFile(FileAt(tmp.Sub("a.zip")), "").UnZip(DirAt(dest), false));
  EXPECT_EQ(qeltest::ReadFile(dest + "/a.txt"), "a");
  EXPECT_EQ(qeltest::ReadFile(dest + "/c.txt"), "c");
  EXPECT_TRUE(fs::is_directory(dest + "/blocker"));

  // A single entry whose destination's folder is a file.
  EXPECT_FALSE(ZipFile(FileAt(tmp.Sub("a.zip")), "").UnzipItems("a.txt", DirAt(dest + "/a.txt/inner")));
  EXPECT_EQ(qeltest::ReadFile(dest + "/a.txt"), "a");
}

// Writes beyond the file size limit fail as on a full disk.
TEST(WriteFailure, EntryThatCannotBeWrittenFailsTheExtraction) {
  TempDir tmp;
  const std::string big = Pattern(100000, 9);
  MakeArchive(tmp.Sub("a.zip"), {{"small1", "s1"}, {"big", big}, {"small2", "s2"}});
  const std::string dest = tmp.Sub("dest");

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto savedHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = 50000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const bool unzipped = ZipFile(FileAt(tmp.Sub("a.zip")), "").UnZip(DirAt(dest), false);
  const bool itemWritten = ZipFile(FileAt(tmp.Sub("a.zip")), "").UnzipItems("big", DirAt(tmp.Sub("item")));
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, savedHandler);

  EXPECT_FALSE(unzipped);
  EXPECT_FALSE(itemWritten);
  EXPECT_FALSE(fs::exists(tmp.Sub("item")));  // not left half-written
  EXPECT_EQ(qeltest::ReadFile(dest + "/small1"), "s1");
  EXPECT_EQ(qeltest::ReadFile(dest + "/small2"), "s2");
  EXPECT_FALSE(fs::exists(dest + "/big"));  // not left half-written
  EXPECT_EQ(Tree(dest), (std::vector<std::string>{"small1", "small2"}));
}

// Zip with progress when the disk fills up (the file size limit) after a
// few batches: Zip fails, and the archive on disk is valid and holds every
// file reported as done, since a file is reported only once committed.
TEST(WriteFailure, ZipWithProgressKeepsEveryFileReportedWhenACommitFails) {
  qelcore::testing::CaptureSink sink;  // each failed commit asserts
  TempDir tmp;
  const std::vector<std::string> all = ManyFiles(tmp.Sub("src"), 200, 1000);
  const std::string archive = tmp.Sub("a.zip");
  std::vector<zip_int64_t> onDisk;
  auto progress = [&](double, void*) {
    onDisk.push_back(EntryCount(archive));
    return false;
  };

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto savedHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = 60000;  // room for about fifty of the files
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  bool zipped = true;
  {
    ZipFile zip(FileAt(archive), "");
    zipped = zip.Zip(DirAt(tmp.Sub("src")), progress, nullptr);
    // Seen before the object goes: its destructor tries the commit again.
    EXPECT_TRUE(UnzipTestPasses(archive));
    const std::vector<std::string> names = ZipinfoNames(archive);
    ASSERT_GT(onDisk.size(), 2u);
    EXPECT_GE(names.size(), onDisk.size() - 1);  // every file reported
    EXPECT_LT(names.size(), all.size());
    for (std::size_t i = 1; i < onDisk.size(); ++i) EXPECT_GE(onDisk[i], static_cast<zip_int64_t>(i)) << i;
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, savedHandler);
  EXPECT_FALSE(zipped);
  EXPECT_FALSE(sink.Assertions().empty());
}

// A real archive whose headers claim almost 4 GiB for 1 MiB of data: nothing
// near the claim is allocated, and the short data is a read failure.
TEST(ForgedSize, ClaimedSizeIsNeverAllocatedUpFront) {
  TempDir tmp;
  Put(tmp.Sub("src/big.txt"), std::string(1 << 20, 'a'));
  ASSERT_EQ(qeltest::Run("cd " + qeltest::ShellQuote(tmp.Sub("src")) + " && zip -q " +
                         qeltest::ShellQuote(tmp.Sub("real.zip")) + " big.txt")
                .exitCode,
            0);
  std::string bytes = qeltest::ReadFile(tmp.Sub("real.zip"));
  auto patch = [&](const char* inSignature, std::size_t inOffset, std::uint32_t inValue) {
    const std::size_t at = bytes.find(std::string(inSignature, 4));
    ASSERT_NE(at, std::string::npos);
    for (int i = 0; i < 4; ++i) bytes[at + inOffset + i] = static_cast<char>((inValue >> (8 * i)) & 0xff);
  };
  const std::uint32_t kClaim = 0xfffffff0u;
  patch("PK\x03\x04", 22, kClaim);  // local header: uncompressed size
  patch("PK\x01\x02", 24, kClaim);  // central directory: uncompressed size
  Put(tmp.Sub("forged.zip"), bytes);
  ZipFile zip(FileAt(tmp.Sub("forged.zip")), "");

  long long size = 0;
  EXPECT_TRUE(zip.GetUnZippedSize(&size));
  EXPECT_EQ(size, static_cast<long long>(kClaim));
  const long long peakBefore = PeakResidentKiB();
  EXPECT_EQ(zip.UnzipItem("big.txt"), nullptr);
  EXPECT_FALSE(zip.UnzipItems("big.txt", DirAt(tmp.Sub("item"))));
  EXPECT_FALSE(fs::exists(tmp.Sub("item")));
  EXPECT_LT(PeakResidentKiB() - peakBefore, 64 * 1024);  // KiB
  EXPECT_FALSE(zip.UnZip(DirAt(tmp.Sub("dest")), false));

  // Claims far beyond memory, and one below the data: never more than claimed.
  ZipFile raw(Buffer(RawArchive({{"huge", "abc", 1ull << 62}, {"short", "abcdef", 2}})), "");
  EXPECT_EQ(raw.UnzipItem("huge"), nullptr);
  const auto item = raw.UnzipItem("short");
  if (item) {
    EXPECT_LE(item->size(), 2u);
  }
}

TEST(ForgedSize, UnpackedSizeSaturates) {
  struct Case {
    const char* what;
    std::vector<RawEntry> entries;
  };
  const Case cases[] = {
      {"sum overflows", {{"a", "abc", (1ull << 63) - 1}, {"b", "de", (1ull << 63) - 1}}},
      {"one entry beyond the signed range", {{"c", "x", 0xfffffffffffffff0ull}}},
      {"overflow then more", {{"a", "abc", (1ull << 63) - 1}, {"b", "de", 10}, {"c", "x", 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    long long size = 0;
    EXPECT_TRUE(ZipFile(Buffer(RawArchive(c.entries)), "").GetUnZippedSize(&size));
    EXPECT_EQ(size, LLONG_MAX);
  }
}

// Runs inCall on a thread of its own. Should it block on a FIFO, the FIFO is
// opened for reading after a while, which lets it go; false then.
bool FinishesWithoutBlocking(const std::function<void()>& inCall, const std::string& inFifo) {
  auto done = std::async(std::launch::async, inCall);
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
  const int reader = ::open(inFifo.c_str(), O_RDONLY | O_NONBLOCK);
  done.wait();
  if (reader >= 0) ::close(reader);
  return false;
}

std::string Kind(const std::string& inPath) {
  const fs::file_status status = fs::symlink_status(inPath);
  switch (status.type()) {
    case fs::regular_file: return "file";
    case fs::symlink_file: return "link";
    case fs::fifo_file: return "fifo";
    case fs::character_file: return "device";
    case fs::file_not_found: return "none";
    default: return "other";
  }
}

// Something planted where an entry "f" goes, for both operations that write
// files: nothing blocks, nothing outside the destination changes, and no other
// name of a planted file's inode sees the entry's bytes.
TEST(PlantedTarget, NothingIsWrittenThroughWhatIsAlreadyThere) {
  struct Case {
    const char* what;
    const char* kind;  // what stays at dest/f when the entry is refused
    bool keepExisting;
    bool unzipped;     // UnZip's result
    bool goesOn;       // UnZip still extracts the entry after it
    bool itemWritten;  // UnzipItems' result
  };
  const Case cases[] = {
      {"fifo", "fifo", false, false, true, false},
      {"fifo", "fifo", true, true, true, false},
      {"device", "device", false, false, true, false},
      {"hard link", "file", false, true, true, true},  // replaced by a new file / kept untouched
      {"dangling link", "link", false, false, false, false},
      {"link to a file outside", "link", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.keepExisting ? ", keep existing" : ""));
    TempDir tmp;
    Put(tmp.Sub("outside/victim"), "victim");
    const std::string dest = tmp.Sub("dest");
    const std::string planted = dest + "/f";
    fs::create_directories(dest);
    const std::string what = c.what;
    if (what == "fifo") {
      ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0);
    } else if (what == "device") {
      if (::mknod(planted.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        std::cout << "device case not run: making a device node needs CAP_MKNOD\n";
        continue;
      }
    } else if (what == "hard link") {
      fs::create_hard_link(tmp.Sub("outside/victim"), planted);
    } else if (what == "dangling link") {
      fs::create_symlink(tmp.Sub("outside/created"), planted);
    } else {
      fs::create_symlink(tmp.Sub("outside/victim"), planted);
    }
    MakeArchive(tmp.Sub("a.zip"), {{"f", "entry bytes"}, {"g", "g"}});
    ZipFile zip(FileAt(tmp.Sub("a.zip")), "");

    bool unzipped = !c.unzipped, itemWritten = !c.itemWritten;
    EXPECT_TRUE(FinishesWithoutBlocking([&] { unzipped = zip.UnZip(DirAt(dest), c.keepExisting); }, planted));
    EXPECT_EQ(unzipped, c.unzipped);
    if (what == "hard link") {
      EXPECT_EQ(qeltest::ReadFile(planted), "entry bytes");
      EXPECT_EQ(fs::hard_link_count(tmp.Sub("outside/victim")), 1u);
    } else {
      EXPECT_EQ(Kind(planted), c.kind);
    }
    EXPECT_EQ(fs::exists(dest + "/g"), c.goesOn);
    EXPECT_EQ(qeltest::ReadFile(tmp.Sub("outside/victim")), "victim");
    EXPECT_EQ(Tree(tmp.Sub("outside")), std::vector<std::string>{"victim"});

    if (what == "hard link") fs::create_hard_link(tmp.Sub("outside/victim"), dest + "/h");
    const std::string single = what == "hard link" ? dest + "/h" : planted;
    EXPECT_TRUE(FinishesWithoutBlocking([&] { itemWritten = zip.UnzipItems("f", DirAt(single)); }, single));
    EXPECT_EQ(itemWritten, c.itemWritten);
    EXPECT_EQ(Kind(single), c.kind);
    EXPECT_EQ(qeltest::ReadFile(tmp.Sub("outside/victim")), "victim");
    EXPECT_EQ(Tree(tmp.Sub("outside")), std::vector<std::string>{"victim"});
    for (const std::string& name : Tree(dest)) EXPECT_EQ(name.find(".qelzip"), std::string::npos);
  }
}

// Bytes of one entry inside an archive file, located through its local header.
std::size_t DataOffset(const std::string& inArchive, const std::string& inName) {
  const std::size_t at = inArchive.find(std::string("PK\x03\x04", 4));
  for (std::size_t header = at; header != std::string::npos;
       header = inArchive.find(std::string("PK\x03\x04", 4), header + 4)) {
    auto field = [&](std::size_t offset) {
      return static_cast<std::size_t>(static_cast<unsigned char>(inArchive[header + offset])) |
             static_cast<std::size_t>(static_cast<unsigned char>(inArchive[header + offset + 1])) << 8;
    };
    if (inArchive.compare(header + 30, field(26), inName) == 0) return header + 30 + field(26) + field(28);
  }
  return std::string::npos;
}

// The 4 little-endian bytes at every place a signature's record holds a field.
void PatchAll(std::string& ioBytes, const char* inSignature, std::size_t inOffset, std::uint32_t inValue) {
  for (std::size_t at = ioBytes.find(std::string(inSignature, 4)); at != std::string::npos;
       at = ioBytes.find(std::string(inSignature, 4), at + 4))
    for (int i = 0; i < 4; ++i) ioBytes[at + inOffset + i] = static_cast<char>((inValue >> (8 * i)) & 0xff);
}

// A password other than the right one that passes the one-byte check of
// traditional encryption, found by asking libzip itself.
std::string PasswordPassingTheCheck(const std::string& inArchive) {
  int error = 0;
  zip_t* archive = zip_open(inArchive.c_str(), ZIP_RDONLY, &error);
  if (!archive) return "";
  std::string found;
  for (int i = 0; i < 20000 && found.empty(); ++i) {
    const std::string candidate = "wrong" + std::to_string(i);
    if (zip_file_t* entry = zip_fopen_index_encrypted(archive, 0, 0, candidate.c_str())) {
      found = candidate;
      zip_fclose(entry);
    }
  }
  zip_discard(archive);
  return found;
}

// Damaged entries are read failures for every operation that reads, and the
// damage is what `unzip -t` sees too. A target already there keeps its bytes,
// and nothing half-written is left.
TEST(DamagedEntry, EveryReadingOperationFails) {
  TempDir tmp;
  const std::string data = Pattern(300000, 11);
  Put(tmp.Sub("src/e.bin"), data);
  auto zipTool = [&](const std::string& inArchive, const std::string& inOptions) {
    ASSERT_EQ(qeltest::Run("cd " + qeltest::ShellQuote(tmp.Sub("src")) + " && zip -q " + inOptions + " " +
                           qeltest::ShellQuote(inArchive) + " e.bin")
                  .exitCode,
              0);
  };
  zipTool(tmp.Sub("stored.zip"), "-0");
  zipTool(tmp.Sub("deflated.zip"), "-9");
  zipTool(tmp.Sub("encrypted.zip"), "-P right");
  const std::string stored = qeltest::ReadFile(tmp.Sub("stored.zip"));
  const std::string deflated = qeltest::ReadFile(tmp.Sub("deflated.zip"));
  ASSERT_NE(DataOffset(stored, "e.bin"), std::string::npos);

  struct Case {
    std::string what;
    std::string bytes;
    std::string password;
  };
  std::vector<Case> cases;
  {
    std::string flipped = stored;
    flipped[DataOffset(flipped, "e.bin") + 1000] ^= 0x20;
    cases.push_back({"flipped byte, stored", flipped, ""});
  }
  {
    std::string flipped = deflated;
    flipped[DataOffset(flipped, "e.bin") + 200] ^= 0x01;
    cases.push_back({"flipped byte, deflated", flipped, ""});
  }
  {
    std::string crc = deflated;
    PatchAll(crc, "PK\x03\x04", 14, 0x12345678u);
    PatchAll(crc, "PK\x01\x02", 16, 0x12345678u);
    cases.push_back({"wrong CRC", crc, ""});
  }
  for (const char* signature : {"PK\x01\x02", "both"}) {
    std::string forged = deflated;  // 300000 bytes that claim to be 100
    PatchAll(forged, "PK\x01\x02", 24, 100);
    if (std::string(signature) == "both") PatchAll(forged, "PK\x03\x04", 22, 100);
    cases.push_back({std::string(signature) == "both" ? "size forged in both headers"
                                                      : "size forged in the central directory",
                     forged, ""});
  }
  const std::string weak = PasswordPassingTheCheck(tmp.Sub("encrypted.zip"));
  ASSERT_FALSE(weak.empty());
  cases.push_back({"wrong password passing the check", qeltest::ReadFile(tmp.Sub("encrypted.zip")), weak});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string archive = tmp.Sub("damaged.zip");
    Put(archive, c.bytes);
    // unzip -t checks the CRC but not the size; python3 reads to the size.
    EXPECT_NE(qeltest::Run("unzip -tq -P " + qeltest::ShellQuote(c.password) + " " + qeltest::ShellQuote(archive))
                      .exitCode == 0 &&
                  qeltest::Run("python3 -c 'import sys, zipfile\n"
                               "zipfile.ZipFile(sys.argv[1]).read(\"e.bin\", pwd=sys.argv[2].encode())' " +
                               qeltest::ShellQuote(archive) + " " + qeltest::ShellQuote(c.password))
                          .exitCode == 0,
              true);
    ZipFile zip(FileAt(archive), c.password);

    EXPECT_EQ(zip.UnzipItem("e.bin"), nullptr);
    EXPECT_EQ(ZipFile(Buffer(c.bytes), c.password).UnzipItem("e.bin"), nullptr);

    const std::string fresh = tmp.Sub("fresh"), existing = tmp.Sub("existing");
    fs::remove_all(fresh);
    fs::remove_all(existing);
    EXPECT_FALSE(zip.UnZip(DirAt(fresh), false));
    EXPECT_EQ(Tree(fresh), std::vector<std::string>{});
    Put(existing + "/e.bin", "mine");
    EXPECT_FALSE(zip.UnZip(DirAt(existing), false));
    EXPECT_EQ(qeltest::ReadFile(existing + "/e.bin"), "mine");
    EXPECT_EQ(Tree(existing), std::vector<std::string>{"e.bin"});

    const std::string item = tmp.Sub("item");
    fs::remove_all(item);
    EXPECT_FALSE(zip.UnzipItems("e.bin", DirAt(item)));
    EXPECT_FALSE(fs::exists(item));  // read before anything is made
  }
}

// Single bytes flipped at random in the entries' data: whatever `unzip -t`
// flags, no reading operation reports as success.
TEST(DamagedEntry, RandomFlipsNeverReadAsSuccess) {
  TempDir tmp;
  MakeArchive(tmp.Sub("a.zip"), {{"s", Pattern(5000, 12), 0, false, true}, {"d", Pattern(5000, 13) + std::string(5000, 'x')}});
  const std::string original = qeltest::ReadFile(tmp.Sub("a.zip"));
  const std::size_t stored = DataOffset(original, "s"), deflatedAt = DataOffset(original, "d");
  std::mt19937 random(19);
  int flagged = 0;
  for (int round = 0; round < 60; ++round) {
    std::string bytes = original;
    const bool inStored = round % 2 == 0;
    const std::size_t at = inStored ? stored + random() % 5000 : deflatedAt + random() % 200;
    bytes[at] ^= static_cast<char>(1u << (random() % 8));
    const std::string archive = tmp.Sub("flipped.zip");
    Put(archive, bytes);
    if (UnzipTestPasses(archive)) continue;
    ++flagged;
    SCOPED_TRACE("flip at " + std::to_string(at));
    ZipFile zip(Buffer(bytes), "");
    EXPECT_EQ(zip.UnzipItem(inStored ? "s" : "d"), nullptr);
    EXPECT_FALSE(zip.UnZip(DirAt(tmp.Sub("out-" + std::to_string(round))), false));
  }
  EXPECT_GT(flagged, 40);
}

// AddItem stores only names that extraction gives back as a file, whole.
TEST(EntryNames, AddItemRefusesNamesItCannotStoreOrExtract) {
  struct Case {
    std::string name;
    bool added;
  };
  const Case cases[] = {
      {"", false},
      {"../x", false},
      {"a/../b", false},
      {"..", false},
      {"./", false},
      {"/", false},
      {std::string(65536, 'n'), false},
      {std::string(70000, 'n'), false},
      {std::string("nul\0inside", 10), false},
      {std::string(65535, 'n'), true},
      {"a/b.txt", true},
      {"./c.txt", true},
  };
  TempDir tmp;
  Put(tmp.Sub("src"), "data");
  for (const Case& c : cases) {
    SCOPED_TRACE("name of " + std::to_string(c.name.size()) + " bytes: " + c.name.substr(0, 20));
    const std::string archive = tmp.Sub("a.zip");
    fs::remove(archive);
    MakeArchive(archive, {{"keep", "k"}});
    EXPECT_EQ(ZipFile(FileAt(archive), "").AddItem(qelcore::UTF8String(c.name), DirAt(tmp.Sub("src")), false),
              c.added);
    // python3 reads the names back whole.
    const std::string names =
        qeltest::Run("python3 -c 'import sys, zipfile\n"
                     "for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(len(i.filename))' " +
                     qeltest::ShellQuote(archive))
            .output;
    EXPECT_EQ(names, c.added ? "4\n" + std::to_string(c.name.size()) + "\n" : "4\n");
  }
}

// A file whose name is not UTF-8 cannot be added: with progress, Zip fails
// and ends the walk of its folder there, and every file added before it is
// committed and reported, as when each file was committed on its own; none
// is left pending for a later commit.
TEST(ZipFolder, AFileThatCannotBeAddedKeepsAndReportsTheFilesBefore) {
  TempDir tmp;
  const std::string root = tmp.Sub("src");
  for (int i = 0; i < 200; ++i) Put(root + "/f" + std::to_string(i) + ".txt", std::to_string(i));
  Put(root + "/\xff-not-utf8.bin", "x");
  const std::string archive = tmp.Sub("a.zip");
  std::size_t calls = 0;
  auto progress = [&](double, void*) {
    ++calls;
    return false;
  };
  zip_int64_t entries = -1;
  {
    ZipFile zip(FileAt(archive), "");
    EXPECT_FALSE(zip.Zip(DirAt(root), progress, nullptr));
    entries = EntryCount(archive);  // -1: the file came first, nothing was added
    EXPECT_EQ(calls, entries > 0 ? static_cast<std::size_t>(entries) + 1 : 0u);
    if (entries > 0) {
      EXPECT_TRUE(UnzipTestPasses(archive));
    }
  }
  EXPECT_EQ(EntryCount(archive), entries);  // the destructors found nothing left to commit
}

// An archive kept in the folder it zips is not an entry of itself, however
// often the folder is zipped, and whether it is met by name or through a link.
TEST(ZipFolder, TheArchiveItselfIsNeverAdded) {
  for (bool withProgress : {false, true}) {
    SCOPED_TRACE(withProgress ? "with progress" : "without progress");
    TempDir tmp;
    const std::string root = tmp.Sub("folder");
    Put(root + "/a.txt", "a");
    Put(root + "/sub/b.txt", "b");
    const std::string archive = root + "/sub/self.zip";
    fs::create_symlink("sub/self.zip", root + "/link.zip");
    std::vector<double> calls;
    std::function<bool(double, void*)> progress;
    if (withProgress) progress = [&](double inDone, void*) { calls.push_back(inDone); return false; };

    std::uintmax_t size = 0;
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(run);
      calls.clear();
      EXPECT_TRUE(ZipFile(FileAt(archive), "").Zip(DirAt(root), progress, nullptr));
      EXPECT_EQ(ZipinfoNames(archive), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
      EXPECT_TRUE(UnzipTestPasses(archive));
      if (run > 0) {
        EXPECT_EQ(fs::file_size(archive), size);
      }
      size = fs::file_size(archive);
      if (withProgress) {
        EXPECT_EQ(calls, (std::vector<double>{0.0, 0.5, 1.0}));
      }
    }
  }
}

}  // namespace
