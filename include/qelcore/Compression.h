// Compression of the core layer. Flavour 2 is one zstd frame.
//
// Invariants:
//  - CompressedStream streams what is pushed into one frame; the same bytes
//    pushed in one chunk or in several give the same frame.
//  - Every frame carries its content size in its header, so a reader can check
//    it before allocating (GetDeclaredContentSize). A size pledged in advance
//    lets the stream compress as bytes arrive; without one the stream holds
//    the bytes pushed and compresses them when the frame is ended, with their
//    size then known. CompressBytes compresses a whole buffer with its size.
//  - Decompression succeeds only when the input is exactly one complete frame
//    whose content fills the destination exactly.
//  - Compression and decompression contexts are reused per thread: objects are
//    often just over 512 bytes, and a fresh context would cost more than them.
#pragma once

#include <qelcore/Export.h>
#include <qelcore/Memory.h>

#include <cstddef>
#include <cstdint>

namespace qelcore::utility {

inline constexpr int kCompressionFlavourZstd = 2;

class QELCORE_API CompressedStream {
 public:
  static constexpr std::uint64_t kUnknownSize = ~std::uint64_t(0);
  // inFlavour must be 2. inLevel 0 means the default level. inPledgedSize, when
  // known, is the total of the bytes that will be pushed (pushing more or fewer
  // fails the stream); give it for large inputs to avoid holding a copy.
  CompressedStream(int inFlavour, int inLevel, std::uint64_t inPledgedSize = kUnknownSize);
  ~CompressedStream();
  CompressedStream(const CompressedStream&) = delete;
  CompressedStream& operator=(const CompressedStream&) = delete;

  // Appends inCount bytes; false on failure (the stream is then unusable, as
  // it is after GetCompressedData).
  bool PushBytes(const void* inBytes, std::uint32_t inCount);
  // The whole output of everything pushed: one complete frame, or an empty
  // buffer (size 0) when nothing was pushed and nothing (or 0) was pledged.
  // Ends the frame; later calls give the same buffer. Null only on failure,
  // and a pledge that the bytes pushed did not meet is one.
  ConstRecycledMemoryPtr GetCompressedData();

 private:
  struct Impl;
  Impl* mImpl;
};

// One frame of everything in inBytes, its size in the header; the bytes are
// not copied first. Null on failure (an unknown flavour among them); an empty
// buffer for inCount 0, as CompressedStream gives.
QELCORE_API ConstRecycledMemoryPtr CompressBytes(int inFlavour, int inLevel, const void* inBytes, std::size_t inCount);

// The content size that a flavour-inFlavour frame declares in its header, read
// from the header alone, without decoding anything. False when inSource does
// not begin with a complete frame header (a skippable frame included) or the
// frame declares no size.
QELCORE_API bool GetDeclaredContentSize(const void* inSource, std::size_t inSourceSize, int inFlavour,
                                        std::uint64_t& outSize) noexcept;
QELCORE_API bool GetDeclaredContentSize(const ConstRecycledMemoryPtr& inSource, int inFlavour,
                                        std::uint64_t& outSize) noexcept;

// True only when inSource is exactly one complete flavour-inFlavour frame whose
// content has exactly ioDestination->size() bytes, which it then holds.
QELCORE_API bool DecompressRecycledMemoryIntoPreallocatedBuffer(const ConstRecycledMemoryPtr& inSource, int inFlavour,
                                                                const RecycledMemoryPtr& ioDestination);
// The same on raw buffers.
QELCORE_API bool DecompressIntoPreallocatedBuffer(const void* inSource, std::size_t inSourceSize, int inFlavour,
                                                  void* outDestination, std::size_t inDestinationSize);

}  // namespace qelcore::utility
