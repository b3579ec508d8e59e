// One writer per rope file: the writer's advisory lock refuses a second
// writer of this process, is seen by another process (util-linux flock), and
// goes with the writer. Readers are never refused.
#include "rope/RopeTestSupport.h"

#include "src/RopeFile/RopeFile.h"
#include "src/RopeFile/RopeFileReader.h"
#include "src/RopeFile/RopeFileWriter.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace qeltest {
namespace {

using namespace qelstorage::git::RopeBackends;

// flock(1) in another process: exit 0 when it got the lock at once.
bool OtherProcessCanLock(const std::string& inPath) {
  return Run("flock -n -x " + ShellQuote(inPath) + " true").exitCode == 0;
}

TEST(WriterLock, OneWriterPerFileInAnyProcess) {
  TempDir dir;
  const std::string path = dir.Sub("projectdata.rope");
  WriteFile(path, "");
  {
    RopeFileWriter first(FileAt(path));
    EXPECT_FALSE(OtherProcessCanLock(path));
    try {
      RopeFileWriter second(FileAt(path));
      ADD_FAILURE() << "a second writer was let in";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("file writer flock error"), std::string::npos) << e.what();
    }
    // Readers are not writers.
    RopeFileReader reader(FileAt(path));
    EXPECT_EQ(reader.GetEndOfData(), 0u);
    // The refused writer took nothing: the first one still writes.
    const std::uint8_t byte = 1;
    EXPECT_EQ(first.AppendBlock(&byte, 1), 0u);
  }
  EXPECT_TRUE(OtherProcessCanLock(path));
  RopeFileWriter again(FileAt(path));
  EXPECT_EQ(again.GetCurPos(), 1u);
}

// Reopening the writer of a rope file hands the lock from the old writer to
// the new one instead of refusing itself.
TEST(WriterLock, ReopeningTheWriterKeepsTheLock) {
  TempDir dir;
  RopeFile rope(dir.Dir(), qelcore::filesupport::Access::kReadWrite);
  rope.OpenForWriting();
  rope.OpenForWriting();
  EXPECT_TRUE(rope.HasWriter());
  EXPECT_FALSE(OtherProcessCanLock(dir.Sub("projectdata.rope")));
}

}  // namespace
}  // namespace qeltest
