// The rope object backend's write stream (see the header for its invariants).
//
// Failure design: a chunk that cannot be taken fails the stream with a text
// libgit2 passes on; nothing is indexed or written before FinalizeWrite, so a
// failed stream leaves no trace. libgit2 checks the declared size itself
// (a chunk beyond it is refused before Write, a short stream before
// FinalizeWrite); a stream driven without that check that goes past its
// declared size fails here instead of storing what the compressor lacks.
#include "src/RopeOdbBackend/RopeOdbStream.h"

#include "common/Diagnostics.h"
#include "src/RopeOdbBackend/RopeOdbBackend.h"
#include "src/RopeUtils/ExceptionBarrier.h"

#include <boost/numeric/conversion/cast.hpp>

#include <cstring>
#include <new>
#include <stdexcept>

namespace qelstorage::git::RopeBackends {

int RopeOdbWriteStream(git_odb_stream** outStream, git_odb_backend* inBackend, git_object_size_t inDeclaredSize,
                       git_object_t inType) {
  return ObjectCallbackBarrier([&]() -> int {
    auto stream = std::make_unique<RopeOdbStream>();
    std::memset(&stream->mParent, 0, sizeof stream->mParent);
    stream->mParent.backend = inBackend;
    stream->mParent.mode = GIT_STREAM_WRONLY;
    stream->mParent.write = RopeOdbStream::Write;
    stream->mParent.finalize_write = RopeOdbStream::FinalizeWrite;
    stream->mParent.free = RopeOdbStreamFree;
    stream->mType = inType;
    // Small objects are stored raw: only a larger one needs the compressor.
    if (!IsStoredRaw(inDeclaredSize)) {
      stream->mCompressor = std::make_unique<qelcore::utility::CompressedStream>(
          kObjectDataCompressionFlavour, kObjectDataCompressionLevel, inDeclaredSize);
      stream->mBytes = qelcore::allocator::RecycledMemory::Create(boost::numeric_cast<std::size_t>(inDeclaredSize));
      if (!stream->mBytes || !stream->mBytes->data()) throw std::bad_alloc();
      stream->mBytes->SetSize(0);
    }
    *outStream = &stream.release()->mParent;
    return 0;
  });
}

int RopeOdbStream::Write(git_odb_stream* inStream, const char* inChunk, std::size_t inLength) {
  return ObjectCallbackBarrier([&]() -> int {
    RopeOdbStream& stream = *reinterpret_cast<RopeOdbStream*>(inStream);
    const auto length = boost::numeric_cast<std::uint32_t>(inLength);
    const std::uint64_t previous = stream.mByteCount;
    if (stream.mCompressor) {
      // Past the declared size the compressor fails the stream below (its
      // pledge), before anything is gathered beyond the buffer.
      qelcore::allocator::RecycledMemory& bytes = *stream.mBytes;
      if (inLength > bytes.capacity() - bytes.size())
        throw std::runtime_error("qelstorage: rope stream longer than its declared size");
      if (!stream.mCompressor->PushBytes(inChunk, length)) {
        QS_RECORD(3, "Unable to compress buffer (RopeOdbStream)", {"inSize", std::uint64_t(inLength)},
                  {"uncompressedSize", previous});
        throw std::runtime_error("qelstorage: Unable to compress rope buffer (stream)");
      }
      if (inLength) std::memcpy(static_cast<char*>(bytes.data()) + bytes.size(), inChunk, inLength);
      bytes.SetSize(bytes.size() + inLength);
    } else if (!IsStoredRaw(previous + inLength)) {
      throw std::runtime_error("qelstorage: rope stream longer than its declared size");
    }
    stream.mByteCount = previous + inLength;
    if (previous != 0) {
      // The inline buffer holds the first chunk only.
      if (IsStoredRaw(stream.mByteCount)) throw std::runtime_error("qelstorage: unexpected streaming chunk size");
      return 0;
    }
    if (IsStoredRaw(inLength) && inLength) std::memcpy(stream.mInline, inChunk, inLength);
    return 0;
  });
}

int RopeOdbStream::FinalizeWrite(git_odb_stream* inStream, const git_oid* inOID) {
  return ObjectCallbackBarrier([&]() -> int {
    RopeOdbStream& stream = *reinterpret_cast<RopeOdbStream*>(inStream);
    const bool raw = IsStoredRaw(stream.mByteCount);
    qelcore::ConstRecycledMemoryPtr bytes = stream.mBytes;
    if (raw) {
      bytes = qelcore::allocator::RecycledMemory::CreateCopy(stream.mInline, stream.mByteCount);
      if (stream.mByteCount && (!bytes || !bytes->data())) throw std::bad_alloc();
    }
    RopeOdbBackend::From(inStream->backend)
        ->WriteObject(inOID, bytes, stream.mByteCount, stream.mCompressor.get(), stream.mType);
    return 0;
  });
}

void RopeOdbStreamFree(git_odb_stream* inStream) {
  if (!inStream) return;
  delete reinterpret_cast<RopeOdbStream*>(inStream);
}

}  // namespace qelstorage::git::RopeBackends
