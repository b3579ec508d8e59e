// The entry points that open and create rope repositories: installing the
// two rope backends on a repository, opening, scanning or creating its rope
// file, and a new repository's first commit.
//
// Failure design: these functions raise and undo nothing done before the
// failure; what is left behind is fixed by where the failure happens:
//  - before the object database is set on the repository: nothing installed
//    (a backend already made goes with its owner, the rope file with its last
//    reference);
//  - after it, before the reference database: the rope object backend stays,
//    the repository keeps its former reference database;
//  - after both (opening the writer or reader, the scan, the creation, the
//    first HEAD): both rope backends stay installed with whatever was indexed,
//    written or created; no binder is returned.
// A read-only open of a missing file, a rope file that is a symbolic link and
// a read-write opener while another holds the file are refused before
// anything is installed.
//
// Invariants:
//  - The new object and reference databases hold the rope backends alone:
//    no loose, pack or file-system backend reads beside them.
//  - Both backends are installed before the scan, so a thread using the
//    repository meanwhile sees the indexes as far as they are filled.
//  - A new rope file next to a repository that already has branches or a
//    born HEAD gets no loose skeleton: its own HEAD and branch files stay as
//    they are (removing the rope file gives the repository back unchanged).
//  - A rope file opened read-write always ends up with a HEAD: a new file
//    gets its first HEAD block, and so does an existing one whose blocks name
//    no HEAD (emptied by a stop right after its creation, or a repair at 0).
//  - Opening an existing repository changes none of its files (its
//    configuration above all, which libgit2 rewrites under its own lock when
//    it initialises a repository again): openers that race get the one-writer
//    refusal of the rope file's lock, never libgit2's lock error. A new
//    repository is initialised only while its rope file's name is locked, and
//    that lock passes to the rope file; under it, the lock files that a maker
//    killed inside the initialisation left are removed first.
#include <qelstorage/RopeBackends.h>

#include "common/Diagnostics.h"
#include "src/GitHandles.h"
#include "src/RopeFile/RopeFile.h"
#include "src/RopeFile/RopeFileWriter.h"
#include "src/RopeOdbBackend/RopeOdbBackend.h"
#include "src/RopeRefBackend/RopeRefdbBackend.h"
#include "src/RopeUtils/ThrowGitError.h"

#include <qelstorage/Git.h>
#include <qelstorage/RopeErrors.h>

#include <qelcore/Diagnostics.h>

#include <git2.h>
#include <git2/sys/odb_backend.h>
#include <git2/sys/refdb_backend.h>
#include <git2/sys/repository.h>

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

namespace qelstorage::git::RopeBackends {

namespace {

using qelcore::filesupport::Access;
using qelcore::filesupport::Dir;
using qelcore::filesupport::File;

constexpr const char* kOpenRepositoryNoRepoKey = "$$$/private/qelstorage/OpenRepositoryNoRepo=Invalid repository: repo:@0 rope:@1";
constexpr const char* kNoTreeBuilderKey = "$$$/private/qelstorage/InitRepositoryNoTreeBuilder=Invalid TreeBuilder: repo:@0 rope:@1";
constexpr const char* kTreeBuilderFailureKey =
    "$$$/private/qelstorage/InitRepositoryTreeBuilderFailure=Failed to insert payload in TreeBuilder: repo:@0 rope:@1";

constexpr int kObjectBackendPriority = 1000001;

[[noreturn]] void ThrowEntryPointError(const char* inKey, const Dir& inRepoDir, const File& inRopeFile) {
  qelcore::config::ThrowError(1, inKey, 0, 0, true, inRepoDir.FullPath(), inRopeFile.FullPath());
}

void Check(const char* inOperation, int inResult) {
  if (inResult != 0) ThrowGitError(inOperation, inResult);
}

// The git directory of the repository, without its trailing "/".
Dir GitDirOf(git_repository* inRepo) {
  std::string path = git_repository_path(inRepo);
  if (!path.empty() && path.back() == '/') path.pop_back();
  return Dir(qelcore::string::StdToUTF16String(path));
}

// True when the repository is as initialisation leaves it: HEAD unborn and
// no reference at all. Only then may the skeleton replace HEAD and add its
// branches. Asked of the repository's own reference database, before the
// rope one replaces it.
bool IsPristineRepository(git_repository* inRepo) {
  const int unborn = git_repository_head_unborn(inRepo);
  if (unborn < 0) ThrowGitError("git_repository_head_unborn(repo)", unborn);
  if (unborn == 0) return false;
  git_reference_iterator* iterator = nullptr;
  Check("git_reference_iterator_new(&iterator, repo)", git_reference_iterator_new(&iterator, inRepo));
  git_reference* ref = nullptr;
  const int next = git_reference_next(&ref, iterator);
  git_reference_free(ref);
  git_reference_iterator_free(iterator);
  if (next == GIT_ITEROVER) return true;
  if (next < 0) ThrowGitError("git_reference_next(&ref, iterator)", next);
  return false;
}

bool HasHead(RopeRefdbBackend& inBackend) {
  RefData head;
  return inBackend.mRefCache.ReadReference(RefName("HEAD"), &head);
}

// inCreationLock: the name's lock, when the caller took it to make the
// repository; the rope file keeps it.
BinderP ConstructFileAndBinderAndSetBackends(RepoPtr& ioRepo, const File& inRopeFile, Access inAccess,
                                             std::unique_ptr<RopeFileLock> inCreationLock = nullptr) {
  git_repository* repo = ioRepo->mGitObj;
  const Dir gitDir = GitDirOf(repo);
  // The rope file is shared by the binder and both backends; allocated with
  // its count through the core allocator like the store's other buffers.
  const RopeFilePtr ropeFile =
      inRopeFile == File()
          ? std::allocate_shared<RopeFile>(qelcore::allocator::STLAllocator<RopeFile>(), gitDir, inAccess)
          : std::allocate_shared<RopeFile>(qelcore::allocator::STLAllocator<RopeFile>(), gitDir, inRopeFile,
                                           inAccess);

  // Before anything is looked at or changed: a link is refused, and a
  // read-write opener takes the name's lock, so that whether the file exists,
  // what it holds and any repair of it are decided by the one writer.
  ropeFile->RefuseLink();
  if (inAccess == Access::kReadWrite) ropeFile->LockForWriting(std::move(inCreationLock));
  const bool exists = ropeFile->FileExists();
  if (!exists && inAccess != Access::kReadWrite)
    throw GitError(GIT_ENOTFOUND, "rope file '" + qelcore::string::UTF16toStdString(ropeFile->GetFile().FullPath()) +
                                      "' does not exist; a read-only open creates none");
  const bool writeSkeleton = !exists && IsPristineRepository(repo);

  Wrap<git_odb> newOdb;
  Check("git_odb_new(&newOdb.mGitObj)", git_odb_new(&newOdb.mGitObj));
  RopeOdbBackendPtr odbBackend(new RopeOdbBackend(ropeFile));
  Check("git_odb_add_backend(newOdb, backend, 1000001)",
        git_odb_add_backend(newOdb.mGitObj, &odbBackend->mParent, kObjectBackendPriority));
  RopeOdbBackend* const odb = odbBackend.release();  // the database owns it now
  Check("git_repository_set_odb(repo, newOdb)", git_repository_set_odb(repo, newOdb.mGitObj));

  RopeRefdbBackend* refdb = nullptr;
  {
    Wrap<git_refdb> newRefDB;
    Check("git_refdb_new(&newRefDB.mGitObj, repo)", git_refdb_new(&newRefDB.mGitObj, repo));
    RopeRefdbBackendPtr refBackend(new RopeRefdbBackend(ropeFile));
    Check("git_refdb_set_backend(newRefDB, backend)", git_refdb_set_backend(newRefDB.mGitObj, &refBackend->mParent));
    refdb = refBackend.release();  // the reference database owns it now
    Check("git_repository_set_refdb(repo, newRefDB)", git_repository_set_refdb(repo, newRefDB.mGitObj));
  }

  BinderP binder = std::make_shared<Binder>(ropeFile, odb, refdb);
  if (exists) {
    binder->mKnownFileSize = ropeFile->GetFile().CheckedSize();
    // The writer first: opening it expects no reader yet.
    if (inAccess == Access::kReadWrite) ropeFile->OpenForWriting();
    ropeFile->OpenForReading();
    binder->ReadBlocks();
    if (inAccess == Access::kReadWrite && !HasHead(*refdb)) {
      QS_RECORD(5, "Rope file holds no HEAD; it gets its first HEAD block",
                {"file", qelcore::string::UTF16toStdString(ropeFile->GetFile().FullPath())});
      refdb->WriteInitialHead();
    }
  } else {
    if (!writeSkeleton)
      QS_RECORD(6, "New rope file beside a repository with its own HEAD or branches; no loose skeleton written",
                {"file", qelcore::string::UTF16toStdString(ropeFile->GetFile().FullPath())});
    ropeFile->CreateAndOpen(writeSkeleton);
    refdb->WriteInitialHead();
  }
  return binder;
}

}  // namespace

BinderP ConstructBinderAndSetBackends(RepoPtr& ioRepo, Access inAccess) {
  return ConstructFileAndBinderAndSetBackends(ioRepo, File(), inAccess);
}

namespace {

// The bare repository that the folder itself holds (nothing is searched,
// no ".git" inside it is looked for), opened without a change to any of its
// files; null, with libgit2's result, when it cannot be opened.
git_repository* OpenExistingRepository(const std::string& inPath, int& outResult) {
  git_repository* repo = nullptr;
  git_error_clear();
  outResult = git_repository_open_ext(&repo, inPath.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_BARE,
                                      nullptr);
  return outResult == 0 ? repo : nullptr;
}

// The lock of the rope file's name, taken to make a new repository in
// inPath, so that two openers never initialise one folder at once; null
// where it cannot be taken so (no folder can be made there, or the rope file
// is a link): libgit2's initialisation and the rope file's opening then
// report what is wrong, as they would without it. Raises the writer's
// "flock" error while another opener holds the name.
std::unique_ptr<RopeFileLock> LockForCreation(const std::string& inPath, const File& inRopeFile) {
  struct stat st;
  const bool folder = ::mkdir(inPath.c_str(), 0777) == 0 ||
                      (errno == EEXIST && ::stat(inPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  if (!folder) return nullptr;
  const std::string ropePath = qelcore::string::UTF16toStdString(inRopeFile.FullPath());
  if (::lstat(ropePath.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return nullptr;
  return std::make_unique<RopeFileLock>(inRopeFile);
}

// A maker killed inside libgit2's initialisation leaves the lock file of
// what it was writing ("config.lock", "HEAD.lock"), after which libgit2
// refuses to initialise the folder for good. Every maker holds the rope
// file's lock, so under it such a file in a folder without a repository is
// a dead maker's.
void RemoveInitialisationLeftovers(const std::string& inPath) {
  for (const char* name : {"config.lock", "HEAD.lock"}) {
    const std::string file = inPath + "/" + name;
    struct stat st;
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(file.c_str()) == 0)
      QS_RECORD(5, "Rope repository: the lock file of a killed creation removed", {"file", file});
  }
}

}  // namespace

void OpenRepository(const Dir& inRepoDir, const File& inRopeFile, BinderP& outBinder, RepoPtr& outRepo) {
  const std::string path = qelcore::string::UTF16toStdString(inRepoDir.FullPath());
  // An existing repository is opened as it is: initialising it again would
  // rewrite its configuration under libgit2's own lock on every open, and an
  // opener racing another would fail with that lock's error instead of the
  // one-writer refusal. A folder that holds none, or one that cannot be read
  // (being made by another opener), is looked at again under the rope file's
  // lock, which every maker holds: a racer gets the refusal, only a failure
  // under the lock is libgit2's to report, and only a folder still without a
  // repository then is initialised.
  int result = 0;
  git_repository* repo = OpenExistingRepository(path, result);
  std::unique_ptr<RopeFileLock> creationLock;
  if (!repo) {
    creationLock = LockForCreation(path, inRopeFile == File() ? File(inRepoDir, kDefaultRopeFileName) : inRopeFile);
    if (creationLock) repo = OpenExistingRepository(path, result);
    if (!repo && result != GIT_ENOTFOUND)
      ThrowGitError("git_repository_open_ext(&repo, path, GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_BARE)",
                    result);
    git_error_clear();
    if (!repo && creationLock) RemoveInitialisationLeftovers(path);
  }
  if (!repo) {
    git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    options.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKDIR;
    options.mode = 0;
    options.description = "rope repo";
    Check("git_repository_init_ext(&repo, path, &options)", git_repository_init_ext(&repo, path.c_str(), &options));
  }
  outRepo = std::make_shared<Wrap<git_repository>>(repo);
  if (!outRepo->mGitObj) ThrowEntryPointError(kOpenRepositoryNoRepoKey, inRepoDir, inRopeFile);
  outBinder = ConstructFileAndBinderAndSetBackends(outRepo, inRopeFile, Access::kReadWrite, std::move(creationLock));
}

void InitRepository(const Dir& inRepoDir, const File& inRopeFile, const ODBPayloadVector& inPayloads,
                    const Signature& inAuthor, const Signature& inCommitter, const char* inComment,
                    BinderP& outBinder, RepoPtr& outRepo, CommitPtr& outCommit) {
  OpenRepository(inRepoDir, inRopeFile, outBinder, outRepo);

  const TreeBuilderNodePtr root = ConstructRootTreeBuilderNode(outRepo, TreePtr());
  if (!root || !root->mTreeBuilder) ThrowEntryPointError(kNoTreeBuilderKey, inRepoDir, inRopeFile);
  for (const ODBPayload& payload : inPayloads) {
    if (!payload.second) continue;
    if (!TreeBuilderInsertPayload(outRepo, root->mTreeBuilder, payload.first, payload.second))
      ThrowEntryPointError(kTreeBuilderFailureKey, inRepoDir, inRopeFile);
  }
  const git_oid rootTreeOID = FinalizeTreeBuilderNode(outRepo, root);
  QEL_ASSERT(!git_oid_is_zero(&rootTreeOID));

  Wrap<git_tree> tree;
  Check("git_tree_lookup(&tree, repo, &rootTreeOID)", git_tree_lookup(&tree.mGitObj, outRepo->mGitObj, &rootTreeOID));
  git_oid commitOID;
  Check("git_commit_create(&commitOID, repo, \"HEAD\", ...)",
        git_commit_create(&commitOID, outRepo->mGitObj, "HEAD", &inAuthor.mGitSignature, &inCommitter.mGitSignature,
                          nullptr, inComment, tree.mGitObj, 0, nullptr));
  git_commit* commit = nullptr;
  Check("git_commit_lookup(&commit, repo, &commitOID)", git_commit_lookup(&commit, outRepo->mGitObj, &commitOID));
  outCommit = std::make_shared<Commit>(commit);
}

bool HasRopeFile(const Dir& inDir) { return File(inDir, kDefaultRopeFileName).Exists(); }

}  // namespace qelstorage::git::RopeBackends
