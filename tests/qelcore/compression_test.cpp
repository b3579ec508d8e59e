// Compression flavour 2: round trips, chunking independence, and refusal of
// every frame that is not exactly one complete frame of the expected size.
#include <qelcore/Compression.h>

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace qelcore;
using qelcore::allocator::RecycledMemory;
using qelcore::utility::CompressBytes;
using qelcore::utility::CompressedStream;
using qelcore::utility::GetDeclaredContentSize;
using qelcore::utility::DecompressIntoPreallocatedBuffer;
using qelcore::utility::DecompressRecycledMemoryIntoPreallocatedBuffer;

namespace {

// Compressible but not trivial: words from a small vocabulary with noise.
std::string SampleBytes(std::size_t inSize, unsigned inSeed = 1) {
  // The words are appended as C strings, so a word containing a NUL would be cut short there. The
  // random byte pushed below can still put a NUL into the sample.
  static const char* kWords[] = {"tree ", "blob ", "commit ", "refs/heads/main ", "\x01\x02\x03", "0123456789abcdef"};
  // The standard fixes the output of mt19937, so a size and seed give the same bytes on every run
  // and in every thread. Taking the remainder directly avoids the standard distributions, whose
  // results differ between libraries.
  std::mt19937 rng(inSeed);
  std::string out;
  while (out.size() < inSize) {
    out += kWords[rng() % 6];
    if (rng() % 4 == 0) out.push_back(static_cast<char>(rng()));
  }
  // The loop can overshoot by up to 16 bytes, when one byte is missing and a 16-byte word plus a
  // noise byte are added. Cutting here makes the length exact.
  out.resize(inSize);
  return out;
}

// Pushes the bytes in pieces of inChunk and returns the finished frame, or an empty string if the
// stream gave none. inChunk must not be zero, or the loop would make no progress. Empty input
// pushes nothing at all.
std::string Compress(const std::string& inBytes, std::size_t inChunk,
                     std::uint64_t inPledged = CompressedStream::kUnknownSize) {
  CompressedStream stream(utility::kCompressionFlavourZstd, 0, inPledged);
  for (std::size_t at = 0; at < inBytes.size(); at += inChunk) {
    // The last piece may be shorter: 300000 bytes in chunks of 4096 make 73 full pushes and one of
    // 992.
    const std::size_t n = std::min(inChunk, inBytes.size() - at);
    EXPECT_TRUE(stream.PushBytes(inBytes.data() + at, static_cast<std::uint32_t>(n)));
  }
  ConstRecycledMemoryPtr frame = stream.GetCompressedData();
  EXPECT_TRUE(frame);
  // EXPECT_TRUE records the failure but lets the function go on, so a null result must be caught
  // before it is dereferenced. Callers see the empty string.
  if (!frame) return std::string();
  return std::string(static_cast<const char*>(frame->data()), frame->size());
}

// The destination is made exactly inSize bytes long, so inSize is the caller's claim about the
// content and a wrong claim is expected to fail. outBytes is left as it was on failure.
bool Decompress(const std::string& inFrame, std::size_t inSize, std::string* outBytes = nullptr) {
  RecycledMemoryPtr destination = RecycledMemory::Create(inSize);
  const bool ok = DecompressRecycledMemoryIntoPreallocatedBuffer(
      RecycledMemory::CreateBorrowed(inFrame.data(), inFrame.size()), utility::kCompressionFlavourZstd, destination);
  if (ok && outBytes) outBytes->assign(static_cast<const char*>(destination->data()), inSize);
  return ok;
}

// A frame as a plain zstd stream writes it without a pledge: no size in its header.
std::string UnsizedFrame(const std::string& inBytes) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // Both loops below write into this one buffer and nothing drains it, so it has to hold the
  // entire frame from the start.
  std::string out(ZSTD_compressBound(inBytes.size()) + 64, '\0');
  // The position in this struct carries over from call to call, so at the end it is the length of
  // the frame.
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  // Fed in pieces before the end, zstd cannot know the total for the header.
  ZSTD_inBuffer in{inBytes.data(), inBytes.size(), 0};
  while (in.pos < in.size) ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_continue);
  ZSTD_inBuffer none{nullptr, 0, 0};
  // With ZSTD_e_end the return value is what remains to be flushed. Only zero means that the frame
  // is closed, so the call is repeated without further input until then.
  while (ZSTD_compressStream2(cctx, &o, &none, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(cctx);
  out.resize(o.pos);
  return out;
}

std::uint64_t Declared(const std::string& inFrame) {
  // A starting value that no test here uses as a content size. If the call returned true without
  // storing a result, the caller's comparison would still fail.
  std::uint64_t size = 12345;
  EXPECT_TRUE(GetDeclaredContentSize(inFrame.data(), inFrame.size(), utility::kCompressionFlavourZstd, size));
  return size;
}

}  // namespace

TEST(Compression, RoundTripsAcrossSizes) {
  for (std::size_t size : {std::size_t(1), std::size_t(512), std::size_t(513), std::size_t(4096),
                           std::size_t(65536), std::size_t(300000)}) {
    SCOPED_TRACE(size);
    // Using the size as the seed gives each size its own content, not just a longer cut of the
    // same bytes.
    const std::string bytes = SampleBytes(size, static_cast<unsigned>(size));
    for (std::uint64_t pledged : {CompressedStream::kUnknownSize, std::uint64_t(size)}) {
      const std::string frame = Compress(bytes, 4096, pledged);
      ASSERT_FALSE(frame.empty());
      std::string back;
      ASSERT_TRUE(Decompress(frame, size, &back));
      EXPECT_EQ(back, bytes);
    }
  }
}

TEST(Compression, ChunkingDoesNotChangeTheFrame) {
  // Large enough to cross zstd's 128 KiB block and the held-back limit.
  for (std::size_t size : {std::size_t(100 * 1024), std::size_t(300 * 1024)}) {
    SCOPED_TRACE(size);
    const std::string bytes = SampleBytes(size);
    // Frames are compared byte for byte, but only with others made under the same pledge. Nothing
    // here requires a pledged and an unpledged stream to write identical frames.
    for (std::uint64_t pledged : {CompressedStream::kUnknownSize, std::uint64_t(size)}) {
      const std::string whole = Compress(bytes, bytes.size(), pledged);
      for (std::size_t chunk : {1, 7, 512}) EXPECT_EQ(Compress(bytes, chunk, pledged), whole) << chunk;
    }
  }
}

TEST(Compression, EveryFrameDeclaresItsSize) {
  // zstd leaves the size out of a streamed frame above 128 KiB unless it is
  // pledged; the stores check a recorded size against it before allocating.
  for (std::size_t size : {std::size_t(1), std::size_t(5000), std::size_t(128 * 1024 + 1), std::size_t(3 << 20)}) {
    const std::string bytes = SampleBytes(size, static_cast<unsigned>(size));
    for (std::uint64_t pledged : {CompressedStream::kUnknownSize, std::uint64_t(size)}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " pledged " << (pledged == size));
      const std::string frame = Compress(bytes, 65536, pledged);
      // zstd's own reader is asked first and the library's second, so a mistake shared by the
      // library's writer and reader would still show up.
      EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), size);
      EXPECT_EQ(Declared(frame), size);
      std::string back;
      EXPECT_TRUE(Decompress(frame, size, &back));
      EXPECT_EQ(back, bytes);
    }
    // The one-shot call has to declare the size just as the stream does, and both overloads of the
    // size query, raw pointer and buffer, have to agree on it.
    ConstRecycledMemoryPtr whole = CompressBytes(utility::kCompressionFlavourZstd, 0, bytes.data(), bytes.size());
    ASSERT_TRUE(whole);
    const std::string frame(static_cast<const char*>(whole->data()), whole->size());
    EXPECT_EQ(Declared(frame), size);
    std::uint64_t viaBuffer = 0;
    EXPECT_TRUE(GetDeclaredContentSize(whole, utility::kCompressionFlavourZstd, viaBuffer));
    EXPECT_EQ(viaBuffer, size);
    // The stores' road: size from the header, then decode in place into
    // caller-held bytes through a writable borrowed view.
    std::string back(viaBuffer, '\0');
    EXPECT_TRUE(DecompressRecycledMemoryIntoPreallocatedBuffer(
        whole, utility::kCompressionFlavourZstd, allocator::MakeBorrowedRecycledMemory(nullptr, back.data(), back.size())));
    EXPECT_EQ(back, bytes);
  }
  // Empty input is a success with a zero-length buffer, while an unknown flavour gives a null
  // pointer. Callers can therefore tell nothing to store from a failure.
  ConstRecycledMemoryPtr none = CompressBytes(utility::kCompressionFlavourZstd, 0, nullptr, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), 0u);
  EXPECT_FALSE(CompressBytes(1, 0, "abc", 3));
}

TEST(Compression, DeclaredSizeComesFromTheHeaderAlone) {
  const std::string frame = Compress(SampleBytes(1 << 20), 65536);
  // The header is all it needs: a body cut off or damaged is not looked at.
  EXPECT_EQ(Declared(frame.substr(0, 18)), 1u << 20);  // 18: the largest frame header
  std::string damaged = frame;
  // Damage begins at byte 20, past the largest header of 18 bytes. XOR with a nonzero value is
  // sure to change each byte it touches.
  for (std::size_t i = 20; i < damaged.size(); i += 7) damaged[i] ^= 0x5A;
  EXPECT_EQ(Declared(damaged), 1u << 20);

  // The explicit length keeps the zero bytes. Built from the literal alone, the string would end
  // at the first of them and be 4 bytes long instead of 8.
  const std::string skippable("\x50\x2A\x4D\x18\x00\x00\x00\x00", 8);
  struct Case {
    const char* name;
    std::string source;
    int flavour;
  } cases[] = {
      {"no size declared", UnsizedFrame(SampleBytes(200000)), 2},
      {"header cut short", frame.substr(0, 5), 2},
      {"magic only", frame.substr(0, 4), 2},
      {"empty", std::string(), 2},
      {"skippable frame", skippable, 2},
      {"not a frame", std::string(100, 'x'), 2},
      {"unknown flavour", frame, 1},
  };
  for (const Case& c : cases) {
    // The value must survive the call: a refusal returns false and leaves the caller's variable
    // untouched.
    std::uint64_t size = 777;
    EXPECT_FALSE(GetDeclaredContentSize(c.source.data(), c.source.size(), c.flavour, size)) << c.name;
    EXPECT_EQ(size, 777u) << c.name;
  }
  // A nonzero length does not make up for absent data: a null pointer, an empty buffer pointer and
  // a buffer created with null data are each refused.
  std::uint64_t size = 0;
  EXPECT_FALSE(GetDeclaredContentSize(nullptr, 100, 2, size));
  EXPECT_FALSE(GetDeclaredContentSize(ConstRecycledMemoryPtr(), 2, size));
  EXPECT_FALSE(GetDeclaredContentSize(RecycledMemory::CreateWithNullData(100), 2, size));
}

TEST(Compression, PledgedSizeMustMatch) {
  const std::string bytes = SampleBytes(1000);
  // The pushes take consecutive slices of the 1000 sample bytes, so the counts of a case may not
  // add up to more than 1000.
  const struct Case {
    const char* name;
    std::uint64_t pledged;
    std::vector<std::uint32_t> pushes;  // byte counts, in order
    bool frame;                         // a frame of exactly the bytes pushed; else the stream fails
  } cases[] = {
      {"pledged 100, nothing pushed", 100, {}, false},
      {"pledged 100, an empty push", 100, {0}, false},
      {"pledged 100, 3 pushed", 100, {3}, false},
      {"pledged 100, 99 pushed in two", 100, {50, 49}, false},
      {"pledged 2000, 1000 pushed", 2000, {1000}, false},
      {"pledged 100, 101 pushed", 100, {101}, false},
      {"pledged 10, 1000 pushed", 10, {1000}, false},
      {"pledged 100, 100 and then 1 more", 100, {100, 1}, false},
      {"pledged 100, 100 pushed", 100, {100}, true},
      {"pledged 100, 100 pushed in three", 100, {1, 98, 1}, true},
      {"pledged 0, nothing pushed: the empty output", 0, {}, true},
      {"pledged 0, 1 pushed", 0, {1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompressedStream stream(utility::kCompressionFlavourZstd, 0, c.pledged);
    std::size_t at = 0;
    bool pushed = true;
    for (std::uint32_t count : c.pushes) {
      // The push stands before the && so that it still happens after an earlier one has failed.
      // With the operands swapped, a failure would skip the remaining pushes.
      pushed = stream.PushBytes(bytes.data() + at, count) && pushed;
      at += count;
    }
    const ConstRecycledMemoryPtr out = stream.GetCompressedData();
    EXPECT_EQ(static_cast<bool>(out), c.frame);
    // This compares pointers, not contents: a second call must hand out the same buffer, or null
    // again after a failure.
    EXPECT_EQ(stream.GetCompressedData(), out);  // the answer stays
    // Failing cases do not check the pushes. With 3 of 100 bytes pushed, the shortfall can be
    // known only when the stream is finished, whereas 101 of 100 is already too much at the push.
    if (!c.frame) continue;
    EXPECT_TRUE(pushed);
    // Empty output is zero bytes rather than a frame, and the decoder refuses an empty source, so
    // there is nothing to round-trip.
    if (at == 0) {
      EXPECT_EQ(out->size(), 0u);
      continue;
    }
    const RecycledMemoryPtr back = RecycledMemory::Create(at);
    EXPECT_TRUE(DecompressRecycledMemoryIntoPreallocatedBuffer(out, utility::kCompressionFlavourZstd, back));
    EXPECT_EQ(std::memcmp(back->data(), bytes.data(), at), 0);
  }
}

TEST(Compression, EmptyStreamAndRepeatedGet) {
  CompressedStream empty(utility::kCompressionFlavourZstd, 0);
  ConstRecycledMemoryPtr none = empty.GetCompressedData();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), 0u);

  CompressedStream stream(utility::kCompressionFlavourZstd, 0);
  ASSERT_TRUE(stream.PushBytes("abc", 3));
  ConstRecycledMemoryPtr first = stream.GetCompressedData();
  EXPECT_EQ(stream.GetCompressedData(), first);
  EXPECT_FALSE(stream.PushBytes("d", 1));  // the frame is finished
  EXPECT_EQ(stream.GetCompressedData(), first);
}

TEST(Compression, UnknownFlavourFails) {
  CompressedStream stream(1, 0);
  EXPECT_FALSE(stream.PushBytes("abc", 3));
  EXPECT_FALSE(stream.GetCompressedData());
  // The frame is valid and the destination fits, which leaves the flavour as the only reason for
  // the refusal.
  const std::string frame = Compress("abc", 3);
  char out[3];
  EXPECT_FALSE(DecompressIntoPreallocatedBuffer(frame.data(), frame.size(), 1, out, 3));
}

TEST(Compression, RefusesDamagedOrMisfittingFrames) {
  const std::string bytes = SampleBytes(2000);
  const std::string frame = Compress(bytes, 2000);
  const std::string streamed = UnsizedFrame(SampleBytes(200000));  // its header has no size
  // Both frames decode at their true sizes first, so the refusals below come from the change each
  // case makes and not from a bad starting frame.
  ASSERT_TRUE(Decompress(frame, 2000));
  ASSERT_TRUE(Decompress(streamed, 200000));

  std::string corrupted = frame;
  corrupted[corrupted.size() / 2] ^= 0x55;
  std::string badChecksum = frame;
  // The content checksum closes the frame, so flipping a bit in the last byte leaves the
  // compressed data intact and only the checksum disagrees.
  badChecksum.back() ^= 0x01;
  std::string skippable("\x50\x2A\x4D\x18\x00\x00\x00\x00", 8);

  struct Case {
    const char* name;
    std::string frame;
    // Where the source itself is at fault, the size is what it would yield if accepted, such as
    // 4000 for two frames of 2000 or 0 for the skippable one. A misfit cannot then be the cause of
    // the refusal.
    std::size_t size;
  } cases[] = {
      {"truncated", frame.substr(0, frame.size() - 1), 2000},
      {"only the header", frame.substr(0, 6), 2000},
      {"trailing byte", frame + '\0', 2000},
      {"two frames", frame + frame, 4000},
      {"corrupted", corrupted, 2000},
      {"checksum", badChecksum, 2000},
      {"destination too small", frame, 1999},
      {"destination too large", frame, 2001},
      {"unsized frame, destination too small", streamed, 199999},
      {"unsized frame, destination too large", streamed, 200001},
      {"empty source", std::string(), 0},
      {"skippable frame", skippable, 0},
      {"not a frame", std::string(100, 'x'), 100},
  };
  for (const Case& c : cases) EXPECT_FALSE(Decompress(c.frame, c.size)) << c.name;

  // Null buffers are refused, not dereferenced.
  EXPECT_FALSE(DecompressRecycledMemoryIntoPreallocatedBuffer(nullptr, 2, RecycledMemory::Create(2000)));
  EXPECT_FALSE(DecompressRecycledMemoryIntoPreallocatedBuffer(RecycledMemory::CreateWithNullData(frame.size()), 2,
                                                              RecycledMemory::Create(2000)));
  EXPECT_FALSE(DecompressIntoPreallocatedBuffer(frame.data(), frame.size(), 2, nullptr, 2000));
}

TEST(Compression, StreamsMayMoveBetweenThreads) {
  // A stream made on one thread and finished on another hands its context to
  // the finishing thread; both threads keep working afterwards.
  const std::string bytes = SampleBytes(3000);
  // Held by pointer so that the other thread can also destroy the stream, not just finish it.
  auto stream = std::make_unique<CompressedStream>(utility::kCompressionFlavourZstd, 0);
  ASSERT_TRUE(stream->PushBytes(bytes.data(), 1000));
  std::string frame;
  std::thread([&] {
    ASSERT_TRUE(stream->PushBytes(bytes.data() + 1000, 2000));
    ConstRecycledMemoryPtr out = stream->GetCompressedData();
    frame.assign(static_cast<const char*>(out->data()), out->size());
    stream.reset();
    EXPECT_EQ(Compress(bytes, 3000), frame);
  }).join();
  // Reading the frame here is free of races because the writing thread has been joined. The same
  // bytes must come out on this thread, which began the stream but did not finish it.
  EXPECT_EQ(Compress(bytes, 3000), frame);

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        // Lengths run from 513 to 1262 and the seeds never repeat, since i stays below 1000. A
        // mix-up between threads would therefore show as wrong content.
        const std::string data = SampleBytes(513 + t * 100 + i, t * 1000 + i);
        std::string back;
        EXPECT_TRUE(Decompress(Compress(data, 97), data.size(), &back));
        EXPECT_EQ(back, data);
      }
    });
  }
  for (auto& th : threads) th.join();
}
