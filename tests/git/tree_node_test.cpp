// Tree-builder nodes: the path walk, the merge rules of finalisation, failures
// carried up to the root, and parallel finalisation measured against a serial
// build and against git's own tools.
#include "git/GitFixture.h"

#include <qelstorage/RopeBackends.h>

#include <boost/filesystem.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

using namespace qelstorage::git;
using qelcore::testing::CaptureSink;
using qeltest::Bytes;
using qeltest::FileMap;
using qeltest::Hex;
using qeltest::N;

namespace {

// The node below inRoot along inKeys, or null.
TreeBuilderNodePtr Descend(TreeBuilderNodePtr inRoot, const std::vector<std::string>& inKeys) {
  for (const std::string& key : inKeys) {
    if (!inRoot) return {};
    auto it = inRoot->mChildren.find(N(key));
    inRoot = it == inRoot->mChildren.end() ? TreeBuilderNodePtr() : it->second;
  }
  return inRoot;
}

class TreeNodeTest : public qeltest::GitStoreTest {
 protected:
  // Walks to inPath from inRoot and inserts inBytes under the leaf.
  void Put(const TreeBuilderNodePtr& inRoot, const std::string& inPath, const std::string& inBytes) {
    ODBName leaf;
    TreeBuilderNodePtr node = ConstructSubTreeBuilderNodeForPath(mRepo, inRoot, N(inPath), leaf);
    ASSERT_TRUE(node);
    ASSERT_TRUE(TreeBuilderInsertPayload(mRepo, node->mTreeBuilder, leaf, Bytes(inBytes))) << inPath;
  }
  TreeBuilderNodePtr RootFrom(const FileMap& inBase) {
    return ConstructRootTreeBuilderNode(mRepo, qeltest::LookupTree(mRepo, Reference(inBase)));
  }
  void RemoveLeaf(const TreeBuilderNodePtr& inRoot, const std::string& inPath) {
    ODBName leaf;
    TreeBuilderNodePtr node = ConstructSubTreeBuilderNodeForPath(mRepo, inRoot, N(inPath), leaf);
    ASSERT_EQ(git_treebuilder_remove(node->mTreeBuilder->mGitObj, leaf.c_str()), 0) << inPath;
  }
};

TEST_P(TreeNodeTest, WalkReturnsDeepestDirectoryAndLeaf) {
  struct Case {
    const char* path;
    std::vector<std::string> keys;  // of the returned node, from the root
    const char* leaf;               // null: left as the caller had it
  };
  const Case cases[] = {
      {"file", {}, "file"},
      {"folder1/folder2/file2", {"folder1", "folder2"}, "file2"},
      {"a/", {"a"}, nullptr},
      {"", {}, nullptr},
      {"a/b/", {"a", "b"}, nullptr},
  };
  for (const Case& c : cases) {
    TreeBuilderNodePtr root = ConstructRootTreeBuilderNode(mRepo, TreePtr());
    ODBName leaf = N("before");
    TreeBuilderNodePtr node = ConstructSubTreeBuilderNodeForPath(mRepo, root, N(c.path), leaf);
    EXPECT_EQ(node, Descend(root, c.keys)) << c.path;
    ASSERT_TRUE(node && node->mTreeBuilder) << c.path;
    EXPECT_EQ(std::string(leaf.c_str()), c.leaf ? c.leaf : "before") << c.path;
    std::size_t made = 0;
    for (auto n = root; !n->mChildren.empty(); n = n->mChildren.begin()->second) ++made;
    EXPECT_EQ(made, c.keys.size()) << c.path;
  }
}

// A part no tree entry can have gives no node, a record naming the path and
// nothing else: a payload put there would be in no tree.
TEST_P(TreeNodeTest, WalkRefusesPartsNoTreeCanHold) {
  using namespace std::string_literals;
  const std::string overlong(65536, 'n');
  // libgit2 would take "d\0one" as "d": such parts are refused like a '/'.
  const std::string paths[] = {"a//b.txt",     "/lead.txt",    "a/./b.txt", "a/../b.txt", "../up.txt",
                               ".git/config",  "a/.git/hooks", ".GIT/x",    "a/..",       "a/.git",
                               overlong + "/f", "a/" + overlong, "d\0one/f"s, "d/x\0one"s, "a/b\0/c"s,
                               "\0/f"s,       "d\0/"s};
  for (const std::string& path : paths) {
    // The record shows a zero byte as "\0".
    std::string shown;
    for (char c : path.substr(0, 40)) shown += c ? std::string(1, c) : "\\0";
    shown = shown.substr(0, 40);
    TreeBuilderNodePtr root = ConstructRootTreeBuilderNode(mRepo, TreePtr());
    ODBName leaf = N("before");
    CaptureSink sink;
    EXPECT_FALSE(ConstructSubTreeBuilderNodeForPath(mRepo, root, N(path), leaf)) << shown;
    EXPECT_EQ(std::string(leaf.c_str()), "before") << shown;
    EXPECT_TRUE(root->mChildren.empty()) << shown;
    auto logs = sink.Logs();
    ASSERT_EQ(logs.size(), 1u) << shown;
    EXPECT_EQ(logs[0].level, 4);
    EXPECT_EQ(logs[0].message, "Invalid tree path");
    EXPECT_EQ(logs[0].Text("path").value_or("").substr(0, 40), shown);
  }
  // The longest name a tree holds is still a directory.
  TreeBuilderNodePtr root = ConstructRootTreeBuilderNode(mRepo, TreePtr());
  const std::string longest(65535, 'n');
  Put(root, longest + "/f", "f");
  EXPECT_EQ(Hex(FinalizeTreeBuilderNode(mRepo, root)), Hex(Reference({{longest + "/f", "f"}})));
}

TEST_P(TreeNodeTest, WalksShareNodesAndSeedFromTheBaseTree) {
  TreeBuilderNodePtr root = RootFrom({{"dir/x", "x"}, {"dir/y", "y"}, {"file", "f"}});
  ODBName leaf;
  TreeBuilderNodePtr misc4 = ConstructSubTreeBuilderNodeForPath(mRepo, root, N("misc/file4"), leaf);
  TreeBuilderNodePtr misc5 = ConstructSubTreeBuilderNodeForPath(mRepo, root, N("misc/file5"), leaf);
  EXPECT_EQ(misc4, misc5);
  EXPECT_FALSE(misc4->mBaseTree);

  TreeBuilderNodePtr dir = ConstructSubTreeBuilderNodeForPath(mRepo, root, N("dir/z"), leaf);
  ASSERT_TRUE(dir->mBaseTree);
  EXPECT_EQ(git_treebuilder_entrycount(dir->mTreeBuilder->mGitObj), 2u);

  CaptureSink sink;
  TreeBuilderNodePtr file = ConstructSubTreeBuilderNodeForPath(mRepo, root, N("file/z"), leaf);
  EXPECT_FALSE(file->mBaseTree);
  EXPECT_EQ(git_treebuilder_entrycount(file->mTreeBuilder->mGitObj), 0u);
  ASSERT_EQ(sink.Logs().size(), 1u);
  EXPECT_EQ(sink.Logs()[0].message, "Wrong tree entry type");
}

TEST_P(TreeNodeTest, NestedPathsFinaliseBottomUp) {
  TreeBuilderNodePtr root = ConstructRootTreeBuilderNode(mRepo, TreePtr());
  ODBName leaf;
  TreeBuilderNodePtr folder2 = ConstructSubTreeBuilderNodeForPath(mRepo, root, N("folder1/folder2/file2"), leaf);
  Put(root, "file1", "1");
  Put(root, "folder1/folder2/file2", "2");
  Put(root, "folder1/folder3/file3", "3");

  const git_oid id = FinalizeTreeBuilderNode(mRepo, root);
  EXPECT_EQ(Hex(id), Hex(Reference({{"file1", "1"}, {"folder1/folder2/file2", "2"}, {"folder1/folder3/file3", "3"}})));
  EXPECT_EQ(Hex(root->mOID), Hex(id));
  EXPECT_EQ(Git("ls-tree --name-only " + Hex(id)), "file1\nfolder1");
  EXPECT_EQ(Git("ls-tree --name-only " + Hex(id) + ":folder1"), "folder2\nfolder3");

  EXPECT_TRUE(root->mChildren.empty());
  // A node the caller still holds keeps its builder and its id.
  ASSERT_TRUE(folder2->mTreeBuilder);
  EXPECT_EQ(git_treebuilder_entrycount(folder2->mTreeBuilder->mGitObj), 1u);
  EXPECT_EQ(Hex(folder2->mOID), Hex(Reference({{"file2", "2"}})));
}

TEST_P(TreeNodeTest, EmptyRootWritesNothing) {
  TreeBuilderNodePtr root = ConstructRootTreeBuilderNode(mRepo, TreePtr());
  ODBName leaf;
  ConstructSubTreeBuilderNodeForPath(mRepo, root, N("new/deeper/"), leaf);  // new and empty: never entered
  git_oid id = FinalizeTreeBuilderNode(mRepo, root);
  EXPECT_TRUE(git_oid_is_zero(&id));
  EXPECT_EQ(ObjectCount(), 0u);
}

TEST_P(TreeNodeTest, RefinalisingAfterMoreInsertions) {
  const FileMap base = {{"keep", "k"}, {"dir/old", "o"}};
  TreeBuilderNodePtr root = RootFrom(base);
  Put(root, "added", "a");
  EXPECT_EQ(Hex(FinalizeTreeBuilderNode(mRepo, root)), Hex(Reference({{"keep", "k"}, {"dir/old", "o"}, {"added", "a"}})));

  // The builder kept its entries; a new walk is seeded from the base tree.
  Put(root, "more", "m");
  Put(root, "dir/new", "n");
  const git_oid grown = FinalizeTreeBuilderNode(mRepo, root);
  EXPECT_EQ(Hex(grown), Hex(Reference({{"keep", "k"}, {"dir/old", "o"}, {"dir/new", "n"}, {"added", "a"}, {"more", "m"}})));
  EXPECT_EQ(Hex(FinalizeTreeBuilderNode(mRepo, root)), Hex(grown));
}

TEST_P(TreeNodeTest, EmptiedBaseDirectoriesCascadeOut) {
  struct Case {
    const char* name;
    FileMap base;
    std::vector<std::string> removed;
    FileMap expected;  // empty: the root ends empty
  };
  const Case cases[] = {
      {"up to a sibling", {{"a/b/c/f", "f"}, {"a/b/c/g", "g"}, {"top", "t"}}, {"a/b/c/f", "a/b/c/g"}, {{"top", "t"}}},
      {"stops at a kept file", {{"a/b/f", "f"}, {"a/k", "k"}}, {"a/b/f"}, {{"a/k", "k"}}},
      {"up to the root", {{"a/b/c/f", "f"}}, {"a/b/c/f"}, {}},
  };
  for (const Case& c : cases) {
    TreeBuilderNodePtr root = RootFrom(c.base);
    for (const std::string& path : c.removed) RemoveLeaf(root, path);
    const git_oid id = FinalizeTreeBuilderNode(mRepo, root);
    if (c.expected.empty())
      EXPECT_TRUE(git_oid_is_zero(&id)) << c.name;
    else
      EXPECT_EQ(Hex(id), Hex(Reference(c.expected))) << c.name;
  }
}

TEST_P(TreeNodeTest, ChildReplacesFileOfItsName) {
  // A file the caller put under a directory's name gives way to the subtree...
  TreeBuilderNodePtr root = ConstructRootTreeBuilderNode(mRepo, TreePtr());
  Put(root, "d", "file first");
  Put(root, "d/x", "x");
  EXPECT_EQ(Hex(FinalizeTreeBuilderNode(mRepo, root)), Hex(Reference({{"d/x", "x"}})));

  // ...and leaves with it when the directory existed and ended empty.
  root = RootFrom({{"d/x", "x"}, {"top", "t"}});
  Put(root, "d", "file over the directory");
  RemoveLeaf(root, "d/x");
  EXPECT_EQ(Hex(FinalizeTreeBuilderNode(mRepo, root)), Hex(Reference({{"top", "t"}})));
}

// Trees are serialised by this library, not by libgit2's builder: names that
// sort differently once a directory counts as ending in '/', bytes above
// 0x7f, and every file mode must give the bytes git itself writes (git
// mktree sorts the same entries on its own).
TEST_P(TreeNodeTest, EntryOrderAndModesAreGits) {
  TreeBuilderNodePtr root = ConstructRootTreeBuilderNode(mRepo, TreePtr());
  for (const char* path : {"a-", "a.b", "a/x", "a0", "ab", "A", "\xc3\xa9t\xc3\xa9", "~", "a/b/c", "a b"})
    Put(root, path, path);
  const git_oid blob = WriteBlob(mRepo, "#!/bin/sh\n", 10);
  ASSERT_TRUE(TreeBuilderInsert(root->mTreeBuilder, N("run"), blob, GIT_FILEMODE_BLOB_EXECUTABLE));
  ASSERT_TRUE(TreeBuilderInsert(root->mTreeBuilder, N("link"), blob, GIT_FILEMODE_LINK));
  const git_oid id = FinalizeTreeBuilderNode(mRepo, root);
  ASSERT_FALSE(git_oid_is_zero(&id));

  // git's listing of the written tree, fed back to git mktree in another order.
  std::string listing = Git("ls-tree " + Hex(id));
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < listing.size();) {
    const std::size_t end = std::min(listing.find('\n', at), listing.size());
    lines.push_back(listing.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(lines.size(), 11u);
  std::reverse(lines.begin(), lines.end());
  std::string shuffled;
  for (const std::string& line : lines) shuffled += line + "\n";
  const std::string input = mTemp.Sub("mktree-input");
  qeltest::WriteFile(input, shuffled);
  EXPECT_EQ(Git("mktree --missing < " + qeltest::ShellQuote(input)), Hex(id));
  EXPECT_EQ(Git("ls-tree --name-only " + Hex(id)), "A\na b\na-\na.b\na\na0\nab\nlink\nrun\n~\n\"\\303\\251t\\303\\251\"");
}

TEST_P(TreeNodeTest, PayloadWithNullDataIsAnEmptyFile) {
  TreeBuilderNodePtr root = ConstructRootTreeBuilderNode(mRepo, TreePtr());
  EXPECT_TRUE(TreeBuilderInsertPayload(mRepo, root->mTreeBuilder, N("empty"),
                                       qelcore::allocator::RecycledMemory::CreateWithNullData(12)));
  EXPECT_FALSE(TreeBuilderInsertPayload(mRepo, root->mTreeBuilder, N("none"), ConstRecycledMemoryPtr()));
  const git_oid id = FinalizeTreeBuilderNode(mRepo, root);
  EXPECT_EQ(Git("ls-tree " + Hex(id)),
            "100644 blob e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\tempty");
}

TEST_P(TreeNodeTest, MissingNodesAndBuildersGiveTheZeroId) {
  ODBName leaf;
  EXPECT_FALSE(ConstructSubTreeBuilderNodeForPath(mRepo, TreeBuilderNodePtr(), N("a/b"), leaf));
  git_oid id = FinalizeTreeBuilderNode(mRepo, TreeBuilderNodePtr());
  EXPECT_TRUE(git_oid_is_zero(&id));

  // A node whose builder could not be made: its content cannot reach the
  // root, so the root is not written either.
  TreeBuilderNodePtr root = ConstructRootTreeBuilderNode(mRepo, TreePtr());
  Put(root, "top", "t");
  Put(root, "d/x", "x");
  Descend(root, {"d"})->mTreeBuilder.reset();
  id = FinalizeTreeBuilderNode(mRepo, root);
  EXPECT_TRUE(git_oid_is_zero(&id));
  EXPECT_EQ(root->mChildren.size(), 1u);

  TreeBuilderNodePtr bare = ConstructRootTreeBuilderNode(RepoPtr(), TreePtr());
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->mTreeBuilder);
  id = FinalizeTreeBuilderNode(mRepo, bare);
  EXPECT_TRUE(git_oid_is_zero(&id));
}

// libgit2 checks a subtree through the object database before it enters it,
// so a store's read that fails for a moment refuses the insert. That fails the
// finalisation; it never drops the folder (a new one) or keeps its old tree (a
// base one) in a root reported as written. The next finalisation completes it.
TEST_P(TreeNodeTest, RefusedSubtreeInsertFailsTheRoot) {
  struct Case {
    const char* name;
    FileMap base;
  };
  for (const Case& c : {Case{"new directory", {}}, Case{"directory from the base tree", {{"d/old", "o"}}}}) {
    TreeBuilderNodePtr root = c.base.empty() ? ConstructRootTreeBuilderNode(mRepo, TreePtr()) : RootFrom(c.base);
    Put(root, "top", "t");
    Put(root, "d/x", "x");
    FileMap full = c.base;
    full.insert({{"top", "t"}, {"d/x", "x"}});

    qeltest::TestBackend* backend = AddTestBackend();
    backend->failReadHeader = 1;
    {
      CaptureSink sink;
      const git_oid id = FinalizeTreeBuilderNode(mRepo, root);
      EXPECT_TRUE(git_oid_is_zero(&id)) << c.name;
      EXPECT_TRUE(git_oid_is_zero(&root->mOID)) << c.name;
      EXPECT_EQ(backend->failedHeaderReads.load(), 1) << c.name;
      qeltest::ExpectOnlyGitError(sink, c.name, "failed to insert entry: invalid object specified - d");
      ASSERT_EQ(root->mChildren.count(N("d")), 1u) << c.name;
    }
    EXPECT_EQ(Hex(FinalizeTreeBuilderNode(mRepo, root)), Hex(Reference(full))) << c.name;
    EXPECT_TRUE(root->mChildren.empty()) << c.name;
  }
  ExpectFsckClean();
}

// libgit2 refuses more directory names than the walk does (the NTFS forms of
// ".git" such as "GIT~1"); such a directory fails the finalisation as well,
// so its payload is never silently left out of a root.
TEST_P(TreeNodeTest, DirectoryNameLibgit2RefusesFailsTheRoot) {
  TreeBuilderNodePtr root = ConstructRootTreeBuilderNode(mRepo, TreePtr());
  Put(root, "top", "t");
  Put(root, "GIT~1/x", "x");
  CaptureSink sink;
  const git_oid id = FinalizeTreeBuilderNode(mRepo, root);
  EXPECT_TRUE(git_oid_is_zero(&id));
  qeltest::ExpectOnlyGitError(sink, "", "failed to insert entry: invalid name for a tree entry - GIT~1");
  EXPECT_EQ(root->mChildren.count(N("GIT~1")), 1u);
}

// The names of the walk that libgit2 would cut at a zero byte never fold two
// files, or two folders, into one: each is refused, and the root holds what
// was put under sound names alone.
TEST_P(TreeNodeTest, ZeroBytesNeverFoldNames) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    FileMap refused;  // each walk or payload insert is refused
    FileMap sound;
  };
  const Case cases[] = {
      {"two files", {{"x\0one"s, "1"}, {"x\0two"s, "2"}}, {{"x", "x"}}},
      {"two folders", {{"d\0one/f"s, "f"}, {"d\0two/g"s, "g"}}, {{"d/h", "h"}}},
      {"deeper", {{"a/d\0one/f"s, "f"}, {"a/d\0two/g"s, "g"}, {"a/b/x\0"s, "x"}}, {{"a/b/k", "k"}, {"top", "t"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeBuilderNodePtr root = ConstructRootTreeBuilderNode(mRepo, TreePtr());
    for (const auto& [path, bytes] : c.sound) Put(root, path, bytes);
    for (const auto& [path, bytes] : c.refused) {
      CaptureSink sink;
      ODBName leaf;
      EXPECT_FALSE(ConstructSubTreeBuilderNodeForPath(mRepo, root, N(path), leaf));
      // The same name handed to a builder straight.
      const std::string last = path.substr(path.rfind('/') + 1);
      if (last.find('\0') != std::string::npos) {
        EXPECT_FALSE(TreeBuilderInsertPayload(mRepo, root->mTreeBuilder, N(last), Bytes(bytes)));
      }
      EXPECT_EQ(sink.LogsWithMessage("Invalid tree path").size(), 1u);
    }
    const git_oid id = FinalizeTreeBuilderNode(mRepo, root);
    EXPECT_EQ(Hex(id), Hex(Reference(c.sound)));
    std::string listing;
    for (const auto& [path, bytes] : c.sound) listing += (listing.empty() ? "" : "\n") + path;
    EXPECT_EQ(Git("ls-tree -r --name-only " + Hex(id)), listing);
  }
  ExpectFsckClean();
}

// The map is the caller's as well: a child put there by hand under a name
// libgit2 would cut fails the finalisation; it neither enters "d" nor takes
// the base tree's "d" out.
TEST_P(TreeNodeTest, HandMadeChildWithAZeroByteFailsTheRoot) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    bool empty;  // the child ends empty: its parent would remove the name
  };
  for (const Case& c : {Case{"entered", false}, Case{"removed", true}}) {
    SCOPED_TRACE(c.name);
    TreeBuilderNodePtr root = RootFrom({{"d/x", "x"}, {"top", "t"}});
    TreeBuilderNodePtr child = ConstructRootTreeBuilderNode(mRepo, GetTree(mRepo, root->mBaseTree, N("d")));
    if (c.empty) {
      ASSERT_EQ(git_treebuilder_remove(child->mTreeBuilder->mGitObj, "x"), 0);
    } else {
      ASSERT_TRUE(TreeBuilderInsertPayload(mRepo, child->mTreeBuilder, N("y"), Bytes("y")));
    }
    root->mChildren[N("d\0one"s)] = child;
    CaptureSink sink;
    const git_oid id = FinalizeTreeBuilderNode(mRepo, root);
    EXPECT_TRUE(git_oid_is_zero(&id));
    EXPECT_EQ(sink.LogsWithMessage("Tree entry name holds a zero byte").size(), 1u);
    EXPECT_EQ(root->mChildren.count(N("d\0one"s)), 1u);
    // The root's builder still holds the base tree's "d".
    EXPECT_EQ(git_treebuilder_entrycount(root->mTreeBuilder->mGitObj), 2u);
    ASSERT_NE(git_treebuilder_get(root->mTreeBuilder->mGitObj, "d"), nullptr);
    EXPECT_EQ(Hex(*git_tree_entry_id(git_treebuilder_get(root->mTreeBuilder->mGitObj, "d"))),
              Hex(Reference({{"x", "x"}})));
  }
}

// Runs inWork on a thread with a stack of inBytes.
void RunOnSmallStack(std::size_t inBytes, const std::function<void()>& inWork) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, inBytes), 0);
  pthread_t thread;
  auto body = [](void* inWork) -> void* {
    (*static_cast<const std::function<void()>*>(inWork))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, body, const_cast<std::function<void()>*>(&inWork)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

// An unfinalised node tree of any depth goes without exhausting the stack;
// a node the caller still holds keeps its own subtree.
TEST_P(TreeNodeTest, DeepNodeTreeIsReleasedOnASmallStack) {
  constexpr int kDepth = 100000;
  std::string path;
  for (int i = 0; i < kDepth; ++i) path += "d/";
  TreeBuilderNodePtr root = ConstructRootTreeBuilderNode(mRepo, TreePtr());
  ODBName leaf;
  ASSERT_TRUE(ConstructSubTreeBuilderNodeForPath(mRepo, root, N(path + "f"), leaf));
  TreeBuilderNodePtr held = ConstructSubTreeBuilderNodeForPath(mRepo, root, N(path.substr(0, kDepth)), leaf);
  ASSERT_TRUE(held);

  RunOnSmallStack(256 * 1024, [&root] { root.reset(); });
  int below = 0;
  for (TreeBuilderNode* n = held.get(); !n->mChildren.empty(); n = n->mChildren.begin()->second.get()) ++below;
  EXPECT_EQ(below, kDepth / 2);
  RunOnSmallStack(256 * 1024, [&held] { held.reset(); });
}

class TreeNodeStoreTest : public qeltest::StartedTest {};
using TreeNodeParallelTest = TreeNodeStoreTest;

// A directory whose tree cannot be written fails the whole finalisation; it
// is never taken for a directory that ended empty. A later finalisation
// retries what failed and gives the full tree.
TEST_F(TreeNodeStoreTest, FailedSubtreeWriteFailsTheRoot) {
  const FileMap base = {{"old/keep", "k"}, {"old/sub/f", "f"}, {"top", "t"}};
  const FileMap full = {{"old/keep", "k"}, {"old/sub/f", "f"}, {"old/sub/g", "g"},
                        {"top", "t"},      {"fresh/h", "h"},   {"fresh/deep/i", "i"}};
  struct Case {
    const char* name;
    const char* entry;  // a tree holding an entry of this name is refused
  };
  for (const Case& c : {Case{"directory from the base tree", "g"}, Case{"new directory", "h"},
                        Case{"new directory's subdirectory", "i"}, Case{"root", "top"}}) {
    qeltest::MemoryRepository memory;
    ASSERT_TRUE(memory.repo);
    const RepoPtr& repo = memory.repo;
    qeltest::MemoryOdb& store = memory.objects;
    TreeBuilderNodePtr root =
        ConstructRootTreeBuilderNode(repo, qeltest::LookupTree(repo, qeltest::WriteReferenceTree(repo->mGitObj, base)));
    for (const char* path : {"old/sub/g", "fresh/h", "fresh/deep/i"}) {
      ODBName leaf;
      TreeBuilderNodePtr node = ConstructSubTreeBuilderNodeForPath(repo, root, N(path), leaf);
      ASSERT_TRUE(TreeBuilderInsertPayload(repo, node->mTreeBuilder, leaf, Bytes(leaf.c_str())));
    }

    const std::string entry = c.entry;
    store.SetFailWrite([entry](git_object_t type, std::string_view data) {
      return type == GIT_OBJECT_TREE && qeltest::TreeDataHasEntry(data, entry);
    });
    {
      CaptureSink sink;
      const git_oid id = FinalizeTreeBuilderNode(repo, root);
      EXPECT_TRUE(git_oid_is_zero(&id)) << c.name;
      EXPECT_TRUE(git_oid_is_zero(&root->mOID)) << c.name;
      qeltest::ExpectOnlyGitError(sink, c.name, "test store refuses this write");
    }

    store.SetFailWrite(nullptr);
    const git_oid id = FinalizeTreeBuilderNode(repo, root);
    EXPECT_EQ(Hex(id), Hex(qeltest::WriteReferenceTree(repo->mGitObj, full))) << c.name;
    EXPECT_TRUE(root->mChildren.empty()) << c.name;
  }
}

// The first commit of a new repository goes through the same inserts: a
// payload name with a zero byte makes no commit, by either entry point,
// where it would have made a root of "x" with the second file's bytes.
TEST_F(TreeNodeStoreTest, FirstCommitRefusesPayloadNamesWithAZeroByte) {
  using namespace std::string_literals;
  namespace rb = RopeBackends;
  qeltest::TempDir temp;
  ODBPayloadVector payloads;
  for (const auto& [name, bytes] : FileMap{{"keep", "k"}, {"x\0one"s, "1"}, {"x\0two"s, "2"}})
    payloads.emplace_back(N(name), Bytes(bytes));
  const Signature author(N("Ada"), N("ada@example.com"));

  {
    SCOPED_TRACE("loose");
    RepoPtr repo;
    CommitPtr commit;
    CaptureSink sink;
    EXPECT_FALSE(InitRepository(qelcore::filesupport::Dir(qeltest::U16(temp.Sub("loose.git"))), payloads, author,
                                author, "first", repo, commit));
    EXPECT_FALSE(commit);
    EXPECT_EQ(sink.LogsWithMessage("Tree entry name holds a zero byte").size(), 1u);
    EXPECT_NE(qeltest::Run("git --git-dir=" + qeltest::ShellQuote(temp.Sub("loose.git")) +
                           " rev-parse -q --verify HEAD").exitCode,
              0);
  }
  {
    SCOPED_TRACE("rope");
    rb::BinderP binder;
    RepoPtr repo;
    CommitPtr commit;
    CaptureSink sink;
    try {
      rb::InitRepository(qelcore::filesupport::Dir(qeltest::U16(temp.Sub("rope.git"))), qelcore::filesupport::File(),
                         payloads, author, author, "first", binder, repo, commit);
      ADD_FAILURE() << "no error";
    } catch (const qelcore::config::qel_exception& e) {
      EXPECT_EQ(e.Key(), "$$$/private/qelstorage/InitRepositoryTreeBuilderFailure") << e.what();
    }
    EXPECT_FALSE(commit);
    EXPECT_EQ(sink.LogsWithMessage("Tree entry name holds a zero byte").size(), 1u);
    // HEAD of the rope file names a branch that has no commit.
    ASSERT_TRUE(repo);
    git_oid head;
    EXPECT_NE(git_reference_name_to_id(&head, repo->mGitObj, "HEAD"), 0);
  }
}

// Every directory path of a tree with the given fan-out and depth, each holding one file.
FileMap WideDeepTree(int inFanOut, int inDepth) {
  FileMap files;
  std::vector<std::string> level = {""};
  for (int d = 0; d < inDepth; ++d) {
    std::vector<std::string> next;
    for (const std::string& parent : level)
      for (int i = 0; i < inFanOut; ++i) {
        const std::string dir = parent + "d" + std::to_string(i) + "/";
        files[dir + "f"] = dir;
        next.push_back(dir);
      }
    level.swap(next);
  }
  return files;
}

// A tree of small folders with some large ones inside: the large ones are
// written by tasks of their own, the small ones beneath them in batches.
// Large enough for the parallel road on two CPUs.
FileMap MixedTree() {
  FileMap files = WideDeepTree(4, 3);
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      for (int f = 0; f < 200; ++f) {
        const std::string dir = "d" + std::to_string(a) + "/d" + std::to_string(b) + "/";
        files[dir + "file" + std::to_string(f)] = dir + std::to_string(f);
      }
  return files;
}

// inOuter folders (d1, d2, ...) of inInner folders (d0, d1, ...) of one file each.
FileMap GridTree(int inOuter, int inInner) {
  FileMap files;
  for (int a = 1; a <= inOuter; ++a)
    for (int b = 0; b < inInner; ++b) {
      const std::string dir = "d" + std::to_string(a) + "/d" + std::to_string(b) + "/";
      files[dir + "f"] = dir;
    }
  return files;
}

// Finalised on one thread or several as the shape makes worth it, a tree has
// the same root as a serial build and as git's own write-tree. Small folders
// only are written on the calling thread alone (threads queueing for
// libgit2's lock would be slower), and so are large folders that are written
// one after the other (one folder above small ones) or that the small ones
// outweigh; large folders side by side on several. A child node that the
// caller holds keeps its builder and its id.
TEST_F(TreeNodeParallelTest, TreesMatchSerialBuildAndGitWhateverTheThreads) {
  struct Case {
    const char* name;
    FileMap files;
    bool parallel;
  };
  const Case cases[] = {
      {"2800 folders of one file and seven folders", WideDeepTree(7, 4), false},
      {"small folders around 16 folders of 200 files", MixedTree(), true},
      {"one folder of 1100 folders of one file", GridTree(1, 1100), false},
      {"8 folders of 150 folders of one file", GridTree(8, 150), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Which threads write is the scheduler's choice: on a loaded machine one
    // worker may drain every task. The parallel case gets a few fresh builds
    // to show a second writer; every other check holds on each of them.
    std::size_t writers = 0;
    for (int attempt = 0; attempt < (c.parallel ? 5 : 1) && writers < 2; ++attempt) {
      qeltest::MemoryRepository memory;
      ASSERT_TRUE(memory.repo);
      const RepoPtr& repo = memory.repo;
      qeltest::MemoryOdb& store = memory.objects;

      TreeBuilderNodePtr root = ConstructRootTreeBuilderNode(repo, TreePtr());
      for (const auto& [path, bytes] : c.files) {
        ODBName leaf;
        TreeBuilderNodePtr node = ConstructSubTreeBuilderNodeForPath(repo, root, N(path), leaf);
        ASSERT_TRUE(TreeBuilderInsertPayload(repo, node->mTreeBuilder, leaf, Bytes(bytes)));
      }
      ODBName leaf;
      const TreeBuilderNodePtr held = ConstructSubTreeBuilderNodeForPath(repo, root, N("d1/d2/"), leaf);
      const std::size_t heldEntries = git_treebuilder_entrycount(held->mTreeBuilder->mGitObj) + held->mChildren.size();

      store.ResetTreeWriters();
      const git_oid id = FinalizeTreeBuilderNode(repo, root);
      ASSERT_FALSE(git_oid_is_zero(&id));
      writers = store.TreeWriterThreadCount();
      if (!c.parallel) {
        EXPECT_EQ(writers, 1u);
      }
      EXPECT_EQ(Hex(id), Hex(qeltest::WriteReferenceTree(repo->mGitObj, c.files)));
      EXPECT_TRUE(root->mChildren.empty());
      ASSERT_TRUE(held->mTreeBuilder);
      EXPECT_EQ(git_treebuilder_entrycount(held->mTreeBuilder->mGitObj), heldEntries);
      FileMap under;
      for (const auto& [path, bytes] : c.files)
        if (path.rfind("d1/d2/", 0) == 0) under[path.substr(6)] = bytes;
      EXPECT_EQ(Hex(held->mOID), Hex(qeltest::WriteReferenceTree(repo->mGitObj, under)));

      const std::string work = memory.temp.Sub("work");
      for (const auto& [path, bytes] : c.files) {
        boost::filesystem::create_directories(boost::filesystem::path(work + "/" + path).parent_path());
        qeltest::WriteFile(work + "/" + path, bytes);
      }
      auto written = qeltest::Run("cd " + qeltest::ShellQuote(work) +
                                  " && git init -q . && git add -A && git write-tree");
      ASSERT_EQ(written.exitCode, 0) << written.output;
      EXPECT_EQ(qeltest::Trim(written.output), Hex(id));
    }
    if (c.parallel && std::thread::hardware_concurrency() > 1) {
      EXPECT_GT(writers, 1u);
    }
  }
}

// A failed write in the parallel cut, in a folder of a batch or in one with a
// task of its own, fails the root; the next finalisation retries it.
TEST_F(TreeNodeParallelTest, FailedWriteInParallelFinalisationIsRetried) {
  FileMap files = MixedTree();
  files["d2/d1/d0/in-a-batch"] = "small";
  files["d0/d3/in-a-task"] = "large";
  for (const char* refused : {"in-a-batch", "in-a-task"}) {
    SCOPED_TRACE(refused);
    qeltest::MemoryRepository memory;
    ASSERT_TRUE(memory.repo);
    const RepoPtr& repo = memory.repo;
    TreeBuilderNodePtr root = ConstructRootTreeBuilderNode(repo, TreePtr());
    for (const auto& [path, bytes] : files) {
      ODBName leaf;
      TreeBuilderNodePtr node = ConstructSubTreeBuilderNodeForPath(repo, root, N(path), leaf);
      ASSERT_TRUE(TreeBuilderInsertPayload(repo, node->mTreeBuilder, leaf, Bytes(bytes)));
    }
    const std::string entry = refused;
    memory.objects.SetFailWrite([entry](git_object_t type, std::string_view data) {
      return type == GIT_OBJECT_TREE && qeltest::TreeDataHasEntry(data, entry);
    });
    {
      CaptureSink sink;
      const git_oid failed = FinalizeTreeBuilderNode(repo, root);
      EXPECT_TRUE(git_oid_is_zero(&failed));
      EXPECT_TRUE(git_oid_is_zero(&root->mOID));
      qeltest::ExpectOnlyGitError(sink, refused, "test store refuses this write");
    }
    memory.objects.SetFailWrite(nullptr);
    const git_oid id = FinalizeTreeBuilderNode(repo, root);
    EXPECT_EQ(Hex(id), Hex(qeltest::WriteReferenceTree(repo->mGitObj, files)));
    EXPECT_TRUE(root->mChildren.empty());
  }
}

// Many callers at once, each walking and finalising a tree of its own in one
// repository, as the stores do when they build first commits.
TEST_P(TreeNodeTest, ConcurrentFinalisationsOfSeparateTrees) {
  constexpr int kThreads = 8;
  std::vector<FileMap> contents(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    contents[t] = WideDeepTree(3, 3);
    contents[t]["own/" + std::to_string(t)] = "thread " + std::to_string(t);
  }
  std::vector<std::string> ids(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      TreeBuilderNodePtr root = ConstructRootTreeBuilderNode(mRepo, TreePtr());
      for (const auto& [path, bytes] : contents[t]) {
        ODBName leaf;
        TreeBuilderNodePtr node = ConstructSubTreeBuilderNodeForPath(mRepo, root, N(path), leaf);
        if (!TreeBuilderInsertPayload(mRepo, node->mTreeBuilder, leaf, Bytes(bytes))) ++failures;
      }
      ids[t] = Hex(FinalizeTreeBuilderNode(mRepo, root));
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ids[t], Hex(Reference(contents[t]))) << t;
  ExpectFsckClean();
}

QS_INSTANTIATE_OVER_GIT_STORES(TreeNodeTest);

}  // namespace
