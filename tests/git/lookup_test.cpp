// Lookups by id, by path below a tree and by revision, on a repository that
// the git command line built: each case with the records it must give.
#include "git/GitFixture.h"

#include <cctype>
#include <variant>

namespace qeltest {
namespace {

using namespace qelstorage::git;
using namespace std::string_literals;
using qelcore::testing::CaptureSink;
using qelcore::testing::CapturedEvent;

// Two commits on "main" (HEAD):
//   first:  a.txt "alpha 1", dir/b.txt, dir/sub/c.txt, link (a gitlink)
//   second: the same with a.txt "alpha 2"; its parent is first.
// git's tools build them in a loose scratch repository, whose objects and
// references are then copied into the store under test.
class LookupTest : public GitStoreTest {
 protected:
  // A failed ASSERT in the base SetUp leaves just that function, so without the check below this
  // one would go on with a store that is not there.
  void SetUp() override {
    GitStoreTest::SetUp();
    if (HasFatalFailure()) return;
    mSeed = mTemp.Sub("seed.git");
    MustRun("git init -q --bare -b main " + ShellQuote(mSeed));
    mBlobA1 = Blob("alpha 1\n");
    mBlobA2 = Blob("alpha 2\n");
    const std::string b = Blob("bravo\n"), c = Blob("charlie\n");
    // Built from the inside out, because the listing of a tree needs the ids of its children.
    mSubTree = MakeTree("100644 blob " + c + "\tc.txt\n");
    mDirTree = MakeTree("100644 blob " + b + "\tb.txt\n040000 tree " + mSubTree + "\tsub\n");
    // The gitlink's id, forty ones, names no object in the repository. Both roots share this text,
    // so they differ in a.txt alone.
    const std::string rest = "040000 tree " + mDirTree + "\tdir\n160000 commit " + std::string(40, '1') + "\tlink\n";
    mRoot1 = MakeTree("100644 blob " + mBlobA1 + "\ta.txt\n" + rest);
    mRoot2 = MakeTree("100644 blob " + mBlobA2 + "\ta.txt\n" + rest);
    mCommit1 = GitIn(mSeed, "commit-tree -m first " + mRoot1);
    mCommit2 = GitIn(mSeed, "commit-tree -m second -p " + mCommit1 + " " + mRoot2);
    GitIn(mSeed, "update-ref refs/heads/main " + mCommit2);
    // Comes last, since objects and references made in the scratch repository after this point are
    // not in the store under test.
    Import(mSeed);
  }
  // Goes through a file so the shell cannot alter the bytes. The same bytes give the same id, so a
  // case table may call this again just to get the id it expects.
  std::string Blob(const std::string& inBytes) {
    WriteFile(mTemp.Sub("blob"), inBytes);
    return GitIn(mSeed, "hash-object -w " + ShellQuote(mTemp.Sub("blob")));
  }
  // Each listing line is mode, type and id, then a tab and the name. --missing lets mktree accept
  // ids whose objects are absent, as the gitlink's is.
  std::string MakeTree(const std::string& inListing) {
    WriteFile(mTemp.Sub("listing"), inListing);
    return GitIn(mSeed, "mktree --missing < " + ShellQuote(mTemp.Sub("listing")));
  }
  TreePtr Root2() { return GetTree(mRepo, ODBName::Create(mRoot2.c_str())); }

  std::string mSeed;
  std::string mBlobA1, mBlobA2, mSubTree, mDirTree, mRoot1, mRoot2, mCommit1, mCommit2;
};

using Value = std::variant<std::int64_t, std::uint64_t, std::string>;
// values may list just some of a record's fields; NamesOf supplies the full set of names that must
// be present.
struct Record {
  int level;
  std::string message;
  std::vector<std::pair<std::string, Value>> values;  // checked by name
};

Record GitError(std::int64_t inResult, Value inArg1) {
  return {4, "Git operation error", {{"result", inResult}, {"arg1", inArg1}}};
}
// The same record is expected for an id that is not stored and for one that belongs to an object
// of another type, such as a blob's id looked up as a commit.
const Record kNotAnObjectOfThatType = GitError(GIT_ENOTFOUND, std::int64_t{0});
Record NoEntry(const std::string& inName) {
  return {7, "Unable to find tree entry", {{"name", inName}, {"error", std::int64_t{GIT_ERROR_TREE}}}};
}
// libgit2 would read a path only up to a zero byte; no entry can hold one.
Record NoEntryWithZero(const std::string& inShown) {
  return {7, "Unable to find tree entry", {{"name", inShown}, {"error", std::int64_t{GIT_ERROR_INVALID}}}};
}
// inAt is the offset of the zero byte: 4 for "main" followed by one, 40 for one right after a full
// id. inShown holds it as a backslash and the digit 0.
Record RevisionWithZero(const std::string& inShown, std::uint64_t inAt) {
  return {4, "Revision holds a zero byte", {{"revision", inShown}, {"at", inAt}}};
}
Record WrongType(const std::string& inName, std::int64_t inHave, std::int64_t inExpected) {
  return {4, "Wrong tree entry type", {{"name", inName}, {"haveType", inHave}, {"expectedType", inExpected}}};
}

// The order counts, as the lists are compared whole. The last return serves the wrong-type record,
// so a new message with other fields needs a line of its own here.
std::vector<std::string> NamesOf(const std::string& inMessage) {
  if (inMessage == "Git operation error") return {"result", "arg1", "error", "file", "line", "message"};
  if (inMessage == "Unable to find tree entry") return {"name", "error"};
  if (inMessage == "Revision holds a zero byte") return {"revision", "at"};
  return {"name", "haveType", "expectedType"};
}

// Compares the records one by one in the order they were logged. The count is asserted first
// because the loop indexes both lists with one number.
void ExpectRecords(const CaptureSink& inSink, const std::vector<Record>& inExpected, const std::string& inCase) {
  SCOPED_TRACE(inCase);
  const std::vector<CapturedEvent> logs = inSink.Logs();
  ASSERT_EQ(logs.size(), inExpected.size());
  for (std::size_t k = 0; k < logs.size(); ++k) {
    EXPECT_EQ(logs[k].level, inExpected[k].level);
    EXPECT_EQ(logs[k].message, inExpected[k].message);
    EXPECT_EQ(logs[k].Names(), NamesOf(inExpected[k].message));
    for (const auto& [name, value] : inExpected[k].values) {
      // The type held in the variant picks the accessor, so an expected number must be given as
      // signed or unsigned to match how the field was logged.
      if (const auto* i = std::get_if<std::int64_t>(&value))
        EXPECT_EQ(logs[k].Int(name), *i) << name;
      else if (const auto* u = std::get_if<std::uint64_t>(&value))
        EXPECT_EQ(logs[k].UInt(name), *u) << name;
      else
        EXPECT_EQ(logs[k].Text(name), std::get<std::string>(value)) << name;
    }
    // Each record of a failed call carries that call's own error, not an older one.
    // and names where it failed: our source file, an unsigned line number.
    if (logs[k].message == "Git operation error") {
      EXPECT_NE(logs[k].Int("error"), 0);
      EXPECT_NE(logs[k].Text("file").value_or("").find("src/GitOps/"), std::string::npos);
      // A missing line number becomes 0 and fails the check as well.
      EXPECT_GT(logs[k].UInt("line").value_or(0), 0u);
    }
  }
  EXPECT_EQ(inSink.Traces().size(), logs.size()) << "each record is also a trace line";
}

// The cast matters: toupper is undefined for negative values, which a plain char may hold.
std::string Upper(std::string inText) {
  for (char& c : inText) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return inText;
}

std::string Lower(std::string inText) {
  for (char& c : inText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return inText;
}

// Gives an empty string for no tree, so one comparison covers both the found and the not-found
// cases.
std::string TreeHex(const TreePtr& inTree) { return inTree ? Hex(*git_tree_id(inTree->mGitObj)) : ""; }

// Two routes are covered. Exactly 40 hex digits are looked up as a commit; other text goes to the
// revision parser with "^{tree}" added. So the first ten digits of mRoot1 find the tree, while its
// full id finds nothing.
TEST_P(LookupTest, TreeAtRevision) {
  const std::string abbrevBlob = mBlobA1.substr(0, 10);
  const struct Case {
    std::string revision;
    std::string tree;  // empty: no tree
    std::vector<Record> records;
  } cases[] = {
      {mCommit2, mRoot2, {}},
      {Upper(mCommit2), mRoot2, {}},
      {"main", mRoot2, {}},
      {"HEAD", mRoot2, {}},
      {"refs/heads/main", mRoot2, {}},
      {mCommit2.substr(0, 10), mRoot2, {}},
      // A full id with a suffix is a revision, not the id alone.
      {mCommit2 + "~1", mRoot1, {}},
      {mCommit2 + "^", mRoot1, {}},
      {"main~1", mRoot1, {}},
      {mRoot1.substr(0, 10), mRoot1, {}},
      // A full id must name a commit; the revision parser is not asked.
      {mRoot1, "", {kNotAnObjectOfThatType}},
      {mBlobA1, "", {kNotAnObjectOfThatType}},
      {std::string(40, '0'), "", {kNotAnObjectOfThatType}},
      {abbrevBlob, "", {GitError(GIT_EINVALIDSPEC, abbrevBlob + "^{tree}")}},
      {"", "", {GitError(GIT_EINVALIDSPEC, std::string("^{tree}"))}},
      {"nosuch", "", {GitError(GIT_ENOTFOUND, std::string("nosuch^{tree}"))}},
      // libgit2 would take the text before a zero byte: "main", or the id.
      {"main\0~1"s, "", {RevisionWithZero("main\\0~1", 4)}},
      {mCommit1 + "\0"s, "", {RevisionWithZero(mCommit1 + "\\0", 40)}},
  };
  for (const Case& c : cases) {
    CaptureSink sink;
    // The string view carries the length, so a zero byte inside the revision reaches the call
    // instead of ending the text.
    TreePtr tree = GetTreeAtRevision(mRepo, ODBName::Create(std::string_view(c.revision)));
    EXPECT_EQ(TreeHex(tree), c.tree) << "revision '" << c.revision << "'";
    ExpectRecords(sink, c.records, "revision '" + c.revision + "'");
  }
}

TEST_P(LookupTest, ObjectsByID) {
  enum Kind { kCommit, kTree, kBlob };
  // One digit short of a full id. Lookups by id do not take abbreviations, though this text would
  // still be unique as one.
  const std::string shortID = mCommit2.substr(0, 39);
  const struct Case {
    Kind kind;
    std::string id;
    bool found;
    std::vector<Record> records;
  } cases[] = {
      {kCommit, mCommit2, true, {}},
      {kCommit, Upper(mCommit2), true, {}},
      {kCommit, shortID, false, {GitError(-1, shortID)}},
      {kCommit, "", false, {GitError(-1, std::string())}},
      {kCommit, mBlobA1, false, {kNotAnObjectOfThatType}},
      {kCommit, mRoot1, false, {kNotAnObjectOfThatType}},
      {kCommit, std::string(40, '0'), false, {kNotAnObjectOfThatType}},
      {kTree, mRoot1, true, {}},
      {kTree, mBlobA1, false, {kNotAnObjectOfThatType}},
      {kTree, mCommit2, false, {kNotAnObjectOfThatType}},
      {kTree, "xyz", false, {GitError(-1, std::string("xyz"))}},
      {kBlob, mBlobA1, true, {}},
      {kBlob, Upper(mBlobA1), true, {}},
      {kBlob, mRoot1, false, {kNotAnObjectOfThatType}},
      {kBlob, shortID, false, {GitError(-1, shortID)}},
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.kind) + " '" + c.id + "'";
    const ODBHash id = ODBHash::Create(c.id.c_str());
    CaptureSink sink;
    std::string got;
    if (c.kind == kCommit) {
      CommitPtr commit = GetCommit(mRepo, id);
      if (commit) got = Hex(*git_commit_id(*commit));
    } else if (c.kind == kTree) {
      got = TreeHex(GetTree(mRepo, id));
    } else if (BlobPtr blob = GetBlob(mRepo, id)) {
      got = Hex(*git_blob_id(*blob));
    }
    // Hex gives lower-case digits, so an id that was asked for in upper case is lowered before
    // comparing.
    EXPECT_EQ(got, c.found ? Lower(c.id) : "") << name;
    ExpectRecords(sink, c.records, name);
  }
}

TEST_P(LookupTest, ObjectsByPath) {
  enum Kind { kTree, kBlob };
  // Fetched before the loop, so a record from this lookup could not end up in the sink of a case.
  TreePtr root = Root2();
  ASSERT_TRUE(root);
  const struct Case {
    Kind kind;
    std::string path;
    std::string found;  // empty: nothing
    std::vector<Record> records;
    // Defaults, so a row sets these just to pass an empty tree or repository handle in place of
    // the real one.
    bool noTree = false, noRepo = false;
  } cases[] = {
      {kBlob, "a.txt", mBlobA2, {}},
      {kBlob, "dir/sub/c.txt", Blob("charlie\n"), {}},
      {kTree, "dir", mDirTree, {}},
      {kTree, "dir/sub", mSubTree, {}},
      {kBlob, "missing.txt", "", {NoEntry("missing.txt")}},
      {kBlob, "a.txt/x", "", {NoEntry("a.txt/x")}},
      {kTree, "dir/nothing", "", {NoEntry("dir/nothing")}},
      {kBlob, "dir", "", {WrongType("dir", GIT_OBJECT_TREE, GIT_OBJECT_BLOB)}},
      {kTree, "a.txt", "", {WrongType("a.txt", GIT_OBJECT_BLOB, GIT_OBJECT_TREE)}},
      {kBlob, "link", "", {WrongType("link", GIT_OBJECT_COMMIT, GIT_OBJECT_BLOB)}},
      // libgit2 would find "a.txt" and "dir" at the text before the zero byte.
      {kBlob, "a.txt\0x"s, "", {NoEntryWithZero("a.txt\\0x")}},
      {kTree, "dir\0/sub"s, "", {NoEntryWithZero("dir\\0/sub")}},
      {kBlob, "dir/sub/c.txt\0"s, "", {NoEntryWithZero("dir/sub/c.txt\\0")}},
      // Empty inputs are answered without a record; an empty path is not the tree itself.
      {kTree, "", "", {}},
      {kBlob, "", "", {}},
      {kBlob, "a.txt", "", {}, true, false},
      {kTree, "dir", "", {}, false, true},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.kind == kTree ? "tree" : "blob") + " '" + c.path + "'" +
                             (c.noTree ? " without tree" : "") + (c.noRepo ? " without repository" : "");
    const RepoPtr repo = c.noRepo ? RepoPtr() : mRepo;
    const TreePtr tree = c.noTree ? TreePtr() : root;
    const ODBName path = ODBName::Create(std::string_view(c.path));
    // A new sink for each row, created after its inputs, so the expected records are those of one
    // lookup.
    CaptureSink sink;
    std::string got;
    if (c.kind == kTree)
      got = TreeHex(GetTree(repo, tree, path));
    else if (BlobPtr blob = GetBlob(repo, tree, path))
      got = Hex(*git_blob_id(*blob));
    EXPECT_EQ(got, c.found) << name;
    ExpectRecords(sink, c.records, name);
  }
}

TEST_P(LookupTest, TreeAtCommitOutlivesTheCommit) {
  CaptureSink sink;
  EXPECT_FALSE(GetTreeAtCommit(CommitPtr()));
  // A wrapper that exists but holds no commit. It is a separate case from the empty pointer above,
  // and a test of the pointer alone would let it through.
  EXPECT_FALSE(GetTreeAtCommit(std::make_shared<Commit>(nullptr)));
  CommitPtr commit = GetCommit(mRepo, ODBHash::Create(mCommit1.c_str()));
  ASSERT_TRUE(commit);
  EXPECT_EQ(Hex(*git_object_id(*commit)), mCommit1);
  EXPECT_STREQ(git_commit_author(*commit)->email, "test@example.invalid");
  TreePtr tree = GetTreeAtCommit(commit);
  // Drops this test's only handle to the commit before the tree is read, so the tree must not
  // depend on it.
  commit.reset();
  EXPECT_EQ(TreeHex(tree), mRoot1);
  // Counts the root's direct entries, a.txt, dir and link; files inside dir do not add to it.
  EXPECT_EQ(git_tree_entrycount(tree->mGitObj), 3u);
  EXPECT_TRUE(sink.Logs().empty());
}

TEST_P(LookupTest, BlobWrittenByTheLayerReadsBackByItsIDText) {
  const std::string bytes(32768, 'q');
  const git_oid id = WriteBlob(mRepo, bytes.data(), bytes.size());
  const ODBHash text = OIDToImmutableString(&id);
  EXPECT_EQ(text.size(), 40u);
  // Finding no character outside the set means that all 40 are lower-case hex digits, the form
  // other ids in these tests are compared in.
  EXPECT_EQ(text.view().find_first_not_of("0123456789abcdef"), std::string_view::npos) << text.c_str();
  BlobPtr blob = GetBlob(mRepo, text);
  ASSERT_TRUE(blob);
  EXPECT_EQ(std::string(static_cast<const char*>(blob->Buffer()), blob->Size()), bytes);
}

TEST_P(LookupTest, EmptyRepositoryHandleGivesARecordNotACrash) {
  CaptureSink sink;
  EXPECT_FALSE(GetCommit(RepoPtr(), ODBHash::Create(mCommit2.c_str())));
  EXPECT_FALSE(GetBlob(RepoPtr(), ODBHash::Create(mBlobA1.c_str())));
  EXPECT_FALSE(GetTree(RepoPtr(), ODBHash::Create(mRoot1.c_str())));
  // The full id here and the name on the next call take the two different routes through
  // GetTreeAtRevision, so each has to cope with the empty handle.
  EXPECT_FALSE(GetTreeAtRevision(RepoPtr(), ODBName::Create(mCommit2.c_str())));
  EXPECT_FALSE(GetTreeAtRevision(RepoPtr(), ODBName::Create("main")));
  const auto logs = sink.Logs();
  ASSERT_EQ(logs.size(), 5u);
  for (const auto& log : logs) {
    EXPECT_EQ(log.message, "Git operation error");
    EXPECT_EQ(log.Int("error"), GIT_ERROR_INVALID);
  }
}

// TEST_P bodies are just patterns until this line instantiates them; each test above then runs
// once per git store.
QS_INSTANTIATE_OVER_GIT_STORES(LookupTest);

}  // namespace
}  // namespace qeltest
