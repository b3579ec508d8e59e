// The rope object backend (see the header for its invariants).
//
// Failure design: every callback answers libgit2 through the exception
// barrier. A write that fails after its index entry was made withdraws the
// entry, so an existence query never reports an object that is neither in
// the cache nor in the file, and libgit2's retry writes it again. A read
// fails, rather than guess, when the file cannot give the stored bytes it
// needs (a short read, a frame whose declared size is no longer the entry's,
// an object that has no block and whose bytes a host's cache has dropped):
// the file may have changed since the scan checked it.
#include "src/RopeOdbBackend/RopeOdbBackend.h"

#include "common/Diagnostics.h"
#include "src/GitHandles.h"
#include "src/RopeOdbBackend/RopeOdbStream.h"
#include "src/RopeUtils/ExceptionBarrier.h"
#include "src/RopeUtils/ThrowGitError.h"

#include <qelcore/Diagnostics.h>

#include <boost/numeric/conversion/cast.hpp>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace qelstorage::git::RopeBackends {

namespace {

using Mutex = RopeOIDCache::Mutex;

// The stored bytes of an empty object: a valid pointer for zero bytes.
const std::uint8_t kNoBytes[1] = {0};

int Foreach(git_odb_backend*, git_odb_foreach_cb, void*) {
  return ObjectCallbackBarrier([&]() -> int {
    QS_TRACE_ONLY(5, "WARNING: unexpected call to Foreach");
    qelcore::debug::BreakIntoDebuggerIfAttached();
    return 0;
  });
}

// libgit2's block for an object's bytes; never null, also for zero bytes.
void* AllocateObjectData(git_odb_backend* inBackend, std::size_t inSize) {
  void* block = git_odb_backend_data_alloc(inBackend, inSize ? inSize : 1);
  if (!block) throw std::bad_alloc();
  return block;
}

}  // namespace

RopeOdbBackend::RopeOdbBackend(const RopeFilePtr& inRopeFile) : mParent{} {
  const int result = git_odb_init_backend(&mParent, GIT_ODB_BACKEND_VERSION);
  if (result != 0) ThrowGitError("git_odb_init_backend(odbBackend, GIT_ODB_BACKEND_VERSION)", result);
  mParent.read = RopeOdbRead;
  mParent.read_prefix = RopeOdbReadPrefix;
  mParent.exists_prefix = RopeOdbExistsPrefix;
  mParent.read_header = RopeOdbReadHeader;
  mParent.write = RopeOdbWrite;
  mParent.writestream = RopeOdbWriteStream;
  mParent.exists = RopeOdbExists;
  mParent.foreach = Foreach;
  mParent.free = RopeOdbFree;
  mRopeFile = inRopeFile;
}

void RopeOdbBackend::WriteObject(const git_oid* inOID, const qelcore::ConstRecycledMemoryPtr& inBytes,
                                 std::size_t inSize, qelcore::utility::CompressedStream* inCompressor,
                                 git_object_t inType) {
  if (!inBytes || inBytes->size() != inSize || (inSize && !inBytes->data()))
    throw std::invalid_argument("qelstorage: rope object write without its bytes");
  const void* stored = nullptr;
  std::size_t storedSize = 0;
  qelcore::ConstRecycledMemoryPtr compressed;  // keeps the stored bytes alive to the end of the write
  if (IsStoredRaw(inSize)) {
    stored = inSize ? inBytes->data() : kNoBytes;
    storedSize = inSize;
  } else {
    if (!inCompressor) throw std::logic_error("qelstorage: rope object write without its compressed bytes");
    compressed = inCompressor->GetCompressedData();
    if (!compressed || !compressed->data()) throw std::runtime_error("qelstorage: Unable to compress rope buffer");
    stored = compressed->data();
    storedSize = compressed->size();
    if (storedSize >= inSize)
      QS_TRACE_ONLY(5, "inefficiency warning: incompressible data written as " + std::to_string(storedSize) +
                           " 'compressed' bytes when it would have only been " + std::to_string(inSize) +
                           " bytes uncompressed");
  }

  Mutex::WriteWrapper writer(mIndex.GetMutex());
  RopeOIDCache::WriteLock lock(writer);
  if (!mIndex.CacheOid(lock, inOID, inSize, inType, storedSize, stored, kInvalidOffset, inBytes)) return;
  // A read-only file: the object lives in this process only.
  if (mRopeFile->IsReadOnly()) return;
  try {
    const OffsetInFile offset = mRopeFile->WriteObjectBlock(*inOID, inSize, inType, storedSize, stored);
    mIndex.UpdateOffset(lock, inOID, offset);
  } catch (...) {
    mIndex.EraseOid(inOID);
    throw;
  }
}

bool RopeOdbBackend::ReadOidFromCacheOrFile(const git_oid* inOID, git_object_t* outType, std::size_t* outSize,
                                            void** outData) {
  Mutex::WriteWrapper writer(mIndex.GetMutex());
  RopeOIDCache::WriteLock lock(writer);
  OffsetInFile offset = 0;
  BlockSize storedSize = 0;
  if (!mIndex.ReadOid(lock, &mParent, inOID, outSize, outType, outData, &offset, &storedSize)) return false;
  if (*outData) return true;

  const std::size_t size = *outSize;
  if (offset == kInvalidOffset)
    throw std::runtime_error("qelstorage: rope object " + std::string(git_oid_tostr_s(inOID)) +
                             " has no block in the file and its bytes are no longer cached");
  const qelcore::ConstRecycledMemoryPtr rawData = mRopeFile->ReadDataAtOffset(offset, storedSize);
  QEL_ASSERT(rawData != nullptr);
  const std::size_t have = rawData && rawData->data() ? rawData->size() : 0;
  const auto fail = [&](const std::string& inWhat) {
    throw std::runtime_error("qelstorage: rope object " + std::string(git_oid_tostr_s(inOID)) + " at offset " +
                             std::to_string(offset) + " " + inWhat);
  };
  if (have < storedSize) fail("is cut short");
  if (IsStoredRaw(size) && storedSize != size)
    fail("has " + std::to_string(storedSize) + " raw stored bytes where its entry has " + std::to_string(size));
  // The scan matched the frame's size to the entry, but the file may have
  // changed since: a frame that no longer declares the entry's size is damage,
  // found before libgit2's block is allocated.
  if (!IsStoredRaw(size)) {
    std::uint64_t declared = 0;
    if (!qelcore::utility::GetDeclaredContentSize(rawData->data(), storedSize,
                                                  qelcore::utility::kCompressionFlavourZstd, declared))
      fail("holds a frame that declares no size");
    if (declared != size)
      fail("holds a frame that declares " + std::to_string(declared) + " bytes where its entry has " +
           std::to_string(size));
  }

  void* block = AllocateObjectData(&mParent, size);
  try {
    if (IsStoredRaw(size)) {
      if (size) std::memcpy(block, rawData->data(), size);
    } else if (!qelcore::utility::DecompressIntoPreallocatedBuffer(rawData->data(), storedSize,
                                                                   qelcore::utility::kCompressionFlavourZstd, block,
                                                                   size)) {
      throw std::runtime_error("DecompressRecycledMemoryIntoPreallocatedBuffer failed for ReadOidFromCacheOrFile()");
    }
  } catch (...) {
    git_odb_backend_data_free(&mParent, block);
    throw;
  }
  *outData = block;
  return true;
}

void RopeOdbBackend::IndexOid(const git_oid* inOID, const OIDData& inData) {
  Mutex::WriteWrapper writer(mIndex.GetMutex());
  RopeOIDCache::WriteLock lock(writer);
  mIndex.CacheOid(lock, inOID, inData.mUncompressedSize, inData.mType, inData.mStoredSize, nullptr,
                  inData.mDataOffsetInFile);
}

void RopeOdbBackend::ReserveIndex(std::size_t inMore) {
  Mutex::WriteWrapper writer(mIndex.GetMutex());
  RopeOIDCache::WriteLock lock(writer);
  mIndex.Reserve(lock, inMore);
}

// ---------------------------------------------------------------- callbacks

int RopeOdbRead(void** outData, std::size_t* outSize, git_object_t* outType, git_odb_backend* inBackend,
                const git_oid* inOID) {
  *outData = nullptr;
  *outSize = 0;
  *outType = GIT_OBJECT_INVALID;
  return ObjectCallbackBarrier([&]() -> int {
    return RopeOdbBackend::From(inBackend)->ReadOidFromCacheOrFile(inOID, outType, outSize, outData) ? 0
                                                                                                      : GIT_ENOTFOUND;
  });
}

int RopeOdbReadHeader(std::size_t* outSize, git_object_t* outType, git_odb_backend* inBackend, const git_oid* inOID) {
  *outSize = 0;
  *outType = GIT_OBJECT_INVALID;
  return ObjectCallbackBarrier([&]() -> int {
    return RopeOdbBackend::From(inBackend)->mIndex.ReadHeader(inOID, outSize, outType) ? 0 : GIT_ENOTFOUND;
  });
}

int RopeOdbWrite(git_odb_backend* inBackend, const git_oid* inOID, const void* inData, std::size_t inSize,
                 git_object_t inType) {
  return ObjectCallbackBarrier([&]() -> int {
    std::unique_ptr<qelcore::utility::CompressedStream> compressor;
    if (!IsStoredRaw(inSize)) {
      const auto count = boost::numeric_cast<std::uint32_t>(inSize);
      compressor = std::make_unique<qelcore::utility::CompressedStream>(kObjectDataCompressionFlavour,
                                                                         kObjectDataCompressionLevel, inSize);
      if (!compressor->PushBytes(inData, count)) throw std::runtime_error("qelstorage: Unable to compress rope buffer");
    }
    // libgit2 keeps its bytes: the object-data cache gets a copy of its own.
    if (inSize && !inData) throw std::invalid_argument("qelstorage: rope object write without its bytes");
    const qelcore::ConstRecycledMemoryPtr bytes = qelcore::allocator::RecycledMemory::CreateCopy(inData, inSize);
    if (inSize && (!bytes || !bytes->data())) throw std::bad_alloc();
    RopeOdbBackend::From(inBackend)->WriteObject(inOID, bytes, inSize, compressor.get(), inType);
    return 0;
  });
}

int RopeOdbExists(git_odb_backend* inBackend, const git_oid* inOID) {
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  return RopeOdbReadHeader(&size, &type, inBackend, inOID) == 0 ? 1 : 0;
}

int RopeOdbReadPrefix(git_oid* outID, void** outData, std::size_t* outSize, git_object_t* outType,
                      git_odb_backend* inBackend, const git_oid* inShortID, std::size_t inLength) {
  *outData = nullptr;
  *outSize = 0;
  *outType = GIT_OBJECT_INVALID;
  return ObjectCallbackBarrier([&]() -> int {
    RopeOdbBackend& backend = *RopeOdbBackend::From(inBackend);
    git_oid id;
    const int found = backend.mIndex.FindByPrefix(inShortID, inLength, &id);
    if (found != 0) return found;
    if (!backend.ReadOidFromCacheOrFile(&id, outType, outSize, outData)) return GIT_ENOTFOUND;
    *outID = id;
    return 0;
  });
}

int RopeOdbExistsPrefix(git_oid* outID, git_odb_backend* inBackend, const git_oid* inShortID, std::size_t inLength) {
  return ObjectCallbackBarrier([&]() -> int {
    git_oid id;
    const int found = RopeOdbBackend::From(inBackend)->mIndex.FindByPrefix(inShortID, inLength, &id);
    if (found == 0) *outID = id;
    return found;
  });
}

void RopeOdbFree(git_odb_backend* inBackend) {
  if (!inBackend) return;
  delete RopeOdbBackend::From(inBackend);
}

bool HasRopeBackend(git_repository* inRepo) {
  Wrap<git_odb> odb;
  int result = git_repository_odb(&odb.mGitObj, inRepo);
  if (result != 0) ThrowGitError("git_repository_odb(&odb.mGitObj, repoP)", result);
  const std::size_t count = git_odb_num_backends(odb.mGitObj);
  for (std::size_t i = 0; i < count; ++i) {
    git_odb_backend* odbBackendP = nullptr;
    result = git_odb_get_backend(&odbBackendP, odb.mGitObj, i);
    if (result != 0) ThrowGitError("git_odb_get_backend(&odbBackendP, odb.mGitObj, i)", result);
    if (odbBackendP && odbBackendP->read == RopeOdbRead) return true;
  }
  return false;
}

}  // namespace qelstorage::git::RopeBackends
