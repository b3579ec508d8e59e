// Path conversions between the core layer's UTF-16 text and the system's
// UTF-8 bytes. The conversion is lossless (see Strings.h); a path holding a
// NUL character cannot reach the system and is refused, never cut short.
#include <qelcore/FileHelperUtils.h>

#include <qelcore/Diagnostics.h>

#include <algorithm>

namespace qelcore::filesupport {

boost::filesystem::path FileHelperUtils::UTF16toBoostPath(const UTF16String& inPath) {
  if (std::find(inPath.begin(), inPath.end(), u'\0') != inPath.end())
    throw config::qel_exception("path holds a NUL character: " + string::UTF16toStdString(inPath));
  return boost::filesystem::path(string::UTF16toStdString(inPath));
}

std::string FileHelperUtils::BoostToUTF8StdPath(const boost::filesystem::path& inPath) { return inPath.string(); }

}  // namespace qelcore::filesupport
