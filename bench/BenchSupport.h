// Helpers every store benchmark shares: the bytes it writes, the stamp that
// makes them new, the repositories and the temporary folder it works in, the
// targets a program states for its rows, and child processes of the program.
//
// Invariants:
//  - Payloads are text like a project's files, deterministic (the same size
//    and seed always give the same bytes), different for every seed, and
//    compressed 2-3x by zstd at its default level (about 2.1 at 4 KiB, 2.7 at
//    64 KiB, 3.0 at 1 MiB; PayloadRatio measures it, and every program that
//    states targets writes the figures into its context).
//  - Nothing here runs inside a timed loop except Stamp and Payloads::Next,
//    which write 8 bytes in place: folding these here must not change a figure.
//  - A target is written into the benchmark JSON's context as
//    "target: <label>" = {"row", "reference", "metric", "op", "bound"}, and
//    scripts/bench checks it against the medians of the same run.
#pragma once

#include <qelstorage/Git.h>

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <git2.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace qelbench {

// ---- payloads

// splitmix64: small, fast and the same everywhere.
class Random {
 public:
  explicit Random(std::uint64_t inSeed) : mState(inSeed) {}
  std::uint64_t Next() {
    std::uint64_t z = (mState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, inLimit).
  std::uint32_t Below(std::uint32_t inLimit) {
    return static_cast<std::uint32_t>(((Next() >> 32) * inLimit) >> 32);
  }

 private:
  std::uint64_t mState;
};

// 2000 made-up identifiers of one to four syllables, the same in every process.
inline const std::vector<std::string>& Vocabulary() {
  static const std::vector<std::string> sWords = [] {
    static const char kSyllables[][4] = {"ba", "co", "de", "fi", "gu", "ha", "je", "ki", "lo", "mu", "na",
                                         "pe", "qui", "ro", "sa", "te", "vo", "wi", "xa", "ze", "st", "tr",
                                         "ch", "sh", "an", "er", "in", "on", "or", "al", "ex", "un"};
    Random random(12345);
    std::vector<std::string> words(2000);
    for (std::string& word : words)
      for (std::uint32_t n = 1 + random.Below(4); n > 0; --n) word += kSyllables[random.Below(32)];
    return words;
  }();
  return sWords;
}

// Text like a project's source and documents: indented lines of identifiers
// (the frequent ones more often), keywords, numbers and punctuation. Each
// seed gives other text.
inline std::string Payload(std::size_t inSize, std::uint64_t inSeed = 0) {
  static const char* const kKeywords[] = {"const", "return", "if",     "for",    "the",    "auto", "int", "std::string",
                                          "void",  "else",   "while", "static", "struct", "of",   "and", "to"};
  const std::vector<std::string>& words = Vocabulary();
  const auto count = static_cast<std::uint32_t>(words.size());
  Random random(inSeed * 0x9E3779B97F4A7C15ull + 1);
  std::string text;
  text.reserve(inSize + 128);
  int indent = 0;
  while (text.size() < inSize) {
    text.append(static_cast<std::size_t>(indent) * 2, ' ');
    for (std::uint32_t n = 2 + random.Below(8); n > 0; --n) {
      if (random.Below(2) == 0) {
        text += kKeywords[random.Below(16)];
      } else {
        const std::uint32_t a = random.Below(count), b = random.Below(count);
        text += words[std::min(a, b)];
      }
      switch (random.Below(16)) {
        case 0:
          text += " = ";
          text += std::to_string(random.Below(100000));
          break;
        case 1: text += '('; break;
        case 2: text += ", "; break;
        case 3: text += '.'; break;
        default: text += ' ';
      }
    }
    const std::uint32_t end = random.Below(8);
    text += end == 0 ? ";\n" : end == 1 ? " {\n" : end == 2 ? "\n" : ".\n";
    if (end == 1 && indent < 6)
      ++indent;
    else if (end == 2 && indent > 0)
      --indent;
  }
  text.resize(inSize);
  return text;
}

// Makes the bytes new: a running counter written over their first 8 bytes
// (or fewer) as base-32 text, so each write really stores an object instead
// of stopping at "already there", and the bytes stay text.
inline void Stamp(char* ioBytes, std::size_t inSize, std::uint64_t inCounter) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  for (std::size_t k = 0; k < std::min<std::size_t>(8, inSize); ++k, inCounter >>= 5) ioBytes[k] = kDigits[inCounter & 31];
}
inline void Stamp(std::string& ioBytes, std::uint64_t inCounter) { Stamp(ioBytes.data(), ioBytes.size(), inCounter); }

// Different payloads of one size, handed out in turn, each stamped anew: the
// objects of a write loop differ from each other as a project's files do,
// not only in their stamp, without building new text inside the timing.
class Payloads {
 public:
  // About 4 MiB of text, at least 2 and at most 256 payloads.
  explicit Payloads(std::size_t inSize, std::uint64_t inSeed = 1) {
    const std::size_t count = std::clamp<std::size_t>((std::size_t(4) << 20) / std::max<std::size_t>(inSize, 1), 2, 256);
    for (std::size_t i = 0; i < count; ++i) mTexts.push_back(Payload(inSize, inSeed * 1000003u + i));
  }
  std::string& Next(std::uint64_t inCounter) {
    std::string& text = mTexts[mNext];
    mNext = mNext + 1 == mTexts.size() ? 0 : mNext + 1;
    Stamp(text, inCounter);
    return text;
  }

 private:
  std::vector<std::string> mTexts;
  std::size_t mNext = 0;
};

// Input size over zstd's output at its default level, over 8 payloads of inSize.
inline double PayloadRatio(std::size_t inSize) {
  std::vector<char> frame(ZSTD_compressBound(inSize));
  double in = 0, out = 0;
  for (std::uint64_t seed = 0; seed < 8; ++seed) {
    const std::string text = Payload(inSize, seed);
    in += static_cast<double>(text.size());
    out += static_cast<double>(ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), ZSTD_CLEVEL_DEFAULT));
  }
  return in / out;
}

// Writes the payloads' zstd ratios into the context; false (and a line on
// stderr) when one leaves 1.9-3.2, which would misstate every figure built
// on them.
inline bool AddPayloadContext() {
  bool sound = true;
  std::string text;
  for (const auto& [size, name] : {std::pair<std::size_t, const char*>{4096, "4 KiB"}, {65536, "64 KiB"},
                                   {std::size_t(1) << 20, "1 MiB"}}) {
    const double ratio = PayloadRatio(size);
    char line[64];
    std::snprintf(line, sizeof line, "%s%s %.2f", text.empty() ? "" : ", ", name, ratio);
    text += line;
    sound = sound && ratio >= 1.9 && ratio <= 3.2;
  }
  benchmark::AddCustomContext("payload zstd ratio", text);
  if (!sound) std::fprintf(stderr, "payloads compress outside 2-3x at zstd's default level: %s\n", text.c_str());
  return sound;
}

// ---- targets

// States a bound on a row's measure for scripts/bench to check: the measure
// is the row's median real time per iteration (inMetric "time") or one of
// its counters; with a reference row it is the ratio of the two rows'
// measures. inOp is "<=" or ">=". Call before RunSpecifiedBenchmarks.
inline void StateTarget(const std::string& inLabel, const std::string& inRow, const std::string& inReference,
                        const char* inOp, double inBound, const std::string& inMetric = "time") {
  char bound[32];
  std::snprintf(bound, sizeof bound, "%.6g", inBound);
  benchmark::AddCustomContext("target: " + inLabel, "{\"row\": \"" + inRow + "\", \"reference\": \"" + inReference +
                                                        "\", \"metric\": \"" + inMetric + "\", \"op\": \"" + inOp +
                                                        "\", \"bound\": " + bound + "}");
}

// True when QEL_BENCH_QUICK is set (and not "0"): smaller fixtures and
// workloads, the same rows and targets.
inline bool Quick() {
  const char* quick = std::getenv("QEL_BENCH_QUICK");
  return quick && *quick && std::strcmp(quick, "0") != 0;
}

// ---- child processes

// This program.
inline std::string SelfPath() { return boost::filesystem::read_symlink("/proc/self/exe").string(); }

// Starts this program with inArgs and, when inReport is not negative, that
// descriptor as the child's descriptor 3; the child's id, or -1.
inline pid_t SpawnSelf(const std::vector<std::string>& inArgs, int inReport) {
  std::string self = SelfPath();
  std::vector<std::string> args = inArgs;
  std::vector<char*> argv{self.data()};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (inReport >= 0) posix_spawn_file_actions_adddup2(&actions, inReport, 3);
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Everything readable from inFd until its writers close it.
inline std::string ReadToEnd(int inFd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(inFd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// ---- repositories and folders

inline qelcore::filesupport::Dir DirOf(const std::string& inPath) {
  return qelcore::filesupport::Dir(qelcore::string::UTF8to16(inPath));
}

// Writes inBytes as a blob and returns its id text, for the read rows.
inline qelstorage::git::ODBHash StoredBlob(const qelstorage::git::RepoPtr& inRepo, const std::string& inBytes) {
  const git_oid id = qelstorage::git::WriteBlob(inRepo, inBytes.data(), inBytes.size());
  return qelstorage::git::OIDToImmutableString(&id);
}

// A new bare repository of loose objects in inPath, opened; null on failure.
inline qelstorage::git::RepoPtr PlainRepository(const std::string& inPath) {
  git_repository* raw = nullptr;
  if (git_repository_init(&raw, inPath.c_str(), 1) != 0) return nullptr;
  git_repository_free(raw);
  return qelstorage::git::OpenRepository(DirOf(inPath));
}

// A new folder under $TMPDIR (or /tmp) named inName with its XXXXXX filled
// in; empty on failure.
inline std::string MakeTemporaryFolder(const char* inName) {
  const char* base = std::getenv("TMPDIR");
  std::string folder = std::string(base && *base ? base : "/tmp") + "/" + inName;
  if (!mkdtemp(folder.data())) return {};
  return folder;
}

inline void RemoveFolder(const std::string& inPath) {
  boost::system::error_code ec;
  boost::filesystem::remove_all(inPath, ec);
}

}  // namespace qelbench
