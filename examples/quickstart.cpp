// Quick start: a bare repository with a first commit of a few files, a second
// commit on a branch that has a backup branch, and a file read back by path.
//
//   quickstart [folder]     (default: a new folder below the temporary folder)
//   git -C <folder> log     shows both commits
#include <qelstorage/Git.h>

#include <qelcore/Files.h>
#include <qelcore/ImmutableString.h>
#include <qelcore/Memory.h>
#include <qelcore/Strings.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace git = qelstorage::git;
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
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qelstorage-quickstart-XXXXXX";
  if (!mkdtemp(templ.data())) return "";
  return templ + "/repo.git";
}

git::ODBPayload Payload(const char* inName, const std::string& inContent) {
  return {ImmutableString::Create(inName), qelcore::allocator::RecycledMemory::CreateCopy(inContent.data(), inContent.size())};
}

std::string Id(const git::CommitPtr& inCommit) { return git::OIDToImmutableString(git_commit_id(*inCommit)).c_str(); }

// Everything between Startup and Shutdown, so that every handle is released first.
int Run(const std::string& inFolder) {
  const git::Signature me(ImmutableString::Create("Quick Start"), ImmutableString::Create("quickstart@example.com"));
  const qelcore::filesupport::Dir folder(qelcore::string::UTF8to16(inFolder));

  // 1. The repository and its first commit, on the branch HEAD names.
  git::ODBPayloadVector files;
  files.push_back(Payload("README.md", "# Project\n\nKept by qelstorage.\n"));
  files.push_back(Payload("settings.json", "{\"units\": \"mm\"}\n"));
  files.push_back(Payload("notes.txt", "first notes\n"));
  git::RepoPtr repo;
  git::CommitPtr first;
  if (!git::InitRepository(folder, files, me, me, "First commit\n", repo, first)) {
    std::fprintf(stderr, "cannot create a repository in %s\n", inFolder.c_str());
    return 1;
  }

  // 2. Work on "main" with the backup branch "main-backup", and let HEAD follow it.
  const ImmutableString branch = ImmutableString::Create("main");
  const ImmutableString backup = ImmutableString::Create("main-backup");
  if (!git::SetBranchToCommit(repo, first, branch, backup) || !git::SwitchToBranch(repo, branch)) return 1;

  // 3. A second commit: the first tree with one file changed and one added.
  git::TreeBuilderPtr builder = git::CreateTreeBuilder(repo, git::GetTreeAtCommit(first));
  const std::string notes = "first notes\nsecond notes\n";
  const std::string todo = "- write the third commit\n";
  if (!git::TreeBuilderInsertBuffer(repo, builder, ImmutableString::Create("notes.txt"), notes.data(), notes.size()) ||
      !git::TreeBuilderInsertBuffer(repo, builder, ImmutableString::Create("todo.txt"), todo.data(), todo.size()))
    return 1;
  git_oid treeId = git::FinalizeTreeBuilder(builder);
  git::TreePtr tree = git::GetTree(repo, git::OIDToImmutableString(&treeId));
  git::CommitPtr second = git::WriteCommit(repo, tree, me, me, "Second commit\n", branch, backup);
  if (!second) return 1;

  // 4. A file read back by path from the branch's newest tree.
  git::BlobPtr blob = git::GetBlob(repo, git::GetTreeAtRevision(repo, branch), ImmutableString::Create("notes.txt"));
  if (!blob) return 1;

  std::printf("repository:    %s\n", inFolder.c_str());
  std::printf("first commit:  %s\n", Id(first).c_str());
  std::printf("second commit: %s (on %s, backup %s)\n", Id(second).c_str(), branch.c_str(), backup.c_str());
  std::printf("tree:          %s\n", git::OIDToImmutableString(&treeId).c_str());
  std::printf("notes.txt:     %s\n", git::OIDToImmutableString(git_blob_id(*blob)).c_str());
  std::fwrite(blob->Buffer(), 1, static_cast<std::size_t>(blob->Size()), stdout);
  std::printf("try:           git -C %s log --stat\n", inFolder.c_str());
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
  const int result = Run(folder);
  git::Shutdown();
  return result;
}
