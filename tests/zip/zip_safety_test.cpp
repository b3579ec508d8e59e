// Extraction against hostile or unlucky input: names and links that would
// lead out of the target folder, entries that cannot be created or written,
// and sizes an archive claims but does not hold.
#include "zip/ZipTestSupport.h"

#include <csignal>
#include <climits>
#include <sys/resource.h>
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
  EXPECT_EQ(qeltest::ReadFile(dest + "/small1"), "s1");
  EXPECT_EQ(qeltest::ReadFile(dest + "/small2"), "s2");
  EXPECT_LE(fs::file_size(dest + "/big"), 50000u);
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
  EXPECT_EQ(fs::file_size(tmp.Sub("item")), 0u);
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

}  // namespace
