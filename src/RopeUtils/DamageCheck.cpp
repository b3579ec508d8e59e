// The per-thread note of the last damage check that fired (see DamageCheck.h).
#include "src/RopeUtils/DamageCheck.h"

#include <stdexcept>
#include <string>

namespace qelstorage::git::RopeBackends {

namespace {
thread_local std::optional<DamageCheck> tLastDamageCheck;
}

std::optional<DamageCheck> LastDamageCheck() { return tLastDamageCheck; }
void ClearLastDamageCheck() { tLastDamageCheck.reset(); }

namespace detail {

void NoteDamageCheck(const DamageCheck& inCheck) noexcept { tLastDamageCheck = inCheck; }

void ThrowDamageHandlerReturned(const DamageCheck& inCheck) {
  throw std::logic_error("qelstorage: rope damage handler returned for step " +
                         std::to_string(static_cast<int>(inCheck.step)) + " at offset " +
                         std::to_string(inCheck.blockStart));
}

}  // namespace detail

}  // namespace qelstorage::git::RopeBackends
