// Branches with backup branches, and commit writing on them.
//
// Invariants:
//  - A branch is the reference "refs/heads/" + its short name. Every name from
//    the caller is checked as a branch name before any reference call:
//    libgit2 does not validate names on every road (a removal of "x.lock"
//    would delete another writer's lock file), and "HEAD" or "-x" would make
//    references git itself refuses as branches. The check is git's own rule:
//    libgit2's, and on top of it no DEL byte (libgit2 lets it pass, git cannot
//    read such a reference) and no NUL inside the name (libgit2 would see
//    only the text before it).
//  - An empty backup name means there is no backup branch.
//  - Reading a branch ends in one of four states: found; missing (the
//    repository holds no such reference, confirmed by listing it); damaged
//    (the reference itself is unreadable or names an object that does not
//    exist); failed (anything else, such as an I/O error). Only missing and
//    damaged lead to the backup, from which the branch is then restored; a
//    failed read refuses the call, so a reference that may still be sound is
//    never overwritten.
//  - A branch whose read failed is remembered, per repository folder, until
//    it reads again: libgit2 caches a packed-refs file it could not parse as
//    empty, after which the branch reads as "not found". Such a branch is
//    never taken as missing (which would start a history without parent).
//  - A branch is created, moved or removed only by a compare-and-swap on what
//    the writer read (the zero id for "does not exist yet"); of several
//    writers from one state, one wins and the others get the failure value.
//    The commit object is written first; a loser leaves it unreferenced. A
//    reference that cannot be read has no value to compare: it is removed
//    only under the store's lock on it (a libgit2 transaction), while it
//    still cannot be read there, so a branch that another writer restored
//    and committed on meanwhile is never removed. A repair that loses goes
//    on from the branch as it then reads.
//  - The backup follows without ever being removed while it reads (a damaged
//    one is removed as a damaged branch is, then made anew), and never moves
//    back behind a commit that a concurrent writer already put there.
//  - A commit is written only with signatures that git can store.
//  - Every git_reference, iterator and transaction received is freed before
//    return.
#include "common/Diagnostics.h"
#include "src/GitCall.h"
#include "src/GitHandles.h"
#include "src/GitOps/SignatureCheck.h"

#include <qelstorage/Git.h>

#include <qelcore/Memory.h>
#include <qelcore/Strings.h>

#include <git2.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qelstorage::git {
namespace {

constexpr const char kHeadsPrefix[] = "refs/heads/";
// How often the backup's compare-and-swap is tried against concurrent writers.
constexpr int kBackupAttempts = 50;

// "refs/heads/" + the characters libgit2 will see of inName.
qelcore::UTF8String BranchReference(const ODBName& inName) {
  qelcore::UTF8String reference(kHeadsPrefix);
  reference.append(inName.c_str());
  return reference;
}

bool HasBackup(const ODBName& inBackup) { return inBackup.size() != 0; }

// False, with a record, when inName is not a name git accepts for a branch.
bool CheckBranchName(const ODBName& inName, const char* inRole) {
  int valid = 0;
  if (QS_GIT_CALL(git_branch_name_is_valid(&valid, inName.c_str())) != 0) return false;
  if (std::strlen(inName.c_str()) != inName.size() || std::strchr(inName.c_str(), '\x7f')) valid = 0;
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

// Points inReference at inId only if it still names inExpected (the zero id:
// only if it does not exist). The result of libgit2, recorded unless quiet.
int SwapReference(const RepoPtr& inRepo, const char* inReference, const git_oid& inId, const git_oid& inExpected,
                  const char* inLogMessage) {
  git_reference* reference = nullptr;
  const int result = QS_GIT_CALL(git_reference_create_matching(&reference, inRepo->mGitObj, inReference, &inId, 1,
                                                              &inExpected, inLogMessage));
  git_reference_free(reference);
  return result;
}

CommitPtr LookupCommit(const RepoPtr& inRepo, const git_oid& inOID) {
  git_commit* commit = nullptr;
  if (QS_GIT_CALL(git_commit_lookup(&commit, inRepo->mGitObj, &inOID)) != 0) return CommitPtr();
  return detail::MakeRecycled<Commit>(commit);
}

enum class BranchState { kFound, kMissing, kDamaged, kFailed };

// A failure of libgit2's reference layer is damage of the reference itself
// (a corrupt loose or packed file, a loop of symbolic references); any other
// class (the system, memory, a store) may pass.
BranchState ClassifyReadFailure() {
  const git_error* error = git_error_last();
  return error && error->klass == GIT_ERROR_REFERENCE ? BranchState::kDamaged : BranchState::kFailed;
}

// Branches whose last read failed, by repository folder and reference name,
// with what that read found (see the invariants).
class UnreadableBranches {
 public:
  using KeyText = qelcore::UTF8String;
  static KeyText Key(const RepoPtr& inRepo, const char* inReference) {
    const char* folder = git_repository_path(inRepo->mGitObj);
    KeyText key(folder ? folder : std::to_string(reinterpret_cast<std::uintptr_t>(inRepo->mGitObj)).c_str());
    key += '\0';
    key += inReference;
    return key;
  }
  std::optional<BranchState> Find(const KeyText& inKey) {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mStates.find(inKey);
    return it == mStates.end() ? std::nullopt : std::optional<BranchState>(it->second);
  }
  void Remember(const KeyText& inKey, BranchState inState) {
    std::lock_guard<std::mutex> lock(mMutex);
    mStates[inKey] = inState;
  }
  void Forget(const KeyText& inKey) {
    std::lock_guard<std::mutex> lock(mMutex);
    mStates.erase(inKey);
  }

 private:
  std::mutex mMutex;
  std::map<KeyText, BranchState, std::less<KeyText>, qelcore::allocator::STLAllocator<std::pair<const KeyText, BranchState>>>
      mStates;
};

UnreadableBranches& Unreadable() {
  static UnreadableBranches* sBranches = new UnreadableBranches();  // never destroyed: used until exit
  return *sBranches;
}

// After a lookup said "not found": missing when a listing of the repository's
// references confirms it; a listing that fails, or that names the branch, is
// a reference the repository holds but cannot read.
BranchState ConfirmMissing(const RepoPtr& inRepo, const char* inReference) {
  git_reference_iterator* iterator = nullptr;
  if (QS_GIT_CALL(git_reference_iterator_glob_new(&iterator, inRepo->mGitObj, inReference)) != 0)
    return ClassifyReadFailure();
  BranchState state = BranchState::kMissing;
  const char* name = nullptr;
  int result;
  while ((result = QS_GIT_CLEARED(git_reference_next_name(&name, iterator))) == 0)
    if (std::strcmp(name, inReference) == 0) state = BranchState::kDamaged;
  if (result != GIT_ITEROVER) {
    detail::RecordGitResult(result, nullptr, __FILE__, __LINE__, __PRETTY_FUNCTION__);
    state = ClassifyReadFailure();
  }
  git_reference_iterator_free(iterator);
  return state;
}

// The commit at inReference, with the state of the read (see the invariants).
// outNamed is set when the reference reads but names an object the
// repository does not hold: the value a restore swaps it from.
BranchState ReadBranch(const RepoPtr& inRepo, const char* inReference, CommitPtr& outCommit,
                       std::optional<git_oid>* outNamed = nullptr) {
  const UnreadableBranches::KeyText key = UnreadableBranches::Key(inRepo, inReference);
  git_oid id;
  const int result = QS_GIT_CALL(git_reference_name_to_id(&id, inRepo->mGitObj, inReference));
  BranchState state;
  if (result == 0) {
    Unreadable().Forget(key);
    outCommit = LookupCommit(inRepo, id);
    if (outCommit) return BranchState::kFound;
    // A reference to an object the repository does not hold is damaged; an
    // object there that is no commit, or a store that failed, is not.
    git_odb* odb = nullptr;
    if (QS_GIT_CALL(git_repository_odb(&odb, inRepo->mGitObj)) != 0) return BranchState::kFailed;
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    const int header = QS_GIT_CLEARED(git_odb_read_header(&size, &type, odb, &id));
    git_odb_free(odb);
    if (header != GIT_ENOTFOUND) return BranchState::kFailed;
    if (outNamed) *outNamed = id;
    return BranchState::kDamaged;
  }
  if (result == GIT_ENOTFOUND) {
    if (const std::optional<BranchState> remembered = Unreadable().Find(key)) return *remembered;
    state = ConfirmMissing(inRepo, inReference);
    if (state == BranchState::kMissing) return state;
  } else {
    state = ClassifyReadFailure();
  }
  Unreadable().Remember(key, state);
  return state;
}

// Removes a reference that does not resolve, by compare-and-swap on what it
// holds, so that a branch another writer restored (and committed on)
// meanwhile stays: a symbolic one is deleted only while it names the target
// read here; one that cannot even be read only under the store's lock on it,
// and only while it still cannot be read there. True when the reference is
// gone, or libgit2 finds none (a creation from "does not exist" then
// decides); false when it reads now, changed, or could not be removed.
bool RemoveUnresolvable(const RepoPtr& inRepo, const char* inReference) {
  git_reference* found = nullptr;
  const int read = QS_GIT_CLEARED(git_reference_lookup(&found, inRepo->mGitObj, inReference));
  if (read == 0) {
    // A direct reference reads as an id: restored meanwhile, not ours to touch.
    int removed = GIT_EMODIFIED;
    if (git_reference_type(found) == GIT_REFERENCE_SYMBOLIC) removed = QS_GIT_CALL(git_reference_delete(found));
    git_reference_free(found);
    return removed == 0 || removed == GIT_ENOTFOUND;
  }
  if (read == GIT_ENOTFOUND) return true;
  if (ClassifyReadFailure() != BranchState::kDamaged) return false;  // the branch's read reported it

  // Unreadable: nothing to compare with but its state, so it is checked again
  // under the lock that every writer of the reference takes.
  git_transaction* transaction = nullptr;
  if (QS_GIT_CALL(git_transaction_new(&transaction, inRepo->mGitObj)) != 0) return false;
  bool removed = false;
  if (QS_GIT_CALL(git_transaction_lock_ref(transaction, inReference)) == 0) {
    const int again = QS_GIT_CLEARED(git_reference_lookup(&found, inRepo->mGitObj, inReference));
    git_reference_free(found);
    if (again == GIT_ENOTFOUND) {
      removed = true;
    } else if (again != 0 && ClassifyReadFailure() == BranchState::kDamaged) {
      removed = QS_GIT_CALL(git_transaction_remove(transaction, inReference)) == 0 &&
                QS_GIT_CALL(git_transaction_commit(transaction)) == 0;
    } else if (again != 0) {
      detail::RecordGitResult(again, nullptr, __FILE__, __LINE__, __PRETTY_FUNCTION__);
    }
  }
  git_transaction_free(transaction);  // releases the lock when nothing was committed
  return removed;
}

// Re-creates a missing or damaged branch at the backup's commit; false when
// another writer got there first or it cannot be written. Every change is a
// compare-and-swap on what the read found: a reference that names a missing
// object is swapped from that id; one that does not resolve is removed only
// while it still does not (see RemoveUnresolvable); the branch is then
// created only where none exists.
bool RestoreBranch(const RepoPtr& inRepo, const char* inReference, BranchState inState,
                   const std::optional<git_oid>& inNamed, const git_commit* inCommit) {
  git_oid expected{};  // zero: "does not exist"
  if (inNamed) {
    expected = *inNamed;
  } else if (inState == BranchState::kDamaged && !RemoveUnresolvable(inRepo, inReference)) {
    return false;
  }
  qelcore::UTF8String message("branch: Created from ");
  message.append(OIDToImmutableString(git_commit_id(inCommit)).c_str());
  if (SwapReference(inRepo, inReference, *git_commit_id(inCommit), expected, message.c_str()) != 0) return false;
  Unreadable().Forget(UnreadableBranches::Key(inRepo, inReference));
  return true;
}

// The commit at the branch, or, when the branch is missing or damaged, at the
// backup, from which the branch is then restored. outFailed tells a failure
// (a branch that cannot be read, a damaged branch without a readable backup,
// a restore that did not happen) from a branch that is simply not there
// (empty result, outFailed false). Names are checked by the callers.
CommitPtr InternalGetCommitForBranch(const RepoPtr& inRepo, const ODBName& inBranch, const ODBName& inBackup,
                                     bool& outFailed) {
  outFailed = false;
  const qelcore::UTF8String reference = BranchReference(inBranch);
  CommitPtr commit;
  std::optional<git_oid> named;
  const BranchState state = ReadBranch(inRepo, reference.c_str(), commit, &named);
  if (state == BranchState::kFound) return commit;
  if (state == BranchState::kFailed || !HasBackup(inBackup)) {
    outFailed = state != BranchState::kMissing;
    return CommitPtr();
  }
  const qelcore::UTF8String backupReference = BranchReference(inBackup);
  const BranchState backupState = ReadBranch(inRepo, backupReference.c_str(), commit);
  if (backupState != BranchState::kFound) {
    // Neither there: a new branch. A damaged branch without its backup, or
    // a backup that cannot be read, is a failure.
    outFailed = state == BranchState::kDamaged || backupState != BranchState::kMissing;
    return CommitPtr();
  }
  if (RestoreBranch(inRepo, reference.c_str(), state, named, commit->Get())) return commit;
  // Lost to another writer, who may have committed on the branch already:
  // the branch as it reads now is where to go on from. Otherwise the
  // backup's commit is returned all the same, and a writer fails at its own
  // swap.
  CommitPtr now;
  if (ReadBranch(inRepo, reference.c_str(), now) == BranchState::kFound) return now;
  return commit;
}

// Whether the object database holds inID; false, unreported, when it cannot say.
bool HoldsObject(const RepoPtr& inRepo, const git_oid& inID) {
  git_odb* odb = nullptr;
  if (QS_GIT_CLEARED(git_repository_odb(&odb, inRepo->mGitObj)) != 0) return false;
  const bool holds = git_odb_exists(odb, &inID) == 1;
  git_odb_free(odb);
  return holds;
}

// Moves the backup to inCommit, by compare-and-swap on what it holds: unless
// it holds inCommit already or a later commit of a concurrent writer. A
// damaged backup is removed as a damaged branch is (RemoveUnresolvable) and
// made anew; one that cannot be read for another reason is left, reported.
void MoveBackup(const RepoPtr& inRepo, const ODBName& inBackup, const git_commit* inCommit) {
  const qelcore::UTF8String reference = BranchReference(inBackup);
  const git_oid* target = git_commit_id(inCommit);
  const git_oid* parent = git_commit_parentcount(inCommit) ? git_commit_parent_id(inCommit, 0) : nullptr;
  qelcore::UTF8String message("branch: backup of ");
  message.append(OIDToImmutableString(target).c_str());
  for (int attempt = 0; attempt < kBackupAttempts; ++attempt) {
    git_oid current{};
    const int read = QS_GIT_CLEARED(git_reference_name_to_id(&current, inRepo->mGitObj, reference.c_str()));
    if (read == 0) {
      if (git_oid_equal(&current, target)) return;
      // The backup normally holds the parent; anything else may be a later
      // commit that another writer put on the branch and its backup first.
      // A backup naming an object the repository lacks is damaged and swapped
      // from (libgit2's graph walk would also leak on it).
      if (!(parent && git_oid_equal(&current, parent)) && HoldsObject(inRepo, current) &&
          git_graph_descendant_of(inRepo->mGitObj, &current, target) == 1)
        return;
    } else if (read != GIT_ENOTFOUND) {
      detail::RecordGitResult(read, nullptr, __FILE__, __LINE__, __PRETTY_FUNCTION__);
      // Damaged: removed while it still does not resolve, then made anew.
      if (ClassifyReadFailure() == BranchState::kDamaged && RemoveUnresolvable(inRepo, reference.c_str())) continue;
      return;
    }
    git_reference* moved = nullptr;
    const int result = QS_GIT_CLEARED(git_reference_create_matching(&moved, inRepo->mGitObj, reference.c_str(),
                                                                    target, 1, &current, message.c_str()));
    git_reference_free(moved);
    if (result == 0) return;
    if (result == GIT_ELOCKED) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // another writer is moving it right now
    } else if (result != GIT_EMODIFIED) {
      detail::RecordGitResult(result, nullptr, __FILE__, __LINE__, __PRETTY_FUNCTION__);
      return;
    }
  }
  QS_RECORD(4, "Backup branch not moved: it kept changing or stayed locked", {"name", inBackup.c_str()});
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

  // The object first, without moving any reference: the branch moves below
  // only if it still holds the parent (or still does not exist).
  git_oid id;
  const git_commit* parents[1] = {parent ? parent->Get() : nullptr};
  if (QS_GIT_CALL(git_commit_create(&id, inRepo->mGitObj, nullptr, inAuthor, inCommitter, nullptr, inMessage,
                                    inTree->mGitObj, parent ? 1 : 0, parents)) != 0)
    return CommitPtr();
  CommitPtr commit = LookupCommit(inRepo, id);
  if (!commit) return commit;

  const git_oid zero{};
  const char* summary = git_commit_summary(commit->Get());
  qelcore::UTF8String message(parent ? "commit: " : "commit (initial): ");
  message.append(summary ? summary : "");
  const qelcore::UTF8String reference = BranchReference(inBranch);
  if (SwapReference(inRepo, reference.c_str(), id, parent ? *git_commit_id(parent->Get()) : zero, message.c_str()) != 0)
    return CommitPtr();  // another writer moved or made the branch first

  // A backup that cannot follow is reported; the commit stands.
  if (HasBackup(inBackupBranch)) MoveBackup(inRepo, inBackupBranch, commit->Get());
  return commit;
}

CommitPtr WriteCommitWithRevision(const RepoPtr& inRepo, const ODBName& inRevision, const Signature& inAuthor,
                                  const Signature& inCommitter, const char* inMessage, const ODBName& inBranch,
                                  const ODBName& inBackupBranch) {
  if (!CheckRepository(inRepo) || !CheckBranchNames(inBranch, inBackupBranch)) return CommitPtr();
  TreePtr tree = GetTreeAtRevision(inRepo, inRevision);
  if (!detail::Holds(tree)) return CommitPtr();
  return WriteCommit(inRepo, tree, inAuthor, inCommitter, inMessage, inBranch, inBackupBranch);
}

}  // namespace qelstorage::git
