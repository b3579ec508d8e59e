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
using qelcore::utility::CompressedStream;
using qelcore::utility::DecompressIntoPreallocatedBuffer;
using qelcore::utility::DecompressRecycledMemoryIntoPreallocatedBuffer;

namespace {

// Compressible but not trivial: words from a small vocabulary with noise.
std::string SampleBytes(std::size_t inSize, unsigned inSeed = 1) {
  static const char* kWords[] = {"tree ", "blob ", "commit ", "refs/heads/main ", "\x01\x02\x03", "0123456789abcdef"};
  std::mt19937 rng(inSeed);
  std::string out;
  while (out.size() < inSize) {
    out += kWords[rng() % 6];
    if (rng() % 4 == 0) out.push_back(static_cast<char>(rng()));
  }
  out.resize(inSize);
  return out;
}

std::string Compress(const std::string& inBytes, std::size_t inChunk,
                     std::uint64_t inPledged = CompressedStream::kUnknownSize) {
  CompressedStream stream(utility::kCompressionFlavourZstd, 0, inPledged);
  for (std::size_t at = 0; at < inBytes.size(); at += inChunk) {
    const std::size_t n = std::min(inChunk, inBytes.size() - at);
    EXPECT_TRUE(stream.PushBytes(inBytes.data() + at, static_cast<std::uint32_t>(n)));
  }
  ConstRecycledMemoryPtr frame = stream.GetCompressedData();
  EXPECT_TRUE(frame);
  if (!frame) return std::string();
  return std::string(static_cast<const char*>(frame->data()), frame->size());
}

bool Decompress(const std::string& inFrame, std::size_t inSize, std::string* outBytes = nullptr) {
  RecycledMemoryPtr destination = RecycledMemory::Create(inSize);
  const bool ok = DecompressRecycledMemoryIntoPreallocatedBuffer(
      RecycledMemory::CreateBorrowed(inFrame.data(), inFrame.size()), utility::kCompressionFlavourZstd, destination);
  if (ok && outBytes) outBytes->assign(static_cast<const char*>(destination->data()), inSize);
  return ok;
}

}  // namespace

TEST(Compression, RoundTripsAcrossSizes) {
  for (std::size_t size : {std::size_t(1), std::size_t(512), std::size_t(513), std::size_t(4096),
                           std::size_t(65536), std::size_t(300000)}) {
    SCOPED_TRACE(size);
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
    for (std::uint64_t pledged : {CompressedStream::kUnknownSize, std::uint64_t(size)}) {
      const std::string whole = Compress(bytes, bytes.size(), pledged);
      for (std::size_t chunk : {1, 7, 512}) EXPECT_EQ(Compress(bytes, chunk, pledged), whole) << chunk;
    }
  }
}

TEST(Compression, FrameHeaderCarriesTheSize) {
  const std::string bytes = SampleBytes(5000);
  // Pledged in advance, and held back small objects without a pledge.
  for (std::uint64_t pledged : {CompressedStream::kUnknownSize, std::uint64_t(5000)}) {
    const std::string frame = Compress(bytes, 100, pledged);
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), 5000u);
  }
}

TEST(Compression, PledgedSizeMustMatch) {
  const std::string bytes = SampleBytes(1000);
  CompressedStream shortStream(utility::kCompressionFlavourZstd, 0, 2000);
  EXPECT_TRUE(shortStream.PushBytes(bytes.data(), 1000));
  EXPECT_FALSE(shortStream.GetCompressedData());

  CompressedStream longStream(utility::kCompressionFlavourZstd, 0, 10);
  const bool pushed = longStream.PushBytes(bytes.data(), 1000);
  EXPECT_FALSE(pushed && longStream.GetCompressedData());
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
  const std::string frame = Compress("abc", 3);
  char out[3];
  EXPECT_FALSE(DecompressIntoPreallocatedBuffer(frame.data(), frame.size(), 1, out, 3));
}

TEST(Compression, RefusesDamagedOrMisfittingFrames) {
  const std::string bytes = SampleBytes(2000);
  const std::string frame = Compress(bytes, 2000);
  const std::string streamed = Compress(SampleBytes(200000), 65536);  // its header has no size
  ASSERT_TRUE(Decompress(frame, 2000));
  ASSERT_TRUE(Decompress(streamed, 200000));

  std::string corrupted = frame;
  corrupted[corrupted.size() / 2] ^= 0x55;
  std::string badChecksum = frame;
  badChecksum.back() ^= 0x01;
  std::string skippable("\x50\x2A\x4D\x18\x00\x00\x00\x00", 8);

  struct Case {
    const char* name;
    std::string frame;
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
  EXPECT_EQ(Compress(bytes, 3000), frame);

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        const std::string data = SampleBytes(513 + t * 100 + i, t * 1000 + i);
        std::string back;
        EXPECT_TRUE(Decompress(Compress(data, 97), data.size(), &back));
        EXPECT_EQ(back, data);
      }
    });
  }
  for (auto& th : threads) th.join();
}
