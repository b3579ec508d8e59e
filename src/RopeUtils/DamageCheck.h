// The damage checks of the block parser: every check that finds a block
// unsound goes through QS_ROPE_DAMAGE_CHECK (or QS_ROPE_DAMAGE for a failure
// found by an exception), which notes on the calling thread which check fired
// (its step number, its source line and its condition) and then hands the
// block start and the step to the damage handler.
//
// Invariants:
//  - The step numbers are part of what the host sees (the damage error names
//    them), so they never change meaning: 1 magic, 2 fixed bytes, 3 name or
//    target length, 4 reference sub byte, 5 unknown kind without a newer minor
//    version, 6 sizes that disagree (the trailing block size, or a raw
//    object's stored size, or a compressed frame's declared size), 7 end of
//    the file inside a block.
//  - The damage handler never returns normally (it repairs and raises, or
//    raises the damage error). Should one return, FailDamageCheck raises
//    std::logic_error: a damaged block must never reach an index.
//  - The note is per thread and writes no record: the parser has no output
//    of its own, the damage handler traces the step. Tests read the note to
//    tell apart checks that share a step.
#pragma once

#include "src/RopeUtils/RopeBlockFormat.h"

#include <optional>
#include <utility>

namespace qelstorage::git::RopeBackends {

enum class DamageStep : int {
  kMagic = 1,                    // bytes 0 to 3 are not "Rope"
  kFixedBytes = 2,               // bytes 6 to 13 are not the marker's
  kRefTextTooLong = 3,           // a name or symbolic target length of 512 or more
  kReferenceSubByte = 4,         // a reference block whose sub byte is neither 1 nor 2
  kUnknownKindNotSkippable = 5,  // kind 3 to 255 with a minor version byte of '0' or below
  kTrailingBlockSize = 6,        // the block's sizes disagree: the trailing block size differs from the
                                 // one rebuilt from P, or an object's stored size cannot hold its size
  kEndOfFileInBlock = 7,         // the file ends inside the block (opened read-write)
};

// One fired damage check.
struct DamageCheck {
  DamageStep step;
  int line;               // source line of the check
  const char* condition;  // the sound condition as written, or what failed
  OffsetInFile blockStart;
};

// The last damage check that fired on this thread, if any since the last clear.
std::optional<DamageCheck> LastDamageCheck();
void ClearLastDamageCheck();

namespace detail {
void NoteDamageCheck(const DamageCheck& inCheck) noexcept;
[[noreturn]] void ThrowDamageHandlerReturned(const DamageCheck& inCheck);
}  // namespace detail

// Notes the check, then calls inHandler(block start, step number), which must
// raise. inHandler is typically a lambda over RopeFile::HandleDamagedFileAndThrow.
template <class Handler>
[[noreturn]] void FailDamageCheck(const DamageCheck& inCheck, Handler&& inHandler) {
  detail::NoteDamageCheck(inCheck);
  std::forward<Handler>(inHandler)(inCheck.blockStart, static_cast<int>(inCheck.step));
  detail::ThrowDamageHandlerReturned(inCheck);
}

}  // namespace qelstorage::git::RopeBackends

// Damage step `step` (a DamageStep) of the block at blockStart unless
// `condition` holds.
#define QS_ROPE_DAMAGE_CHECK(condition, step, blockStart, handler)                                 \
  do {                                                                                             \
    if (!(condition))                                                                              \
      ::qelstorage::git::RopeBackends::FailDamageCheck(                                            \
          ::qelstorage::git::RopeBackends::DamageCheck{step, __LINE__, #condition, blockStart}, handler); \
  } while (0)

// Damage step `step` without a condition (the end-of-file error caught while a
// block is read); `what` says what failed.
#define QS_ROPE_DAMAGE(step, what, blockStart, handler)   \
  ::qelstorage::git::RopeBackends::FailDamageCheck(       \
      ::qelstorage::git::RopeBackends::DamageCheck{step, __LINE__, what, blockStart}, handler)
