// An object database held in memory for the benchmarks, with one lock per
// shard of the id space, so that the store itself never serialises threads
// that write different objects: what is left is libgit2's and the library's.
#pragma once

#include <git2.h>
#include <git2/sys/odb_backend.h>
#include <git2/sys/repository.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace bench {

// Serves libgit2's object reads and writes from hash maps through a custom backend. MakeRepository
// installs a Backend holding the static callbacks below; each callback gets back to the store
// through it, picks a shard from the object id and holds only that shard's mutex. The objects
// belong to the store, so they outlive a freed repository and are visible to another one made from
// the same store.
class ShardedMemoryOdb {
 public:
  // A bare repository in inPath whose only object database is this store;
  // the store must outlive the repository.
  git_repository* MakeRepository(const std::string& inPath) {
    git_repository* repo = nullptr;
    if (git_repository_init(&repo, inPath.c_str(), 1) != 0) return nullptr;
    git_odb* odb = nullptr;
    auto* backend = new Backend();
    // Fills the whole base struct with defaults, so it has to run before the callbacks are
    // assigned.
    git_odb_init_backend(&backend->base, GIT_ODB_BACKEND_VERSION);
    backend->store = this;
    backend->base.read = &Read;
    backend->base.read_header = &ReadHeader;
    backend->base.write = &Write;
    backend->base.exists = &Exists;
    backend->base.free = &Free;
    if (git_odb_new(&odb) != 0 || git_odb_add_backend(odb, &backend->base, 1) != 0 ||
        git_repository_set_odb(repo, odb) != 0) {
      git_odb_free(odb);
      git_repository_free(repo);
      return nullptr;
    }
    // The repository holds its own reference since git_repository_set_odb; this drops only the
    // local one.
    git_odb_free(odb);
    return repo;
  }

 private:
  static constexpr std::size_t kShards = 64;
  struct Object {
    git_object_t type;
    std::string data;
  };
  struct Shard {
    std::mutex mutex;
    std::unordered_map<std::string, Object> objects;
  };
  // base must stay the first member: libgit2 hands back a pointer to it, which Store and Free cast
  // to the enclosing Backend.
  struct Backend {
    git_odb_backend base;
    ShardedMemoryOdb* store;
  };
  static ShardedMemoryOdb& Store(git_odb_backend* inBackend) { return *reinterpret_cast<Backend*>(inBackend)->store; }
  // The length is explicit because an id may contain zero bytes.
  static std::string Key(const git_oid* inOID) { return std::string(reinterpret_cast<const char*>(inOID->id), 20); }
  // Four values of the second id byte share a shard: 0x47 is 71, and 71 % 64 gives shard 7, as
  // 0x07 does.
  Shard& ShardOf(const git_oid* inOID) { return mShards[inOID->id[1] % kShards]; }

  static int Read(void** outData, std::size_t* outSize, git_object_t* outType, git_odb_backend* inBackend,
                  const git_oid* inOID) {
    Shard& shard = Store(inBackend).ShardOf(inOID);
    std::lock_guard<std::mutex> hold(shard.mutex);
    auto it = shard.objects.find(Key(inOID));
    if (it == shard.objects.end()) return GIT_ENOTFOUND;
    // libgit2 takes over this buffer and frees it, so it must come from its allocator. The extra
    // byte keeps the request above zero for an empty object and is not counted in outSize.
    void* copy = git_odb_backend_data_alloc(inBackend, it->second.data.size() + 1);
    if (!copy) return -1;
    std::memcpy(copy, it->second.data.data(), it->second.data.size());
    *outData = copy;
    *outSize = it->second.data.size();
    *outType = it->second.type;
    return 0;
  }
  static int ReadHeader(std::size_t* outSize, git_object_t* outType, git_odb_backend* inBackend,
                        const git_oid* inOID) {
    Shard& shard = Store(inBackend).ShardOf(inOID);
    std::lock_guard<std::mutex> hold(shard.mutex);
    auto it = shard.objects.find(Key(inOID));
    if (it == shard.objects.end()) return GIT_ENOTFOUND;
    *outSize = it->second.data.size();
    *outType = it->second.type;
    return 0;
  }
  static int Write(git_odb_backend* inBackend, const git_oid* inOID, const void* inData, std::size_t inSize,
                   git_object_t inType) {
    // Copies the bytes before taking the lock, so the shard is held only for the map update.
    Object object{inType, std::string(static_cast<const char*>(inData), inSize)};
    Shard& shard = Store(inBackend).ShardOf(inOID);
    std::lock_guard<std::mutex> hold(shard.mutex);
    shard.objects[Key(inOID)] = std::move(object);
    return 0;
  }
  static int Exists(git_odb_backend* inBackend, const git_oid* inOID) {
    Shard& shard = Store(inBackend).ShardOf(inOID);
    std::lock_guard<std::mutex> hold(shard.mutex);
    return shard.objects.count(Key(inOID)) ? 1 : 0;
  }
  static void Free(git_odb_backend* inBackend) { delete reinterpret_cast<Backend*>(inBackend); }

  std::array<Shard, kShards> mShards;
};

}  // namespace bench
