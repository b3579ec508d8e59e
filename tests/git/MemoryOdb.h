// An object database held in memory, for tests that must make writes fail.
//
// libgit2 tries the next backend when one refuses a write, so a failing
// backend only provokes a failure when it is the repository's only one:
// MakeMemoryRepository gives a bare repository whose objects all live here.
// Writes refused by the test's predicate fail with -1 and an error text;
// every call is thread-safe, since finalisation writes from worker threads.
// It lists its objects (foreach), so they can be counted and mirrored for
// git's own tools, and finds them by abbreviated id.
#pragma once

#include <qelstorage/GitTypes.h>

#include <git2/sys/odb_backend.h>
#include <git2/sys/repository.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qeltest {

class MemoryOdb {
 public:
  // True: refuse this write.
  using FailPredicate = std::function<bool(git_object_t type, std::string_view data)>;

  void SetFailWrite(FailPredicate inPredicate) {
    std::lock_guard<std::mutex> hold(mMutex);
    mFail = std::move(inPredicate);
  }
  std::size_t ObjectCount() const {
    std::shared_lock<std::shared_mutex> hold(mObjectsMutex);
    return mObjects.size();
  }
  // Threads that wrote tree objects since the last reset.
  std::size_t TreeWriterThreadCount() const {
    std::lock_guard<std::mutex> hold(mMutex);
    return mTreeWriters.size();
  }
  void ResetTreeWriters() {
    std::lock_guard<std::mutex> hold(mMutex);
    mTreeWriters.clear();
  }
  std::size_t RefusedWrites() const {
    std::lock_guard<std::mutex> hold(mMutex);
    return mRefused;
  }

  // A new backend that serves this store; libgit2 frees it, not the store.
  git_odb_backend* NewBackend() {
    auto* b = new Backend();
    git_odb_init_backend(&b->base, GIT_ODB_BACKEND_VERSION);
    b->store = this;
    b->base.read = &Read;
    b->base.read_header = &ReadHeader;
    b->base.read_prefix = &ReadPrefix;
    b->base.exists_prefix = &ExistsPrefix;
    b->base.write = &Write;
    b->base.exists = &Exists;
    b->base.foreach = &Foreach;
    b->base.free = &Free;
    return &b->base;
  }

 private:
  struct Object {
    git_object_t type;
    std::string data;
  };
  struct Backend {
    git_odb_backend base;
    MemoryOdb* store;
  };
  static MemoryOdb& Store(git_odb_backend* inBackend) { return *reinterpret_cast<Backend*>(inBackend)->store; }
  static std::string Key(const git_oid* inOID) { return std::string(reinterpret_cast<const char*>(inOID->id), 20); }

  // inUse(object) under the read lock; GIT_ENOTFOUND when there is no such object.
  template <class Use>
  static int WithObject(git_odb_backend* inBackend, const git_oid* inOID, Use&& inUse) {
    MemoryOdb& s = Store(inBackend);
    std::shared_lock<std::shared_mutex> hold(s.mObjectsMutex);
    auto it = s.mObjects.find(Key(inOID));
    return it == s.mObjects.end() ? GIT_ENOTFOUND : inUse(it->second);
  }
  static int Read(void** outData, std::size_t* outSize, git_object_t* outType, git_odb_backend* inBackend,
                  const git_oid* inOID) {
    return WithObject(inBackend, inOID, [&](const Object& inObject) {
      void* copy = git_odb_backend_data_alloc(inBackend, inObject.data.size() + 1);
      if (!copy) return -1;
      std::memcpy(copy, inObject.data.data(), inObject.data.size());
      *outData = copy;
      *outSize = inObject.data.size();
      *outType = inObject.type;
      return 0;
    });
  }
  static int ReadHeader(std::size_t* outSize, git_object_t* outType, git_odb_backend* inBackend,
                        const git_oid* inOID) {
    return WithObject(inBackend, inOID, [&](const Object& inObject) {
      *outSize = inObject.data.size();
      *outType = inObject.type;
      return 0;
    });
  }
  // The one object whose id starts with the inLength hex digits of inShort:
  // GIT_ENOTFOUND for none, GIT_EAMBIGUOUS for several. Linear, as tests are small.
  static int FindPrefix(git_odb_backend* inBackend, const git_oid* inShort, std::size_t inLength,
                        git_oid* outFull, Object* outObject) {
    MemoryOdb& s = Store(inBackend);
    std::shared_lock<std::shared_mutex> hold(s.mObjectsMutex);
    const Object* found = nullptr;
    for (const auto& [key, object] : s.mObjects) {
      const auto* id = reinterpret_cast<const unsigned char*>(key.data());
      if (std::memcmp(id, inShort->id, inLength / 2) != 0) continue;
      if (inLength % 2 && (id[inLength / 2] & 0xf0) != (inShort->id[inLength / 2] & 0xf0)) continue;
      if (found) return GIT_EAMBIGUOUS;
      found = &object;
      std::memcpy(outFull->id, id, GIT_OID_RAWSZ);
    }
    if (!found) return GIT_ENOTFOUND;
    if (outObject) *outObject = *found;
    return 0;
  }
  static int ReadPrefix(git_oid* outFull, void** outData, std::size_t* outSize, git_object_t* outType,
                        git_odb_backend* inBackend, const git_oid* inShort, std::size_t inLength) {
    Object object;
    if (int r = FindPrefix(inBackend, inShort, inLength, outFull, &object)) return r;
    void* copy = git_odb_backend_data_alloc(inBackend, object.data.size() + 1);
    if (!copy) return -1;
    std::memcpy(copy, object.data.data(), object.data.size());
    *outData = copy;
    *outSize = object.data.size();
    *outType = object.type;
    return 0;
  }
  static int ExistsPrefix(git_oid* outFull, git_odb_backend* inBackend, const git_oid* inShort, std::size_t inLength) {
    return FindPrefix(inBackend, inShort, inLength, outFull, nullptr);
  }
  static int Write(git_odb_backend* inBackend, const git_oid* inOID, const void* inData, std::size_t inSize,
                   git_object_t inType) {
    MemoryOdb& s = Store(inBackend);
    std::string_view data(static_cast<const char*>(inData), inSize);
    {
      std::lock_guard<std::mutex> hold(s.mMutex);
      if (inType == GIT_OBJECT_TREE) s.mTreeWriters.insert(std::this_thread::get_id());
      if (s.mFail && s.mFail(inType, data)) {
        ++s.mRefused;
        git_error_set_str(GIT_ERROR_ODB, "test store refuses this write");
        return -1;
      }
    }
    Object object{inType, std::string(data)};
    std::unique_lock<std::shared_mutex> hold(s.mObjectsMutex);
    s.mObjects[Key(inOID)] = std::move(object);
    return 0;
  }
  static int Exists(git_odb_backend* inBackend, const git_oid* inOID) {
    return WithObject(inBackend, inOID, [](const Object&) { return 0; }) == 0 ? 1 : 0;
  }
  // The ids are taken under the lock and handed out after it, so the callback may read the store.
  static int Foreach(git_odb_backend* inBackend, git_odb_foreach_cb inCallback, void* inPayload) {
    MemoryOdb& s = Store(inBackend);
    std::vector<git_oid> ids;
    {
      std::shared_lock<std::shared_mutex> hold(s.mObjectsMutex);
      for (const auto& entry : s.mObjects) {
        git_oid id;
        std::memcpy(id.id, entry.first.data(), GIT_OID_RAWSZ);
        ids.push_back(id);
      }
    }
    for (const git_oid& id : ids)
      if (int result = inCallback(&id, inPayload)) return result;
    return 0;
  }
  static void Free(git_odb_backend* inBackend) { delete reinterpret_cast<Backend*>(inBackend); }

  mutable std::shared_mutex mObjectsMutex;  // readers overlap, as libgit2 asks much more than it writes
  std::unordered_map<std::string, Object> mObjects;
  mutable std::mutex mMutex;  // the rest
  std::set<std::thread::id> mTreeWriters;
  std::size_t mRefused = 0;
  FailPredicate mFail;
};

// A bare repository in inPath whose only object database is inStore.
inline qelstorage::git::RepoPtr MakeMemoryRepository(const std::string& inPath, MemoryOdb& inStore) {
  git_repository* repo = nullptr;
  if (git_repository_init(&repo, inPath.c_str(), 1) != 0) return {};
  git_odb* odb = nullptr;
  if (git_odb_new(&odb) != 0 || git_odb_add_backend(odb, inStore.NewBackend(), 1) != 0 ||
      git_repository_set_odb(repo, odb) != 0) {
    git_odb_free(odb);
    git_repository_free(repo);
    return {};
  }
  git_odb_free(odb);
  return std::make_shared<qelstorage::git::Wrap<git_repository>>(repo);
}

// True when a tree object's bytes hold an entry of that name ("<mode> <name>\0<id>").
inline bool TreeDataHasEntry(std::string_view inData, std::string_view inName) {
  std::string needle = " " + std::string(inName);
  needle.push_back('\0');
  return inData.find(needle) != std::string_view::npos;
}

}  // namespace qeltest

// The name the benchmarks know these by.
namespace treetest = qeltest;
