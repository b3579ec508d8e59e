// Empty objects under an allocator that gives null for zero bytes, as C
// allows (libgit2's allocator is process-wide, hence its own executable):
// libgit2 takes a null block for a failed allocation, so an empty object
// must still come back in a real buffer, from the cache and from the file.
#include "rope/RopeRepoSupport.h"

#include <qelstorage/Git.h>

#include <git2/sys/alloc.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace qeltest {
namespace {

using namespace qelstorage::git;

void* Malloc(size_t n, const char*, int) { return n ? std::malloc(n) : nullptr; }
void* Calloc(size_t c, size_t s, const char*, int) { return c && s ? std::calloc(c, s) : nullptr; }
char* Strndup(const char* s, size_t n, const char*, int) {
  const size_t length = strnlen(s, n);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy) {
    std::memcpy(copy, s, length);
    copy[length] = 0;
  }
  return copy;
}
char* Strdup(const char* s, const char* f, int l) { return Strndup(s, std::strlen(s), f, l); }
void* Realloc(void* p, size_t n, const char*, int) {
  if (n == 0) {
    std::free(p);
    return nullptr;
  }
  return std::realloc(p, n);
}
void* ReallocArray(void* p, size_t c, size_t s, const char* f, int l) {
  return s && c > SIZE_MAX / s ? nullptr : Realloc(p, c * s, f, l);
}
void* MallocArray(size_t c, size_t s, const char* f, int l) {
  return s && c > SIZE_MAX / s ? nullptr : Malloc(c * s, f, l);
}
void Free(void* p) { std::free(p); }

TEST(OdbZeroAllocation, EmptyObjectsReadBackInARealBuffer) {
  git_allocator allocator = {Malloc, Calloc, Strdup, Strndup, Strndup, Realloc, ReallocArray, MallocArray, Free};
  ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_ALLOCATOR, &allocator), 0);
  Startup();
  {
    TempDir dir;
    RopeRepo repo = CreateRopeRepo(dir.Sub("repo.git"));
    const git_oid written = WriteBlob(repo.repo, "", 0);
    ASSERT_FALSE(git_oid_is_zero(&written));
    EXPECT_STREQ(git_oid_tostr_s(&written), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
    RopeRepo reopened = ReopenRopeRepo(repo);
    for (const RopeRepo* r : {&repo, &reopened}) {
      SCOPED_TRACE(r == &repo ? "from the cache" : "from the file");
      void* data = nullptr;
      std::size_t size = 1;
      git_object_t type = GIT_OBJECT_INVALID;
      ASSERT_EQ(rope::RopeOdbRead(&data, &size, &type, &r->odb->mParent, &written), 0);
      EXPECT_NE(data, nullptr);
      EXPECT_EQ(size, 0u);
      EXPECT_EQ(type, GIT_OBJECT_BLOB);
      git_odb_backend_data_free(&r->odb->mParent, data);
      BlobPtr blob = GetBlob(r->repo, OIDToImmutableString(&written));
      ASSERT_TRUE(blob);
      EXPECT_EQ(blob->Size(), 0u);
    }
  }
  Shutdown();
}

}  // namespace
}  // namespace qeltest
