// Branches with backup branches, and commit writing on them.
//
// Invariants:
//  - A branch is the reference "refs/heads/" + its short name. Every name from
//    the caller is checked as such a reference name before any reference call:
//    libgit2 does not validate names on every road (a removal of "x.lock"
//    would delete another writer's lock file).
//  - An empty backup name means there is no backup branch.
//  - The backup is consulted, and the branch re-created from it, only when the
//    branch reference does not exist. Any other failure to read the branch is
//    a failure: falling back then could move the branch back to a backup that
//    lags behind it, and drop its newest commit.
//  - A branch is moved only by libgit2's update of the commit's reference, which
//    refuses when the tip is no longer the parent we resolved; so of two
//    writers from one tip the second fails and the first one's commit stays.
//  - The backup follows with one forced create: it is never removed first, so
//    there is no moment without a backup.
//  - A commit is written only with signatures that git can store.
//  - Every git_reference received is freed before return, on every path.
#include "common/Diagnostics.h"
#include "src/GitCall.h"
#include "src/GitHandles.h"
#include "src/GitOps/SignatureCheck.h"

#include <qelstorage/Git.h>

#include <qelcore/Memory.h>
#include <qelcore/Strings.h>

#include <git2.h>

namespace qelstorage::git {
namespace {

constexpr const char kHeadsPrefix[] = "refs/heads/";

// "refs/heads/" + the characters libgit2 will see of inName.
qelcore::UTF8String BranchReference(const ODBName& inName) {
  qelcore::UTF8String reference(kHeadsPrefix);
  reference.append(inName.c_str());
  return reference;
}

bool HasBackup(const ODBName& inBackup) { return inBackup.size() != 0; }

// False, with a record, when inName as "refs/heads/" + inName is not a reference name.
bool CheckBranchName(const ODBName& inName, const char* inRole) {
  qelcore::UTF8String reference = BranchReference(inName);
  int valid = 0;
  if (QS_GIT_CALL(git_reference_name_is_valid(&valid, reference.c_str())) != 0) return false;
  if (!valid) {
    QS_RECORD(4, "Invalid branch name", {"role", inRole}, {"name", inName.c_str()});
    return false;
  }
  return true;
}

bool CheckBranchNames(const ODBName& inBranch, const ODBName& inBackup) {
  return CheckBranchName(inBranch, "branch") && (!HasBackup(inBackup) || CheckBranchName(inBackup, "backup"));
}

// Callers pass an open repository; one that is not must not reach libgit2.
bool CheckRepository(const RepoPtr& inRepo) {
  if (detail::Holds(inRepo)) return true;
  QS_RECORD(4, "Repository handle holds no repository");
  return false;
}

// git_branch_create of inName at inCommit; false after a record.
bool CreateBranch(const RepoPtr& inRepo, const ODBName& inName, const git_commit* inCommit, int inForce) {
  git_reference* reference = nullptr;
  const int result = QS_GIT_CALL(git_branch_create(&reference, inRepo->mGitObj, inName.c_str(), inCommit, inForce));
  git_reference_free(reference);
  return result == 0;
}

CommitPtr LookupCommit(const RepoPtr& inRepo, const git_oid& inOID) {
  git_commit* commit = nullptr;
  if (QS_GIT_CALL(git_commit_lookup(&commit, inRepo->mGitObj, &inOID)) != 0) return CommitPtr();
  return detail::MakeRecycled<Commit>(commit);
}

// The commit at the branch, or, when the branch reference does not exist, at
// the backup, from which the branch is then re-created. outFailed tells a
// failure (a branch that exists but cannot be read, a missing commit) from a
// branch that is simply not there (empty result, outFailed false). Names are
// checked by the callers.
CommitPtr InternalGetCommitForBranch(const RepoPtr& inRepo, const ODBName& inBranch, const ODBName& inBackup,
                                     bool& outFailed) {
  outFailed = false;
  git_oid id;
  bool fromBackup = false;
  qelcore::UTF8String reference = BranchReference(inBranch);
  int result = QS_GIT_CALL(git_reference_name_to_id(&id, inRepo->mGitObj, reference.c_str()));
  if (result != 0) {
    if (result != GIT_ENOTFOUND) {
      outFailed = true;
      return CommitPtr();
    }
    if (!HasBackup(inBackup)) return CommitPtr();
    qelcore::UTF8String backupReference = BranchReference(inBackup);
    result = QS_GIT_CALL(git_reference_name_to_id(&id, inRepo->mGitObj, backupReference.c_str()));
    if (result != 0) {
      outFailed = result != GIT_ENOTFOUND;
      return CommitPtr();
    }
    fromBackup = true;
  }

  CommitPtr commit = LookupCommit(inRepo, id);
  if (!commit) {
    outFailed = true;
    return commit;
  }
  // Without force: the branch is re-created only if it is still missing; a
  // writer that created it meanwhile keeps its commit. The commit is returned
  // either way.
  if (fromBackup) CreateBranch(inRepo, inBranch, commit->Get(), 0);
  return commit;
}

}  // namespace

bool SetBranchToCommit(const RepoPtr& inRepo, const CommitPtr& inCommit, const ODBName& inBranch,
                       const ODBName& inBackupBranch) {
  if (!CheckRepository(inRepo)) return false;
  if (!detail::Holds(inCommit)) {
    QS_RECORD(4, "Commit handle holds no commit");
    return false;
  }
  if (!CheckBranchNames(inBranch, inBackupBranch)) return false;
  if (!CreateBranch(inRepo, inBranch, inCommit->Get(), 1)) return false;
  return !HasBackup(inBackupBranch) || CreateBranch(inRepo, inBackupBranch, inCommit->Get(), 1);
}

bool SwitchToBranch(const RepoPtr& inRepo, const ODBName& inBranch) {
  if (!CheckRepository(inRepo) || !CheckBranchName(inBranch, "branch")) return false;
  qelcore::UTF8String target = BranchReference(inBranch);
  git_reference* head = nullptr;
  const int result =
      QS_GIT_CALL(git_reference_symbolic_create(&head, inRepo->mGitObj, "HEAD", target.c_str(), 1, target.c_str()));
  git_reference_free(head);
  return result == 0;
}

CommitPtr GetCommitForBranch(const RepoPtr& inRepo, const ODBName& inBranch, const ODBName& inBackupBranch) {
  if (!CheckRepository(inRepo) || !CheckBranchNames(inBranch, inBackupBranch)) return CommitPtr();
  bool failed = false;
  return InternalGetCommitForBranch(inRepo, inBranch, inBackupBranch, failed);
}

CommitPtr WriteCommit(const RepoPtr& inRepo, const TreePtr& inTree, const Signature& inAuthor,
                      const Signature& inCommitter, const char* inMessage, const ODBName& inBranch,
                      const ODBName& inBackupBranch) {
  if (!detail::Holds(inTree)) return CommitPtr();
  // Everything that can refuse the call comes before the parent lookup, which may repair the branch.
  if (!CheckRepository(inRepo) || !CheckBranchNames(inBranch, inBackupBranch) ||
      !detail::CheckSignature(inAuthor, "author") || !detail::CheckSignature(inCommitter, "committer"))
    return CommitPtr();

  bool failed = false;
  CommitPtr parent = InternalGetCommitForBranch(inRepo, inBranch, inBackupBranch, failed);
  if (failed) return CommitPtr();

  git_oid id;
  const git_commit* parents[1] = {parent ? parent->Get() : nullptr};
  qelcore::UTF8String reference = BranchReference(inBranch);
  if (QS_GIT_CALL(git_commit_create(&id, inRepo->mGitObj, reference.c_str(), inAuthor, inCommitter, nullptr, inMessage,
                                    inTree->mGitObj, parent ? 1 : 0, parents)) != 0)
    return CommitPtr();

  CommitPtr commit = LookupCommit(inRepo, id);
  if (!commit) return commit;
  // A backup that cannot follow is reported; the commit stands.
  if (HasBackup(inBackupBranch)) CreateBranch(inRepo, inBackupBranch, commit->Get(), 1);
  return commit;
}

CommitPtr WriteCommitWithRevision(const RepoPtr& inRepo, const ODBName& inRevision, const Signature& inAuthor,
                                  const Signature& inCommitter, const char* inMessage, const ODBName& inBranch,
                                  const ODBName& inBackupBranch) {
  if (!CheckRepository(inRepo)) return CommitPtr();
  TreePtr tree = GetTreeAtRevision(inRepo, inRevision);
  if (!detail::Holds(tree)) return CommitPtr();
  return WriteCommit(inRepo, tree, inAuthor, inCommitter, inMessage, inBranch, inBackupBranch);
}

}  // namespace qelstorage::git
