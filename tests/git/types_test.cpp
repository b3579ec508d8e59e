// Handles and value types: ownership of the wrappers, the zero id and id
// text, and where a Signature's embedded libgit2 record points.
#include "git/GitFixture.h"
#include "git/TestBackend.h"

#include <cstring>

namespace qeltest {
namespace {

using namespace qelstorage::git;
using qelcore::ImmutableString;

// The test body's locals are destroyed before TearDown runs, so handles held there are released
// while the library is still started.
class TypesTest : public ::testing::Test {
 protected:
  void SetUp() override { Startup(); }
  void TearDown() override { Shutdown(); }
  // An object database whose freeing is seen through *outFreed.
  static git_odb* WatchedODB(bool* outFreed) {
    git_odb* odb = nullptr;
    EXPECT_EQ(git_odb_new(&odb), 0);
    TestBackend* backend = TestBackend::Create();
    backend->freed = outFreed;
    EXPECT_EQ(git_odb_add_backend(odb, &backend->parent, 1), 0);
    return odb;
  }
};

TEST_F(TypesTest, WrapOwnershipMovesAndIsFreedOnce) {
  // Declared outside the block, since the destructors at its end still write to them.
  bool freedA = false, freedB = false, freedC = false;
  {
    Wrap<git_odb> empty;  // frees nothing
    EXPECT_EQ(empty.mGitObj, nullptr);

    git_odb* a = WatchedODB(&freedA);
    git_odb* b = WatchedODB(&freedB);
    Wrap<git_odb> destination(a);
    Wrap<git_odb> source(b);
    // Three effects are checked: a is freed at once, b changes hands without being freed, and
    // source is left null so that its destructor has nothing to free.
    destination = std::move(source);
    EXPECT_TRUE(freedA) << "the destination's object goes first";
    EXPECT_FALSE(freedB);
    EXPECT_EQ(source.mGitObj, nullptr);
    EXPECT_EQ(static_cast<git_odb*>(destination), b);

    Wrap<git_odb> moved(std::move(destination));
    EXPECT_EQ(destination.mGitObj, nullptr);
    EXPECT_EQ(moved.mGitObj, b);

    ODBPtr shared = std::make_shared<Wrap<git_odb>>(WatchedODB(&freedC));
    ODBPtr copy = shared;
    shared.reset();
    EXPECT_FALSE(freedC) << "freed with the last reference only";
  }
  // b went from source to destination to moved, and was freed when moved left the block.
  EXPECT_TRUE(freedB);
  EXPECT_TRUE(freedC);
}

TEST_F(TypesTest, ZeroIDAndIDText) {
  const git_oid zero = ZeroOID();
  for (unsigned char byte : zero.id) EXPECT_EQ(byte, 0);
  EXPECT_EQ(git_oid_is_zero(&zero), 1);
  EXPECT_STREQ(OIDToImmutableString(&zero).c_str(), "0000000000000000000000000000000000000000");

  git_oid id;
  // Parsing takes upper-case hex, while the text made from the id is lower case. This is git's id
  // for the empty blob, so hashing zero bytes below has to give the same text.
  ASSERT_EQ(git_oid_fromstr(&id, "E69DE29BB2D1D6434B8B29AE775AD8C2E48C5391"), 0);
  const ODBHash text = OIDToImmutableString(&id);
  EXPECT_STREQ(text.c_str(), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  EXPECT_EQ(text, ComputeContentHash(nullptr, 0)) << "one interned text";
}

TEST_F(TypesTest, CommitAndBlobTestTrueOnlyWithAnObject) {
  EXPECT_FALSE(Commit(nullptr));
  EXPECT_FALSE(Blob(nullptr));

  TempDir temp;
  MustRun("git init -q --bare " + ShellQuote(temp.Sub("r.git")));
  RepoPtr repo = OpenRepository(temp.SubDir("r.git"));
  ASSERT_TRUE(repo);
  const git_oid id = WriteBlob(repo, "abc", 3);
  git_blob* raw = nullptr;
  ASSERT_EQ(git_blob_lookup(&raw, repo->mGitObj, &id), 0);
  // Declared after repo, so it is destroyed before this test's reference to the repository.
  const Blob blob(raw);
  EXPECT_TRUE(blob);
  EXPECT_EQ(git_blob_rawsize(blob), 3u);
  EXPECT_EQ(std::memcmp(blob.Buffer(), "abc", 3), 0);
}

TEST_F(TypesTest, SignaturePointsAtItsOwnStringsCharacters) {
  const ImmutableString name = ImmutableString::Create("Ada Lovelace");
  const ImmutableString email = ImmutableString::Create("ada@example.com");
  const Signature s(name, email);
  const git_signature* record = s;
  EXPECT_EQ(record, &s.mGitSignature);
  // EXPECT_EQ on char pointers compares addresses, not text: the record has to borrow the string's
  // characters rather than hold a duplicate.
  EXPECT_EQ(record->name, name.c_str());
  EXPECT_EQ(record->email, email.c_str());
  EXPECT_NE((*s).when.time, 0);
  EXPECT_EQ(record->when.offset, 0);
  EXPECT_EQ(record->when.sign, 0);

  const Signature swapped(email, name);
  EXPECT_NE(swapped->name, record->name);
  EXPECT_NE(swapped->email, record->email);
  EXPECT_EQ(swapped->name, email.c_str());

  const Signature noEmail(name, ImmutableString());
  // ASSERT, because the next check reads through the pointer. An empty email gives an empty C
  // string, not null.
  ASSERT_NE(noEmail->email, nullptr);
  EXPECT_EQ(noEmail->email[0], '\0');

  // The copy's record is checked against the copy's own strings, so that it need not rely on s
  // staying alive.
  const Signature copy = s;
  EXPECT_EQ(copy->name, copy.mName.c_str());
  EXPECT_EQ(copy->email, copy.mEmail.c_str());

  int calls = 0;
  const Signature provided([&] {
    ++calls;
    Signature made(name, email);
    // A time of 1 is one second after the epoch, so the final check for more than 1 fails if this
    // value is carried over.
    made.mGitSignature.when.time = 1;  // the provider's time is not kept
    return made;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(provided->name, name.c_str());
  EXPECT_EQ(provided->email, email.c_str());
  EXPECT_EQ(provided.mName.c_str(), provided->name);
  EXPECT_GT(provided->when.time, 1);
}

}  // namespace
}  // namespace qeltest
