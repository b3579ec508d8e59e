// Compression flavour 2: one zstd frame, with content checksum.
//
// Invariants:
//  - The frame depends only on the bytes pushed, the level and the pledged
//    size, never on how the bytes were split into pushes: pushes only feed
//    zstd with ZSTD_e_continue, which cuts blocks at fixed input positions,
//    and the frame is ended with an empty ZSTD_e_end.
//  - Without a pledged size every byte pushed is held back and compressed at
//    the end with its size known, so every frame carries its content size
//    (zstd writes it for a streamed frame only when pledged) and small objects
//    get zstd's small-input parameters. With a pledge, bytes go to zstd as
//    they are pushed.
//  - Contexts are kept per thread. A stream takes its thread's spare
//    compression context for its whole life (it may be used and destroyed on
//    another thread) and hands it to the spare slot of the thread that
//    destroys it. Decompression is one call, so it simply uses its thread's
//    context.
//  - A stream given a size in advance fails unless exactly that many bytes
//    were pushed: more fails the push, fewer (none included) the end.
//  - A frame is accepted only when it is one complete zstd frame (not a
//    skippable one) that fills the destination exactly; the checksum turns
//    corrupted content into a failure rather than wrong bytes.
#include <qelcore/Compression.h>

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace qelcore::utility {

using allocator::RecycledMemory;

namespace {

constexpr std::size_t kBufferedLimit = ZSTD_BLOCKSIZE_MAX;

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* inCtx) const noexcept { ZSTD_freeCCtx(inCtx); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* inCtx) const noexcept { ZSTD_freeDCtx(inCtx); }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxDeleter>;
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, DCtxDeleter>;

thread_local CCtxPtr tSpareCCtx;
thread_local DCtxPtr tDCtx;

CCtxPtr TakeCCtx() {
  if (tSpareCCtx) return std::move(tSpareCCtx);
  return CCtxPtr(ZSTD_createCCtx());
}

void GiveBackCCtx(CCtxPtr inCtx) {
  if (!inCtx || tSpareCCtx) return;
  ZSTD_CCtx_reset(inCtx.get(), ZSTD_reset_session_and_parameters);
  tSpareCCtx = std::move(inCtx);
}

int EffectiveLevel(int inLevel) {
  if (inLevel == 0) return ZSTD_CLEVEL_DEFAULT;
  return std::clamp(inLevel, ZSTD_minCLevel(), ZSTD_maxCLevel());
}

bool StartsWithFrameMagic(const void* inSource, std::size_t inSize) {
  if (inSize < 4) return false;
  const unsigned char* p = static_cast<const unsigned char*>(inSource);
  const std::uint32_t magic = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
                              (std::uint32_t(p[3]) << 24);
  return magic == ZSTD_MAGICNUMBER;
}

// The output itself, or an exact copy when most of its room went unused.
ConstRecycledMemoryPtr Trimmed(RecycledMemoryPtr inOut) {
  if (inOut->capacity() - inOut->size() <= inOut->size() / 4 + 4096) return inOut;
  RecycledMemoryPtr exact = RecycledMemory::CreateCopy(inOut->data(), inOut->size());
  return exact->data() ? exact : inOut;
}

}  // namespace

struct CompressedStream::Impl {
  CCtxPtr ctx;
  std::uint64_t pledged = kUnknownSize;
  bool failed = false;
  bool streaming = false;    // bytes go to zstd as pushed (else they are held in `held`)
  std::uint64_t pushed = 0;
  RecycledMemoryPtr held;    // bytes held back while not streaming
  RecycledMemoryPtr out;     // compressed output so far; capacity beyond size is free room
  ConstRecycledMemoryPtr result;

  // Makes room for at least inMore further output bytes.
  bool Reserve(std::size_t inMore) {
    const std::size_t used = out ? out->size() : 0;
    if (out && out->capacity() - used >= inMore) return true;
    const std::size_t wanted = std::max(used + inMore, used * 2);
    RecycledMemoryPtr grown = RecycledMemory::Create(wanted);
    if (!grown->data()) return false;
    if (used) std::memcpy(grown->data(), out->data(), used);
    grown->SetSize(used);
    out = std::move(grown);
    return true;
  }

  // Output room worth asking for: what the rest of a known-size frame can need,
  // else zstd's own streaming step.
  std::size_t Room(std::size_t inPending) const {
    const std::size_t used = out ? out->size() : 0;
    if (pledged != kUnknownSize && pledged <= kBufferedLimit) {
      const std::size_t bound = ZSTD_compressBound(static_cast<std::size_t>(pledged));
      return bound > used ? bound - used : 64;
    }
    return std::max(ZSTD_CStreamOutSize(), inPending / 2);
  }

  // Feeds inSize bytes to zstd with inMode; for ZSTD_e_end, until the frame is complete.
  bool Feed(const void* inBytes, std::size_t inSize, ZSTD_EndDirective inMode) {
    ZSTD_inBuffer input{inBytes, inSize, 0};
    for (;;) {
      if (!Reserve(Room(input.size - input.pos))) return false;
      ZSTD_outBuffer output{static_cast<char*>(out->data()) + out->size(), out->capacity() - out->size(), 0};
      const std::size_t remaining = ZSTD_compressStream2(ctx.get(), &output, &input, inMode);
      if (ZSTD_isError(remaining)) return false;
      out->SetSize(out->size() + output.pos);
      const bool done = inMode == ZSTD_e_end ? remaining == 0 : input.pos == input.size;
      if (done) return true;
    }
  }

  bool Hold(const void* inBytes, std::size_t inSize) {
    const std::size_t used = held ? held->size() : 0;
    if (!held || held->capacity() - used < inSize) {
      // Doubling keeps many small pushes linear in the total.
      RecycledMemoryPtr grown = RecycledMemory::Create(std::max(used + inSize, used * 2));
      if (!grown->data()) return false;
      if (used) std::memcpy(grown->data(), held->data(), used);
      held = std::move(grown);
    }
    std::memcpy(static_cast<char*>(held->data()) + used, inBytes, inSize);
    held->SetSize(used + inSize);
    return true;
  }

};

CompressedStream::CompressedStream(int inFlavour, int inLevel, std::uint64_t inPledgedSize) : mImpl(new Impl) {
  Impl& impl = *mImpl;
  impl.pledged = inPledgedSize;
  impl.ctx = inFlavour == kCompressionFlavourZstd ? TakeCCtx() : nullptr;
  ZSTD_CCtx* ctx = impl.ctx.get();
  if (!ctx || ZSTD_isError(ZSTD_CCtx_reset(ctx, ZSTD_reset_session_and_parameters)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, EffectiveLevel(inLevel))) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 1)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, 1)) ||
      (inPledgedSize != kUnknownSize && ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(ctx, inPledgedSize)))) {
    impl.failed = true;
  }
  impl.streaming = inPledgedSize != kUnknownSize;
}

CompressedStream::~CompressedStream() {
  GiveBackCCtx(std::move(mImpl->ctx));
  delete mImpl;
}

bool CompressedStream::PushBytes(const void* inBytes, std::uint32_t inCount) {
  Impl& impl = *mImpl;
  if (impl.failed || impl.result) return false;
  if (inCount == 0) return true;
  if (!inBytes) {
    impl.failed = true;
    return false;
  }
  // More than pledged can never become the frame promised.
  const bool ok = (impl.pledged == kUnknownSize || inCount <= impl.pledged - impl.pushed) &&
                  (impl.streaming ? impl.Feed(inBytes, inCount, ZSTD_e_continue) : impl.Hold(inBytes, inCount));
  impl.pushed += inCount;
  if (!ok) impl.failed = true;
  return ok;
}

ConstRecycledMemoryPtr CompressedStream::GetCompressedData() {
  Impl& impl = *mImpl;
  if (impl.result || impl.failed) return impl.result;
  // Fewer bytes than pledged (none among them) is a failure, as zstd makes
  // it for a frame already begun: a pledge of 100 never ends as empty output.
  bool ok = !impl.streaming || impl.pushed == impl.pledged;
  if (ok && impl.pushed == 0) {
    impl.result = RecycledMemory::Create(0);
  } else if (ok) {
    if (!impl.streaming) {
      // Everything is held: compress it in one go with its size in the header.
      impl.pledged = impl.pushed;
      ok = !ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(impl.ctx.get(), impl.pushed)) &&
           impl.Feed(impl.held->data(), impl.held->size(), ZSTD_e_end);
      impl.held.reset();
    } else {
      ok = impl.Feed(nullptr, 0, ZSTD_e_end);
    }
    if (ok) impl.result = Trimmed(std::move(impl.out));
  }
  impl.out.reset();
  if (!ok) impl.failed = true;
  GiveBackCCtx(std::move(impl.ctx));
  return impl.result;
}

ConstRecycledMemoryPtr CompressBytes(int inFlavour, int inLevel, const void* inBytes, std::size_t inCount) {
  if (inCount && !inBytes) return nullptr;
  CompressedStream stream(inFlavour, inLevel, inCount);
  if (inFlavour != kCompressionFlavourZstd) return nullptr;
  const char* bytes = static_cast<const char*>(inBytes);
  constexpr std::size_t kStep = std::size_t(1) << 30;  // PushBytes takes 32-bit counts
  for (std::size_t at = 0; at < inCount; at += kStep) {
    if (!stream.PushBytes(bytes + at, static_cast<std::uint32_t>(std::min(kStep, inCount - at)))) return nullptr;
  }
  return stream.GetCompressedData();
}

bool GetDeclaredContentSize(const void* inSource, std::size_t inSourceSize, int inFlavour,
                            std::uint64_t& outSize) noexcept {
  if (inFlavour != kCompressionFlavourZstd || !inSource || !StartsWithFrameMagic(inSource, inSourceSize)) return false;
  // Reads the frame header only; the blocks after it are not looked at.
  const unsigned long long size = ZSTD_getFrameContentSize(inSource, inSourceSize);
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return false;
  outSize = size;
  return true;
}

bool GetDeclaredContentSize(const ConstRecycledMemoryPtr& inSource, int inFlavour, std::uint64_t& outSize) noexcept {
  if (!inSource || !inSource->data()) return false;
  return GetDeclaredContentSize(inSource->data(), inSource->size(), inFlavour, outSize);
}

bool DecompressIntoPreallocatedBuffer(const void* inSource, std::size_t inSourceSize, int inFlavour,
                                      void* outDestination, std::size_t inDestinationSize) {
  if (inFlavour != kCompressionFlavourZstd || !inSource || !StartsWithFrameMagic(inSource, inSourceSize)) return false;
  if (!outDestination && inDestinationSize != 0) return false;
  // Exactly one frame: nothing after it, nothing missing.
  const std::size_t frameSize = ZSTD_findFrameCompressedSize(inSource, inSourceSize);
  if (ZSTD_isError(frameSize) || frameSize != inSourceSize) return false;
  // A size in the header is checked before anything is decoded.
  const unsigned long long contentSize = ZSTD_getFrameContentSize(inSource, inSourceSize);
  if (contentSize == ZSTD_CONTENTSIZE_ERROR) return false;
  if (contentSize != ZSTD_CONTENTSIZE_UNKNOWN && contentSize != inDestinationSize) return false;
  if (!tDCtx) tDCtx.reset(ZSTD_createDCtx());
  if (!tDCtx) return false;
  // A destination larger than the content gives a short result; smaller, an error.
  const std::size_t written =
      ZSTD_decompressDCtx(tDCtx.get(), outDestination, inDestinationSize, inSource, inSourceSize);
  if (ZSTD_isError(written)) {
    ZSTD_DCtx_reset(tDCtx.get(), ZSTD_reset_session_only);
    return false;
  }
  return written == inDestinationSize;
}

bool DecompressRecycledMemoryIntoPreallocatedBuffer(const ConstRecycledMemoryPtr& inSource, int inFlavour,
                                                    const RecycledMemoryPtr& ioDestination) {
  if (!inSource || !ioDestination || !inSource->data()) return false;
  return DecompressIntoPreallocatedBuffer(inSource->data(), inSource->size(), inFlavour, ioDestination->data(),
                                          ioDestination->size());
}

}  // namespace qelcore::utility
