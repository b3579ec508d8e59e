// Creating a bare repository with its first commit on HEAD's branch.
//
// Invariants:
//  - Signatures are checked before anything is written: a refused author or
//    committer leaves the folder and both out parameters as they were.
//  - Once the repository exists the repository out parameter holds it, also
//    when a later step fails; the commit out parameter changes only when every
//    step succeeded.
//  - Nothing written before a failure is removed; the first commit's objects
//    are written through libgit2's own storage of the new folder.
//  - HEAD's branch is created only where it does not exist yet, by a
//    compare-and-swap from "does not exist" after the commit object is
//    written: of several callers creating one folder at once, at most one
//    gets true, and the branch holds its commit; the others get false with
//    the record of the refused swap, their commits unreferenced. (libgit2's
//    own update of an unborn HEAD checks and writes in two steps, so a second
//    creator could overwrite the first one's reported commit.)
//  - No lock and no state of its own; the calling thread waits while the root
//    tree is written on the CPU-bound executor.
#include <qelstorage/Git.h>

#include "src/GitCall.h"
#include "src/GitHandles.h"
#include "src/GitOps/SignatureCheck.h"
#include "src/GitOps/TreeBuilders.h"

#include <qelcore/Diagnostics.h>
#include <qelcore/Strings.h>

#include <memory>
#include <utility>

namespace qelstorage::git {

namespace {

// How a root tree without entries is committed.
enum class EmptyRoot {
  kRefuse,       // no tree to commit: the lookup of the zero id fails
  kCommitEmpty,  // the empty tree is written and committed
};

// The empty tree's id, written into the repository; zero after a record.
git_oid WriteEmptyTree(const TreeBuilderPtr& inBuilder) {
  git_oid id = ZeroOID();
  if (QS_GIT_CALL(git_treebuilder_write(&id, inBuilder->mGitObj)) != 0) return ZeroOID();
  return id;
}

// Creates the branch HEAD names (HEAD itself when it names none) at
// inCommit, only if that reference does not exist yet; false after a record.
bool CreateHeadBranch(const RepoPtr& inRepo, git_commit* inCommit) {
  git_reference* head = nullptr;
  if (QS_GIT_CALL(git_reference_lookup(&head, inRepo->mGitObj, "HEAD")) != 0) return false;
  const qelcore::UTF8String name(git_reference_type(head) == GIT_REFERENCE_SYMBOLIC
                                     ? git_reference_symbolic_target(head)
                                     : git_reference_name(head));
  git_reference_free(head);

  const char* summary = git_commit_summary(inCommit);
  qelcore::UTF8String message("commit (initial): ");
  message.append(summary ? summary : "");
  const git_oid absent = ZeroOID();
  git_reference* created = nullptr;
  const int result = QS_GIT_CALL(git_reference_create_matching(&created, inRepo->mGitObj, name.c_str(),
                                                              git_commit_id(inCommit), 1, &absent, message.c_str()));
  git_reference_free(created);
  return result == 0;
}

bool CreateWithFirstCommit(const qelcore::filesupport::Dir& inFolder, const ODBPayloadVector& inPayloads,
                           const Signature& inAuthor, const Signature& inCommitter, const char* inMessage,
                           EmptyRoot inEmptyRoot, RepoPtr& outRepo, CommitPtr& outCommit) {
  if (!detail::CheckSignature(inAuthor, "author") || !detail::CheckSignature(inCommitter, "committer"))
    return false;

  git_repository_init_options options;
  git_repository_init_options_init(&options, GIT_REPOSITORY_INIT_OPTIONS_VERSION);
  options.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKDIR;

  const qelcore::UTF8String path = qelcore::string::UTF16to8(inFolder.FullPath());
  git_repository* created = nullptr;
  if (QS_GIT_CALL(git_repository_init_ext(&created, path.c_str(), &options)) != 0) return false;
  outRepo = std::make_shared<Wrap<git_repository>>(created);

  const TreeBuilderNodePtr root = ConstructRootTreeBuilderNode(outRepo, TreePtr());
  if (!root || !detail::Holds(root->mTreeBuilder)) return false;

  for (const ODBPayload& payload : inPayloads) {
    if (!payload.second) continue;
    if (!TreeBuilderInsertPayload(outRepo, root->mTreeBuilder, payload.first, payload.second)) return false;
  }

  git_oid rootTreeOID;
  if (inEmptyRoot == EmptyRoot::kCommitEmpty && git_treebuilder_entrycount(root->mTreeBuilder->mGitObj) == 0) {
    rootTreeOID = WriteEmptyTree(root->mTreeBuilder);
    if (git_oid_is_zero(&rootTreeOID)) return false;
  } else {
    rootTreeOID = FinalizeTreeBuilderNode(outRepo, root);
    QEL_ASSERT(!git_oid_is_zero(&rootTreeOID));
  }

  TreePtr tree = detail::MakeRecycled<Wrap<git_tree>>();
  if (QS_GIT_CALL(git_tree_lookup(&tree->mGitObj, outRepo->mGitObj, &rootTreeOID)) != 0) return false;

  // The object first, then HEAD's branch (see the invariants).
  git_oid commitOID;
  if (QS_GIT_CALL(git_commit_create(&commitOID, outRepo->mGitObj, nullptr, inAuthor, inCommitter, nullptr, inMessage,
                                    tree->mGitObj, 0, nullptr)) != 0)
    return false;

  git_commit* found = nullptr;
  if (QS_GIT_CALL(git_commit_lookup(&found, outRepo->mGitObj, &commitOID)) != 0) return false;
  CommitPtr commit = std::make_shared<Commit>(found);
  if (!CreateHeadBranch(outRepo, commit->Get())) return false;
  outCommit = std::move(commit);
  return true;
}

}  // namespace

bool InitRepository(const qelcore::filesupport::Dir& inFolder, const ODBPayloadVector& inPayloads,
                    const Signature& inAuthor, const Signature& inCommitter, const char* inMessage, RepoPtr& outRepo,
                    CommitPtr& outCommit) {
  return CreateWithFirstCommit(inFolder, inPayloads, inAuthor, inCommitter, inMessage, EmptyRoot::kRefuse, outRepo,
                               outCommit);
}

// Without payloads the first commit holds the empty tree, so the author,
// committer and message given here are kept and HEAD's branch is born.
RepoPtr InitRepository(const qelcore::filesupport::Dir& inFolder, const Signature& inAuthor,
                       const Signature& inCommitter, const char* inMessage) {
  RepoPtr repo;
  CommitPtr commit;
  if (!CreateWithFirstCommit(inFolder, ODBPayloadVector(), inAuthor, inCommitter, inMessage, EmptyRoot::kCommitEmpty,
                             repo, commit))
    return RepoPtr();
  return repo;
}

}  // namespace qelstorage::git
