// The binder: the host's handle on an open rope file, the scans that fill the
// object and reference indexes from it, and the change check.
//
// Invariants:
//  - mNextBlockOffset only moves in a scan, mKnownFileSize only in a change
//    check; both are plain fields, so change checks of one binder never
//    overlap (the host's rule). Each indexed block takes its index's lock for
//    that block alone, so libgit2 may use the backends meanwhile.
//  - A change check never repairs and never replaces the rope file's writer,
//    nor its reader but as said below: other threads may be reading objects
//    through them. Repairs happen only while opening, when nothing else uses
//    the file.
//  - Read-write: the file writer's lock makes this process the only writer,
//    so every block behind the last scan is one of ours and already indexed
//    (reading a deletion of ours again would be wrong). The scan reads
//    nothing there: the reader's end of data is where opening found it.
//  - Read-only: every block behind the last scan is another process's (ours
//    live in the indexes only). Each check reads them with a scan reader of
//    its own whose end of data is the file's size at that moment, and starts
//    again with a block it found incomplete.
//  - Read-only: indexes and reader always belong to one file. When the path
//    names another file than the reader holds (another device or inode, or
//    one shorter than what was indexed), the check reads the new file from
//    its start into fresh indexes and then swaps indexes and reader together
//    (the one exception to "never replaces the reader", made under the object
//    index's exclusive lock, which every data read holds).
//  - A change check never follows a symbolic link at the path, nor waits on
//    what is no file (a pipe): it refuses either with the opening's errors,
//    before anything is read or changed, and a read-only check reads only a
//    file that the path names itself.
#include <qelstorage/RopeBackends.h>

#include "common/Diagnostics.h"
#include "src/RopeFile/RopeBlockParser.h"
#include "src/RopeFile/RopeFile.h"
#include "src/RopeFile/RopeFileReader.h"
#include "src/RopeFile/RopeFileRecovery.h"
#include "src/RopeOdbBackend/RopeOdbBackend.h"
#include "src/RopeRefBackend/RopeRefdbBackend.h"

#include <qelcore/Diagnostics.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace qelstorage::git::RopeBackends {

namespace {

// Made once per scan. It also sizes the object index ahead of the scan: at
// 4096 objects and at each doubling after, the objects per byte so far tell
// how many the rest of the file (up to inEndOfData) holds, and the index makes
// room for them at once instead of growing step by step. The estimate is never
// taken beyond four times the objects seen, so a file whose first blocks are
// denser than the rest costs at most that much early room.
ObjectBlockCallback ObjectCallback(RopeOdbBackend* inBackend, std::uint64_t inEndOfData) {
  return [inBackend, inEndOfData, first = kInvalidOffset, count = std::uint64_t(0),
          next = std::uint64_t(4096)](const git_oid* inOID, const OIDData& inData) mutable {
    const OffsetInFile at = inData.mDataOffsetInFile;
    if (first == kInvalidOffset) first = at;
    if (++count == next) {
      next *= 2;
      if (at > first && inEndOfData > at) {
        const double perByte = static_cast<double>(count) / static_cast<double>(at - first);
        const double rest = perByte * static_cast<double>(inEndOfData - at);
        const double capped = std::min(rest, 3.0 * static_cast<double>(count));
        inBackend->ReserveIndex(static_cast<std::size_t>(capped));
      }
    }
    inBackend->IndexOid(inOID, inData);
  };
}
ReferenceBlockCallback ReferenceCallback(RopeRefdbBackend* inBackend) {
  return [inBackend](const std::string& inName, const RefData& inData) { inBackend->UpdateReference(inName, inData); };
}

void TracePartialBlock(int inCount) {
  QS_TRACE_ONLY(5, "stopped by partial block #" + std::to_string(inCount) + " while reading into index.");
}

// Scans inReader from ioNextBlockOffset to its end of data into the
// callbacks; ioNextBlockOffset becomes where the next scan starts (a block
// found incomplete is read again then). Damage is reported, never repaired:
// a read-only file is not ours to change. Returns the number of blocks read.
int ScanReadOnly(RopeFile& inRope, RopeFileReader& inReader, OffsetInFile& ioNextBlockOffset,
                 const ObjectBlockCallback& inOnObject, const ReferenceBlockCallback& inOnReference) {
  inReader.SetPosForNextBlockRead(ioNextBlockOffset);
  RopeFileBlockScanner scanner(inReader);
  const DamageHandler onDamage = [&](OffsetInFile inBlockStart, int inStep) {
    ThrowDamagedBlockError(AssessDamage(inRope.GetFile().FullPath(), inReader.GetPosForNextBlockRead(),
                                        inReader.GetEndOfData(), inBlockStart, /*inReadOnly=*/true),
                           inStep);
  };

  qelcore::debug::GlobalTimeMeasurement::BeginMeasurement("RopeReading", "Starting first block read", true, 1000);
  struct EndMeasurement {
    ~EndMeasurement() {
      qelcore::debug::GlobalTimeMeasurement::EndMeasurement("RopeReading", "Finished all block reads", true);
    }
  } endMeasurement;

  int count = 0;
  BlockReadResult result;
  OffsetInFile blockStart;
  do {
    blockStart = inReader.GetPosForNextBlockRead();
    result = ReadBlockIntoIndex(scanner, false, inOnObject, inOnReference, onDamage);
    if (result == BlockReadResult::kBlockRead) ++count;
  } while (result == BlockReadResult::kBlockRead);

  if (result == BlockReadResult::kPartialBlock) {
    // Most likely the other process is writing it now: the next check starts with it.
    TracePartialBlock(count);
    ioNextBlockOffset = blockStart;
  } else {
    QEL_ASSERT(result == BlockReadResult::kCleanEndOfFile);
    ioNextBlockOffset = inReader.GetPosForNextBlockRead();
  }
  return count;
}

// The file at the path is not the one the rope file's reader holds (a writer
// repaired it, which replaces it, or someone put another file there): it is
// read from its start into indexes of its own, and only a scan that ended
// well replaces the indexes and the reader, the object index and the reader
// under one hold of the object index's lock, under which every data read
// runs. Reads never mix the two files: an object the new file lacks is no
// longer found, one it has is read from it. A failed scan raises and leaves
// everything as it was, still reading the old file consistently.
bool ReadReplacedFile(Binder& ioBinder, std::unique_ptr<RopeFileReader> inReader) {
  RopeFile& rope = *ioBinder.mRopeFileP;
  RopeOIDCache objects;
  RefCache references;
  OffsetInFile next = 0;
  ScanReadOnly(
      rope, *inReader, next,
      [&objects](const git_oid* inOID, const OIDData& inData) {
        RopeOIDCache::Mutex::WriteWrapper writer(objects.GetMutex());
        RopeOIDCache::WriteLock lock(writer);
        objects.CacheOid(lock, inOID, inData.mUncompressedSize, inData.mType, inData.mStoredSize, nullptr,
                         inData.mDataOffsetInFile);
      },
      [&references](const std::string& inName, const RefData& inData) { references.UpdateReference(inName, inData); });

  const std::uint64_t endOfData = inReader->GetEndOfData();
  std::unique_ptr<RopeFileReader> old;
  {
    RopeOIDCache& index = ioBinder.mOdbBackendP->mIndex;
    RopeOIDCache::Mutex::WriteWrapper writer(index.GetMutex());
    RopeOIDCache::WriteLock lock(writer);
    index.TakeEntriesOf(lock, objects);
    old = rope.SwapReader(std::move(inReader));
  }
  ioBinder.mRefdbBackendP->mRefCache.TakeReferencesOf(references);
  ioBinder.mNextBlockOffset = next;
  ioBinder.mKnownFileSize = endOfData;
  QS_RECORD(5, "Rope file was replaced since it was read; read again from its start",
            {"file", qelcore::string::UTF16toStdString(rope.GetFile().FullPath())}, {"size", endOfData});
  return true;
}

bool NamesFileOf(const struct stat& inNamed, const IndexScanner& inReader) {
  return S_ISREG(inNamed.st_mode) && static_cast<std::uint64_t>(inNamed.st_dev) == inReader.GetDevice() &&
         static_cast<std::uint64_t>(inNamed.st_ino) == inReader.GetInode();
}

// Refuses what the path names when it is not a regular file, with the
// opening's errors: a link (which the reader would follow), or anything else
// (a pipe, which a reader's opening would wait on for ever).
void RefuseAllButAFile(const RopeFile& inRope, const struct stat& inNamed) {
  if (S_ISLNK(inNamed.st_mode)) inRope.ThrowLinkRefusal();
  if (S_ISREG(inNamed.st_mode)) return;
  (void)inRope.GetFile().CheckedSize();  // raises, naming what it found
  throw std::runtime_error("rope file '" + qelcore::string::UTF16toStdString(inRope.GetFile().FullPath()) +
                           "' is not a regular file");
}

// A reader on the file that the path names itself, never through a link.
// The core reader follows a link, so the path is looked at before and again
// once the file is open: only when it then names, as a regular file, the
// very file opened is the reader kept. A path that changed meanwhile is
// tried again; a link there, or what is no file, is refused.
std::unique_ptr<RopeFileReader> OpenReaderOfPathItself(const RopeFile& inRope, const std::string& inPath) {
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct stat named;
    if (::lstat(inPath.c_str(), &named) == 0) RefuseAllButAFile(inRope, named);
    auto reader = std::make_unique<RopeFileReader>(inRope.GetFile());
    if (::lstat(inPath.c_str(), &named) != 0) continue;
    RefuseAllButAFile(inRope, named);
    if (NamesFileOf(named, *reader)) return reader;
  }
  throw std::runtime_error("rope file '" + inPath + "' was replaced each time it was opened (" +
                           std::to_string(kAttempts) + " times); the change check reads nothing");
}

// The read-only change check: blocks another process appended to the file
// the reader holds, or the whole file when the path names another one now.
// A link at the path, or what is no file, is refused before anything is
// read or changed: through a link the reader would serve another file's
// objects as this repository's.
bool CheckReadOnlyFile(Binder& ioBinder) {
  RopeFile& rope = *ioBinder.mRopeFileP;
  const RopeFileReader* current = rope.GetReader();
  const std::string path = qelcore::string::UTF16toStdString(rope.GetFile().FullPath());
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    RefuseAllButAFile(rope, st);
    if (current && NamesFileOf(st, *current) && static_cast<std::uint64_t>(st.st_size) == ioBinder.mKnownFileSize)
      return false;
  }

  // The scan reads the file this reader opened, whatever the path names
  // meanwhile: it is compared with the reader in use, never the path.
  std::unique_ptr<RopeFileReader> reader = OpenReaderOfPathItself(rope, path);
  if (!current || !reader->IsSameFileAs(*current) || reader->GetEndOfData() < ioBinder.mNextBlockOffset)
    return ReadReplacedFile(ioBinder, std::move(reader));
  const int count = ScanReadOnly(rope, *reader, ioBinder.mNextBlockOffset,
                                 ObjectCallback(ioBinder.mOdbBackendP, reader->GetEndOfData()),
                                 ReferenceCallback(ioBinder.mRefdbBackendP));
  // The size the scan read to: a block appended during it is read next time.
  ioBinder.mKnownFileSize = reader->GetEndOfData();
  return count != 0;
}

}  // namespace

Binder::Binder(const std::shared_ptr<RopeFile>& inRopeFile, RopeOdbBackend* inOdbBackend,
               RopeRefdbBackend* inRefdbBackend)
    : mRopeFileP(inRopeFile), mOdbBackendP(inOdbBackend), mRefdbBackendP(inRefdbBackend) {}

Binder::~Binder() = default;

int Binder::ReadBlocks() {
  const RopeFileReader* reader = mRopeFileP->GetReader();
  return mRopeFileP->ScanBlocks(mNextBlockOffset, ObjectCallback(mOdbBackendP, reader ? reader->GetEndOfData() : 0),
                                ReferenceCallback(mRefdbBackendP));
}

bool CheckForFileChangesOnDisk(const BinderP& inBinder) {
  Binder& binder = *inBinder;
  if (binder.mRopeFileP->IsReadOnly()) return CheckReadOnlyFile(binder);
  // One look at the path, which also refuses a link or what is no file.
  const RopeFile& rope = *binder.mRopeFileP;
  struct stat st;
  const std::string path = qelcore::string::UTF16toStdString(rope.GetFile().FullPath());
  const bool named = ::lstat(path.c_str(), &st) == 0;
  if (named) RefuseAllButAFile(rope, st);
  const std::uint64_t size = named ? static_cast<std::uint64_t>(st.st_size) : rope.GetFile().CheckedSize();
  if (size == binder.mKnownFileSize) return false;
  const int count = binder.ReadBlocks();
  // The size from before the scan: a block appended during it is read next time.
  binder.mKnownFileSize = size;
  return count != 0;
}

void FlushFile(const BinderP& inBinder) { inBinder->mRopeFileP->Flush(); }

bool CheckForRecoveryInfo(const BinderP& inBinder, float* outPercent, qelcore::UTF8String* outMessage) {
  return inBinder->mRopeFileP->GetRecoveryInfo(outPercent, outMessage);
}

}  // namespace qelstorage::git::RopeBackends
