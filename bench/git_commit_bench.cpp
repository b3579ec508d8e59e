// Commit writing and the custom allocator.
//
//  - BM_WriteCommitChain/0|1: a chain of 1000 commits with WriteCommit, without
//    and with a backup branch; BM_WriteCommitChain_Baseline: the same chain with plain
//    git_commit_create, the floor that WriteCommit's branch handling adds to.
//  - BM_WriteBlobs: blobs of 100 bytes to 64 KiB written with WriteBlob from
//    1 and 8 threads into one repository.
//
// libgit2's allocator can only be switched before start-up, so each process
// measures one allocator; compare two runs:
//   git_commit_bench                          libgit2's own allocator
//   git_commit_bench --custom-allocator       EnableCustomAllocator first
#include <qelstorage/Git.h>

#include <qelcore/Memory.h>
#include <qelcore/Strings.h>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace git = qelstorage::git;
using qelcore::utility::ImmutableString;

namespace {

constexpr int kChainLength = 1000;
bool gCustomAllocator = false;

const git::Signature& BenchSignature() {
  static const git::Signature sSignature(ImmutableString::Create("Bench"), ImmutableString::Create("bench@example.com"));
  return sSignature;
}

const char* AllocatorLabel() { return gCustomAllocator ? "custom allocator" : "libgit2 allocator"; }

// A new bare repository with a first commit, removed with the object.
struct BenchRepository {
  std::string mFolder;
  git::RepoPtr mRepo;
  git::CommitPtr mFirst;
  git::TreePtr mTree;

  BenchRepository() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qelbench-XXXXXX";
    if (!mkdtemp(templ.data())) std::abort();
    mFolder = templ;
    git::ODBPayloadVector payloads;
    const char content[] = "bench\n";
    payloads.emplace_back(ImmutableString::Create("a.txt"), qelcore::allocator::RecycledMemory::CreateCopy(content, 6));
    const qelcore::filesupport::Dir dir(qelcore::string::UTF8to16(mFolder + "/repo.git"));
    if (!git::InitRepository(dir, payloads, BenchSignature(), BenchSignature(), "first\n", mRepo, mFirst))
      std::abort();
    mTree = git::GetTreeAtCommit(mFirst);
  }
  ~BenchRepository() {
    mTree.reset();
    mFirst.reset();
    mRepo.reset();
    boost::system::error_code ec;
    boost::filesystem::remove_all(mFolder, ec);
  }
};

void BM_WriteCommitChain(benchmark::State& state) {
  const ImmutableString branch = ImmutableString::Create("main");
  const ImmutableString backup = state.range(0) ? ImmutableString::Create("main-backup") : ImmutableString();
  for (auto _ : state) {
    state.PauseTiming();
    auto repository = std::make_unique<BenchRepository>();
    state.ResumeTiming();
    for (int i = 0; i < kChainLength; ++i) {
      git::CommitPtr commit = git::WriteCommit(repository->mRepo, repository->mTree, BenchSignature(),
                                               BenchSignature(), "commit\n", branch, backup);
      if (!commit) state.SkipWithError("WriteCommit failed");
      benchmark::DoNotOptimize(commit);
    }
    state.PauseTiming();
    repository.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kChainLength);
  state.SetLabel(AllocatorLabel());
}
BENCHMARK(BM_WriteCommitChain)->ArgName("backup")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_WriteCommitChain_Baseline(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto repository = std::make_unique<BenchRepository>();
    state.ResumeTiming();
    git_commit* parent = nullptr;
    for (int i = 0; i < kChainLength; ++i) {
      git_oid id;
      const git_commit* parents[1] = {parent};
      if (git_commit_create(&id, repository->mRepo->mGitObj, "refs/heads/main", BenchSignature(), BenchSignature(),
                            nullptr, "commit\n", repository->mTree->mGitObj, parent ? 1 : 0, parents) != 0)
        state.SkipWithError("git_commit_create failed");
      git_commit_free(parent);
      parent = nullptr;
      git_commit_lookup(&parent, repository->mRepo->mGitObj, &id);
    }
    git_commit_free(parent);
    state.PauseTiming();
    repository.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kChainLength);
  state.SetLabel(AllocatorLabel());
}
BENCHMARK(BM_WriteCommitChain_Baseline)->Unit(benchmark::kMillisecond);

// One repository for every thread of the blob workload, made before the benchmarks run.
BenchRepository* gBlobRepository = nullptr;
std::atomic<std::uint64_t> gBlobCounter{0};

void BM_WriteBlobs(benchmark::State& state) {
  static const std::size_t kSizes[] = {100, 1000, 4096, 20000, 65536};
  std::vector<char> buffer(65536 + 32, 'q');
  std::size_t written = 0;
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    const std::size_t size = kSizes[i++ % std::size(kSizes)];
    // A unique head makes every blob a new object, so each one is really written.
    const std::uint64_t n = gBlobCounter.fetch_add(1);
    std::memcpy(buffer.data(), &n, sizeof(n));
    git_oid id = git::WriteBlob(gBlobRepository->mRepo, buffer.data(), size);
    benchmark::DoNotOptimize(id);
    written += size;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(written));
  state.SetLabel(AllocatorLabel());
}
BENCHMARK(BM_WriteBlobs)->Threads(1)->Threads(8)->UseRealTime();

// The same writes with libgit2 alone: from one thread to eight, this shows
// what libgit2's one lock per object database leaves of parallel blob writes.
void BM_WriteBlobs_Baseline(benchmark::State& state) {
  static const std::size_t kSizes[] = {100, 1000, 4096, 20000, 65536};
  std::vector<char> buffer(65536 + 32, 'q');
  std::size_t written = 0;
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    const std::size_t size = kSizes[i++ % std::size(kSizes)];
    const std::uint64_t n = gBlobCounter.fetch_add(1);
    std::memcpy(buffer.data(), &n, sizeof(n));
    git_oid id;
    git_blob_create_from_buffer(&id, gBlobRepository->mRepo->mGitObj, buffer.data(), size);
    benchmark::DoNotOptimize(id);
    written += size;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(written));
  state.SetLabel(AllocatorLabel());
}
BENCHMARK(BM_WriteBlobs_Baseline)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Our flag goes before Google Benchmark sees the arguments.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--custom-allocator") == 0)
      gCustomAllocator = true;
    else
      args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  if (gCustomAllocator && !git::EnableCustomAllocator()) return 1;
  git::Startup();
  gBlobRepository = new BenchRepository();
  benchmark::RunSpecifiedBenchmarks();
  delete gBlobRepository;
  benchmark::Shutdown();
  git::Shutdown();
  return 0;
}
