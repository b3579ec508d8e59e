// Tree builders: seeding from a tree or a subtree, inserting, writing, and the
// failure values and records of each operation.
#include "git/GitFixture.h"

using namespace qelstorage::git;
using qelcore::testing::CaptureSink;
using qeltest::Hex;
using qeltest::N;

namespace {

// The first fixture is parameterised and runs its tests once per git store. The second runs once,
// because its test brings its own in-memory repository to make writes fail.
class TreeBuilderTest : public qeltest::GitStoreTest {};
class TreeBuilderStoreTest : public qeltest::StartedTest {};

// Dereferences both the handle and the libgit2 builder, so callers assert the handle first.
std::size_t EntryCount(const TreeBuilderPtr& inBuilder) { return git_treebuilder_entrycount(inBuilder->mGitObj); }

TEST_P(TreeBuilderTest, EmptyBuilderWritesNothing) {
  CaptureSink sink;
  TreeBuilderPtr builder = CreateTreeBuilder(mRepo, TreePtr());
  ASSERT_TRUE(builder && builder->mGitObj);
  EXPECT_EQ(EntryCount(builder), 0u);
  // With no entries the result is the zero id, not the id git has for an empty tree, and no object
  // is stored.
  git_oid id = FinalizeTreeBuilder(builder);
  EXPECT_TRUE(git_oid_is_zero(&id));
  EXPECT_EQ(ObjectCount(), 0u);
  EXPECT_TRUE(sink.Logs().empty());
}

TEST_P(TreeBuilderTest, SeededFromTreeOrSubtree) {
  // The base tree has two entries at its top, "top" and "dir"; files deeper down do not count in
  // its builder. "dir" in turn has three: a, b and deep.
  const git_oid baseID = Reference({{"top", "t"}, {"dir/a", "1"}, {"dir/b", "2"}, {"dir/deep/c", "3"}});
  TreePtr base = qeltest::LookupTree(mRepo, baseID);
  ASSERT_TRUE(base);

  // Unchanged, the tree comes back under its own id; an empty path is the tree itself.
  for (const char* path : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    // The null path stands for the call without a path, so both ways of seeding from the whole
    // tree are covered.
    TreeBuilderPtr builder =
        path ? CreateSubTreeBuilder(mRepo, base, N(path)) : CreateTreeBuilder(mRepo, base);
    ASSERT_TRUE(builder);
    EXPECT_EQ(EntryCount(builder), 2u);
    git_oid id = FinalizeTreeBuilder(builder);
    EXPECT_EQ(Hex(id), Hex(baseID));
  }

  TreeBuilderPtr sub = CreateSubTreeBuilder(mRepo, base, N("dir"));
  ASSERT_TRUE(sub);
  EXPECT_EQ(EntryCount(sub), 3u);
  EXPECT_EQ(Hex(FinalizeTreeBuilder(sub)), Hex(Reference({{"a", "1"}, {"b", "2"}, {"deep/c", "3"}})));
  TreeBuilderPtr deep = CreateSubTreeBuilder(mRepo, base, N("dir/deep"));
  ASSERT_TRUE(deep);
  EXPECT_EQ(EntryCount(deep), 1u);

  // A path that names nothing, or a file, starts an empty builder: no failure.
  struct Miss {
    const char* path;
    int level;
    const char* message;
  };
  // Both cases give a usable empty builder and differ only in their record: level 7 when the name
  // is absent, level 4 when a file has it.
  for (const Miss& miss : {Miss{"nothing", 7, "Unable to find tree entry"},
                           Miss{"top", 4, "Wrong tree entry type"}}) {
    CaptureSink sink;
    TreeBuilderPtr builder = CreateSubTreeBuilder(mRepo, base, N(miss.path));
    ASSERT_TRUE(builder && builder->mGitObj) << miss.path;
    EXPECT_EQ(EntryCount(builder), 0u) << miss.path;
    auto logs = sink.Logs();
    ASSERT_EQ(logs.size(), 1u) << miss.path;
    EXPECT_EQ(logs[0].level, miss.level);
    EXPECT_EQ(logs[0].message, miss.message);
  }
}

TEST_P(TreeBuilderTest, InsertReplacesAndRewriteGrows) {
  TreeBuilderPtr builder = CreateTreeBuilder(mRepo, TreePtr());
  const git_oid one = Blob("one"), two = Blob("two");
  // The second insert under "f" replaces both id and mode, so one entry remains, with mode 100755
  // and the id of "two".
  EXPECT_TRUE(TreeBuilderInsertBinary(builder, N("f"), one));
  EXPECT_TRUE(TreeBuilderInsert(builder, N("f"), two, GIT_FILEMODE_BLOB_EXECUTABLE));
  EXPECT_EQ(EntryCount(builder), 1u);
  const git_oid first = FinalizeTreeBuilder(builder);
  EXPECT_EQ(Git("ls-tree " + Hex(first)), "100755 blob " + Hex(two) + "\tf");
  EXPECT_EQ(Hex(FinalizeTreeBuilder(builder)), Hex(first));  // unchanged: same id, entries kept

  // Writing does not use the builder up: "f" is still in it, and "d" and "g" join it for the
  // second write.
  const git_oid sub = Reference({{"x", "one"}});
  EXPECT_TRUE(TreeBuilderInsertSubTree(builder, N("d"), sub));
  EXPECT_TRUE(TreeBuilderInsertBuffer(mRepo, builder, N("g"), "three", 5));
  const git_oid grown = FinalizeTreeBuilder(builder);
  // git's own tool, given the same listing, names the same tree.
  const std::string listing = "100644 blob " + Hex(Blob("three")) + "\tg\n040000 tree " + Hex(sub) +
                              "\td\n100755 blob " + Hex(two) + "\tf\n";
  // The listing is out of order on purpose, as mktree sorts it itself. A tree's id covers the
  // modes, names and ids of its entries, so equal ids mean equal trees.
  qeltest::WriteFile(mTemp.Sub("listing"), listing);
  EXPECT_EQ(Git("mktree < " + qeltest::ShellQuote(mTemp.Sub("listing"))), Hex(grown));
  ExpectFsckClean();
}

TEST_P(TreeBuilderTest, RefusedInsertsAreRecordedAndChangeNothing) {
  TreeBuilderPtr builder = CreateTreeBuilder(mRepo, TreePtr());
  const git_oid blob = Blob("x");
  ASSERT_TRUE(TreeBuilderInsertBinary(builder, N("kept"), blob));
  struct Case {
    const char* name;
    git_oid id;
    git_filemode_t mode;
  };
  // A well-formed id that no object has. It is refused for a different reason than the zero id:
  // the object is looked up and not found.
  git_oid unknown;
  git_oid_fromstr(&unknown, "0123456789abcdef0123456789abcdef01234567");
  for (const Case& c : {Case{"", blob, GIT_FILEMODE_BLOB}, Case{"a/b", blob, GIT_FILEMODE_BLOB},
                        Case{".", blob, GIT_FILEMODE_BLOB}, Case{"..", blob, GIT_FILEMODE_BLOB},
                        Case{".git", blob, GIT_FILEMODE_BLOB}, Case{".GIT", blob, GIT_FILEMODE_BLOB},
                        Case{"zero", ZeroOID(), GIT_FILEMODE_BLOB}, Case{"missing", unknown, GIT_FILEMODE_BLOB},
                        Case{"blob-as-tree", blob, GIT_FILEMODE_TREE}}) {
    CaptureSink sink;
    EXPECT_FALSE(TreeBuilderInsert(builder, N(c.name), c.id, c.mode)) << c.name;
    qeltest::ExpectOnlyGitError(sink, c.name);
    // A record without the field counts as an empty message and fails here too.
    EXPECT_NE(sink.Logs().front().Text("message").value_or(""), "") << c.name;
  }
  EXPECT_EQ(EntryCount(builder), 1u);
}

// libgit2 keeps a name's length in 16 bits and would write a corrupt tree:
// a longer name is refused before anything is written, the longest is kept.
TEST_P(TreeBuilderTest, OverlongNamesAreRefusedBeforeAnyWrite) {
  TreeBuilderPtr builder = CreateTreeBuilder(mRepo, TreePtr());
  // 65536 is one more than 16 bits can hold, so a length cut to 16 bits would become 0.
  const std::string overlong(65536, 'n');
  // Written before the objects are counted, since this blob would otherwise look like a write made
  // by a refused insert.
  const git_oid blob = Blob("x");
  const std::size_t objects = ObjectCount();
  {
    CaptureSink sink;
    EXPECT_FALSE(TreeBuilderInsertBinary(builder, N(overlong), blob));
    // This insert writes a blob of its own, so the name must be checked first; otherwise "never"
    // would stay in the store with no tree naming it.
    EXPECT_FALSE(TreeBuilderInsertBuffer(mRepo, builder, N(overlong), "never", 5));
    auto logs = sink.Logs();
    ASSERT_EQ(logs.size(), 2u);
    for (const auto& log : logs) {
      EXPECT_EQ(log.level, 4);
      EXPECT_EQ(log.message, "Tree entry name too long");
      EXPECT_EQ(log.UInt("length").value_or(0), 65536u);
    }
  }
  EXPECT_EQ(EntryCount(builder), 0u);
  EXPECT_EQ(ObjectCount(), objects);

  // 65535 is the largest 16-bit length. The name must come back whole from git's own listing.
  const std::string longest(65535, 'n');
  ASSERT_TRUE(TreeBuilderInsertBuffer(mRepo, builder, N(longest), "kept", 4));
  const git_oid id = FinalizeTreeBuilder(builder);
  EXPECT_EQ(Git("ls-tree --name-only " + Hex(id)), longest);
  ExpectFsckClean();
}

// libgit2 takes a name as a C string, so "x\0one" would go in as "x", over
// what "x" held. Such a name is refused before anything is written, by
// every insert, and "x" keeps its file.
TEST_P(TreeBuilderTest, NamesWithAZeroByteAreRefusedBeforeAnyWrite) {
  using namespace std::string_literals;
  // Chooses the insert function each case goes through, so that every one of them is shown to
  // check the name itself.
  enum class Insert { kBinary, kSubTree, kLink, kBuffer, kPayload };
  struct Case {
    std::string name;
    const char* shown;  // as the record shows it
    // Index of the first zero byte: 1 for "x\0\0", although a second one follows.
    std::size_t at;
    Insert insert;
  };
  // The s suffix keeps the full length of each literal. Built from a plain C string, "x\0one"
  // would already be cut to "x" before it reached the code under test.
  const Case cases[] = {
      {"x\0one"s, "x\\0one", 1, Insert::kBinary},   {"x\0two"s, "x\\0two", 1, Insert::kSubTree},
      {"x\0link"s, "x\\0link", 1, Insert::kLink},   {"x\0buffer"s, "x\\0buffer", 1, Insert::kBuffer},
      {"x\0payload"s, "x\\0payload", 1, Insert::kPayload}, {"\0x"s, "\\0x", 0, Insert::kBinary},
      {"\0"s, "\\0", 0, Insert::kBuffer},             {"x\0\0"s, "x\\0\\0", 1, Insert::kPayload},
  };
  TreeBuilderPtr builder = CreateTreeBuilder(mRepo, TreePtr());
  // All objects the cases use are written here, ahead of the count below, so that any growth comes
  // from a refused insert.
  const git_oid kept = Blob("kept"), other = Blob("other"), folder = Reference({{"f", "f"}});
  ASSERT_TRUE(TreeBuilderInsertBinary(builder, N("x"), kept));
  const std::size_t objects = ObjectCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    CaptureSink sink;
    const ODBName name = N(c.name);
    // Confirms that the name kept its zero byte and the text after it; otherwise the case would
    // test an ordinary name.
    ASSERT_EQ(name.length(), c.name.size());
    // Starts as true, so a case that reached no insert would fail the check below.
    bool inserted = true;
    switch (c.insert) {
      case Insert::kBinary: inserted = TreeBuilderInsertBinary(builder, name, other); break;
      case Insert::kSubTree: inserted = TreeBuilderInsertSubTree(builder, name, folder); break;
      case Insert::kLink: inserted = TreeBuilderInsert(builder, name, other, GIT_FILEMODE_LINK); break;
      case Insert::kBuffer: inserted = TreeBuilderInsertBuffer(mRepo, builder, name, "never", 5); break;
      case Insert::kPayload: inserted = TreeBuilderInsertPayload(mRepo, builder, name, qeltest::Bytes("never")); break;
    }
    EXPECT_FALSE(inserted);
    auto logs = sink.Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, 4);
    EXPECT_EQ(logs[0].message, "Tree entry name holds a zero byte");
    EXPECT_EQ(logs[0].Text("name").value_or(""), c.shown);
    EXPECT_EQ(logs[0].UInt("length").value_or(0), c.name.size());
    // The fallback of 99 matches no case. With 0, a missing field would pass for the names that
    // begin with a zero byte.
    EXPECT_EQ(logs[0].UInt("at").value_or(99), c.at);
  }
  EXPECT_EQ(EntryCount(builder), 1u);
  EXPECT_EQ(ObjectCount(), objects);  // no blob for a refused buffer or payload
  const git_oid id = FinalizeTreeBuilder(builder);
  EXPECT_EQ(Git("ls-tree " + Hex(id)), "100644 blob " + Hex(kept) + "\tx");
  EXPECT_EQ(Git("cat-file -p " + Hex(id) + ":x"), "kept");
  ExpectFsckClean();
}

TEST_P(TreeBuilderTest, EmptyHandlesGiveFailureValues) {
  CaptureSink sink;
  TreeBuilderPtr none;
  // A handle that is not null but has had no libgit2 builder put in it. It must behave like the
  // null one.
  auto hollow = std::make_shared<Wrap<git_treebuilder>>();
  EXPECT_FALSE(CreateTreeBuilder(RepoPtr(), TreePtr()));
  EXPECT_FALSE(CreateSubTreeBuilder(std::make_shared<Wrap<git_repository>>(), TreePtr(), N("a")));
  for (const TreeBuilderPtr& b : {none, hollow}) {
    EXPECT_FALSE(TreeBuilderInsertBinary(b, N("f"), Blob("x")));
    EXPECT_FALSE(TreeBuilderInsertBuffer(mRepo, b, N("f"), "y", 1));
    git_oid id = FinalizeTreeBuilder(b);
    EXPECT_TRUE(git_oid_is_zero(&id));
  }
  // Empty handles fail silently, unlike refused names and ids, which leave a record.
  EXPECT_TRUE(sink.Logs().empty());
}

// Writes that the object database refuses: the blob of an insert, and the tree.
TEST_F(TreeBuilderStoreTest, FailedWritesLeaveTheBuilderAsItWas) {
  qeltest::MemoryRepository memory;
  ASSERT_TRUE(memory.repo);
  const RepoPtr& repo = memory.repo;
  qeltest::MemoryOdb& store = memory.objects;
  TreeBuilderPtr builder = CreateTreeBuilder(repo, TreePtr());
  ASSERT_TRUE(TreeBuilderInsertBuffer(repo, builder, N("a"), "a", 1));

  // Only blob writes fail here. "a" is already stored and in the builder, so it must survive the
  // failed insert of "b".
  store.SetFailWrite([](git_object_t type, std::string_view) { return type == GIT_OBJECT_BLOB; });
  {
    CaptureSink sink;
    EXPECT_FALSE(TreeBuilderInsertBuffer(repo, builder, N("b"), "b", 1));
    auto logs = sink.Logs();
    ASSERT_FALSE(logs.empty());
    // The insert leaves two records at the end: the failed blob write, then libgit2's refusal of
    // the zero id which that write returned.
    EXPECT_EQ(logs[logs.size() - 2].message, "WriteBlob failed");
    qeltest::ExpectGitErrorRecord(logs.back());  // the refused insert of the zero id
    EXPECT_EQ(git_treebuilder_entrycount(builder->mGitObj), 1u);
  }

  // Replaces the earlier rule, so blobs could be written again and only the tree write fails.
  store.SetFailWrite([](git_object_t type, std::string_view) { return type == GIT_OBJECT_TREE; });
  {
    CaptureSink sink;
    git_oid id = FinalizeTreeBuilder(builder);
    EXPECT_TRUE(git_oid_is_zero(&id));
    qeltest::ExpectOnlyGitError(sink, "tree write", "test store refuses this write");
  }
  // Lifts the refusal, so the same builder can be written again without inserting "a" anew.
  store.SetFailWrite(nullptr);
  git_oid id = FinalizeTreeBuilder(builder);  // the entries survived the failure
  EXPECT_EQ(Hex(id), Hex(qeltest::WriteReferenceTree(repo->mGitObj, {{"a", "a"}})));
}

// Supplies the stores the TEST_P tests run on; without it they would have no parameter to run
// with. TreeBuilderStoreTest uses TEST_F and needs no such line.
QS_INSTANTIATE_OVER_GIT_STORES(TreeBuilderTest);

}  // namespace
