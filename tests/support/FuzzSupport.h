// What the fuzz bodies share: the process set-up of a libFuzzer target, a
// scratch folder per input, the check that stops a run, the seed files, and
// the bounded mutation loop that runs each body in the ordinary tests.
//
// Invariants:
//  - A fuzz process points HOME and XDG_CONFIG_HOME at a folder of its own
//    and starts libgit2 once (FuzzProcess); the folder goes at exit.
//  - Every input's scratch folder lies below the process's base folder, in
//    $TMPDIR (a tmpfs where the runner sets one), and is removed when the
//    input ends, however it ends (ScratchFolder's destructor runs on a throw
//    too). A run that aborts leaves its base folder for the runner to remove.
//  - Header only, with no GoogleTest: the libFuzzer targets include it too.
#pragma once

#include <qelstorage/Git.h>

#include <boost/filesystem.hpp>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace qeltest::fuzz {

using Bytes = std::vector<std::uint8_t>;

// A broken property of the code under test: the fuzzer (and the bounded test)
// stop here with the input that broke it.
inline void Check(bool inCondition, const char* inTarget, const char* inWhat) {
  if (inCondition) return;
  std::fprintf(stderr, "%s fuzz: %s\n", inTarget, inWhat);
  std::abort();
}

// The folder below which a process makes its scratch folders, made on first
// use in $TMPDIR (else /tmp) and removed at exit.
inline const std::string& BaseFolder() {
  static const std::string sBase = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qelfuzz-XXXXXX";
    if (!::mkdtemp(templ.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    return templ;
  }();
  static const bool sRemovedAtExit = [] {
    std::atexit([] {
      boost::system::error_code ignored;
      boost::filesystem::remove_all(BaseFolder(), ignored);
    });
    return true;
  }();
  (void)sRemovedAtExit;
  return sBase;
}

// Once per fuzz process, before the first input: a home of its own for
// libgit2's configuration look-ups, then libgit2 started (never shut down:
// the process ends with the run).
inline void FuzzProcess() {
  static const bool sDone = [] {
    const std::string home = BaseFolder() + "/home";
    boost::filesystem::create_directories(home + "/.config");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    qelstorage::git::Startup();
    return true;
  }();
  (void)sDone;
}

// A fresh empty folder for one input, removed with the object.
class ScratchFolder {
 public:
  ScratchFolder() {
    static unsigned long long sNext = 0;
    mPath = BaseFolder() + "/in-" + std::to_string(sNext++);
    boost::system::error_code ignored;
    boost::filesystem::remove_all(mPath, ignored);
    boost::filesystem::create_directory(mPath);
  }
  ~ScratchFolder() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(mPath, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& Path() const { return mPath; }
  std::string Sub(const std::string& inName) const { return mPath + "/" + inName; }

 private:
  std::string mPath;
};

inline void WriteBytes(const std::string& inPath, const std::uint8_t* inData, std::size_t inSize) {
  std::ofstream out(inPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(inData), static_cast<std::streamsize>(inSize));
  if (!out.flush()) {
    std::fprintf(stderr, "cannot write %s\n", inPath.c_str());
    std::abort();
  }
}

// The whole file; empty when it cannot be read.
inline Bytes ReadBytes(const std::string& inPath) {
  Bytes bytes;
  if (std::FILE* file = std::fopen(inPath.c_str(), "rb")) {
    std::uint8_t chunk[65536];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
      bytes.insert(bytes.end(), chunk, chunk + got);
    std::fclose(file);
  }
  return bytes;
}

// main() of a seed program: the seeds as files seed-N in the folder argv[1].
inline int WriteSeedFiles(int argc, char** argv, const std::function<std::vector<Bytes>()>& inSeeds) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  FuzzProcess();
  boost::filesystem::create_directories(argv[1]);
  const std::vector<Bytes> seeds = inSeeds();
  for (std::size_t i = 0; i < seeds.size(); ++i)
    WriteBytes(std::string(argv[1]) + "/seed-" + std::to_string(i), seeds[i].data(), seeds[i].size());
  std::printf("%zu seeds in %s\n", seeds.size(), argv[1]);
  return 0;
}

// The bounded run of a fuzz body in every build: each seed as it is, then
// inPerSeed mutations of it (bit flips, byte values that matter to lengths
// and kinds, cuts, splices of the seed into itself, removals), the same ones
// on every run. Returns how many inputs ran.
inline std::size_t RunMutations(const std::vector<Bytes>& inSeeds, int inPerSeed, std::uint64_t inRandomSeed,
                                const std::function<void(const std::uint8_t*, std::size_t)>& inBody) {
  std::mt19937_64 random(inRandomSeed);
  const std::uint8_t interesting[] = {0x00, 0x01, 0x02, 0x08, 0x09, 0x14, 0x30, 0x31, 0x7F, 0x80, 0xFE, 0xFF};
  std::size_t runs = 0;
  for (const Bytes& seed : inSeeds) {
    inBody(seed.data(), seed.size());
    ++runs;
    for (int i = 0; i < inPerSeed; ++i) {
      Bytes b = seed;
      const int edits = 1 + static_cast<int>(random() % 4);
      for (int e = 0; e < edits && !b.empty(); ++e) {
        const std::size_t at = random() % b.size();
        switch (random() % 6) {
          case 0: b[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
          case 1: b[at] = interesting[random() % sizeof interesting]; break;
          case 2: b.resize(at); break;
          case 3:
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), seed.begin(),
                     seed.begin() + static_cast<std::ptrdiff_t>(random() % seed.size()));
            break;
          case 4: b.erase(b.begin() + static_cast<std::ptrdiff_t>(at)); break;
          case 5:
            // A little-endian word of 2, 4 or 8 bytes set to an edge value.
            for (std::size_t k = 0, width = std::size_t(2) << (random() % 3); k < width && at + k < b.size(); ++k)
              b[at + k] = (random() & 1) ? 0xFF : (k == 0 ? static_cast<std::uint8_t>(random()) : 0);
            break;
        }
      }
      inBody(b.data(), b.size());
      ++runs;
    }
  }
  return runs;
}

}  // namespace qeltest::fuzz
