// The rope store's entry points over real folders: a new repository with its
// skeleton and first commit (copied into a plain loose repository that git
// checks), reopening, the read-only and empty-file cases, existing
// repositories whose own HEAD, branches and configuration stay, the
// one-writer rule, the first commit's errors, unfinished last blocks, and
// the change check of a file open read-write.
#include "rope/RopeRepoSupport.h"

#include <qelstorage/Git.h>
#include <qelstorage/RopeBackends.h>
#include <qelstorage/RopeErrors.h>

#include <qelcore/Diagnostics.h>
#include <qelcore/TestSink.h>

#include <git2.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>
#include <stdexcept>
#include <string>
#include <vector>

namespace qeltest {
namespace {

namespace rb = qelstorage::git::RopeBackends;
using qelcore::filesupport::Access;
using qelcore::filesupport::Dir;
using qelcore::filesupport::File;
using qelstorage::git::CommitPtr;
using qelstorage::git::ODBPayloadVector;
using qelstorage::git::RepoPtr;
using qelstorage::git::Signature;

qelcore::utility::ImmutableString N(const char* inText) { return qelcore::utility::ImmutableString::Create(inText); }

Signature Author() { return Signature(N("Ada"), N("ada@example.com")); }

ODBPayloadVector Payloads(const std::vector<std::pair<const char*, std::string>>& inFiles) {
  ODBPayloadVector payloads;
  for (const auto& [name, bytes] : inFiles)
    payloads.emplace_back(N(name), qelcore::allocator::RecycledMemory::CreateCopy(bytes.data(), bytes.size()));
  return payloads;
}

std::string Git(const std::string& inGitDir, const std::string& inArgs) {
  const CommandResult r = Run("git --git-dir=" + ShellQuote(inGitDir) + " " + inArgs + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << "git " << inArgs << ":\n" << r.output;
  return r.output;
}

// Every object reachable from inCommit, copied from the rope repository into
// the loose object store of inLooseDir, with "main" pointing at the commit.
void CopyCommitInto(const RepoPtr& inRope, const git_oid& inCommit, const std::string& inLooseDir) {
  git_repository* loose = nullptr;
  ASSERT_EQ(git_repository_init(&loose, inLooseDir.c_str(), 1), 0);
  git_odb* from = nullptr;
  git_odb* to = nullptr;
  ASSERT_EQ(git_repository_odb(&from, inRope->mGitObj), 0);
  ASSERT_EQ(git_repository_odb(&to, loose), 0);
  std::vector<git_oid> pending{inCommit};
  while (!pending.empty()) {
    const git_oid id = pending.back();
    pending.pop_back();
    git_odb_object* object = nullptr;
    ASSERT_EQ(git_odb_read(&object, from, &id), 0) << git_oid_tostr_s(&id);
    git_oid written;
    EXPECT_EQ(git_odb_write(&written, to, git_odb_object_data(object), git_odb_object_size(object),
                            git_odb_object_type(object)),
              0);
    EXPECT_TRUE(git_oid_equal(&written, &id));
    if (git_odb_object_type(object) == GIT_OBJECT_COMMIT) {
      git_commit* commit = nullptr;
      ASSERT_EQ(git_commit_lookup(&commit, inRope->mGitObj, &id), 0);
      pending.push_back(*git_commit_tree_id(commit));
      git_commit_free(commit);
    } else if (git_odb_object_type(object) == GIT_OBJECT_TREE) {
      git_tree* tree = nullptr;
      ASSERT_EQ(git_tree_lookup(&tree, inRope->mGitObj, &id), 0);
      for (std::size_t i = 0; i < git_tree_entrycount(tree); ++i)
        pending.push_back(*git_tree_entry_id(git_tree_entry_byindex(tree, i)));
      git_tree_free(tree);
    }
    git_odb_object_free(object);
  }
  git_reference* main = nullptr;
  EXPECT_EQ(git_reference_create(&main, loose, "refs/heads/main", &inCommit, 1, nullptr), 0);
  git_reference_free(main);
  EXPECT_EQ(git_repository_set_head(loose, "refs/heads/main"), 0);
  git_odb_free(from);
  git_odb_free(to);
  git_repository_free(loose);
}

std::string Symbolic(const RepoPtr& inRepo, const char* inName) {
  git_reference* ref = nullptr;
  if (git_reference_lookup(&ref, inRepo->mGitObj, inName) != 0) return "<missing>";
  const std::string target = git_reference_type(ref) == GIT_REFERENCE_SYMBOLIC ? git_reference_symbolic_target(ref)
                                                                               : git_oid_tostr_s(git_reference_target(ref));
  git_reference_free(ref);
  return target;
}

class EntryPointsTest : public RopeGitTest {};

// A new folder becomes a bare rope repository: description, loose skeleton
// that git accepts on its own, one HEAD block; the first commit's objects,
// copied into a plain repository, pass git's check and read back.
TEST_F(EntryPointsTest, ANewRepositoryAndItsFirstCommitAreWhatGitReads) {
  const std::string gitDir = mTemp.Sub("project.git");
  rb::BinderP binder;
  RepoPtr repo;
  CommitPtr commit;
  const std::string big(20000, 'x');
  rb::InitRepository(Dir(U16(gitDir)), File(),
                     Payloads({{"notes.txt", "hello rope\n"}, {"big.bin", big}, {"empty", ""}}), Author(), Author(),
                     "first", binder, repo, commit);
  ASSERT_TRUE(binder && repo && commit);
  EXPECT_EQ(binder->mKnownFileSize, 0u);
  EXPECT_EQ(binder->mNextBlockOffset, 0u);
  EXPECT_TRUE(rb::HasRopeFile(Dir(U16(gitDir))));
  EXPECT_TRUE(rb::HasRopeBackend(repo->mGitObj));
  EXPECT_EQ(ReadFile(gitDir + "/description"), "rope repo");

  // The folder alone, without the rope backends: the skeleton.
  Git(gitDir, "fsck --strict");
  EXPECT_EQ(Git(gitDir, "rev-parse main"), std::string(rb::skeleton::kFirstCommitID) + "\n");
  EXPECT_EQ(ReadFile(gitDir + "/HEAD"), "ref: refs/heads/main\n");

  // The rope file: HEAD first, then blobs, tree, commit, and main moved by the commit.
  const std::vector<WalkedBlock> blocks = WalkFile(gitDir + "/projectdata.rope");
  ASSERT_GE(blocks.size(), 7u);
  EXPECT_EQ(blocks.front().name, "HEAD");
  EXPECT_EQ(blocks.front().target, "refs/heads/main");
  EXPECT_EQ(blocks.back().name, "refs/heads/main");
  EXPECT_TRUE(git_oid_equal(&blocks.back().oid, git_commit_id(*commit)));
  EXPECT_EQ(Symbolic(repo, "HEAD"), "refs/heads/main");

  const std::string loose = mTemp.Sub("loose.git");
  CopyCommitInto(repo, *git_commit_id(*commit), loose);
  Git(loose, "fsck --strict --no-dangling");
  EXPECT_EQ(Git(loose, "cat-file -p main:notes.txt"), "hello rope\n");
  EXPECT_EQ(Git(loose, "cat-file -p main:big.bin"), big);
  EXPECT_EQ(Git(loose, "log --format=%s%n%an main"), "first\nAda\n");
}

// Reopening reads every block: the sizes the binder records, the commit on
// HEAD, and new writes after it.
TEST_F(EntryPointsTest, ReopeningScansTheWholeFile) {
  const std::string gitDir = mTemp.Sub("project.git");
  std::string commitID;
  {
    rb::BinderP binder;
    RepoPtr repo;
    CommitPtr commit;
    rb::InitRepository(Dir(U16(gitDir)), File(), Payloads({{"a.txt", "A"}}), Author(), Author(), "one", binder,
                       repo, commit);
    commitID = git_oid_tostr_s(git_commit_id(*commit));
  }
  const std::uint64_t size = ReadFile(gitDir + "/projectdata.rope").size();
  rb::BinderP binder;
  RepoPtr repo;
  rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
  EXPECT_EQ(binder->mKnownFileSize, size);
  EXPECT_EQ(binder->mNextBlockOffset, size);
  EXPECT_EQ(Symbolic(repo, "refs/heads/main"), commitID);
  qelstorage::git::TreePtr tree = qelstorage::git::GetTreeAtRevision(repo, N("HEAD"));
  qelstorage::git::BlobPtr blob = qelstorage::git::GetBlob(repo, tree, N("a.txt"));
  ASSERT_TRUE(blob);
  EXPECT_EQ(std::string(static_cast<const char*>(blob->Buffer()), blob->Size()), "A");
  // The file was not appended to by opening it (it already has HEAD).
  EXPECT_EQ(ReadFile(gitDir + "/projectdata.rope").size(), size);
}

// A rope file of another name is used as given; the skeleton still goes to
// the repository folder, and HasRopeFile counts the default name only.
TEST_F(EntryPointsTest, ARopeFileOfAnotherName) {
  const std::string gitDir = mTemp.Sub("project.git");
  rb::BinderP binder;
  RepoPtr repo;
  rb::OpenRepository(Dir(U16(gitDir)), File(U16(gitDir + "/rope")), binder, repo);
  EXPECT_FALSE(rb::HasRopeFile(Dir(U16(gitDir))));
  ASSERT_EQ(WalkFile(gitDir + "/rope").size(), 1u);
  Git(gitDir, "fsck --strict");
}

// Read-only: a missing file raises and nothing is made or installed; an
// existing file is read but never written, FlushFile included.
TEST_F(EntryPointsTest, ReadOnlyOpensNeverWrite) {
  const std::string gitDir = mTemp.Sub("plain.git");
  qeltest::Run("git init -q --bare " + ShellQuote(gitDir));
  RepoPtr repo = qelstorage::git::OpenRepository(Dir(U16(gitDir)));
  ASSERT_TRUE(repo);
  try {
    rb::ConstructBinderAndSetBackends(repo, Access::kReadOnly);
    ADD_FAILURE() << "a read-only open of a missing rope file succeeded";
  } catch (const rb::GitError& e) {
    EXPECT_EQ(e.Code(), GIT_ENOTFOUND);
  }
  EXPECT_FALSE(rb::HasRopeFile(Dir(U16(gitDir))));
  EXPECT_FALSE(rb::HasRopeBackend(repo->mGitObj));

  const std::string ropeDir = mTemp.Sub("rope.git");
  {
    rb::BinderP binder;
    RepoPtr writer;
    rb::OpenRepository(Dir(U16(ropeDir)), File(), binder, writer);
  }
  const std::string before = ReadFile(ropeDir + "/projectdata.rope");
  RepoPtr reader = qelstorage::git::OpenRepository(Dir(U16(ropeDir)));
  rb::BinderP binder = rb::ConstructBinderAndSetBackends(reader, Access::kReadOnly);
  EXPECT_EQ(Symbolic(reader, "HEAD"), "refs/heads/main");
  git_oid id;
  EXPECT_EQ(qelstorage::git::WriteBlob(reader, "in memory only", 14, id), 0);
  EXPECT_TRUE(qelstorage::git::GetBlob(reader, qelstorage::git::OIDToImmutableString(&id)));
  rb::FlushFile(binder);
  EXPECT_EQ(ReadFile(ropeDir + "/projectdata.rope"), before);
}

// An empty rope file (a stop right after its creation) gets its first HEAD
// block when opened read-write, and none when read-only.
TEST_F(EntryPointsTest, AnEmptyRopeFileGetsItsHeadReadWriteOnly) {
  const std::string gitDir = mTemp.Sub("project.git");
  qeltest::Run("git init -q --bare " + ShellQuote(gitDir));
  WriteFile(gitDir + "/projectdata.rope", "");
  {
    RepoPtr repo = qelstorage::git::OpenRepository(Dir(U16(gitDir)));
    rb::BinderP binder = rb::ConstructBinderAndSetBackends(repo, Access::kReadOnly);
    EXPECT_EQ(Symbolic(repo, "HEAD"), "<missing>");
    EXPECT_EQ(ReadFile(gitDir + "/projectdata.rope"), "");
  }
  rb::BinderP binder;
  RepoPtr repo;
  rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
  EXPECT_EQ(Symbolic(repo, "HEAD"), "refs/heads/main");
  const std::vector<WalkedBlock> blocks = WalkFile(gitDir + "/projectdata.rope");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].name, "HEAD");
}

// A repository with its own HEAD and branches gets a rope file and nothing
// else: its HEAD, branch files and objects stay byte for byte.
TEST_F(EntryPointsTest, AnExistingRepositoryKeepsItsHeadAndBranches) {
  const std::string gitDir = mTemp.Sub("existing.git");
  const std::string work = mTemp.Sub("work");
  qeltest::Run("git init -q -b work " + ShellQuote(work) + " && cd " + ShellQuote(work) +
      " && echo x > f && git add f && git commit -qm c && git branch other && git clone -q --bare . " +
      ShellQuote(gitDir));
  const std::string head = ReadFile(gitDir + "/HEAD");
  const std::string refs = Git(gitDir, "show-ref");
  ASSERT_EQ(head, "ref: refs/heads/work\n");

  RepoPtr repo = qelstorage::git::OpenRepository(Dir(U16(gitDir)));
  rb::BinderP binder = rb::ConstructBinderAndSetBackends(repo, Access::kReadWrite);
  EXPECT_TRUE(rb::HasRopeFile(Dir(U16(gitDir))));
  EXPECT_EQ(WalkFile(gitDir + "/projectdata.rope").size(), 1u);
  EXPECT_EQ(ReadFile(gitDir + "/HEAD"), head);
  EXPECT_EQ(Git(gitDir, "show-ref"), refs);
  EXPECT_NE(qeltest::Run("git --git-dir=" + ShellQuote(gitDir) + " cat-file -e " + rb::skeleton::kFirstCommitID).exitCode, 0)
      << "no skeleton commit in a repository that has its own";
  Git(gitDir, "fsck --strict");
}

// Opening an existing repository read-write changes none of its own files:
// its configuration keeps its bytes and its mode, and is not written at all
// (nor is its description), for
// a repository the rope store made and for ones git made, with settings and
// modes of their own; so does a second open, refused while the first holds
// the file.
TEST_F(EntryPointsTest, OpeningAnExistingRepositoryLeavesItsConfiguration) {
  struct Case {
    const char* name;
    std::string setUp;  // shell commands run on the folder $R, after it is made as told
    bool madeByRopeStore;
  };
  const Case cases[] = {
      {"made by the rope store", "", true},
      {"made by git", "git init -q --bare \"$R\"", false},
      {"git's, with settings of its own and mode 600",
       "git init -q --bare \"$R\" && git --git-dir=\"$R\" config user.name Ada && "
       "git --git-dir=\"$R\" config core.bare false && chmod 600 \"$R/config\"",
       false},
      {"git's, with an executable config", "git init -q --bare \"$R\" && chmod 755 \"$R/config\"", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string gitDir = mTemp.Sub("repo" + std::to_string(n++) + ".git");
    if (c.madeByRopeStore) {
      rb::BinderP binder;
      RepoPtr repo;
      rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
    } else {
      const CommandResult made = qeltest::Run("R=" + ShellQuote(gitDir) + "; " + c.setUp + " 2>&1");
      ASSERT_EQ(made.exitCode, 0) << made.output;
    }
    // Bytes and mode, and the file itself untouched: one written anew (a
    // rename over it) or whose mode was changed and changed back is not left
    // as it was, even with the same bytes and mode in the end.
    const auto state = [&](const char* inName) {
      struct stat st {};
      EXPECT_EQ(::stat((gitDir + "/" + inName).c_str(), &st), 0);
      return std::make_tuple(ReadFile(gitDir + "/" + inName), st.st_mode, st.st_ino, st.st_ctim.tv_sec,
                             st.st_ctim.tv_nsec);
    };
    const auto config = state("config"), description = state("description");
    for (int open = 0; open < 3; ++open) {
      rb::BinderP binder;
      RepoPtr repo;
      rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
      EXPECT_TRUE(git_repository_is_bare(repo->mGitObj));
      rb::BinderP second;
      RepoPtr secondRepo;
      EXPECT_THROW(rb::OpenRepository(Dir(U16(gitDir)), File(), second, secondRepo), std::runtime_error);
      EXPECT_EQ(state("config"), config) << "open " << open;
      EXPECT_EQ(state("description"), description);
    }
    Git(gitDir, "fsck --strict");
  }
}

// A maker killed inside libgit2's initialisation of a new folder leaves the
// lock file of what it was writing, and libgit2 refuses that folder from then
// on. The next read-write opener, which holds the rope file's lock as every
// maker does, removes it and makes the repository; the lock file of a
// repository that is there (a git of the host's writing its configuration)
// stays.
TEST_F(EntryPointsTest, WhatAKilledCreationLeftDoesNotStopTheNextOpen) {
  struct Case {
    const char* name;
    std::string setUp;  // shell commands run on the folder $R
    const char* lockFile;
    bool lockStays;
  };
  // What the kills of a creation were seen to leave: the skeleton without HEAD.
  const std::string partial = "git init -q --bare \"$R\" && rm \"$R/HEAD\" && ";
  const Case cases[] = {
      {"killed while writing the configuration",
       partial + "printf '[core]\\n' > \"$R/config\" && cp \"$R/config\" \"$R/config.lock\"", "config.lock", false},
      {"killed while writing HEAD", partial + "echo 'ref: refs/heads/ma' > \"$R/HEAD.lock\"", "HEAD.lock", false},
      {"a repository whose configuration git is writing",
       "git init -q --bare \"$R\" && cp \"$R/config\" \"$R/config.lock\"", "config.lock", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string gitDir = mTemp.Sub("killed" + std::to_string(n++) + ".git");
    const CommandResult made = qeltest::Run("R=" + ShellQuote(gitDir) + "; " + c.setUp + " 2>&1");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    {
      rb::BinderP binder;
      RepoPtr repo;
      ASSERT_NO_THROW(rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo));
      EXPECT_TRUE(git_repository_is_bare(repo->mGitObj));
    }
    struct stat st {};
    EXPECT_EQ(::lstat((gitDir + "/" + c.lockFile).c_str(), &st) == 0, c.lockStays);
    if (!c.lockStays) Git(gitDir, "fsck --strict");
  }
}

// One writer per file: a second read-write open of the same file in this
// process is refused with the writer's lock error, and the first goes on.
TEST_F(EntryPointsTest, ASecondWriterOfTheSameFileIsRefused) {
  const std::string gitDir = mTemp.Sub("project.git");
  rb::BinderP first;
  RepoPtr firstRepo;
  rb::OpenRepository(Dir(U16(gitDir)), File(), first, firstRepo);
  rb::BinderP second;
  RepoPtr secondRepo;
  try {
    rb::OpenRepository(Dir(U16(gitDir)), File(), second, secondRepo);
    ADD_FAILURE() << "a second writer was let in";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("flock"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(second);
  git_oid id;
  EXPECT_EQ(qelstorage::git::WriteBlob(firstRepo, "still writing", 13, id), 0);
  EXPECT_EQ(WalkFile(gitDir + "/projectdata.rope").size(), 2u);
  // Read-only openers beside the writer are fine.
  RepoPtr reader = qelstorage::git::OpenRepository(Dir(U16(gitDir)));
  EXPECT_TRUE(rb::ConstructBinderAndSetBackends(reader, Access::kReadOnly));
}

// The first commit's errors: nothing to commit, and a name git refuses.
// The repository and binder are handed out all the same; the commit is not.
TEST_F(EntryPointsTest, FirstCommitErrors) {
  struct Case {
    const char* what;
    ODBPayloadVector payloads;
    const char* key;  // the error's key, or null for the git error of the zero tree
  };
  ODBPayloadVector nullData;
  nullData.emplace_back(N("skipped"), qelstorage::git::ConstRecycledMemoryPtr());
  const Case cases[] = {
      {"no payloads", {}, nullptr},
      {"only empty pointers", nullData, nullptr},
      {"a slash in a name", Payloads({{"a/b", "x"}}), "$$$/private/qelstorage/InitRepositoryTreeBuilderFailure"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string gitDir = mTemp.Sub("p" + std::to_string(n++) + ".git");
    qelcore::testing::CaptureSink sink;
    rb::BinderP binder;
    RepoPtr repo;
    CommitPtr commit;
    try {
      rb::InitRepository(Dir(U16(gitDir)), File(), c.payloads, Author(), Author(), "m", binder, repo, commit);
      ADD_FAILURE() << "no error";
    } catch (const qelcore::config::qel_exception& e) {
      const std::string expected = c.key ? c.key : "$$$/private/qelstorage/badGitOperation";
      EXPECT_EQ(e.Key(), expected) << e.what();
      if (c.key) {
        EXPECT_NE(std::string(e.what()).find(gitDir), std::string::npos) << e.what();
      }
    }
    EXPECT_TRUE(binder && repo);
    EXPECT_FALSE(commit);
    bool zeroTreeAsserted = false;
    for (const auto& a : sink.Assertions()) zeroTreeAsserted |= a.text == "!git_oid_is_zero(&rootTreeOID)";
    EXPECT_EQ(zeroTreeAsserted, c.key == nullptr);
  }
}

// Read-write change checks: this process is the file's only writer, so its
// own blocks are never read again (a deletion of ours read back would fail)
// and the check only records the new size.
TEST_F(EntryPointsTest, ChangeChecksOfTheWriterReadNothingTwice) {
  const std::string gitDir = mTemp.Sub("project.git");
  rb::BinderP binder;
  RepoPtr repo;
  rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
  EXPECT_TRUE(rb::CheckForFileChangesOnDisk(binder) == false);
  git_oid id;
  ASSERT_EQ(qelstorage::git::WriteBlob(repo, "x", 1, id), 0);
  git_reference* ref = nullptr;
  ASSERT_EQ(git_reference_create(&ref, repo->mGitObj, "refs/heads/gone", &id, 0, nullptr), 0);
  ASSERT_EQ(git_reference_delete(ref), 0);
  git_reference_free(ref);
  const std::uint64_t size = ReadFile(gitDir + "/projectdata.rope").size();
  EXPECT_FALSE(rb::CheckForFileChangesOnDisk(binder));
  EXPECT_EQ(binder->mKnownFileSize, size);
  EXPECT_EQ(binder->mNextBlockOffset, 0u);
  EXPECT_FALSE(rb::CheckForFileChangesOnDisk(binder));
  float percent = 0;
  qelcore::UTF8String message;
  EXPECT_FALSE(rb::CheckForRecoveryInfo(binder, &percent, &message));
}

// A file damaged near its end is repaired while opening: the binder keeps
// the size before the cut, the first change check finds the clean end at the
// cut, and the repair is reported once.
TEST_F(EntryPointsTest, ARepairWhileOpeningIsReportedOnce) {
  const std::string gitDir = mTemp.Sub("project.git");
  {
    rb::BinderP binder;
    RepoPtr repo;
    rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
    for (int i = 0; i < 20; ++i) {
      const std::string bytes = "object " + std::to_string(i);
      git_oid id;
      ASSERT_EQ(qelstorage::git::WriteBlob(repo, bytes.data(), bytes.size(), id), 0);
    }
  }
  const std::string path = gitDir + "/projectdata.rope";
  const std::string whole = ReadFile(path);
  const std::vector<WalkedBlock> blocks = WalkFile(path);
  WriteFile(path, whole.substr(0, whole.size() - 3));  // the last block loses its end
  rb::BinderP binder;
  RepoPtr repo;
  rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
  EXPECT_EQ(binder->mKnownFileSize, whole.size() - 3);
  EXPECT_EQ(binder->mNextBlockOffset, blocks.back().start);
  EXPECT_EQ(ReadFile(path).size(), blocks.back().start);
  float percent = 0;
  qelcore::UTF8String message;
  ASSERT_TRUE(rb::CheckForRecoveryInfo(binder, &percent, &message));
  EXPECT_GT(percent, 0.0f);
  EXPECT_EQ(ReadFile(qelcore::string::UTF8toStdString(message)), whole.substr(0, whole.size() - 3));
  EXPECT_FALSE(rb::CheckForRecoveryInfo(binder, &percent, &message));
  EXPECT_FALSE(rb::CheckForFileChangesOnDisk(binder));
  EXPECT_EQ(binder->mKnownFileSize, blocks.back().start);
  // The repaired file is written on at its cut.
  git_oid id;
  ASSERT_EQ(qelstorage::git::WriteBlob(repo, "after", 5, id), 0);
  EXPECT_EQ(WalkFile(path).size(), blocks.size());
}


// Damage in the first block: in a large file it is found within the first
// 5 % read, too early to repair, and fails the open with the damage error (no
// binder, the file untouched, the repository keeps the rope backends it was
// given); in a small one the repair cuts the file to nothing, and the empty
// file gets its first HEAD block again.
TEST_F(EntryPointsTest, DamageInTheFirstBlock) {
  for (const bool large : {true, false}) {
    SCOPED_TRACE(large ? "large file" : "small file");
    const std::string gitDir = mTemp.Sub(large ? "large.git" : "small.git");
    {
      rb::BinderP binder;
      RepoPtr repo;
      rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
      std::string data(large ? 300000 : 100, '\0');
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
      git_oid id;
      ASSERT_EQ(qelstorage::git::WriteBlob(repo, data.data(), data.size(), id), 0);
    }
    const std::string path = gitDir + "/projectdata.rope";
    std::string bytes = ReadFile(path);
    bytes[0] = 'X';  // the HEAD block's magic
    WriteFile(path, bytes);
    rb::BinderP binder;
    RepoPtr repo;
    try {
      rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
      EXPECT_FALSE(large) << "damage was not reported";
    } catch (const qelcore::config::qel_exception& e) {
      EXPECT_TRUE(large) << e.what();
      EXPECT_EQ(e.Key(), "$$$/qelstorage/damagedRopeBlockError") << e.what();
    }
    ASSERT_TRUE(repo);
    EXPECT_TRUE(rb::HasRopeBackend(repo->mGitObj));
    if (large) {
      EXPECT_FALSE(binder);
      EXPECT_EQ(ReadFile(path), bytes);
    } else {
      ASSERT_TRUE(binder);
      EXPECT_EQ(binder->mNextBlockOffset, 0u);
      float percent = 0;
      qelcore::UTF8String copy;
      ASSERT_TRUE(rb::CheckForRecoveryInfo(binder, &percent, &copy));
      EXPECT_EQ(percent, 100.0f);
      EXPECT_EQ(ReadFile(qelcore::string::UTF8toStdString(copy)), bytes);
      const std::vector<WalkedBlock> blocks = WalkFile(path);
      ASSERT_EQ(blocks.size(), 1u);
      EXPECT_EQ(blocks[0].name, "HEAD");
      EXPECT_EQ(Symbolic(repo, "HEAD"), "refs/heads/main");
    }
  }
}

// A writer stopped early inside a large block leaves a file that ends inside
// it after little was read: that unfinished last block is cut all the same.
// Damage of the same step with sound blocks after it (a size field that runs
// past the end) is refused instead, and nothing is cut.
TEST_F(EntryPointsTest, AnUnfinishedLastBlockIsCutHoweverLittleWasRead) {
  for (const bool soundBlocksFollow : {false, true}) {
    SCOPED_TRACE(soundBlocksFollow ? "sound blocks follow" : "unfinished last block");
    const std::string gitDir = mTemp.Sub(soundBlocksFollow ? "follow.git" : "last.git");
    {
      rb::BinderP binder;
      RepoPtr repo;
      rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
      std::string data(400000, '\0');
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
      git_oid id;
      ASSERT_EQ(qelstorage::git::WriteBlob(repo, data.data(), data.size(), id), 0);
      for (int i = 0; soundBlocksFollow && i < 3; ++i) {
        const std::string more = "more " + std::to_string(i);
        ASSERT_EQ(qelstorage::git::WriteBlob(repo, more.data(), more.size(), id), 0);
      }
    }
    const std::string path = gitDir + "/projectdata.rope";
    const std::vector<WalkedBlock> blocks = WalkFile(path);
    std::string bytes = ReadFile(path);
    if (soundBlocksFollow) {
      // The big block's stored size (the forward VarInt just before its
      // stored bytes) made larger than the file, in as many bytes: the parser
      // finds the block running past the end before it has read 5 %.
      const std::size_t length = rb::MakeForwardVarInt(blocks[1].storedSize).size();
      std::uint64_t low = blocks[1].storedSize, high = std::uint64_t(1) << 62;  // the largest value of that length
      while (low < high) {
        const std::uint64_t mid = low + (high - low + 1) / 2;
        if (rb::MakeForwardVarInt(mid).size() <= length) low = mid; else high = mid - 1;
      }
      ASSERT_GT(low, bytes.size());
      const rb::VarInt v = rb::MakeForwardVarInt(low);
      bytes.replace(blocks[1].dataOffset - length, length, std::string(v.begin(), v.end()));
    } else {
      bytes.resize(blocks[1].start + 1000);  // 1000 of its 400,000 bytes written
    }
    WriteFile(path, bytes);
    rb::BinderP binder;
    RepoPtr repo;
    try {
      rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
      EXPECT_FALSE(soundBlocksFollow) << "a cut that loses sound blocks was made";
    } catch (const qelcore::config::qel_exception& e) {
      EXPECT_TRUE(soundBlocksFollow) << e.what();
      EXPECT_NE(std::string(e.what()).find("step 7"), std::string::npos) << e.what();
    }
    if (soundBlocksFollow) {
      EXPECT_EQ(ReadFile(path), bytes);
    } else {
      ASSERT_TRUE(binder);
      EXPECT_EQ(ReadFile(path).size(), blocks[1].start);
      EXPECT_EQ(Symbolic(repo, "HEAD"), "refs/heads/main");
    }
  }
}

// A large object whose bytes do not compress and hold block markers (here a
// copy of the rope file itself, sound blocks and all), left unfinished at
// points inside it: its head is sound and says it runs past the end, so it
// is cut as the unfinished last block whatever its payload holds, with the
// damaged file kept, and everything written before it reads back.
TEST_F(EntryPointsTest, AnUnfinishedBlockIsCutWhateverItsPayloadHolds) {
  const std::string base = mTemp.Sub("base.git");
  std::vector<std::pair<git_oid, std::string>> before;
  {
    rb::BinderP binder;
    RepoPtr repo;
    rb::OpenRepository(Dir(U16(base)), File(), binder, repo);
    for (const std::string& text : {std::string("one"), std::string(3000, 'c'), std::string("three")}) {
      git_oid id;
      ASSERT_EQ(qelstorage::git::WriteBlob(repo, text.data(), text.size(), id), 0);
      before.emplace_back(id, text);
    }
    git_reference* ref = nullptr;
    ASSERT_EQ(git_reference_create(&ref, repo->mGitObj, "refs/heads/kept", &before[0].first, 1, nullptr), 0);
    git_reference_free(ref);
    const std::string copy = ReadFile(base + "/projectdata.rope");
    std::mt19937 random(29);
    std::string blob(600000, '\0');
    for (char& c : blob) c = static_cast<char>(random());
    for (std::size_t at = 10000; at + copy.size() < blob.size(); at += 150000) blob.replace(at, copy.size(), copy);
    git_oid id;
    ASSERT_EQ(qelstorage::git::WriteBlob(repo, blob.data(), blob.size(), id), 0);
  }
  const std::string whole = ReadFile(base + "/projectdata.rope");
  const std::vector<WalkedBlock> blocks = WalkBlocks(whole);
  const WalkedBlock& big = blocks.back();
  const std::string marker(rb::kBlockStartMarker.begin(), rb::kBlockStartMarker.end());
  const std::size_t firstInside = whole.find(marker, big.dataOffset);
  ASSERT_LT(firstInside, big.end) << "the stored bytes hold block markers";
  // The end of the first sound block of the copy inside.
  const std::size_t copiedBlockEnd = firstInside + blocks[0].end;

  const struct {
    const char* name;
    std::size_t end;  // where the file ends
  } cases[] = {
      {"inside a marker in the payload", firstInside + 5},
      {"just after a marker in the payload", firstInside + marker.size()},
      {"at the end of a sound block inside the payload", copiedBlockEnd},
      {"halfway", big.start + (big.end - big.start) / 2},
      {"one byte short", big.end - 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.end, big.start);
    ASSERT_LT(c.end, big.end);
    const std::string gitDir = mTemp.Sub("cut" + std::to_string(n++) + ".git");
    ASSERT_EQ(qeltest::Run("cp -r " + ShellQuote(base) + " " + ShellQuote(gitDir)).exitCode, 0);
    const std::string path = gitDir + "/projectdata.rope";
    WriteFile(path, whole.substr(0, c.end));
    ASSERT_LT(big.dataOffset * 100, c.end * 5) << "under 5 % read when the end is met";

    rb::BinderP binder;
    RepoPtr repo;
    ASSERT_NO_THROW(rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo));
    EXPECT_EQ(ReadFile(path), whole.substr(0, big.start));
    float percent = 0;
    qelcore::UTF8String copy;
    ASSERT_TRUE(rb::CheckForRecoveryInfo(binder, &percent, &copy));
    EXPECT_EQ(ReadFile(qelcore::string::UTF8toStdString(copy)), whole.substr(0, c.end));
    for (const auto& [id, text] : before) {
      qelstorage::git::BlobPtr blob = qelstorage::git::GetBlob(repo, qelstorage::git::OIDToImmutableString(&id));
      ASSERT_TRUE(blob);
      EXPECT_EQ(std::string(static_cast<const char*>(blob->Buffer()), blob->Size()), text);
    }
    EXPECT_EQ(Symbolic(repo, "refs/heads/kept"), git_oid_tostr_s(&before[0].first));
    EXPECT_EQ(WalkFile(path).size(), blocks.size() - 1);
  }
}

// Read-only, a file whose last block is incomplete after three whole ones
// (a writer in the middle of a block) opens: the scan stops at that block,
// says so, and the next change check starts with it.
TEST_F(EntryPointsTest, AReadOnlyOpenStopsBeforeAnIncompleteLastBlock) {
  const std::string gitDir = mTemp.Sub("project.git");
  {
    rb::BinderP binder;
    RepoPtr repo;
    rb::OpenRepository(Dir(U16(gitDir)), File(), binder, repo);
    for (const char* text : {"one", "two", "three"}) {
      git_oid id;
      ASSERT_EQ(qelstorage::git::WriteBlob(repo, text, std::strlen(text), id), 0);
    }
  }
  const std::string path = gitDir + "/projectdata.rope";
  const std::vector<WalkedBlock> blocks = WalkFile(path);
  ASSERT_EQ(blocks.size(), 4u);
  const std::string whole = ReadFile(path);
  WriteFile(path, whole.substr(0, blocks[3].start + 10));
  qelcore::testing::CaptureSink sink;
  RepoPtr repo = qelstorage::git::OpenRepository(Dir(U16(gitDir)));
  rb::BinderP binder = rb::ConstructBinderAndSetBackends(repo, Access::kReadOnly);
  EXPECT_EQ(binder->mNextBlockOffset, blocks[3].start);
  EXPECT_EQ(binder->mKnownFileSize, blocks[3].start + 10);
  bool traced = false;
  for (const auto& t : sink.Traces())
    traced |= t.text.find("stopped by partial block #3 while reading into index.") != std::string::npos;
  EXPECT_TRUE(traced);
  // The rest of the block arrives: the change check reads it.
  WriteFile(path, whole);
  EXPECT_TRUE(rb::CheckForFileChangesOnDisk(binder));
  EXPECT_EQ(binder->mNextBlockOffset, whole.size());
  EXPECT_TRUE(qelstorage::git::GetBlob(repo, qelstorage::git::OIDToImmutableString(&blocks[3].oid)));
}

// A read-only opener's change checks run while its other threads read
// objects through it and a writer (another opener, as another process would
// be) appends: every object written before a check began is readable after
// it, with its bytes, and the readers never see a wrong one.
TEST_F(EntryPointsTest, ChangeChecksBesideReadersAndAWriter) {
  const std::string gitDir = mTemp.Sub("project.git");
  rb::BinderP writerBinder;
  RepoPtr writer;
  rb::OpenRepository(Dir(U16(gitDir)), File(), writerBinder, writer);
  RepoPtr reader = qelstorage::git::OpenRepository(Dir(U16(gitDir)));
  rb::BinderP readerBinder = rb::ConstructBinderAndSetBackends(reader, Access::kReadOnly);

  constexpr int kObjects = 300;
  auto bytesOf = [](int i) { return std::string(static_cast<std::size_t>(1 + (i * 97) % 3000), char('a' + i % 26)) + std::to_string(i); };
  std::mutex mutex;
  std::vector<std::string> written;  // ids, in writing order
  std::vector<int> visible;          // indexes a check has made readable
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, reads{0};

  std::thread writing([&] {
    for (int i = 0; i < kObjects; ++i) {
      const std::string bytes = bytesOf(i);
      git_oid id;
      if (qelstorage::git::WriteBlob(writer, bytes.data(), bytes.size(), id) != 0) ++wrong;
      std::lock_guard<std::mutex> lock(mutex);
      written.push_back(git_oid_tostr_s(&id));
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&, t] {
      std::mt19937 random(t);
      while (!done) {
        int i = -1;
        std::string id;
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (!visible.empty()) {
            i = visible[random() % visible.size()];
            id = written[static_cast<std::size_t>(i)];
          }
        }
        if (i < 0) {
          std::this_thread::yield();
          continue;
        }
        qelstorage::git::BlobPtr blob = qelstorage::git::GetBlob(reader, N(id.c_str()));
        if (!blob || std::string(static_cast<const char*>(blob->Buffer()), blob->Size()) != bytesOf(i)) ++wrong;
        ++reads;
      }
    });

  int checked = 0;
  for (bool writing_done = false; !writing_done;) {
    std::size_t before;
    {
      std::lock_guard<std::mutex> lock(mutex);
      before = written.size();
      writing_done = before == kObjects;
    }
    rb::CheckForFileChangesOnDisk(readerBinder);
    ++checked;
    std::vector<std::string> ids;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ids.assign(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(before));
    }
    for (std::size_t i = visible.size(); i < ids.size(); ++i) {
      EXPECT_TRUE(qelstorage::git::GetBlob(reader, N(ids[i].c_str()))) << "object " << i << " after check " << checked;
      std::lock_guard<std::mutex> lock(mutex);
      visible.push_back(static_cast<int>(i));
    }
  }
  done = true;
  writing.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(visible.size(), std::size_t(kObjects));
  EXPECT_GT(checked, 1);
}

}  // namespace
}  // namespace qeltest
