// The fuzz body over opening a rope file: any bytes as the project's
// "projectdata.rope" in a bare repository of a scratch folder, opened through
// the entry point read-only and then read-write (scan, parse, repair), every
// object and reference it indexed read back, and in read-write use a blob and
// a branch written after whatever the open repaired. Shared by the libFuzzer
// target and the bounded run in the ordinary tests; the seeds are rope files
// the store itself wrote.
//
// What must hold for any input, checked here and not only by the sanitizers:
//  - a read-only open and its reads never change the file;
//  - an object that reads has the size and type its header query gives;
//  - a read-write open that succeeds leaves a HEAD, and after a repair the
//    damaged copy holds the input unchanged while the file keeps the input's
//    bytes up to the cut;
//  - what a read-write open wrote after it (a blob, a branch) is there when
//    the file is opened read-only once more, with no damage found (unless
//    the input itself named the blob's id: see the end of FuzzRopeOpenOnce).
// Opens may refuse a damaged or newer file (they raise); that is not a fault.
#pragma once

#include "rope/MemoryBlockScanner.h"
#include "support/FuzzSupport.h"

#include <qelstorage/Git.h>
#include <qelstorage/RopeBackends.h>
#include <qelstorage/RopeErrors.h>

#include <qelcore/Files.h>

#include <git2.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <exception>
#include <string>
#include <vector>

namespace qeltest::fuzz {

namespace rope_open {

namespace rb = qelstorage::git::RopeBackends;
using qelcore::filesupport::Access;

inline void RopeCheck(bool inCondition, const char* inWhat) { Check(inCondition, "rope open", inWhat); }

inline qelcore::filesupport::Dir DirOf(const std::string& inPath) {
  return qelcore::filesupport::Dir(qelcore::string::StdToUTF16String(inPath));
}

// The least a bare repository needs for libgit2 to open it.
inline void MakeBareRepository(const std::string& inGitDir) {
  for (const char* folder : {"", "/objects", "/refs", "/refs/heads"})
    boost::filesystem::create_directory(inGitDir + folder);
  const std::string head = "ref: refs/heads/main\n";
  const std::string config = "[core]\n\trepositoryformatversion = 0\n\tbare = true\n";
  WriteBytes(inGitDir + "/HEAD", reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
  WriteBytes(inGitDir + "/config", reinterpret_cast<const std::uint8_t*>(config.data()), config.size());
}

// The bare repository of every input of a process, made once (a new one per
// input would cost more than most inputs): each input finds it as made, with
// no rope file, and leaves it so, however it ends.
class ReusedRepository {
 public:
  ReusedRepository() {
    static const std::string sGitDir = [] {
      const std::string gitDir = BaseFolder() + "/project.git";
      MakeBareRepository(gitDir);
      return gitDir;
    }();
    mGitDir = &sGitDir;
    Clean();
  }
  ~ReusedRepository() { Clean(); }
  ReusedRepository(const ReusedRepository&) = delete;
  ReusedRepository& operator=(const ReusedRepository&) = delete;
  const std::string& GitDir() const { return *mGitDir; }

 private:
  // Everything but what MakeBareRepository made goes.
  void Clean() const {
    namespace fs = boost::filesystem;
    boost::system::error_code ignored;
    const auto removeAllBut = [&](const std::string& inFolder, std::initializer_list<const char*> inKeep) {
      std::vector<fs::path> doomed;
      for (fs::directory_iterator it(inFolder, ignored), end; !ignored && it != end; it.increment(ignored)) {
        const std::string name = it->path().filename().string();
        if (std::find(inKeep.begin(), inKeep.end(), name) == inKeep.end()) doomed.push_back(it->path());
      }
      for (const fs::path& path : doomed) fs::remove_all(path, ignored);
    };
    removeAllBut(*mGitDir, {"HEAD", "config", "objects", "refs"});
    removeAllBut(*mGitDir + "/objects", {});
    removeAllBut(*mGitDir + "/refs", {"heads"});
    removeAllBut(*mGitDir + "/refs/heads", {});
  }
  const std::string* mGitDir;
};

// The ids of every object block and the names of every reference block the
// parser finds before its first damage: what an open may have indexed.
struct Named {
  std::vector<git_oid> ids;
  std::vector<std::string> references;
};
inline Named NamedIn(const std::uint8_t* inData, std::size_t inSize) {
  Named named;
  MemoryBlockScanner scanner(std::vector<std::uint8_t>(inData, inData + inSize));
  struct Stop {};
  try {
    for (int blocks = 0; blocks < 4096; ++blocks) {
      const rb::BlockReadResult r = rb::ReadBlockIntoIndex(
          scanner, false, [&](const git_oid* inID, const rb::OIDData&) { named.ids.push_back(*inID); },
          [&](const std::string& inName, const rb::RefData&) { named.references.push_back(inName); },
          [](rb::OffsetInFile, int) { throw Stop{}; });
      if (r != rb::BlockReadResult::kBlockRead) break;
    }
  } catch (...) {
  }
  return named;
}

inline git_odb* OdbOf(const qelstorage::git::RepoPtr& inRepo) {
  git_odb* odb = nullptr;
  RopeCheck(git_repository_odb(&odb, inRepo->mGitObj) == 0, "no object database");
  return odb;
}

// Reads every named object (whole, header, existence, abbreviated id, parsed
// by libgit2) and every reference (by the iterator, by name, resolved).
inline void ReadEverything(const qelstorage::git::RepoPtr& inRepo, const Named& inNamed) {
  git_repository* repo = inRepo->mGitObj;
  git_odb* odb = OdbOf(inRepo);
  for (const git_oid& id : inNamed.ids) {
    git_odb_object* object = nullptr;
    const int read = git_odb_read(&object, odb, &id);
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    const int header = git_odb_read_header(&size, &type, odb, &id);
    if (read == 0) {
      RopeCheck(header == 0, "an object that reads has no header");
      RopeCheck(size == git_odb_object_size(object) && type == git_odb_object_type(object),
                "header and object disagree");
      RopeCheck(git_odb_exists(odb, &id) == 1, "an object that reads does not exist");
      git_odb_object_free(object);
    }
    git_oid found;
    git_odb_exists_prefix(&found, odb, &id, 7);
    git_object* parsed = nullptr;
    if (git_object_lookup(&parsed, repo, &id, GIT_OBJECT_ANY) == 0) git_object_free(parsed);
  }
  git_odb_free(odb);

  git_reference_iterator* iterator = nullptr;
  if (git_reference_iterator_new(&iterator, repo) == 0) {
    git_reference* ref = nullptr;
    for (int n = 0; n < 4096 && git_reference_next(&ref, iterator) == 0; ++n) {
      git_reference* resolved = nullptr;
      if (git_reference_resolve(&resolved, ref) == 0) git_reference_free(resolved);
      git_reference_free(ref);
    }
    git_reference_iterator_free(iterator);
  }
  for (const std::string& name : inNamed.references) {
    git_reference* ref = nullptr;
    if (git_reference_lookup(&ref, repo, name.c_str()) == 0) git_reference_free(ref);
  }
  git_reference* head = nullptr;
  if (git_repository_head(&head, repo) == 0) git_reference_free(head);
}

// The file's folder entries whose names begin with the damaged copy's prefix.
inline std::vector<std::string> DamagedCopies(const std::string& inGitDir) {
  std::vector<std::string> copies;
  for (boost::filesystem::directory_iterator it(inGitDir), end; it != end; ++it) {
    const std::string name = it->path().filename().string();
    if (name.rfind("projectdata-damaged-at-", 0) == 0) copies.push_back(it->path().string());
  }
  return copies;
}

inline bool StartsWith(const Bytes& inBytes, const std::uint8_t* inPrefix, std::size_t inCount) {
  return inBytes.size() >= inCount && (inCount == 0 || std::memcmp(inBytes.data(), inPrefix, inCount) == 0);
}

// Writes a blob and a branch to it through a repository open read-write; the
// blob's id, or the zero id when the store refused the write.
inline git_oid WriteAfterOpen(const qelstorage::git::RepoPtr& inRepo) {
  static const std::string kText = [] {
    std::string text;
    for (int i = 0; text.size() < 700; ++i) text += "line " + std::to_string(i) + " of a written blob\n";
    return text;
  }();
  git_oid id{};
  if (git_blob_create_from_buffer(&id, inRepo->mGitObj, kText.data(), kText.size()) != 0) return git_oid{};
  git_reference* ref = nullptr;
  if (git_reference_create(&ref, inRepo->mGitObj, "refs/heads/fuzz-written", &id, 1, nullptr) != 0)
    return git_oid{};
  git_reference_free(ref);
  return id;
}

}  // namespace rope_open

inline void FuzzRopeOpenOnce(const std::uint8_t* inData, std::size_t inSize) {
  using namespace rope_open;
  FuzzProcess();
  const ReusedRepository reused;
  const std::string& gitDir = reused.GitDir();
  const std::string ropePath = gitDir + "/projectdata.rope";
  const Named named = NamedIn(inData, inSize);

  // Read-only: whatever happens, the file stays as it was.
  WriteBytes(ropePath, inData, inSize);
  try {
    qelstorage::git::RepoPtr repo = qelstorage::git::OpenRepository(DirOf(gitDir));
    RopeCheck(repo != nullptr, "the bare repository does not open");
    rb::BinderP binder = rb::ConstructBinderAndSetBackends(repo, Access::kReadOnly);
    ReadEverything(repo, named);
    rb::CheckForFileChangesOnDisk(binder);
    rb::FlushFile(binder);
  } catch (const std::exception&) {
  }
  RopeCheck(StartsWith(ReadBytes(ropePath), inData, inSize) && ReadBytes(ropePath).size() == inSize,
            "a read-only open changed the file");
  RopeCheck(DamagedCopies(gitDir).empty(), "a read-only open made a damaged copy");

  // Read-write: a repair may cut the file; what is written after it must last.
  git_oid written{};
  bool opened = false;
  try {
    qelstorage::git::RepoPtr repo = qelstorage::git::OpenRepository(DirOf(gitDir));
    RopeCheck(repo != nullptr, "the bare repository does not open");
    rb::BinderP binder = rb::ConstructBinderAndSetBackends(repo, Access::kReadWrite);
    opened = true;
    git_reference* head = nullptr;
    RopeCheck(git_reference_lookup(&head, repo->mGitObj, "HEAD") == 0, "a read-write open left no HEAD");
    git_reference_free(head);
    ReadEverything(repo, named);
    float percent = 0;
    qelcore::UTF8String copy;
    if (rb::CheckForRecoveryInfo(binder, &percent, &copy)) {
      RopeCheck(percent > 0 && percent <= 100, "a repair cut away no share or more than all");
      RopeCheck(ReadBytes(copy.c_str()) == Bytes(inData, inData + inSize), "the damaged copy is not the input");
    }
    written = WriteAfterOpen(repo);
    rb::CheckForFileChangesOnDisk(binder);
    rb::FlushFile(binder);
  } catch (const std::exception&) {
  }
  const std::vector<std::string> copies = DamagedCopies(gitDir);
  RopeCheck(copies.size() <= 1, "one open made more than one damaged copy");
  if (copies.size() == 1) {
    const std::string name = boost::filesystem::path(copies[0]).filename().string();
    const unsigned long long cut = std::strtoull(name.c_str() + std::strlen("projectdata-damaged-at-"), nullptr, 10);
    RopeCheck(cut < inSize, "the cut is not inside the file");
    RopeCheck(StartsWith(ReadBytes(ropePath), inData, cut), "the repaired file lost bytes before the cut");
  }
  if (!opened || git_oid_is_zero(&written)) return;
  // The store takes an object block's id as it stands. When the input holds
  // a block under the written blob's id, libgit2 finds the blob there and
  // writes nothing; reading it then fails libgit2's hash check, as it should.
  for (const git_oid& id : named.ids)
    if (git_oid_equal(&id, &written)) return;

  // What the read-write open wrote is read back from the file it left.
  try {
    qelstorage::git::RepoPtr repo = qelstorage::git::OpenRepository(DirOf(gitDir));
    RopeCheck(repo != nullptr, "the bare repository does not open");
    rb::BinderP binder = rb::ConstructBinderAndSetBackends(repo, Access::kReadOnly);
    git_odb* odb = OdbOf(repo);
    git_odb_object* object = nullptr;
    const int read = git_odb_read(&object, odb, &written);
    git_odb_object_free(object);
    git_odb_free(odb);
    RopeCheck(read == 0, "the blob written after the open does not read back");
    git_oid target{};
    RopeCheck(git_reference_name_to_id(&target, repo->mGitObj, "refs/heads/fuzz-written") == 0 &&
                  git_oid_equal(&target, &written),
              "the branch written after the open does not read back");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "reopening: %s\n", e.what());
    RopeCheck(false, "the file a read-write open left does not open read-only");
  }
}

// Rope files the store itself writes: a project of three commits on two
// branches (small raw and large compressed blobs, trees, an annotated tag, a
// symbolic reference, a branch deleted again, a reference moved), the same
// file cut inside its last block, and a new project's file.
inline std::vector<Bytes> RopeOpenSeeds() {
  using namespace rope_open;
  FuzzProcess();
  ScratchFolder scratch;
  std::vector<Bytes> seeds;
  const auto name = [](const char* inText) { return qelcore::utility::ImmutableString::Create(inText); };
  const qelstorage::git::Signature author(name("Ada"), name("ada@example.com"));
  {
    rb::BinderP binder;
    qelstorage::git::RepoPtr repo;
    rb::OpenRepository(DirOf(scratch.Sub("new.git")), qelcore::filesupport::File(), binder, repo);
    rb::FlushFile(binder);
    seeds.push_back(ReadBytes(scratch.Sub("new.git/projectdata.rope")));
  }
  const std::string gitDir = scratch.Sub("project.git");
  {
    std::string large;
    for (int i = 0; large.size() < 3000; ++i) large += "row " + std::to_string(i) + ": some project data\n";
    qelstorage::git::ODBPayloadVector payloads;
    payloads.emplace_back(name("notes.txt"), qelcore::allocator::RecycledMemory::CreateCopy("first notes", 11));
    payloads.emplace_back(name("data.bin"), qelcore::allocator::RecycledMemory::CreateCopy(large.data(), large.size()));
    rb::BinderP binder;
    qelstorage::git::RepoPtr repo;
    qelstorage::git::CommitPtr first;
    rb::InitRepository(DirOf(gitDir), qelcore::filesupport::File(), payloads, author, author, "first", binder, repo,
                       first);
    git_repository* r = repo->mGitObj;
    git_oid parent;
    RopeCheck(git_reference_name_to_id(&parent, r, "HEAD") == 0, "seed: no first commit");
    for (int step = 0; step < 2; ++step) {
      const std::string notes = "notes of step " + std::to_string(step);
      git_oid blob, tree, commit;
      RopeCheck(git_blob_create_from_buffer(&blob, r, notes.data(), notes.size()) == 0, "seed: blob");
      git_commit* previous = nullptr;
      git_tree* previousTree = nullptr;
      RopeCheck(git_commit_lookup(&previous, r, &parent) == 0 && git_commit_tree(&previousTree, previous) == 0,
                "seed: parent");
      git_treebuilder* builder = nullptr;
      RopeCheck(git_treebuilder_new(&builder, r, previousTree) == 0, "seed: tree builder");
      RopeCheck(git_treebuilder_insert(nullptr, builder, "notes.txt", &blob, GIT_FILEMODE_BLOB) == 0 &&
                    git_treebuilder_write(&tree, builder) == 0,
                "seed: tree");
      git_treebuilder_free(builder);
      git_tree* newTree = nullptr;
      RopeCheck(git_tree_lookup(&newTree, r, &tree) == 0, "seed: tree lookup");
      const git_commit* parents[] = {previous};
      RopeCheck(git_commit_create(&commit, r, "HEAD", &author.mGitSignature, &author.mGitSignature, nullptr,
                                  step ? "third" : "second", newTree, 1, parents) == 0,
                "seed: commit");
      git_tree_free(newTree);
      git_tree_free(previousTree);
      git_commit_free(previous);
      parent = commit;
    }
    git_reference* ref = nullptr;
    RopeCheck(git_reference_create(&ref, r, "refs/heads/side", &parent, 0, nullptr) == 0, "seed: branch");
    git_reference_free(ref);
    RopeCheck(git_reference_symbolic_create(&ref, r, "refs/heads/alias", "refs/heads/side", 0, nullptr) == 0,
              "seed: symbolic reference");
    git_reference_free(ref);
    RopeCheck(git_reference_create(&ref, r, "refs/heads/gone", &parent, 0, nullptr) == 0 &&
                  git_reference_delete(ref) == 0,
              "seed: deleted branch");
    git_reference_free(ref);
    git_object* target = nullptr;
    git_oid tag;
    RopeCheck(git_object_lookup(&target, r, &parent, GIT_OBJECT_COMMIT) == 0 &&
                  git_tag_create(&tag, r, "v1", target, &author.mGitSignature, "a tag", 0) == 0,
              "seed: tag");
    git_object_free(target);
    rb::FlushFile(binder);
  }
  const Bytes project = ReadBytes(gitDir + "/projectdata.rope");
  seeds.push_back(project);
  seeds.push_back(Bytes(project.begin(), project.end() - 5));
  return seeds;
}

}  // namespace qeltest::fuzz
