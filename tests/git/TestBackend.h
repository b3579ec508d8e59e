// A small object backend for tests that fails on demand.
//
// It offers only write streams and header reads. Opening a stream, writing
// to it, finalising it and reading a header each fail while their counter is
// above 0 (each failure uses one up), with libgit2 error class GIT_ERROR_ODB
// and a text naming the step (or, when `silent`, with no libgit2 error at
// all). A header read that does not fail passes on to the next backend.
// A finalisation that succeeds stores the bytes through git_odb_write on the
// object database it was added to, which passes them on to the next backend
// with a write call (the loose files) or, failing that, a write stream, so
// git can check what was stored. Every
// id that libgit2 hands to a finalisation is kept, to compare with the real
// hash of the bytes. `freed` is set when libgit2 frees the backend. Every
// callback may run on several threads at once (tree finalisation writes from
// worker threads).
#pragma once

#include <git2.h>
#include <git2/sys/odb_backend.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace qeltest {

// A priority above every store's backends (the stores use up to 1000001), so
// libgit2 asks a test's own backend first.
inline constexpr int kInFrontOfEveryStore = 2000000;

struct TestBackend {
  git_odb_backend parent;  // first, so libgit2's pointer is ours
  std::atomic<int> failOpen{0};
  std::atomic<int> failWrite{0};
  std::atomic<int> failFinalize{0};
  std::atomic<int> failReadHeader{0};
  std::atomic<int> failedHeaderReads{0};
  bool silent = false;  // fail without setting a libgit2 error
  std::mutex finalizedMutex;
  std::vector<git_oid> finalizedIDs;  // read once the writes are over
  bool* freed = nullptr;

  struct Stream {
    git_odb_stream parent;
    TestBackend* backend;
    std::string bytes;
  };

  static TestBackend* Create() {
    auto* b = new TestBackend;
    git_odb_init_backend(&b->parent, GIT_ODB_BACKEND_VERSION);
    b->parent.writestream = &OpenStream;
    b->parent.read_header = &ReadHeader;
    b->parent.foreach = &Foreach;
    b->parent.free = &Free;
    return b;
  }

  // -1 (and the error text) when the counter was above 0, which uses one up.
  int Fail(std::atomic<int>& ioCounter, const char* inText) {
    for (int left = ioCounter.load(); left > 0;)
      if (ioCounter.compare_exchange_weak(left, left - 1)) {
        if (!silent) git_error_set_str(GIT_ERROR_ODB, inText);
        return -1;
      }
    return 0;
  }

  static int ReadHeader(size_t*, git_object_t*, git_odb_backend* inBackend, const git_oid*) {
    auto* b = reinterpret_cast<TestBackend*>(inBackend);
    if (int r = b->Fail(b->failReadHeader, "test backend refuses to read a header")) {
      ++b->failedHeaderReads;
      return r;
    }
    return GIT_ENOTFOUND;
  }

  // It holds no object of its own; libgit2 calls every backend's foreach unchecked.
  static int Foreach(git_odb_backend*, git_odb_foreach_cb, void*) { return 0; }

  static int OpenStream(git_odb_stream** out, git_odb_backend* inBackend, git_object_size_t, git_object_t) {
    auto* b = reinterpret_cast<TestBackend*>(inBackend);
    // Our own finalisation storing the bytes, in a store whose backend only
    // streams: pass the stream on to it rather than take it again.
    if (Storing()) return GIT_PASSTHROUGH;
    if (int r = b->Fail(b->failOpen, "test backend refuses to open")) return r;
    auto* s = new Stream{};
    s->parent.backend = inBackend;
    s->parent.mode = GIT_STREAM_WRONLY;
    s->parent.write = &StreamWrite;
    s->parent.finalize_write = &StreamFinalize;
    s->parent.free = &StreamFree;
    s->backend = b;
    *out = &s->parent;
    return 0;
  }
  static int StreamWrite(git_odb_stream* inStream, const char* inData, size_t inLen) {
    auto* s = reinterpret_cast<Stream*>(inStream);
    if (int r = s->backend->Fail(s->backend->failWrite, "test backend refuses to write")) return r;
    if (inLen) s->bytes.append(inData, inLen);
    return 0;
  }
  static int StreamFinalize(git_odb_stream* inStream, const git_oid* inID) {
    auto* s = reinterpret_cast<Stream*>(inStream);
    {
      std::lock_guard<std::mutex> hold(s->backend->finalizedMutex);
      s->backend->finalizedIDs.push_back(*inID);
    }
    if (int r = s->backend->Fail(s->backend->failFinalize, "test backend refuses to finalise")) return r;
    git_oid stored;
    Storing() = true;
    const int result =
        git_odb_write(&stored, s->backend->parent.odb, s->bytes.data(), s->bytes.size(), GIT_OBJECT_BLOB);
    Storing() = false;
    return result;
  }
  static bool& Storing() {
    thread_local bool storing = false;
    return storing;
  }
  static void StreamFree(git_odb_stream* inStream) { delete reinterpret_cast<Stream*>(inStream); }
  static void Free(git_odb_backend* inBackend) {
    auto* b = reinterpret_cast<TestBackend*>(inBackend);
    if (b->freed) *b->freed = true;
    delete b;
  }
};

}  // namespace qeltest
