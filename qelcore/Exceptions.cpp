// The exceptions of the core layer. This file depends on nothing but the
// standard library, so that code raising them links without the rest of the
// diagnostics.
#include <qelcore/Diagnostics.h>
#include <qelcore/Files.h>

#include <utility>

namespace qelcore::config {

qel_exception::qel_exception(const std::string& inWhat) : std::runtime_error(inWhat) {}

qel_exception::qel_exception(int inLevel, std::string inKey, std::string inDefaultText, std::uint32_t inCode, int inID,
                             std::vector<ReplacementValue> inValues, const std::string& inWhat)
    : std::runtime_error(inWhat),
      mLevel(inLevel),
      mKey(std::move(inKey)),
      mDefaultText(std::move(inDefaultText)),
      mCode(inCode),
      mID(inID),
      mValues(std::move(inValues)) {}

qel_exception::~qel_exception() = default;

}  // namespace qelcore::config

namespace qelcore::filesupport {

eof_error::eof_error(const std::string& inWhat) : std::runtime_error(inWhat) {}

eof_error::~eof_error() = default;

}  // namespace qelcore::filesupport
