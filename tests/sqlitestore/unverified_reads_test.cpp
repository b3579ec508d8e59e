// Damaged rows with libgit2's hash check of what it reads turned off (a
// process-wide option, hence this executable of its own): the store's own
// checks are then all that stands between a damaged row and a wrong object,
// so each damaged row must fail the read rather than come back as some
// object, an empty one least of all.
#include "sqlitestore/StoreFixture.h"

namespace qeltest::store {
namespace {

class UnverifiedReadsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_EQ(git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 0), 0);
  }
  void TearDown() override {
    git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 1);
    StoreTest::TearDown();
  }
};

TEST_F(UnverifiedReadsTest, ADamagedRowFailsTheReadThroughLibgit2) {
  const struct {
    const char* name;
    const char* size;  // SQL values
    const char* type;
    const char* data;
    bool headerDamaged = true;  // a header query sees only Size and Type
  } cases[] = {
      {"size as text", "'abc'", "3", "x'616263'"},
      {"size as text, no bytes", "'abc'", "3", "x''"},
      {"size as real", "1.5", "3", "x'616263'"},
      {"size NULL", "NULL", "3", "x'616263'"},
      {"type as text", "3", "'blob'", "x'616263'"},
      {"type NULL", "3", "NULL", "x'616263'"},
      {"negative size", "-3", "3", "x'616263'"},
      {"unknown type", "3", "99", "x'616263'"},
      {"size past the bytes", "9", "3", "x'616263'", false},
  };
  for (const auto& c : cases) {
    const git_oid id = HashOf(c.name);
    Sql("DELETE FROM ODB; INSERT INTO ODB (OID, Size, Type, Data) VALUES (x'" + Hex(id) + "', " + c.size + ", " +
        c.type + ", " + c.data + ")");
    Reopen(true);
    git_odb_object* object = nullptr;
    const int read = git_odb_read(&object, mOdb->mGitObj, &id);
    if (read == 0) {
      ADD_FAILURE() << c.name << ": read as " << git_odb_object_size(object) << " bytes";
      git_odb_object_free(object);
    }
    if (!c.headerDamaged) continue;
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    EXPECT_NE(git_odb_read_header(&size, &type, mOdb->mGitObj, &id), 0) << c.name;
    EXPECT_EQ(git_odb_exists(mOdb->mGitObj, &id), 0) << c.name;
  }
  // A sound row still reads, the hash check off or on.
  const std::string bytes = TextBytes(900, 1);
  git_oid id;
  ASSERT_EQ(qelstorage::git::WriteBlob(mRepo, bytes.data(), bytes.size(), id), 0);
  Reopen(false);
  git_odb_object* object = nullptr;
  ASSERT_EQ(git_odb_read(&object, mOdb->mGitObj, &id), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(git_odb_object_data(object)), git_odb_object_size(object)), bytes);
  git_odb_object_free(object);
}

}  // namespace
}  // namespace qeltest::store
