// The fuzz body over zip extraction: any bytes as an archive, held in memory
// and written to a file of a scratch folder, extracted whole from memory
// (fresh, then again keeping what exists), whole from the file, and entry by
// entry into memory and into files. Shared by the libFuzzer target and the
// bounded run in the ordinary tests; the seeds are archives ZipFile wrote.
//
// What must hold for any input, checked here and not only by the sanitizers:
//  - extraction creates nothing outside its target folder, no symbolic link
//    and no leftover file of its own inside it;
//  - the archive in memory and the same bytes in a file give the same size
//    total, the same result and the same extracted tree (but for no bytes at
//    all, which libzip opens from memory only);
//  - extracting again while keeping what exists changes no file;
//  - an entry read into memory and the same entry written to a file agree,
//    and a name the archive holds once that the whole extraction wrote reads
//    into memory as what it wrote;
//  - an entry that cannot be written to a file leaves nothing at the file's
//    path, and fails again when tried again.
#pragma once

#include "support/FuzzSupport.h"

#include <qelstorage/ZipFile.h>

#include <qelcore/Files.h>
#include <qelcore/Memory.h>

#include <sys/stat.h>
#include <zip.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace qeltest::fuzz {

namespace zip_extract {

namespace fs = boost::filesystem;

inline void ZipCheck(bool inCondition, const char* inWhat) { Check(inCondition, "zip extract", inWhat); }

inline qelcore::filesupport::Dir DirOf(const std::string& inPath) {
  return qelcore::filesupport::Dir(qelcore::string::StdToUTF16String(inPath));
}

// Path below the root -> "L" for a link, "D" for a folder, "F" and the bytes
// for a file, links not followed.
using Tree = std::map<std::string, std::string>;
inline Tree TreeOf(const std::string& inRoot) {
  Tree tree;
  boost::system::error_code error;
  if (!fs::exists(inRoot, error)) return tree;
  for (fs::recursive_directory_iterator it(inRoot, error), end; !error && it != end; it.increment(error)) {
    const std::string path = it->path().string().substr(inRoot.size());
    struct stat info;
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    if (S_ISLNK(info.st_mode)) {
      tree[path] = "L";
    } else if (S_ISDIR(info.st_mode)) {
      tree[path] = "D";
    } else {
      const Bytes bytes = ReadBytes(it->path().string());
      tree[path] = "F" + std::string(bytes.begin(), bytes.end());
    }
  }
  return tree;
}

// inParts: every part of every entry name, since an entry (or a folder of
// one) may itself be named like one of extraction's own new files.
inline void CheckExtracted(const Tree& inTree, const std::set<std::string>& inParts) {
  for (const auto& [path, what] : inTree) {
    ZipCheck(what != "L", "extraction made a symbolic link");
    const std::string name = fs::path(path).filename().string();
    ZipCheck(name.rfind(".qelzip-", 0) != 0 || inParts.count(name) != 0, "extraction left a file of its own");
  }
}

// The entry names libzip lists, up to a bound no input reaches.
inline std::vector<std::string> EntryNames(const std::uint8_t* inData, std::size_t inSize) {
  std::vector<std::string> names;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(inData, inSize, 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (source && !archive) zip_source_free(source);
  zip_error_fini(&error);
  if (!archive) return names;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count && i < 4096; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    if (name) names.emplace_back(name);
  }
  zip_discard(archive);
  return names;
}

// A name the whole extraction writes at exactly out/NAME: plain parts only.
inline bool PlainName(const std::string& inName) {
  if (inName.empty() || inName.front() == '/' || inName.back() == '/') return false;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = inName.find('/', begin);
    const std::string part = inName.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) return true;
    begin = end + 1;
  }
}

inline std::string BytesOf(const qelcore::allocator::RecycledMemory& inBuffer) {
  return inBuffer.size() ? std::string(static_cast<const char*>(inBuffer.data()), inBuffer.size()) : std::string();
}

}  // namespace zip_extract

inline void FuzzZipExtractOnce(const std::uint8_t* inData, std::size_t inSize) {
  using namespace zip_extract;
  FuzzProcess();
  ScratchFolder scratch;
  const std::string archivePath = scratch.Sub("archive.zip");
  WriteBytes(archivePath, inData, inSize);
  const qelstorage::ZipFile inMemory(qelcore::allocator::RecycledMemory::CreateCopy(inData, inSize), "");
  const qelstorage::ZipFile inFile(qelcore::filesupport::File(qelcore::string::StdToUTF16String(archivePath)), "");

  long long memoryTotal = -1;
  long long fileTotal = -1;
  const bool memorySized = inMemory.GetUnZippedSize(&memoryTotal);
  // libzip opens an empty buffer as an archive without entries but refuses an
  // empty file; every other input reads the same from both.
  const bool fileSized = inFile.GetUnZippedSize(&fileTotal);
  ZipCheck(inSize == 0 || (memorySized == fileSized && memoryTotal == fileTotal),
           "the size total differs between memory and file");
  ZipCheck(memoryTotal >= 0 && (memorySized || memoryTotal == 0), "a size total below 0, or one that failed but is not 0");

  const std::string out = scratch.Sub("out");
  const bool extracted = inMemory.UnZip(DirOf(out), false);
  const Tree tree = TreeOf(out);
  const std::vector<std::string> names = EntryNames(inData, inSize);
  std::set<std::string> parts;
  for (const std::string& name : names)
    for (std::size_t begin = 0, end = 0; end != std::string::npos; begin = end + 1) {
      end = name.find('/', begin);
      parts.insert(name.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    }
  CheckExtracted(tree, parts);
  ZipCheck(inMemory.UnZip(DirOf(out), true) || !extracted, "extracting again while keeping what exists failed");
  const Tree kept = TreeOf(out);
  for (const auto& [path, what] : tree) {
    const auto after = kept.find(path);
    ZipCheck(after != kept.end() && after->second == what, "extracting while keeping what exists changed a file");
  }

  const std::string fromFile = scratch.Sub("from-file");
  ZipCheck(inSize == 0 || (inFile.UnZip(DirOf(fromFile), false) == extracted && TreeOf(fromFile) == tree),
           "extraction differs between memory and file");

  // Entry by entry: into memory, into files, and against the whole extraction.
  std::map<std::string, int> seen;
  for (const std::string& name : names) ++seen[name];
  const std::string items = scratch.Sub("items");
  int itemNumber = 0;
  for (const auto& [name, times] : seen) {
    if (itemNumber == 64) break;
    const qelcore::UTF8String entryName(name.c_str());
    const std::shared_ptr<qelcore::allocator::RecycledMemory> item = inMemory.UnzipItem(entryName);
    const std::string itemPath = items + "/" + std::to_string(itemNumber++);
    const bool written = inMemory.UnzipItems(entryName, DirOf(itemPath));
    const bool fileThere = fs::is_regular_file(itemPath);
    ZipCheck(!written || fileThere, "an entry written to a file left no file");
    if (!written) {
      ZipCheck(!fs::exists(fs::symlink_status(itemPath)), "an entry that failed left something at its target");
      ZipCheck(!inMemory.UnzipItems(entryName, DirOf(itemPath)), "an entry that failed succeeded when tried again");
    }
    if (item && written) {
      const Bytes bytes = ReadBytes(itemPath);
      ZipCheck(std::string(bytes.begin(), bytes.end()) == BytesOf(*item),
               "an entry differs between memory and file");
    }
    if (extracted && times == 1 && PlainName(name)) {
      const auto whole = tree.find("/" + name);
      if (whole != tree.end() && whole->second.front() == 'F') {
        // The extraction read this entry to its end and found it sound.
        ZipCheck(item != nullptr, "an entry the extraction wrote does not read into memory");
        ZipCheck(whole->second.substr(1) == BytesOf(*item), "an entry differs between itself and the extraction");
      }
    }
  }
  ZipCheck(inMemory.UnzipItem(qelcore::UTF8String("\x01no such entry")) != nullptr, "a missing entry gave no buffer");

  // Nothing was made beside the folders given.
  std::set<std::string> beside;
  for (fs::directory_iterator it(scratch.Path()), end; it != end; ++it) beside.insert(it->path().filename().string());
  for (const std::string& name : beside)
    ZipCheck(name == "archive.zip" || name == "out" || name == "from-file" || name == "items",
             "extraction made something outside its folder");
}

// Archives ZipFile writes: a folder of deflated text, stored random bytes, an
// empty file and nested folders; the same with an entry replaced and one
// added; one file of many chunks; entries of the sizes where reading
// changes course; and the end record alone (no entries).
inline std::vector<Bytes> ZipExtractSeeds() {
  using namespace zip_extract;
  FuzzProcess();
  ScratchFolder scratch;
  const auto put = [](const std::string& inPath, const std::string& inBytes) {
    fs::create_directories(fs::path(inPath).parent_path());
    WriteBytes(inPath, reinterpret_cast<const std::uint8_t*>(inBytes.data()), inBytes.size());
  };
  std::string text;
  for (int i = 0; text.size() < 2000; ++i) text += "line " + std::to_string(i) + " of the notes\n";
  std::string noise(300, '\0');
  std::uint32_t state = 7;
  for (char& c : noise) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
  const std::string tree = scratch.Sub("tree");
  put(tree + "/notes.txt", text);
  put(tree + "/noise.bin", noise);
  put(tree + "/empty", "");
  put(tree + "/a/b/deep.txt", "deep");

  std::vector<Bytes> seeds;
  const auto archive = [&](const std::string& inName) {
    return qelstorage::ZipFile(qelcore::filesupport::File(qelcore::string::StdToUTF16String(scratch.Sub(inName))), "");
  };
  const qelstorage::ZipFile folder = archive("folder.zip");
  ZipCheck(folder.Zip(DirOf(tree), nullptr, nullptr), "seed: zip a folder");
  seeds.push_back(ReadBytes(scratch.Sub("folder.zip")));

  put(scratch.Sub("replacement"), "replaced");
  ZipCheck(folder.AddItem(qelcore::UTF8String("notes.txt"), DirOf(scratch.Sub("replacement")), true) &&
               folder.AddItem(qelcore::UTF8String("added/one.txt"), DirOf(tree + "/notes.txt"), false),
           "seed: add items");
  seeds.push_back(ReadBytes(scratch.Sub("folder.zip")));

  std::string large;
  while (large.size() < 30000) large += text.substr(0, 997) + std::to_string(large.size());
  put(scratch.Sub("large/large.txt"), large);
  const qelstorage::ZipFile big = archive("large.zip");
  ZipCheck(big.Zip(DirOf(scratch.Sub("large")), nullptr, nullptr), "seed: zip a large file");
  seeds.push_back(ReadBytes(scratch.Sub("large.zip")));

  // Entries at the sizes where reading changes course: one byte (stored and
  // deflated), the copy buffer's size and one more, the first in-memory
  // buffer's size and one more (deflated, so the archive stays small).
  const std::string edges = scratch.Sub("edges");
  put(edges + "/one", "1");
  put(edges + "/one.txt", "x");
  for (const std::size_t size : {std::size_t(10240), std::size_t(10241), std::size_t(65536), std::size_t(65537)})
    put(edges + "/fill-" + std::to_string(size), std::string(size, 'f'));
  const qelstorage::ZipFile edgeArchive = archive("edges.zip");
  ZipCheck(edgeArchive.Zip(DirOf(edges), nullptr, nullptr), "seed: zip the edge sizes");
  seeds.push_back(ReadBytes(scratch.Sub("edges.zip")));

  Bytes empty = {'P', 'K', 5, 6};
  empty.resize(22, 0);
  seeds.push_back(empty);
  return seeds;
}

}  // namespace qeltest::fuzz
