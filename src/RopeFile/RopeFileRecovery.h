// Damage handling and recovery: what follows when the block parser finds a
// block that is not sound. Either the file is repaired (the damaged file is
// preserved under a dated name and the rope file cut back to the start of the
// damaged block) and RecoveredRopeFileEx ends the read, or the read fails with
// the damaged-block error that names the file, the share read, the offset and
// the step.
//
// Invariants:
//  - A repair never leaves the project without its file: the first P bytes go
//    to a temporary file beside it and are synced, the damaged file then
//    takes a damaged-copy name that no file holds yet (an earlier copy of the
//    same offset and second is never overwritten), and the temporary takes
//    its place. At every moment the rope file's name holds either the damaged
//    file or the repaired one; a failure midway leaves the damaged file where
//    it was, or reachable under its copy's name.
//  - A repair only ever cuts: an offset at or beyond the file's end repairs
//    nothing and the read fails with the damaged-block error instead.
//  - Read-only files are never changed, and neither is a file read to less
//    than 5 % (the damage is then more likely in the reading than the file),
//    except for an unfinished last block, as a writer killed while writing a
//    large block leaves it, which is cut however little was read before it:
//    a file that ends inside a block whose sound head declares more bytes
//    than the file holds (whatever its payload holds, block markers
//    included), or, where the head is not sound, after which no block marker
//    follows.
//  - A repair's temporary file (".<rope file name>.repair-<pid>-<n>" beside
//    the rope file) is made and removed under the name's lock. One that is
//    still there when an opener takes the lock was left by a repair whose
//    process died (a killed open), so the lock's taker removes every regular
//    file of exactly that name pattern, and nothing else: no damaged copy,
//    no link, no folder, nothing of another rope file's name. A killed
//    repair thus leaves nothing that outlives the next read-write open.
//  - Both take no lock of their own: they run on the scanning thread while
//    nothing else reads or writes through the rope file. RopeFile's repair
//    runs under the name's writer lock (RopeFileLock), so no other opener
//    writes to the file or repairs it while it is replaced.
#pragma once

#include "src/RopeUtils/RopeBlockFormat.h"

#include <qelcore/Strings.h>

#include <ctime>
#include <optional>
#include <string>

namespace qelstorage::git::RopeBackends {

// "@0" the cut offset in decimal, "@1" the local time of the repair.
inline constexpr const char* kDamagedCopyNameTemplate = "projectdata-damaged-at-@0-on-@1.rope";
inline constexpr const char* kDamagedCopyTimeFormat = "%Y-%m-%dT%H.%M.%S%z";
inline constexpr const char* kDamagedRopeBlockErrorKey =
    "$$$/qelstorage/damagedRopeBlockError=Project file ^[^1^] could not be opened because of damage found after "
    "successfully reading ^2% (offset ^3, step ^4).";
// The least share read, in percent, with which a damaged file is repaired.
inline constexpr float kLeastPercentReadForRepair = 5.0f;

// The local time as the copy's name shows it, e.g. 2024-03-05T14.07.09+0100.
std::string DamagedCopyTimeText(std::time_t inTime);
// The copy's file name; inAttempt 0 is the template's name, later attempts
// add "-2", "-3", ... before ".rope".
std::string DamagedCopyName(OffsetInFile inCut, const std::string& inTimeText, unsigned inAttempt);

// How far reading got when damage was found, and what that allows.
struct DamageReport {
  qelcore::UTF16String mPath;                 // empty when it could not be had
  OffsetInFile mPosition = kInvalidOffset;    // the reader's position
  float mPercent = -1.0f;                     // position ÷ size × 100, or -1
  bool mRepairable = false;                   // read-write, known position, >= 5 %, cut inside the file
};
// inPosition and inFileSize as gathered (no size: it could not be had);
// inCut is the damaged block's start.
DamageReport AssessDamage(const qelcore::UTF16String& inPath, OffsetInFile inPosition,
                          std::optional<std::uint64_t> inFileSize, OffsetInFile inCut, bool inReadOnly);

// The damaged-block error; never returns.
[[noreturn]] void ThrowDamagedBlockError(const DamageReport& inReport, int inStep);

// The repair of the file at inRopePath: cut back to inCut bytes, the damaged
// file preserved beside it. Returns the copy's full path (UTF-8). Raises
// std::runtime_error naming the step and the system error when a step fails.
struct RepairResult {
  std::string mCopyPath;
  float mPercentCut = 0.0f;  // (size - cut) × 100 ÷ size
};
// The temporary file name of a repair of the rope file named inRopeName,
// made by process inPid as its inCounter-th.
std::string RepairTemporaryName(const std::string& inRopeName, long long inPid, unsigned inCounter);
// True when inName is exactly such a name for inRopeName (both counts plain
// decimal digits).
bool IsRepairTemporaryName(const std::string& inRopeName, const std::string& inName);
// Removes, from the folder of the rope file at inRopePath, every regular file
// whose name is a repair temporary name of it (links are not followed, other
// kinds of entry stay). Only the holder of the name's lock may call it.
// Returns the number removed; a failure to look or to remove is recorded,
// never raised (the open goes on, and the next one tries again).
std::size_t RemoveRepairLeftovers(const std::string& inRopePath) noexcept;

RepairResult PreserveDamagedFileAndCut(const std::string& inRopePath, OffsetInFile inCut, std::time_t inTime);

}  // namespace qelstorage::git::RopeBackends
