// The binder: the host's handle on an open rope file, the scans that fill the
// object and reference indexes from it, and the change check.
//
// Invariants:
//  - mNextBlockOffset only moves in a scan, mKnownFileSize only in a change
//    check; both are plain fields, so change checks of one binder never
//    overlap (the host's rule). Each indexed block takes its index's lock for
//    that block alone, so libgit2 may use the backends meanwhile.
//  - A change check never repairs and never replaces the rope file's reader
//    or writer: other threads may be reading objects through them. Repairs
//    happen only while opening, when nothing else uses the file.
//  - Read-write: the file writer's lock makes this process the only writer,
//    so every block behind the last scan is one of ours and already indexed
//    (reading a deletion of ours again would be wrong). The scan reads
//    nothing there: the reader's end of data is where opening found it.
//  - Read-only: every block behind the last scan is another process's (ours
//    live in the indexes only). Each check reads them with a scan reader of
//    its own whose end of data is the file's size at that moment, and starts
//    again with a block it found incomplete.
#include <qelstorage/RopeBackends.h>

#include "common/Diagnostics.h"
#include "src/RopeFile/RopeBlockParser.h"
#include "src/RopeFile/RopeFile.h"
#include "src/RopeFile/RopeFileReader.h"
#include "src/RopeFile/RopeFileRecovery.h"
#include "src/RopeOdbBackend/RopeOdbBackend.h"
#include "src/RopeRefBackend/RopeRefdbBackend.h"

#include <qelcore/Diagnostics.h>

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

// The scan of a read-only change check: blocks another process appended, up
// to the file's size now. Damage is reported, never repaired (the file is
// not ours to change). Returns the number of blocks read.
int ScanAppendedBlocks(Binder& ioBinder) {
  RopeFile& rope = *ioBinder.mRopeFileP;
  RopeFileReader reader(rope.GetFile());
  reader.SetPosForNextBlockRead(ioBinder.mNextBlockOffset);
  RopeFileBlockScanner scanner(reader);
  const DamageHandler onDamage = [&](OffsetInFile inBlockStart, int inStep) {
    std::optional<std::uint64_t> size;
    try {
      size = rope.GetFile().CheckedSize();
    } catch (...) {
    }
    ThrowDamagedBlockError(AssessDamage(rope.GetFile().FullPath(), reader.GetPosForNextBlockRead(), size,
                                        inBlockStart, /*inReadOnly=*/true),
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
    blockStart = reader.GetPosForNextBlockRead();
    result = ReadBlockIntoIndex(scanner, false, ObjectCallback(ioBinder.mOdbBackendP),
                                ReferenceCallback(ioBinder.mRefdbBackendP), onDamage);
    if (result == BlockReadResult::kBlockRead) ++count;
  } while (result == BlockReadResult::kBlockRead);

  if (result == BlockReadResult::kPartialBlock) {
    // Most likely the other process is writing it now: the next check starts with it.
    TracePartialBlock(count);
    ioBinder.mNextBlockOffset = blockStart;
  } else {
    QEL_ASSERT(result == BlockReadResult::kCleanEndOfFile);
    ioBinder.mNextBlockOffset = reader.GetPosForNextBlockRead();
  }
  return count;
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
  const std::uint64_t size = binder.mRopeFileP->GetFile().CheckedSize();
  if (size == binder.mKnownFileSize) return false;
  const int count = binder.mRopeFileP->IsReadOnly() ? ScanAppendedBlocks(binder) : binder.ReadBlocks();
  // The size from before the scan: a block appended during it is read next time.
  binder.mKnownFileSize = size;
  return count != 0;
}

void FlushFile(const BinderP& inBinder) { inBinder->mRopeFileP->Flush(); }

bool CheckForRecoveryInfo(const BinderP& inBinder, float* outPercent, qelcore::UTF8String* outMessage) {
  return inBinder->mRopeFileP->GetRecoveryInfo(outPercent, outMessage);
}

}  // namespace qelstorage::git::RopeBackends
