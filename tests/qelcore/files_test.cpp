// Files and folders on a real temporary folder: paths, creation without
// accidental truncation, whole-file replacement, the pread reader (also from
// many threads), FileUtils and the Boost path conversions.
#include <qelcore/FileHelperUtils.h>
#include <qelcore/Files.h>

#include "support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <thread>

using namespace qelcore;
using namespace qelcore::filesupport;
using qelcore::utility::FileUtils;
using qeltest::ReadFile;
using qeltest::TempDir;
using qeltest::U16;
using qeltest::WriteFile;

namespace {

std::string Pattern(std::size_t inSize) {
  std::string bytes(inSize, '\0');
  for (std::size_t i = 0; i < inSize; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return bytes;
}

std::string Text(const ConstRecycledMemoryPtr& inBuffer) {
  return inBuffer->data() ? std::string(static_cast<const char*>(inBuffer->data()), inBuffer->size()) : std::string();
}

ReadRequest Request(std::initializer_list<ReadRange> inRanges) {
  ReadRequest request;
  request.ranges = inRanges;
  return request;
}

mode_t ModeOf(const std::string& inPath) {
  struct stat st {};
  ::stat(inPath.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST(Dir, PathsAreAbsoluteAndNormalized) {
  TempDir temp;
  struct Case {
    std::string given, expected;
  } cases[] = {
      {temp.path(), temp.path()},
      {temp.path() + "/", temp.path()},
      {temp.path() + "//a///b//", temp.path() + "/a/b"},
      {"/", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(string::UTF16toStdString(Dir(U16(c.given)).FullPath()), c.expected) << c.given;
  EXPECT_TRUE(Dir().FullPath().empty());

  // A relative path is taken against the working directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(string::UTF16toStdString(Dir(u"rel/x").FullPath()), std::string(cwd) + "/rel/x");

  Dir nested(temp.Dir(), u"a/b");
  EXPECT_EQ(nested, Dir(U16(temp.path() + "/a/b/")));
  EXPECT_EQ(nested.Name(), u"b");
  EXPECT_EQ(nested.Parent(), Dir(U16(temp.path() + "/a")));
  EXPECT_EQ(Dir(u"/x").Parent(), Dir(u"/"));
  EXPECT_EQ(Dir(u"/").Parent(), Dir());

  File file(nested, u"c.txt");
  EXPECT_EQ(file.Name(), u"c.txt");
  EXPECT_EQ(file.Parent(), nested);
  EXPECT_EQ(file, File(U16(temp.path() + "/a/b/c.txt")));

  // A NUL character cannot reach the system: refused, not cut short.
  const UTF16String withNul(u"/tmp/a\0b", 8);
  EXPECT_THROW(Dir{withNul}, config::qel_exception);
  EXPECT_THROW(File(temp.Dir(), withNul), config::qel_exception);
}

TEST(Dir, CreateListAndDelete) {
  TempDir temp;
  Dir root(temp.Dir(), u"root");
  EXPECT_FALSE(root.Exists());
  Dir deep(root, u"x/y/z");
  EXPECT_TRUE(deep.Create());
  EXPECT_TRUE(deep.Create());  // already there
  EXPECT_TRUE(deep.Exists());

  // A non-ASCII name reaches the system as UTF-8.
  const UTF16String name = u"caf\u00e9-\U0001F600";
  ASSERT_TRUE(Dir(root, name).Create());
  EXPECT_TRUE(boost::filesystem::is_directory(temp.Sub("root/caf\xC3\xA9-\xF0\x9F\x98\x80")));

  WriteFile(temp.Sub("root/b.txt"), "b");
  WriteFile(temp.Sub("root/a.txt"), "a");
  ASSERT_EQ(symlink((temp.path() + "/root/x").c_str(), temp.Sub("root/link").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", temp.Sub("root/dangling").c_str()), 0);

  std::vector<UTF16String> dirs, files;
  for (const Dir& d : root.GetSubDirs()) dirs.push_back(d.Name());
  for (const File& f : root.GetFiles()) files.push_back(f.Name());
  EXPECT_EQ(dirs, (std::vector<UTF16String>{name, u"link", u"x"}));
  EXPECT_EQ(files, (std::vector<UTF16String>{u"a.txt", u"b.txt"}));
  EXPECT_TRUE(Dir(temp.Dir(), u"missing").GetSubDirs().empty());

  EXPECT_FALSE(File(root, u"x").Exists());  // a folder is not a file
  EXPECT_FALSE(Dir(root, u"a.txt").Exists());

  EXPECT_TRUE(root.Delete());
  EXPECT_FALSE(boost::filesystem::exists(temp.Sub("root")));
  EXPECT_TRUE(root.Delete());  // nothing left to delete
}

TEST(File, CreateNeverEmptiesAnExistingFileUnlessAsked) {
  TempDir temp;
  File file(temp.Dir(), u"data.bin");
  EXPECT_FALSE(file.Exists());
  EXPECT_EQ(file.Size(), 0u);
  EXPECT_TRUE(file.Create(false));
  EXPECT_TRUE(file.Exists());
  EXPECT_EQ(file.Size(), 0u);

  WriteFile(temp.Sub("data.bin"), "keep these bytes");
  EXPECT_TRUE(file.Create(false));
  EXPECT_EQ(ReadFile(temp.Sub("data.bin")), "keep these bytes");
  EXPECT_EQ(file.Size(), 16u);

  // Also a write-protected file is left alone, and reported as existing.
  chmod(temp.Sub("data.bin").c_str(), 0444);
  EXPECT_TRUE(file.Create(false));
  EXPECT_EQ(ReadFile(temp.Sub("data.bin")), "keep these bytes");
  if (geteuid() != 0) {
    EXPECT_FALSE(file.Create(true));  // cannot be emptied
  }
  chmod(temp.Sub("data.bin").c_str(), 0644);

  EXPECT_TRUE(file.Create(true));
  EXPECT_EQ(file.Size(), 0u);

  EXPECT_FALSE(File(Dir(temp.Dir(), u"missing"), u"f").Create(false));
  EXPECT_FALSE(File(temp.Dir(), u"").Create(false));  // the folder itself

  EXPECT_TRUE(file.Delete());
  EXPECT_FALSE(file.Exists());
  EXPECT_TRUE(file.Delete());  // no file there: done
  ASSERT_TRUE(Dir(temp.Dir(), u"sub").Create());
  EXPECT_FALSE(File(temp.Dir(), u"sub").Delete());  // folders are not deleted as files
  EXPECT_TRUE(Dir(temp.Dir(), u"sub").Exists());
}

TEST(OPlatformByteStream, ReplacesTheFileWithExactlyTheBytesWritten) {
  TempDir temp;
  const std::string path = temp.Sub("HEAD");
  WriteFile(path, std::string(200000, 'o'));  // longer than what replaces it
  chmod(path.c_str(), 0640);
  const std::string bytes = Pattern(150000);
  {
    OPlatformByteStream stream(File(temp.Dir(), u"HEAD"), OPlatformByteStream::kReplace);
    // Small blocks, an empty one and one beyond the stream's buffer.
    EXPECT_TRUE(stream.WriteBlock(bytes.data(), 10));
    EXPECT_TRUE(stream.WriteBlock(bytes.data() + 10, 0));
    EXPECT_TRUE(stream.WriteBlock(bytes.data() + 10, 70000));
    EXPECT_TRUE(stream.WriteBlock(bytes.data() + 70010, bytes.size() - 70010));
    EXPECT_EQ(ReadFile(path), std::string(200000, 'o'));  // nothing shows before the end
  }
  EXPECT_EQ(ReadFile(path), bytes);
  EXPECT_EQ(ModeOf(path), 0640u);  // a replaced file keeps its permissions

  // A new file; Close finishes it at once and twice is harmless.
  OPlatformByteStream fresh(File(temp.Dir(), u"new"), OPlatformByteStream::kReplace);
  EXPECT_TRUE(fresh.WriteBlock("ref: refs/heads/main\n", 21));
  EXPECT_TRUE(fresh.Close());
  EXPECT_TRUE(fresh.Close());
  EXPECT_FALSE(fresh.WriteBlock("x", 1));
  EXPECT_EQ(ReadFile(temp.Sub("new")), "ref: refs/heads/main\n");

  // Nothing but the two files is left in the folder.
  EXPECT_EQ(temp.Dir().GetFiles().size(), 2u);
}

TEST(OPlatformByteStream, Failures) {
  TempDir temp;
  EXPECT_THROW(OPlatformByteStream(File(Dir(temp.Dir(), u"missing"), u"f"), OPlatformByteStream::kReplace),
               config::qel_exception);
  EXPECT_THROW(OPlatformByteStream(File(temp.Dir(), u"f"), 0), config::qel_exception);

  // The rename fails over a non-empty folder: false, the folder stays as it
  // was and no temporary file is left.
  ASSERT_TRUE(Dir(temp.Dir(), u"target/inside").Create());
  OPlatformByteStream stream(File(temp.Dir(), u"target"), OPlatformByteStream::kReplace);
  EXPECT_TRUE(stream.WriteBlock("abc", 3));
  EXPECT_FALSE(stream.Close());
  EXPECT_TRUE(Dir(temp.Dir(), u"target/inside").Exists());
  EXPECT_TRUE(temp.Dir().GetFiles().empty());
}

TEST(SyncReader, ReadsRangesAtAnyAlignment) {
  TempDir temp;
  const std::string bytes = Pattern(10000);
  WriteFile(temp.Sub("rope"), bytes);
  chmod(temp.Sub("rope").c_str(), 0444);  // read-write access still opens it
  const File file(temp.Dir(), u"rope");

  for (std::size_t alignment : {std::size_t(1), std::size_t(3000), std::size_t(4096)}) {
    SCOPED_TRACE(alignment);
    SyncReader::SetAlignmentForTesting(alignment);
    SyncReaderPtr reader = SyncReader::Create(file, Access::kReadWrite);
    SyncReader::SetAlignmentForTesting(0);
    EXPECT_EQ(reader->GetAlignment(), alignment);  // fixed when the reader was made

    // Aligned ranges as a block reader asks for them, the last running past the end.
    for (FileOffset start = 0; start < bytes.size(); start += alignment * 3) {
      const FileOffset end = start + alignment * 3;
      ReadResultMap result;
      ASSERT_EQ(reader->Read(Request({{start, end}}), result), kResultOK);
      ASSERT_EQ(result.size(), 1u);
      ASSERT_EQ(result.begin()->first, start);
      EXPECT_EQ(Text(result.begin()->second), bytes.substr(start, end - start));
    }
  }
  EXPECT_EQ(SyncReader::Create(file, Access::kReadOnly)->GetAlignment(), 4096u);  // 0 restored the default
}

TEST(SyncReader, RangesAroundTheEnd) {
  TempDir temp;
  const std::string bytes = Pattern(5000);
  WriteFile(temp.Sub("f"), bytes);
  SyncReaderPtr reader = SyncReader::Create(File(temp.Dir(), u"f"), Access::kReadOnly);

  ReadResultMap result;
  ASSERT_EQ(reader->Read(Request({{4096, 8192}, {0, 10}, {100, 100}}), result), kResultOK);
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(Text(result[4096]), bytes.substr(4096));  // short buffer up to the end
  EXPECT_EQ(Text(result[0]), bytes.substr(0, 10));
  EXPECT_EQ(result[100]->size(), 0u);
  // A huge range from a damaged length is not allocated beyond the file.
  ASSERT_EQ(reader->Read(Request({{4999, ~FileOffset(0)}}), result), kResultOK);
  EXPECT_EQ(Text(result[4999]), bytes.substr(4999));

  for (FileOffset start : {FileOffset(5000), FileOffset(5001), FileOffset(1) << 40})
    EXPECT_THROW(reader->Read(Request({{start, start + 4096}}), result), eof_error) << start;
  EXPECT_EQ(reader->Read(Request({{10, 5}}), result), kResultIOError);

  // Bytes appended after the reader was made are served.
  WriteFile(temp.Sub("f"), bytes + "appended");
  ASSERT_EQ(reader->Read(Request({{5000, 9000}}), result), kResultOK);
  EXPECT_EQ(Text(result[5000]), "appended");

  EXPECT_THROW(SyncReader::Create(File(temp.Dir(), u"missing"), Access::kReadOnly), config::qel_exception);
  EXPECT_THROW(SyncReader::Create(File(U16(temp.path())), Access::kReadOnly), config::qel_exception);  // a folder
}

// The reader remembers the file's size instead of looking at every read; what
// it answers must still follow the file as it is: grown by another writer, or
// cut short, through each of its three reads.
TEST(SyncReader, ReadsFollowTheFileWithoutLookingEachTime) {
  TempDir temp;
  const std::string bytes = Pattern(5000);
  WriteFile(temp.Sub("f"), bytes);
  SyncReaderPtr reader = SyncReader::Create(File(temp.Dir(), u"f"), Access::kReadOnly);
  EXPECT_EQ(reader->GetKnownSize(), 5000u);
  const auto viaMap = [&](FileOffset inStart, FileOffset inEnd) {
    ReadResultMap result;
    EXPECT_EQ(reader->Read(Request({{inStart, inEnd}}), result), kResultOK);
    return Text(result[inStart]);
  };
  const auto viaRange = [&](FileOffset inStart, FileOffset inEnd) {
    ConstRecycledMemoryPtr buffer;
    EXPECT_EQ(reader->ReadOneRange(inStart, inEnd, buffer), kResultOK);
    return Text(buffer);
  };
  const auto viaInto = [&](FileOffset inStart, FileOffset inEnd) {
    std::string out(static_cast<std::size_t>(inEnd - inStart), '?');
    std::size_t got = 0;
    EXPECT_EQ(reader->ReadInto(inStart, out.size(), out.data(), got), kResultOK);
    return out.substr(0, got);
  };
  for (const auto& read : {std::function<std::string(FileOffset, FileOffset)>(viaMap),
                           std::function<std::string(FileOffset, FileOffset)>(viaRange),
                           std::function<std::string(FileOffset, FileOffset)>(viaInto)}) {
    WriteFile(temp.Sub("f"), bytes);
    EXPECT_EQ(read(10, 20), bytes.substr(10, 10));
    EXPECT_EQ(read(4990, 6000), bytes.substr(4990));  // short at the end
    WriteFile(temp.Sub("f"), bytes + "more");
    EXPECT_EQ(read(4998, 6000), bytes.substr(4998) + "more") << "another writer's bytes are served";
    ASSERT_EQ(::truncate(temp.Sub("f").c_str(), 100), 0);
    EXPECT_EQ(read(90, 200), bytes.substr(90, 10)) << "a file cut short gives what it still holds";
    EXPECT_THROW(read(100, 200), eof_error) << "a start at the end raises, as if the read had looked";
    EXPECT_THROW(read(4000, 4010), eof_error) << "also within the size seen before";
  }
  // NoteSize only ever raises what the reader knows; a read beyond the file
  // it was told about still finds the real end.
  reader->NoteSize(50);
  EXPECT_EQ(reader->GetKnownSize(), 100u);
  reader->NoteSize(1 << 20);
  EXPECT_EQ(reader->GetKnownSize(), 1u << 20);
  EXPECT_EQ(viaRange(95, 200), bytes.substr(95, 5));
  EXPECT_THROW(viaInto(100, 101), eof_error);
}

TEST(SyncReader, ServesManyThreadsAtOnce) {
  TempDir temp;
  const std::string bytes = Pattern(1 << 20);
  WriteFile(temp.Sub("big"), bytes);
  SyncReaderPtr reader = SyncReader::Create(File(temp.Dir(), u"big"), Access::kReadWrite);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 300; ++i) {
        const FileOffset start = rng() % bytes.size();
        const FileOffset end = start + rng() % 20000;
        ReadResultMap result;
        if (reader->Read(Request({{start, end}}), result) != kResultOK ||
            Text(result[start]) != bytes.substr(start, end - start))
          ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(FileUtils, PathHelpers) {
  struct Case {
    UTF16String path;
    bool ok;
    UTF16String parent;
  } cases[] = {
      {u"a/b/c.txt", true, u"a/b"},
      {u"a/b/", true, u"a/b"},  // a folder entry: its folder is itself
      {u"/top", true, u"/"},
      {u"name", false, u""},
      {u"", false, u""},
  };
  for (const Case& c : cases) {
    UTF16String parent = u"junk";
    EXPECT_EQ(FileUtils::GetParentPath(c.path, parent), c.ok) << string::UTF16toStdString(c.path);
    EXPECT_EQ(parent, c.parent) << string::UTF16toStdString(c.path);
  }
  EXPECT_TRUE(FileUtils::HasTrailingSlash(u"a/"));
  EXPECT_FALSE(FileUtils::HasTrailingSlash(u"a"));
  EXPECT_FALSE(FileUtils::HasTrailingSlash(u""));
  EXPECT_EQ(FileUtils::GetPlatformDirectorySeparator(), u"/");
}

TEST(FileUtils, FileSystemHelpers) {
  TempDir temp;
  const UTF16String deep = U16(temp.Sub("x/y/z"));
  EXPECT_FALSE(FileUtils::FileOrDirExists(deep));
  EXPECT_TRUE(FileUtils::EnsureDirectoryExists(deep));
  EXPECT_TRUE(FileUtils::EnsureDirectoryExists(deep));
  EXPECT_TRUE(FileUtils::FileOrDirExists(deep));

  const UTF16String file = U16(temp.Sub("x/f"));
  WriteFile(temp.Sub("x/f"), "old");
  EXPECT_FALSE(FileUtils::EnsureDirectoryExists(file));  // a file is there
  EXPECT_TRUE(FileUtils::CreateNewFile(file));
  EXPECT_EQ(ReadFile(temp.Sub("x/f")), "");
  EXPECT_TRUE(FileUtils::FileOrDirExists(file));
  EXPECT_FALSE(FileUtils::CreateNewFile(U16(temp.Sub("missing/f"))));

  chmod(temp.Sub("x/f").c_str(), 0444);
  EXPECT_TRUE(FileUtils::RemoveReadOnlyAttribute(file));
  EXPECT_EQ(ModeOf(temp.Sub("x/f")), 0644u);
  EXPECT_TRUE(FileUtils::RemoveReadOnlyAttribute(file));  // already writable
  EXPECT_FALSE(FileUtils::RemoveReadOnlyAttribute(U16(temp.Sub("missing"))));

  const UTF16String withNul(u"/tmp/a\0b", 8);
  EXPECT_FALSE(FileUtils::FileOrDirExists(withNul));
  EXPECT_FALSE(FileUtils::EnsureDirectoryExists(withNul));
}

TEST(FileHelperUtils, BoostPaths) {
  const UTF16String path = u"/tmp/caf\u00e9/\U0001F600 x";
  const boost::filesystem::path boostPath = FileHelperUtils::UTF16toBoostPath(path);
  EXPECT_EQ(boostPath.string(), "/tmp/caf\xC3\xA9/\xF0\x9F\x98\x80 x");
  EXPECT_EQ(FileHelperUtils::BoostToUTF8StdPath(boostPath / "y"), "/tmp/caf\xC3\xA9/\xF0\x9F\x98\x80 x/y");
  EXPECT_EQ(string::StdToUTF16String(FileHelperUtils::BoostToUTF8StdPath(boostPath)), path);
  EXPECT_THROW(FileHelperUtils::UTF16toBoostPath(UTF16String(u"a\0b", 3)), config::qel_exception);
}
