// Commit writing fills libgit2's signature record by hand, which bypasses
// libgit2's own checks; a name or e-mail holding '<', '>' or a line break
// would go raw into the commit header, and libgit2 would silently stop at a
// NUL byte inside one. Every commit-writing road checks here first and writes
// nothing when this refuses.
#pragma once

#include "common/Diagnostics.h"

#include <qelstorage/GitTypes.h>

#include <cstring>

namespace qelstorage::git::detail {

// libgit2 reads the text up to its first NUL, so one inside it would cut it short.
inline bool SignatureTextIsWritable(const qelcore::utility::ImmutableString& inText) {
  return std::strlen(inText.c_str()) == inText.size() && std::strpbrk(inText.c_str(), "<>\n\r") == nullptr;
}

// False, with a level-4 record "Signature cannot be written to a commit", when
// either text of inSignature holds a character that git cannot store there.
inline bool CheckSignature(const Signature& inSignature, const char* inRole) {
  if (SignatureTextIsWritable(inSignature.mName) && SignatureTextIsWritable(inSignature.mEmail))
    return true;
  QS_RECORD(4, "Signature cannot be written to a commit", {"role", inRole}, {"name", inSignature.mName.c_str()},
            {"email", inSignature.mEmail.c_str()});
  return false;
}

}  // namespace qelstorage::git::detail
