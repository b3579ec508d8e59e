// Fixtures of the zip tests: archives made with libzip directly or written
// byte by byte (for names and sizes no honest writer produces), and checks
// through tools we did not write (zipinfo, unzip, python3's zipfile).
#pragma once

#include "support/TestSupport.h"

#include <qelcore/Files.h>
#include <qelcore/Memory.h>
#include <qelstorage/ZipFile.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace ziptest {

namespace fs = boost::filesystem;

struct Entry {
  std::string name;
  std::string data;
  std::time_t mtime = 0;  // 0: libzip's choice (now)
  bool symlink = false;   // a Unix link entry whose data is its target
  bool store = false;     // no compression
};

// Writes a fresh archive with libzip itself; any name goes, ".." included.
inline void MakeArchive(const std::string& inPath, const std::vector<Entry>& inEntries) {
  fs::create_directories(fs::path(inPath).parent_path());
  int error = 0;
  zip_t* archive = zip_open(inPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << error;
  for (const Entry& entry : inEntries) {
    zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    ASSERT_NE(source, nullptr);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << entry.name << ": " << zip_strerror(archive);
    const auto at = static_cast<zip_uint64_t>(index);
    if (entry.mtime) {
      ASSERT_EQ(zip_file_set_mtime(archive, at, entry.mtime, 0), 0);
    }
    if (entry.store) {
      ASSERT_EQ(zip_set_file_compression(archive, at, ZIP_CM_STORE, 0), 0);
    }
    if (entry.symlink) {
      ASSERT_EQ(zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16), 0);
    }
  }
  ASSERT_EQ(zip_close(archive), 0);
}

// A stored entry written byte by byte: claimedSize is the uncompressed size
// the central directory states (as a zip64 field), whatever the data holds.
struct RawEntry {
  std::string name;
  std::string data;
  std::uint64_t claimedSize;
};

inline std::uint32_t Crc32(const std::string& inBytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char byte : inBytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::string RawArchive(const std::vector<RawEntry>& inEntries) {
  auto put = [](std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  std::string out, directory;
  for (const RawEntry& entry : inEntries) {
    const std::uint32_t crc = Crc32(entry.data);
    const std::uint64_t offset = out.size();
    put(out, 0x04034b50, 4); put(out, 20, 2); put(out, 0, 2); put(out, 0, 2); put(out, 0, 2); put(out, 0x21, 2);
    put(out, crc, 4); put(out, entry.data.size(), 4); put(out, entry.data.size(), 4);
    put(out, entry.name.size(), 2); put(out, 0, 2);
    out += entry.name + entry.data;
    put(directory, 0x02014b50, 4); put(directory, 45, 2); put(directory, 45, 2); put(directory, 0, 2);
    put(directory, 0, 2); put(directory, 0, 2); put(directory, 0x21, 2); put(directory, crc, 4);
    put(directory, entry.data.size(), 4); put(directory, 0xffffffff, 4);
    put(directory, entry.name.size(), 2); put(directory, 12, 2); put(directory, 0, 2); put(directory, 0, 2);
    put(directory, 0, 2); put(directory, 0, 4); put(directory, offset, 4);
    directory += entry.name;
    put(directory, 1, 2); put(directory, 8, 2); put(directory, entry.claimedSize, 8);  // zip64: size only
  }
  const std::uint64_t directoryOffset = out.size();
  out += directory;
  put(out, 0x06054b50, 4); put(out, 0, 2); put(out, 0, 2); put(out, inEntries.size(), 2);
  put(out, inEntries.size(), 2); put(out, directory.size(), 4); put(out, directoryOffset, 4); put(out, 0, 2);
  return out;
}

// The 22-byte end record alone: an archive without entries.
inline std::string EmptyArchive() { return std::string("PK\x05\x06", 4) + std::string(18, '\0'); }

// Writes a file, making its folders first.
inline void Put(const std::string& inPath, const std::string& inBytes) {
  fs::create_directories(fs::path(inPath).parent_path());
  qeltest::WriteFile(inPath, inBytes);
}

inline qelcore::filesupport::File FileAt(const std::string& inPath) {
  return qelcore::filesupport::File(qeltest::U16(inPath));
}
inline qelcore::filesupport::Dir DirAt(const std::string& inPath) {
  return qelcore::filesupport::Dir(qeltest::U16(inPath));
}
inline qelcore::ConstRecycledMemoryPtr Buffer(const std::string& inBytes) {
  return qelcore::allocator::RecycledMemory::CreateCopy(inBytes.data(), inBytes.size());
}
inline std::string Bytes(const qelcore::allocator::RecycledMemory& inBuffer) {
  return inBuffer.size() ? std::string(static_cast<const char*>(inBuffer.data()), inBuffer.size()) : std::string();
}

// Entry names as zipinfo lists them, sorted; zipinfo failing fails the test.
inline std::vector<std::string> ZipinfoNames(const std::string& inArchive) {
  const std::string command = "zipinfo -1 " + qeltest::ShellQuote(inArchive);
  const qeltest::CommandResult listed = qeltest::Run(command);
  std::vector<std::string> names;
  // An archive without entries is zipinfo's one failure that still lists.
  if (listed.exitCode == 1 && listed.output.find("Empty zipfile.") != std::string::npos) return names;
  EXPECT_EQ(listed.exitCode, 0) << command << "\n" << listed.output;
  std::istringstream lines(listed.output);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) names.push_back(line);
  std::sort(names.begin(), names.end());
  return names;
}

// "name flags" per entry, in archive order, from python3's zipfile; python3
// failing fails the test.
inline std::string PythonFlags(const std::string& inArchive) {
  return qeltest::OutputOf("python3 -c 'import sys, zipfile\n"
                           "for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.filename, hex(i.flag_bits))' " +
                           qeltest::ShellQuote(inArchive));
}

// The data of one entry as unzip gives it; unzip failing fails the test.
inline std::string UnzipPipe(const std::string& inArchive, const std::string& inName) {
  return qeltest::OutputOf("unzip -p " + qeltest::ShellQuote(inArchive) + " " + qeltest::ShellQuote(inName) +
                           " 2>/dev/null");
}

inline bool UnzipTestPasses(const std::string& inArchive) {
  return qeltest::Run("unzip -tq " + qeltest::ShellQuote(inArchive)).exitCode == 0;
}

// The entries libzip finds in the archive file; -1 when it opens none.
inline zip_int64_t EntryCount(const std::string& inArchive) {
  int error = 0;
  zip_t* archive = zip_open(inArchive.c_str(), ZIP_RDONLY, &error);
  if (!archive) return -1;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  zip_discard(archive);
  return count;
}

// A folder of inCount files of inSize bytes each that do not compress, spread
// over a few folders; their paths relative to inRoot.
inline std::vector<std::string> ManyFiles(const std::string& inRoot, int inCount, std::size_t inSize) {
  std::vector<std::string> names;
  for (int i = 0; i < inCount; ++i) {
    names.push_back("d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin");
    std::string bytes(inSize, '\0');
    std::uint32_t state = static_cast<std::uint32_t>(i) * 2654435761u + 1;
    for (char& c : bytes) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
    fs::create_directories(fs::path(inRoot + "/" + names.back()).parent_path());
    qeltest::WriteFile(inRoot + "/" + names.back(), bytes);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string Pattern(std::size_t inSize, unsigned inSeed = 1) {
  std::string bytes(inSize, '\0');
  std::uint32_t state = inSeed * 2654435761u + 1;
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

inline std::time_t MTime(const std::string& inPath) { return fs::last_write_time(inPath); }

// Every path below inRoot (links not followed), relative, sorted.
inline std::vector<std::string> Tree(const std::string& inRoot) {
  std::vector<std::string> paths;
  boost::system::error_code error;
  for (fs::recursive_directory_iterator it(inRoot, error), end; !error && it != end; it.increment(error))
    paths.push_back(fs::relative(it->path(), inRoot).generic_string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace ziptest
