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

#include <memory>
#include <optional>
#include <string>

namespace qelstorage::git::RopeBackends {

namespace {

// Each callback captures one pointer, so making them per block allocates nothing.
ObjectBlockCallback ObjectCallback(RopeOdbBackend* inBackend) {
  return [inBackend](const git_oid* inOID, const OIDData& inData) { inBackend->IndexOid(inOID, inData); };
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

// The read-only change check: blocks another process appended to the file
// the reader holds, or the whole file when the path names another one now.
bool CheckReadOnlyFile(Binder& ioBinder) {
  RopeFile& rope = *ioBinder.mRopeFileP;
  const RopeFileReader* current = rope.GetReader();
  const std::string path = qelcore::string::UTF16toStdString(rope.GetFile().FullPath());
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && current && static_cast<std::uint64_t>(st.st_dev) == current->GetDevice() &&
      static_cast<std::uint64_t>(st.st_ino) == current->GetInode() &&
      static_cast<std::uint64_t>(st.st_size) == ioBinder.mKnownFileSize)
    return false;

  // The scan reads the file this reader opened, whatever the path names
  // meanwhile: it is compared with the reader in use, never the path.
  auto reader = std::make_unique<RopeFileReader>(rope.GetFile());
  if (!current || !reader->IsSameFileAs(*current) || reader->GetEndOfData() < ioBinder.mNextBlockOffset)
    return ReadReplacedFile(ioBinder, std::move(reader));
  const int count = ScanReadOnly(rope, *reader, ioBinder.mNextBlockOffset, ObjectCallback(ioBinder.mOdbBackendP),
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
  return mRopeFileP->ScanBlocks(mNextBlockOffset, ObjectCallback(mOdbBackendP), ReferenceCallback(mRefdbBackendP));
}

bool CheckForFileChangesOnDisk(const BinderP& inBinder) {
  Binder& binder = *inBinder;
  if (binder.mRopeFileP->IsReadOnly()) return CheckReadOnlyFile(binder);
  const std::uint64_t size = binder.mRopeFileP->GetFile().CheckedSize();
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
