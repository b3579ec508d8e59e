// RefData (see RefData.h).
#include "src/RopeUtils/RefData.h"

#include <stdexcept>

namespace qelstorage::git::RopeBackends {

// Copies a libgit2 reference into a value that no longer depends on it, and compares such values;
// both switch on the type, so the field not selected keeps its default and is never compared.
RefData::RefData(const git_reference* inRef) {
  switch (git_reference_type(inRef)) {
    case GIT_REFERENCE_DIRECT:
      mType = GIT_REFERENCE_DIRECT;
      git_oid_cpy(&mOID, git_reference_target(inRef));
      break;
    case GIT_REFERENCE_SYMBOLIC:
      mType = GIT_REFERENCE_SYMBOLIC;
      // The string copies the text, which inRef owns and frees.
      mTarget = git_reference_symbolic_target(inRef);
      break;
    default:
      throw std::runtime_error("Rope RefData: bad ref type");
  }
}

bool RefData::operator==(const RefData& inOther) const {
  // Type 0 against type 1 is false here; only two values of type 0 reach the throw below.
  if (mType != inOther.mType) return false;
  switch (mType) {
    case GIT_REFERENCE_DIRECT:
      return git_oid_equal(&mOID, &inOther.mOID) != 0;
    case GIT_REFERENCE_SYMBOLIC:
      return mTarget == inOther.mTarget;
    default:
      throw std::runtime_error("Rope RefData::operator== bad ref type");
  }
}

}  // namespace qelstorage::git::RopeBackends
