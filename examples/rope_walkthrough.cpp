// The rope store, step by step: a project whose objects and references all
// live in one append-only file, "projectdata.rope", in a bare repository.
//
//   rope_walkthrough [folder]   (default: a new folder below the temporary folder)
//
// 1. a new rope repository with its first commit;
// 2. a second commit through the ordinary git layer, which the rope backends store;
// 3. a reader beside the writer: its change check picks up what the writer appended;
// 4. a second writer of the same file is refused;
// 5. reopening scans the file back into memory;
// 6. the newest commit copied into a plain loose repository that any git reads.
#include <qelstorage/Git.h>
#include <qelstorage/RopeBackends.h>

#include <qelcore/Files.h>
#include <qelcore/ImmutableString.h>
#include <qelcore/Memory.h>
#include <qelcore/Strings.h>

#include <git2.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace git = qelstorage::git;
namespace rope = qelstorage::git::RopeBackends;
using qelcore::utility::ImmutableString;

namespace {

std::string AbsolutePath(const std::string& inPath) {
  if (!inPath.empty() && inPath[0] == '/') return inPath;
  char cwd[4096];
  if (!getcwd(cwd, sizeof(cwd))) return inPath;
  return std::string(cwd) + "/" + inPath;
}

std::string DefaultFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qelstorage-rope-XXXXXX";
  if (!mkdtemp(templ.data())) return "";
  return templ + "/project.git";
}

long FileSize(const std::string& inPath) {
  struct stat st;
  return ::stat(inPath.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

git::ODBPayload Payload(const char* inName, const std::string& inContent) {
  return {ImmutableString::Create(inName),
          qelcore::allocator::RecycledMemory::CreateCopy(inContent.data(), inContent.size())};
}

std::string Id(const git_oid* inId) { return git::OIDToImmutableString(inId).c_str(); }

std::string ReadText(const git::RepoPtr& inRepo, const char* inRevision, const char* inPath) {
  git::BlobPtr blob = git::GetBlob(inRepo, git::GetTreeAtRevision(inRepo, ImmutableString::Create(inRevision)),
                                   ImmutableString::Create(inPath));
  if (!blob) return "<missing>";
  std::string text(static_cast<const char*>(blob->Buffer()), blob->Size());
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Every object reachable from a commit (one level of files, as here), written
// into a plain bare repository's loose objects, with "main" on the commit.
bool ExportCommit(const git::RepoPtr& inRepo, const git_oid& inCommit, const std::string& inFolder) {
  git_repository* plain = nullptr;
  if (git_repository_init(&plain, inFolder.c_str(), 1) != 0) return false;
  git_odb* from = nullptr;
  git_odb* to = nullptr;
  git_repository_odb(&from, inRepo->mGitObj);
  git_repository_odb(&to, plain);
  bool ok = from && to;
  std::vector<git_oid> pending{inCommit};
  while (ok && !pending.empty()) {
    const git_oid id = pending.back();
    pending.pop_back();
    git_odb_object* object = nullptr;
    if (git_odb_read(&object, from, &id) != 0) {
      ok = false;
      break;
    }
    git_oid written;
    ok = git_odb_write(&written, to, git_odb_object_data(object), git_odb_object_size(object),
                       git_odb_object_type(object)) == 0;
    if (git_odb_object_type(object) == GIT_OBJECT_COMMIT) {
      git_commit* commit = nullptr;
      if (git_commit_lookup(&commit, inRepo->mGitObj, &id) == 0) {
        pending.push_back(*git_commit_tree_id(commit));
        for (unsigned i = 0; i < git_commit_parentcount(commit); ++i) pending.push_back(*git_commit_parent_id(commit, i));
      }
      git_commit_free(commit);
    } else if (git_odb_object_type(object) == GIT_OBJECT_TREE) {
      git_tree* tree = nullptr;
      if (git_tree_lookup(&tree, inRepo->mGitObj, &id) == 0)
        for (std::size_t i = 0; i < git_tree_entrycount(tree); ++i)
          pending.push_back(*git_tree_entry_id(git_tree_entry_byindex(tree, i)));
      git_tree_free(tree);
    }
    git_odb_object_free(object);
  }
  git_reference* main = nullptr;
  ok = ok && git_reference_create(&main, plain, "refs/heads/main", &inCommit, 1, nullptr) == 0 &&
       git_repository_set_head(plain, "refs/heads/main") == 0;
  git_reference_free(main);
  git_odb_free(from);
  git_odb_free(to);
  git_repository_free(plain);
  return ok;
}

// Everything between Startup and Shutdown, so that every handle is released first.
int Run(const std::string& inFolder) {
  const git::Signature me(ImmutableString::Create("Rope Walkthrough"), ImmutableString::Create("rope@example.com"));
  const qelcore::filesupport::Dir folder(qelcore::string::UTF8to16(inFolder));
  const std::string ropePath = inFolder + "/projectdata.rope";
  git_oid newest;
  {
    // 1. A new rope repository: the folder, its rope file with the first HEAD
    //    block, a loose skeleton for git's tools, and the first commit.
    git::ODBPayloadVector files;
    files.push_back(Payload("README.md", "# Project\n\nKept in one rope file.\n"));
    files.push_back(Payload("drawing.svg", std::string(4000, 'M')));  // compressed in the file
    rope::BinderP writer;
    git::RepoPtr repo;
    git::CommitPtr first;
    rope::InitRepository(folder, qelcore::filesupport::File(), files, me, me, "First commit\n", writer, repo, first);
    std::printf("1. rope repository %s\n   first commit %s, rope file %ld bytes\n", inFolder.c_str(),
                Id(git_commit_id(*first)).c_str(), FileSize(ropePath));

    // 2. The git layer does not know which store is underneath: a second
    //    commit on "main" (with its backup branch) lands in the rope file.
    git::TreeBuilderPtr builder = git::CreateTreeBuilder(repo, git::GetTreeAtCommit(first));
    const std::string notes = "notes of the second commit\n";
    git::TreeBuilderInsertBuffer(repo, builder, ImmutableString::Create("notes.txt"), notes.data(), notes.size());
    git_oid treeId = git::FinalizeTreeBuilder(builder);
    git::CommitPtr second = git::WriteCommit(repo, git::GetTree(repo, git::OIDToImmutableString(&treeId)), me, me,
                                             "Second commit\n", ImmutableString::Create("main"),
                                             ImmutableString::Create("main-backup"));
    if (!second) return 1;
    rope::FlushFile(writer);  // every block is the operating system's from here on
    newest = *git_commit_id(*second);
    std::printf("2. second commit %s, rope file %ld bytes\n", Id(&newest).c_str(), FileSize(ropePath));

    // 3. A reader beside the writer (it could be another process): it sees
    //    the file as it was opened, and its change check reads what came since.
    git::RepoPtr readerRepo = git::OpenRepository(folder);
    rope::BinderP reader = rope::ConstructBinderAndSetBackends(readerRepo, qelcore::filesupport::Access::kReadOnly);
    const std::string more = "a third file\n";
    git_oid moreId;
    git::WriteBlob(repo, more.data(), more.size(), moreId);
    const bool before = static_cast<bool>(git::GetBlob(readerRepo, git::OIDToImmutableString(&moreId)));
    const bool changed = rope::CheckForFileChangesOnDisk(reader);
    const bool after = static_cast<bool>(git::GetBlob(readerRepo, git::OIDToImmutableString(&moreId)));
    std::printf("3. reader: new blob seen before the check: %s; check read blocks: %s; seen after: %s\n",
                before ? "yes" : "no", changed ? "yes" : "no", after ? "yes" : "no");

    // 4. One writer per rope file, in this process or any other.
    try {
      rope::BinderP second;
      git::RepoPtr secondRepo;
      rope::OpenRepository(folder, qelcore::filesupport::File(), second, secondRepo);
      std::printf("4. a second writer was let in (it should not be)\n");
      return 1;
    } catch (const std::exception& e) {
      std::printf("4. a second writer is refused: %s\n", e.what());
    }
  }

  // 5. Reopening scans every block back into the in-memory indexes.
  rope::BinderP binder;
  git::RepoPtr repo;
  rope::OpenRepository(folder, qelcore::filesupport::File(), binder, repo);
  std::printf("5. reopened: %llu bytes scanned; main:notes.txt reads \"%s\"\n",
              static_cast<unsigned long long>(binder->mNextBlockOffset), ReadText(repo, "main", "notes.txt").c_str());

  // 6. The newest commit for any git: copied into a plain repository.
  const std::string plain = inFolder + "-export.git";
  if (!ExportCommit(repo, newest, plain)) return 1;
  std::printf("6. exported to %s\n   try: git -C %s log --stat\n", plain.c_str(), plain.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? AbsolutePath(argv[1]) : DefaultFolder();
  if (folder.empty()) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 1;
  }
  git::Startup();
  int result = 1;
  try {
    result = Run(folder);
  } catch (const std::exception& e) {
    // The rope store's entry points raise; the git layer never does.
    std::fprintf(stderr, "rope walkthrough failed: %s\n", e.what());
  }
  git::Shutdown();
  return result;
}
