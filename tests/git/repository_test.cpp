// Opening bare repositories and the content hash of byte buffers.
#include "git/GitFixture.h"

#include <qelcore/Files.h>

#include <cstring>

namespace qeltest {
namespace {

using namespace qelstorage::git;
using qelcore::testing::CaptureSink;

// The id git gives a blob of no bytes. Null data with size 0 and an empty string must both hash to
// it.
constexpr const char* kEmptyBlob = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";

class RepositoryTest : public LooseGitTest {};

TEST_F(RepositoryTest, ContentHashMatchesGit) {
  CaptureSink sink;
  EXPECT_STREQ(ComputeContentHash(nullptr, 0).c_str(), kEmptyBlob);
  EXPECT_STREQ(ComputeContentHash("", 0).c_str(), kEmptyBlob);
  for (std::size_t size : {1u, 512u, 513u, 70000u}) {
    std::string bytes(size, '\0');
    // The byte wraps at 256, so the first zero falls at k = 219 (219 * 7 + 3 = 1536 = 6 * 256).
    // The 1-byte case therefore holds no zero, while the sizes from 512 up do, and a hash that
    // stopped at a zero would differ from git's.
    for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>(k * 7 + 3);  // binary, with zeros
    const ODBHash hash = ComputeContentHash(bytes.data(), bytes.size());
    EXPECT_EQ(hash.size(), 40u);
    EXPECT_EQ(hash.c_str(), GitHashObject(bytes)) << size;
    EXPECT_EQ(hash, ComputeContentHash(bytes.data(), bytes.size())) << "same text, same interned string";
  }
  EXPECT_TRUE(sink.Logs().empty());
}

// Null data is accepted only together with size 0. With any other size the result is a null hash,
// which differs from the hash of empty content.
TEST_F(RepositoryTest, ContentHashOfNullDataWithASizeFails) {
  CaptureSink sink;
  const ODBHash hash = ComputeContentHash(nullptr, 5);
  EXPECT_TRUE(hash.IsNull());
  const auto logs = sink.LogsWithMessage("Git operation error");
  // Counting all records as well as the matching ones shows that nothing else was logged.
  ASSERT_EQ(sink.Logs().size(), 1u);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, 4);
  // The field named "message" holds the error text and is separate from the record's own message,
  // which the filter above matched.
  EXPECT_EQ(logs[0].Names(), (std::vector<std::string>{"result", "arg1", "error", "file", "line", "message"}));
  EXPECT_EQ(logs[0].Int("result"), -1);
  EXPECT_EQ(logs[0].Int("arg1"), 0);
  EXPECT_EQ(logs[0].Int("error"), GIT_ERROR_INVALID);
  EXPECT_EQ(logs[0].Text("message"), "invalid object");
}

TEST_F(RepositoryTest, OpeningWhatIsNoBareRepositoryFailsAndTouchesNothing) {
  const std::string empty = mTemp.Sub("empty");
  const std::string work = mTemp.Sub("work");
  MustRun("mkdir " + ShellQuote(empty));
  MustRun("git init -q " + ShellQuote(work));
  // The work tree is a valid repository, but its data sits in the .git folder inside it, so the
  // folder itself is no bare repository.
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {{"missing folder", mTemp.Sub("missing")}, {"empty folder", empty}, {"work tree", work}};
  for (const Case& c : cases) {
    // Listed before the open and again after it. For the missing folder the two would differ if
    // the open had created it.
    const std::string before = qeltest::Run("ls -AR " + ShellQuote(c.path)).output;
    CaptureSink sink;
    RepoPtr repo = OpenRepository(qelcore::filesupport::Dir(U16(c.path)));
    EXPECT_FALSE(repo) << c.name;
    const auto logs = sink.Logs();
    ASSERT_EQ(logs.size(), 1u) << c.name;
    const auto& log = logs[0];
    EXPECT_EQ(log.level, 4) << c.name;
    EXPECT_EQ(log.message, "Git operation error") << c.name;
    EXPECT_EQ(log.Int("arg1"), 0) << c.name;
    // Only the sign is checked, since libgit2 reports failure with negative codes.
    EXPECT_LT(*log.Int("result"), 0) << c.name;
    EXPECT_FALSE(log.Text("message")->empty()) << c.name;
    EXPECT_EQ(qeltest::Run("ls -AR " + ShellQuote(c.path)).output, before) << c.name;
  }
}

TEST_F(RepositoryTest, TwoOpensAreTwoIndependentHandles) {
  RepoPtr second = OpenRepository(mTemp.SubDir("repo.git"));
  ASSERT_TRUE(second);
  EXPECT_NE(second->mGitObj, mRepo->mGitObj);

  const std::string text = "written through the first handle";
  const git_oid id = WriteBlob(mRepo, text.data(), text.size());
  // The first handle is given up after the write and before the read, so the blob must come from
  // the store through the second handle.
  mRepo.reset();
  BlobPtr blob = GetBlob(second, ComputeContentHash(text.data(), text.size()));
  ASSERT_TRUE(blob);
  EXPECT_EQ(std::string(static_cast<const char*>(blob->Buffer()), blob->Size()), text);
  EXPECT_EQ(Hex(id), GitHashObject(text));
}

}  // namespace
}  // namespace qeltest
