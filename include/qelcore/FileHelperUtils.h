// Conversions between the core layer's UTF-16 paths and Boost paths.
#pragma once

#include <qelcore/Export.h>
#include <qelcore/Strings.h>

#include <boost/filesystem/path.hpp>

#include <string>

namespace qelcore::filesupport {

class QELCORE_API FileHelperUtils {
 public:
  static boost::filesystem::path UTF16toBoostPath(const UTF16String& inPath);
  static std::string BoostToUTF8StdPath(const boost::filesystem::path& inPath);
};

}  // namespace qelcore::filesupport
