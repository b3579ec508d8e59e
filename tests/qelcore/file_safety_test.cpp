// What the stores rely on to never lose a file: a path that cannot be examined
// is not "missing", an exclusive create never touches what is there, a folder
// is removed only when empty, and a listing that fails says so.
//
// Tests run as root, so unreadable paths are made with ENOTDIR, ENAMETOOLONG
// and ELOOP, which no permission bypasses.
#include <qelcore/FileIO.h>
#include <qelcore/Files.h>
#include <qelcore/TestSink.h>

#include "support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <thread>

using namespace qelcore;
using namespace qelcore::filesupport;
using qeltest::ReadFile;
using qeltest::TempDir;
using qeltest::U16;
using qeltest::WriteFile;

namespace {

// The names in a folder, as the system lists them (hidden ones included).
std::set<std::string> NamesIn(const std::string& inFolder) {
  // Iteration order of a directory is unspecified, so the names go into a set; comparisons then
  // depend only on which names are there. A folder that cannot be read makes the iterator throw,
  // which fails the test rather than returning an empty set.
  std::set<std::string> names;
  for (const auto& entry : boost::filesystem::directory_iterator(inFolder)) names.insert(entry.path().filename().string());
  return names;
}

// Reads the inode with lstat, so a symbolic link yields its own inode and not its target's.
// Comparing the number before and after an operation shows a file swapped for another even when
// the bytes are equal. The struct starts zeroed, so a failed lstat gives 0.
ino_t InodeOf(const std::string& inPath) {
  struct stat st {};
  ::lstat(inPath.c_str(), &st);
  return st.st_ino;
}

// A folder with one of every kind of entry.
//   a.txt, b.txt, .hidden, sub/ (inner.txt, deeper/ (deep.txt)), .dot/ (x.txt),
//   empty/, dirlink -> sub, filelink -> a.txt, dangling -> nowhere
void MakeSampleTree(const TempDir& inTemp) {
  // The ASSERTs below need a function returning void, and a failing one ends only this helper, not
  // the test that called it.
  const std::string r = inTemp.Sub("r");
  boost::filesystem::create_directories(r + "/sub/deeper");
  boost::filesystem::create_directories(r + "/.dot");
  boost::filesystem::create_directories(r + "/empty");
  WriteFile(r + "/a.txt", "a");
  WriteFile(r + "/b.txt", "b");
  WriteFile(r + "/.hidden", "h");
  WriteFile(r + "/sub/inner.txt", "i");
  WriteFile(r + "/sub/deeper/deep.txt", "d");
  WriteFile(r + "/.dot/x.txt", "x");
  // The link targets are relative, so they resolve from r itself and the tree works wherever the
  // temporary folder lies.
  ASSERT_EQ(symlink("sub", (r + "/dirlink").c_str()), 0);
  ASSERT_EQ(symlink("a.txt", (r + "/filelink").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (r + "/dangling").c_str()), 0);
}

// Serves file and folder iterators alike. It cuts the root and the following slash from each full
// path, so with root "/t/r" the path "/t/r/sub/deeper" becomes "sub/deeper". Order is kept, so
// comparing the result with a list also checks the sequence in which entries were yielded.
template <class Iterator>
std::vector<std::string> Relative(Iterator inBegin, Iterator inEnd, const std::string& inRoot) {
  std::vector<std::string> out;
  for (; inBegin != inEnd; ++inBegin) out.push_back(string::UTF16toStdString(inBegin->FullPath()).substr(inRoot.size() + 1));
  return out;
}

}  // namespace

TEST(PathStatus, AStatFailureIsNeverMissing) {
  TempDir temp;
  WriteFile(temp.Sub("file"), "12345");
  boost::filesystem::create_directory(temp.Sub("folder"));
  // A link naming itself can never be resolved, which makes stat fail with ELOOP for any user.
  ASSERT_EQ(symlink("loop", temp.Sub("loop").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", temp.Sub("dangling").c_str()), 0);
  // 300 bytes exceeds the 255 that Linux file systems commonly allow for one name, hence
  // ENAMETOOLONG.
  const std::string longName(300, 'n');

  struct Case {
    const char* name;
    std::string path;
    PathKind kind;
    // The errno expected in the status. It stays 0 for a missing path, since "not there" is an
    // answer and not a failure to look; only the kUnexamined rows carry a code.
    int error;
  } cases[] = {
      {"missing", temp.Sub("absent"), PathKind::kMissing, 0},
      {"missing below a missing folder", temp.Sub("absent/x"), PathKind::kMissing, 0},
      {"file", temp.Sub("file"), PathKind::kRegularFile, 0},
      {"folder", temp.Sub("folder"), PathKind::kDirectory, 0},
      {"dangling link: the name is taken", temp.Sub("dangling"), PathKind::kOther, 0},
      {"below a file", temp.Sub("file/x"), PathKind::kUnexamined, ENOTDIR},
      {"name too long", temp.Sub(longName), PathKind::kUnexamined, ENAMETOOLONG},
      {"link loop", temp.Sub("loop"), PathKind::kUnexamined, ELOOP},
  };
  // Each path is examined through File, Dir and ExaminePath, and all three must agree on the kind:
  // asking through a Dir does not turn a regular file into something else.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const File file(U16(c.path));
    const PathStatus status = file.Examine();
    EXPECT_EQ(status.kind, c.kind);
    EXPECT_EQ(status.error, c.error);
    EXPECT_EQ(status.IsMissing(), c.kind == PathKind::kMissing);
    EXPECT_EQ(Dir(U16(c.path)).Examine().kind, c.kind);
    EXPECT_EQ(ExaminePath(U16(c.path)).kind, c.kind);

    // The checked forms answer only what they know.
    switch (c.kind) {
      // The size 5 is the length of "12345" written above, and it must come out the same from the
      // status and from CheckedSize.
      case PathKind::kRegularFile:
        EXPECT_TRUE(file.CheckedExists());
        EXPECT_EQ(file.CheckedSize(), 5u);
        EXPECT_EQ(status.size, 5u);
        break;
      // Absence is a definite answer to "does it exist", so that returns false, but there is no
      // size to report, and 0 would pass for an empty file; CheckedSize therefore throws.
      case PathKind::kMissing:
        EXPECT_FALSE(file.CheckedExists());
        EXPECT_THROW(file.CheckedSize(), config::qel_exception);
        break;
      // Reached by the folder and the dangling link as well as by the three unexamined paths. For
      // a File, a name taken by something other than a regular file must raise too: answering
      // false would invite a caller to create over it.
      default:
        EXPECT_THROW(file.CheckedExists(), config::qel_exception);
        EXPECT_THROW(file.CheckedSize(), config::qel_exception);
    }
  }
  // The error is named in the exception's text.
  try {
    // ADD_FAILURE on the next line runs only if this call returns, so a silent answer cannot pass
    // the test.
    File(U16(temp.Sub("file/x"))).CheckedExists();
    ADD_FAILURE() << "no exception";
  } catch (const config::qel_exception& e) {
    EXPECT_NE(std::string(e.what()).find("Not a directory"), std::string::npos) << e.what();
  }
}

TEST(File, CreateExclusiveWritesAWholeNewFile) {
  TempDir temp;
  // The explicit length 15 keeps the embedded zero byte (8 + 1 + 5 + 1); without it the string
  // would end at "skeleton". The file must thus be written by length, not up to a terminator,
  // 100015 bytes in all.
  const std::string bytes = std::string("skeleton\0bytes\n", 15) + std::string(100000, 'z');
  File file(temp.Dir(), u"main");
  EXPECT_EQ(file.CreateExclusive(bytes.data(), bytes.size()), 0);
  EXPECT_EQ(ReadFile(temp.Sub("main")), bytes);
  EXPECT_EQ(NamesIn(temp.path()), (std::set<std::string>{"main"}));  // no temporary left

  File empty(temp.Dir(), u"empty");
  // A null pointer is allowed when the length is 0, and the result is a real empty file, not an
  // error.
  EXPECT_EQ(empty.CreateExclusive(nullptr, 0), 0);
  EXPECT_EQ(empty.CheckedSize(), 0u);
}

TEST(File, CreateExclusiveRefusesWhatIsThereAndLeavesItAlone) {
  TempDir temp;
  WriteFile(temp.Sub("existing"), "old bytes");
  ::chmod(temp.Sub("existing").c_str(), 0444);
  // Taken before the attempts, so that a replacement holding the same bytes would still be noticed
  // afterwards.
  const ino_t inode = InodeOf(temp.Sub("existing"));
  boost::filesystem::create_directory(temp.Sub("folder"));
  ASSERT_EQ(symlink("target-of-dangling", temp.Sub("dangling").c_str()), 0);
  WriteFile(temp.Sub("plain"), "p");
  // Snapshot of the finished setup. A leftover temporary, or a "target-of-dangling" created
  // through the link, would add a name to it.
  const std::set<std::string> before = NamesIn(temp.path());

  struct Case {
    const char* name;
    std::string path;
    int error;
  } cases[] = {
      {"existing file", temp.Sub("existing"), EEXIST},
      {"folder", temp.Sub("folder"), EEXIST},
      {"dangling link (its target is not created)", temp.Sub("dangling"), EEXIST},
      {"missing folder", temp.Sub("absent/file"), ENOENT},
      {"below a file", temp.Sub("plain/file"), ENOTDIR},
  };
  // CreateExclusive returns the errno value itself, with 0 for success. A missing parent folder
  // gives ENOENT and is not created on the way.
  for (const Case& c : cases) {
    EXPECT_EQ(File(U16(c.path)).CreateExclusive("new", 3), c.error) << c.name;
  }
  EXPECT_EQ(ReadFile(temp.Sub("existing")), "old bytes");
  EXPECT_EQ(InodeOf(temp.Sub("existing")), inode);
  EXPECT_EQ(NamesIn(temp.path()), before);
  // The top-level snapshot does not look inside "folder", so its contents need their own check.
  EXPECT_TRUE(NamesIn(temp.Sub("folder")).empty());
}

TEST(File, CreateExclusiveHasOneWinnerAmongRacers) {
  TempDir temp;
  for (int round = 0; round < 20; ++round) {
    const std::string path = temp.Sub("race" + std::to_string(round));
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // t is captured by value because the loop goes on changing it while threads start. The rest
      // is captured by reference, which holds because every thread is joined before path and
      // winners go out of scope.
      threads.emplace_back([&, t] {
        // Size and letter both identify the racer: t = 3 writes 50003 times 'd'. Equal sizes would
        // hide a file begun by one racer and finished by another.
        const std::string bytes(50000 + t, static_cast<char>('a' + t));
        const int result = File(U16(path)).CreateExclusive(bytes.data(), bytes.size());
        // Losing the race must look like finding an existing file; any other error counts as a
        // failure.
        EXPECT_TRUE(result == 0 || result == EEXIST) << result;
        if (result == 0) ++winners;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(winners.load(), 1);
    // The file is exactly one racer's bytes, whole.
    const std::string got = ReadFile(path);
    // Guards the subtraction below: the size is unsigned, so a file shorter than 50000 bytes would
    // wrap around to a huge number.
    ASSERT_GE(got.size(), 50000u);
    // The length tells which letter to expect: 50003 bytes must all be 'a' + 3 = 'd'.
    EXPECT_EQ(got, std::string(got.size(), static_cast<char>('a' + (got.size() - 50000))));
  }
  EXPECT_EQ(NamesIn(temp.path()).size(), 20u);  // no temporaries left
}

TEST(File, CreateExclusiveThatFailsLeavesNothing) {
  TempDir temp;
  // The write case fails before the content is complete, the sync case after it was written. Both
  // must remove what they made, or the second pass would find the first one's remains.
  for (io::CallKind kind : {io::CallKind::kWrite, io::CallKind::kSync}) {
    io::ScopedFault fault({kind, 1, ENOSPC});
    EXPECT_EQ(File(temp.Dir(), u"new").CreateExclusive("bytes", 5), ENOSPC);
    EXPECT_TRUE(NamesIn(temp.path()).empty());
  }
}

TEST(Sync, FilesAndFoldersByPath) {
  TempDir temp;
  WriteFile(temp.Sub("f"), "x");
  EXPECT_EQ(File(temp.Dir(), u"f").Sync(), 0);
  EXPECT_EQ(temp.Dir().Sync(), 0);
  EXPECT_EQ(File(temp.Dir(), u"absent").Sync(), ENOENT);
  EXPECT_EQ(Dir(temp.Dir(), u"absent").Sync(), ENOENT);
  // A Dir that names a regular file must report ENOTDIR rather than sync the file.
  EXPECT_EQ(Dir(temp.Dir(), u"f").Sync(), ENOTDIR);
  // A sync that the device fails is reported, for files and folders alike.
  io::ScopedFault fault({io::CallKind::kSync, 1, EIO, io::FaultMode::kFail, true});
  // The fault is persistent, so it hits the first sync and those after it; a single-shot fault
  // would be used up here and let the folder's sync below succeed.
  EXPECT_EQ(File(temp.Dir(), u"f").Sync(), EIO);
  EXPECT_EQ(temp.Dir().Sync(), EIO);
}

TEST(Dir, DeleteIfEmptyRefusesAFolderThatHoldsAnything) {
  TempDir temp;
  const std::string r = temp.Sub("r");
  struct Case {
    const char* name;
    // Paths below r. In the last case r itself holds just "sub", with the file two levels further
    // down.
    std::vector<std::string> files, folders;
  } cases[] = {
      {"a file", {"f"}, {}},
      {"a hidden file", {".keep"}, {}},
      {"an empty folder", {}, {"sub"}},
      {"a file deep down", {"sub/deeper/f"}, {"sub/deeper"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::filesystem::create_directories(r);
    // Folders come before files, so that "sub/deeper" is there when "sub/deeper/f" is written.
    for (const std::string& d : c.folders) boost::filesystem::create_directories(r + "/" + d);
    for (const std::string& f : c.files) WriteFile(r + "/" + f, "keep");
    const std::set<std::string> before = NamesIn(r);
    EXPECT_EQ(Dir(U16(r)).DeleteIfEmpty(), ENOTEMPTY);
    EXPECT_EQ(NamesIn(r), before);
    // The same names at the top do not prove that nothing was deleted deeper down before the
    // refusal, so the contents are read back too.
    for (const std::string& f : c.files) EXPECT_EQ(ReadFile(r + "/" + f), "keep");
    // Every case starts from an empty r; a leftover entry would make the next refusal prove
    // nothing.
    boost::filesystem::remove_all(r);
  }

  boost::filesystem::create_directories(temp.Sub("empty"));
  EXPECT_EQ(Dir(temp.Dir(), u"empty").DeleteIfEmpty(), 0);
  EXPECT_FALSE(boost::filesystem::exists(temp.Sub("empty")));
  // Removing a folder that is already gone is reported as ENOENT, so a caller can tell it from
  // having removed it.
  EXPECT_EQ(Dir(temp.Dir(), u"empty").DeleteIfEmpty(), ENOENT);

  // Neither a file nor a link to an empty folder is removed in its place.
  WriteFile(temp.Sub("file"), "f");
  boost::filesystem::create_directories(temp.Sub("target"));
  ASSERT_EQ(symlink("target", temp.Sub("link").c_str()), 0);
  EXPECT_EQ(Dir(temp.Dir(), u"file").DeleteIfEmpty(), ENOTDIR);
  EXPECT_EQ(Dir(temp.Dir(), u"link").DeleteIfEmpty(), ENOTDIR);
  EXPECT_EQ(NamesIn(temp.path()), (std::set<std::string>{"file", "link", "target"}));
}

TEST(DirListing, SubdirsAndFiles) {
  TempDir temp;
  MakeSampleTree(temp);
  const std::string r = temp.Sub("r");
  const Dir root(U16(r));

  using Names = std::vector<std::string>;
  // Results come sorted by name, with '.' ahead of the letters. A link is listed by what it points
  // to: "dirlink" among the folders, "filelink" among the files, and "dangling" in neither.
  EXPECT_EQ(Relative(root.BeginSubdirs(), root.EndSubdirs(), r), (Names{".dot", "dirlink", "empty", "sub"}));
  EXPECT_EQ(Relative(root.BeginFiles(), root.EndFiles(), r), (Names{".hidden", "a.txt", "b.txt", "filelink"}));
  // The third argument leaves out hidden names. When recursing it also keeps the walk out of
  // hidden folders, which is why ".dot/x.txt" is absent from the last recursive list below
  // although "x.txt" itself is not hidden.
  EXPECT_EQ(Relative(root.BeginFiles(false, nullptr, true), root.EndFiles(), r), (Names{"a.txt", "b.txt", "filelink"}));

  // Recursing: each level before its subfolders, never through a link.
  EXPECT_EQ(Relative(root.BeginSubdirs(true), root.EndSubdirs(), r),
            (Names{".dot", "dirlink", "empty", "sub", "sub/deeper"}));
  EXPECT_EQ(Relative(root.BeginFiles(true), root.EndFiles(), r),
            (Names{".hidden", "a.txt", "b.txt", "filelink", ".dot/x.txt", "sub/inner.txt", "sub/deeper/deep.txt"}));
  EXPECT_EQ(Relative(root.BeginFiles(true, nullptr, true), root.EndFiles(), r),
            (Names{"a.txt", "b.txt", "filelink", "sub/inner.txt", "sub/deeper/deep.txt"}));

  // A predicate chooses what is yielded.
  const FilePredicate txt = [](const File& f) { return f.Name().ends_with(u".txt"); };
  // "filelink" is dropped although its target is a .txt file: the predicate sees the link's own
  // name.
  EXPECT_EQ(Relative(root.BeginFiles(false, nullptr, false, txt), root.EndFiles(), r), (Names{"a.txt", "b.txt"}));

  // The callback sees each entry and may end the listing.
  struct StopAfter : ListingCallback {
    int left;
    explicit StopAfter(int n) : left(n) {}
    // Returning false ends the listing and withholds the entry just shown. With n = 2 the calls
    // see left as 2, 1 and 0, so ".dot" and "dirlink" are yielded and "empty" is not.
    bool OnEntry(const UTF16String&) override { return left-- > 0; }
  } stop(2);
  EXPECT_EQ(Relative(root.BeginSubdirs(false, &stop), root.EndSubdirs(), r), (Names{".dot", "dirlink"}));

  // Begin equals End exactly for a listing with nothing in it: the emptiness test of a cleanup.
  const Dir empty(root, u"empty");
  EXPECT_TRUE(empty.BeginFiles() == empty.EndFiles());
  EXPECT_TRUE(empty.BeginSubdirs() == empty.EndSubdirs());
  EXPECT_FALSE(Dir(root, u"sub").BeginFiles() == Dir(root, u"sub").EndFiles());
  // "sub/deeper" holds a file but no folder, so an empty folder listing alone does not mean the
  // Dir is empty; a cleanup has to test both.
  EXPECT_TRUE(Dir(root, u"sub/deeper").BeginSubdirs() == Dir(root, u"sub/deeper").EndSubdirs());
}

TEST(DirListing, AFailureIsRaisedNeverAnEmptyListing) {
  TempDir temp;
  WriteFile(temp.Sub("file"), "f");
  boost::filesystem::create_directories(temp.Sub("withloop"));
  WriteFile(temp.Sub("withloop/a"), "a");
  ASSERT_EQ(symlink("loop", temp.Sub("withloop/loop").c_str()), 0);

  struct Case {
    const char* name;
    std::string path;
    const char* error;
  } cases[] = {
      {"missing folder", temp.Sub("absent"), "No such file"},
      {"a file", temp.Sub("file"), "Not a directory"},
      {"below a file", temp.Sub("file/x"), "Not a directory"},
      {"name too long", temp.Sub(std::string(300, 'n')), "File name too long"},
      {"an entry that cannot be examined", temp.Sub("withloop"), "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Dir dir(U16(c.path));
    // The four forms cover folders and files, flat and recursive. The results are discarded
    // because the exception must come from Begin itself, before a caller could compare it with End
    // and take the folder for empty.
    for (int form = 0; form < 4; ++form) {
      try {
        if (form == 0) dir.BeginSubdirs();
        if (form == 1) dir.BeginFiles();
        if (form == 2) dir.BeginSubdirs(true);
        if (form == 3) dir.BeginFiles(true);
        ADD_FAILURE() << "no exception, form " << form;
      } catch (const config::qel_exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    }
  }
  // Recursing reaches a failure below the top too.
  boost::filesystem::create_directories(temp.Sub("top/sub"));
  ASSERT_EQ(symlink("loop", temp.Sub("top/sub/loop").c_str()), 0);
  // The flat listing needs only the entries of "top", where "sub" can be examined, so the loop one
  // level down does not matter until the walk recurses.
  EXPECT_NO_THROW(Dir(U16(temp.Sub("top"))).BeginFiles());
  EXPECT_THROW(Dir(U16(temp.Sub("top"))).BeginFiles(true), config::qel_exception);
}

// Names whose bytes are not UTF-8 have no UTF-16 form of their own: "\xff.txt"
// and "\xfe.txt" would both come out as the path of "\u{FFFD}.txt". A listing
// leaves them out, with a record each, and every entry it hands out names its
// own file.
TEST(DirListing, NamesThatAreNotUTF8AreLeftOutNeverHandedOutForAnother) {
  TempDir temp;
  const std::string r = temp.Sub("r");
  const struct Name {
    const char* what;
    // A \x escape swallows every hex digit that follows it, so the character after each one must
    // not be 0-9 or a-f; a new row has to keep to that or split the literal.
    std::string bytes;  // below r
    bool listed;
  } names[] = {
      {"0xff", "\xff.txt", false},
      {"0xfe", "\xfe.txt", false},
      {"a real U+FFFD", "\xef\xbf\xbd.txt", true},
      {"plain", "plain.txt", true},
      {"UTF-8", "caf\xc3\xa9.txt", true},
      {"an unpaired surrogate's three bytes (carried exactly)", "\xed\xa0\x80.txt", true},
      {"an overlong form", "\xc0\xaf.txt", false},
      {"a stray continuation byte", "a\x80z.txt", false},
      {"a file below a folder that is not UTF-8", "\xff-folder/inner.txt", false},
      {"a file below a folder that is", "folder/inner.txt", true},
      {"not UTF-8 below a folder that is", "folder/\xfe-inner.txt", false},
  };
  boost::filesystem::create_directories(r + "/\xff-folder");
  boost::filesystem::create_directories(r + "/folder");
  std::set<std::string> listedFiles;
  for (const Name& n : names) {
    // The content carries the row's description, which is unique, so reading a path back shows
    // which file it really leads to.
    WriteFile(r + "/" + n.bytes, "content of " + std::string(n.what));
    if (n.listed) listedFiles.insert(n.bytes);
  }
  const Dir root(U16(r));

  // What each path holds: a listing that hands out one file's path for
  // another shows the other's content, or the same path twice.
  auto checkFiles = [&](const std::vector<std::string>& inPaths, const std::set<std::string>& inExpected) {
    // Detects two entries that came out under one path; a plain set comparison would merge them
    // unnoticed.
    std::set<std::string> seen;
    for (const std::string& path : inPaths) {
      EXPECT_TRUE(seen.insert(path).second) << "handed out twice: " << path;
      const std::string relative = path.substr(r.size() + 1);
      for (const Name& n : names) {
        if (n.bytes == relative) {
          EXPECT_EQ(ReadFile(path), "content of " + std::string(n.what));
        }
      }
    }
    EXPECT_EQ(seen.size(), inExpected.size());
    std::set<std::string> relative;
    for (const std::string& path : seen) relative.insert(path.substr(r.size() + 1));
    EXPECT_EQ(relative, inExpected);
  };
  // Reduces the expected set to what a flat listing can show: "folder/inner.txt" contains a slash
  // and drops out, leaving four of the five listed files.
  auto top = [&](const std::set<std::string>& inAll) {
    std::set<std::string> out;
    for (const std::string& name : inAll)
      if (name.find('/') == std::string::npos) out.insert(name);
    return out;
  };
  // Keeps full paths, unlike Relative, because checkFiles opens them.
  auto paths = [](auto inBegin, auto inEnd) {
    std::vector<std::string> out;
    for (; inBegin != inEnd; ++inBegin) out.push_back(string::UTF16toStdString(inBegin->FullPath()));
    return out;
  };

  {
    // The sink has to be in place before the listing runs, as the records are made during the
    // walk.
    qelcore::testing::CaptureSink capture;
    checkFiles(paths(root.BeginFiles(true), root.EndFiles()), listedFiles);
    // One record for each name left out at the levels walked ("\xff-folder"
    // among them, so nothing below it is reached).
    std::set<std::string> recorded;
    for (const auto& record : capture.LogsWithMessage("Listing leaves out an entry whose name is not UTF-8")) {
      EXPECT_EQ(record.level, 5);
      EXPECT_EQ(record.domain, "qelcore");
      // A record without the field adds an empty string, which the expected set lacks, so it fails
      // the comparison.
      recorded.insert(record.Text("nameBytes").value_or(""));
    }
    EXPECT_EQ(recorded, (std::set<std::string>{"ff2e747874", "fe2e747874", "c0af2e747874", "61807a2e747874",
                                                "ff2d666f6c646572", "fe2d696e6e65722e747874"}));
  }
  checkFiles(paths(root.BeginFiles(), root.EndFiles()), top(listedFiles));
  std::vector<std::string> fromVector;
  // GetFiles returns a container instead of iterators and must leave out the same names.
  for (const File& f : root.GetFiles()) fromVector.push_back(string::UTF16toStdString(f.FullPath()));
  checkFiles(fromVector, top(listedFiles));

  // Folders: the same rule.
  std::vector<std::string> dirs = paths(root.BeginSubdirs(true), root.EndSubdirs());
  EXPECT_EQ(dirs, (std::vector<std::string>{r + "/folder"}));
  std::vector<std::string> subDirs;
  for (const Dir& d : root.GetSubDirs()) subDirs.push_back(string::UTF16toStdString(d.FullPath()));
  EXPECT_EQ(subDirs, (std::vector<std::string>{r + "/folder"}));

  // Deleting every file listed deletes exactly those; the others stay.
  for (FileIterator it = root.BeginFiles(true); it != root.EndFiles(); ++it) EXPECT_TRUE(it->Delete());
  // The loop above deletes while it iterates, so the iterator has to keep yielding the remaining
  // entries as the folder changes. Had "\xff.txt" been handed out under the U+FFFD path, the wrong
  // file would be gone and one of the rows below would show it.
  for (const Name& n : names) {
    SCOPED_TRACE(n.what);
    EXPECT_EQ(boost::filesystem::exists(r + "/" + n.bytes), !n.listed);
  }
}
