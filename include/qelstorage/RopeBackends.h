// The rope store's entry points: open or create a bare repository whose
// objects and references live in one append-only rope file, install the rope
// backends on a repository the git layer opened, flush the file, rescan it
// after it grew on disk, and collect the report of a repair.
//
// Invariants:
//  - Unlike the git layer these functions raise: libgit2 failures as the
//    core library's error with the bad-rope-operation key, file and damage
//    errors of the store as they come. Nothing done before a failure is undone.
//  - One writer per rope file: a second read-write opener, in this process or
//    another, is refused (the file writer's "flock" error), also while the
//    first one repairs the file at its open, and a refused opener changes
//    nothing on disk. The exclusion is a lock file beside the rope file
//    ("projectdata.rope.lock"), there while a writer holds it. Read-only
//    openers may be many, beside one writer.
//  - A rope file that is a symbolic link is refused, whatever the access, by
//    the opening and by every change check.
//  - A read-only open never creates a file: a missing rope file raises.
//  - The host keeps the RepoPtr and the BinderP together; the binder's backend
//    pointers are valid while the repository keeps the databases the binder
//    was made with. FlushFile and CheckForRecoveryInfo need only the binder.
//  - Opening, creating and CheckForRecoveryInfo must not overlap with other
//    use of the same repository; CheckForFileChangesOnDisk may run while
//    other threads read and write through it, but not beside another change
//    check of the same binder.
#pragma once

#include <qelstorage/Export.h>
#include <qelstorage/GitTypes.h>

#include <qelcore/Files.h>
#include <qelcore/Strings.h>

#include <git2.h>

#include <cstdint>
#include <memory>

namespace qelstorage::git::RopeBackends {

class RopeFile;
struct RopeOdbBackend;
struct RopeRefdbBackend;

// The host's handle on an open rope file: which file, how far it has been
// scanned, and the two backends installed in the repository (not owned).
class Binder {
 public:
  Binder(const std::shared_ptr<RopeFile>& inRopeFile, RopeOdbBackend* inOdbBackend,
         RopeRefdbBackend* inRefdbBackend);
  ~Binder();
  Binder(const Binder&) = delete;
  Binder& operator=(const Binder&) = delete;

  // Scans the rope file's reader from mNextBlockOffset into the indexes;
  // returns the number of blocks read.
  int ReadBlocks();

  // The file's size as last recorded (0 for a file this binder created).
  std::uint64_t mKnownFileSize = 0;
  // Where the next scan starts.
  std::uint64_t mNextBlockOffset = 0;
  std::shared_ptr<RopeFile> mRopeFileP;
  RopeOdbBackend* mOdbBackendP = nullptr;
  RopeRefdbBackend* mRefdbBackendP = nullptr;
};
using BinderP = std::shared_ptr<Binder>;

// Installs the rope backends on an open repository (its object and reference
// databases are replaced by ones holding only them) and opens, scans or
// creates "projectdata.rope" in its git directory.
QELSTORAGE_API BinderP ConstructBinderAndSetBackends(RepoPtr& ioRepo, qelcore::filesupport::Access inAccess);

// Opens the bare repository in inRepoDir (created with its folder when
// missing) read-write with its rope file: inRopeFile, or "projectdata.rope"
// in the folder when inRopeFile is a default-constructed File. An existing
// repository is opened as it is, none of its files (its configuration above
// all) changed; racing openers of one folder, existing or new, get the
// one-writer refusal.
QELSTORAGE_API void OpenRepository(const qelcore::filesupport::Dir& inRepoDir,
                                   const qelcore::filesupport::File& inRopeFile, BinderP& outBinder,
                                   RepoPtr& outRepo);

// OpenRepository, then one commit on HEAD whose root tree holds the payloads
// (entries with an empty buffer pointer are skipped).
QELSTORAGE_API void InitRepository(const qelcore::filesupport::Dir& inRepoDir,
                                   const qelcore::filesupport::File& inRopeFile, const ODBPayloadVector& inPayloads,
                                   const Signature& inAuthor, const Signature& inCommitter, const char* inComment,
                                   BinderP& outBinder, RepoPtr& outRepo, CommitPtr& outCommit);

// True when the folder holds a file named "projectdata.rope".
QELSTORAGE_API bool HasRopeFile(const qelcore::filesupport::Dir& inDir);
// True when one of the repository's object-database backends is the rope one.
QELSTORAGE_API bool HasRopeBackend(git_repository* inRepo);

// Reads what was appended to the file since the last scan when its size
// changed; true when a block was read. A symbolic link at the path is
// refused with the opening's error, and nothing changes. A file opened read-write has no other
// writer (see above), so there it only records the size. Read-only, when the
// path names another file than the one read so far (a writer's repair
// replaced it, or it is shorter than what was read), the new file is read
// from its start and then replaces the old one's objects and references
// (objects written in this process are kept); true then. Damage in it raises
// the damaged-block error and leaves everything as it was.
QELSTORAGE_API bool CheckForFileChangesOnDisk(const BinderP& inBinder);
// Waits for a block being written; every block is flushed as it is written.
// Nothing happens for a read-only file.
QELSTORAGE_API void FlushFile(const BinderP& inBinder);
// Once after a repair: the share of the file cut away (percent) and the path
// of the preserved damaged copy. False when there is nothing to report.
QELSTORAGE_API bool CheckForRecoveryInfo(const BinderP& inBinder, float* outPercent,
                                         qelcore::UTF8String* outMessage);

}  // namespace qelstorage::git::RopeBackends
