// A host's workload on one repository: a project of 2,000 files of 1 to 200
// KiB (sizes log-uniform: many small files, a few large ones), in 20 folders
// of 5 subfolders of 20 files; a first commit of every file, then 50 commits
// that each change 5 % of the files (new text of the same size). Played
// either through this library's API as a host does (tree-builder nodes from
// the last commit's tree, WriteBlob for every changed file, one finalisation
// and one WriteCommit per commit), or with libgit2 alone (git_blob_create,
// one git_treebuilder per changed folder from its old tree, git_commit_create).
//
// Invariants: the plan is deterministic and made once; every file version is
// a window of one text corpus (different text for every version, no copy
// per write); both players write the same blobs, trees and commits (the same
// tree ids), so only the road and the store differ.
#pragma once

#include "bench/BenchSupport.h"

#include <qelstorage/Git.h>

#include <git2.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qelbench {

class HostWorkload {
 public:
  struct Change {
    std::uint32_t file;
    std::size_t offset;  // into the corpus
    std::size_t size;
  };

  // inQuick: 500 files and 10 commits after the first, for a quick run.
  explicit HostWorkload(bool inQuick) {
    const int files = inQuick ? 500 : 2000;
    const int commits = inQuick ? 10 : 50;
    mCorpus = Payload(std::size_t(32) << 20, 77);
    Random random(2024);
    std::vector<std::size_t> sizes;
    for (int f = 0; f < files; ++f) {
      char path[64];
      std::snprintf(path, sizeof path, "d%02d/s%d/file-%04d.txt", f / 100, f / 20 % 5, f);
      mPaths.push_back(path);
      // log-uniform in [1 KiB, 200 KiB]
      const double unit = static_cast<double>(random.Next() >> 11) / 9007199254740992.0;
      sizes.push_back(static_cast<std::size_t>(1024.0 * std::exp(unit * std::log(200.0))));
    }
    auto version = [&](std::uint32_t inFile) {
      const std::size_t size = sizes[inFile];
      return Change{inFile, static_cast<std::size_t>(random.Next() % (mCorpus.size() - size)), size};
    };
    mCommits.emplace_back();
    for (std::uint32_t f = 0; f < static_cast<std::uint32_t>(files); ++f) mCommits.back().push_back(version(f));
    for (int c = 0; c < commits; ++c) {
      std::vector<bool> taken(static_cast<std::size_t>(files), false);
      mCommits.emplace_back();
      for (int n = 0; n < files / 20; ++n) {
        std::uint32_t f;
        do f = random.Below(static_cast<std::uint32_t>(files));
        while (taken[f]);
        taken[f] = true;
        mCommits.back().push_back(version(f));
      }
    }
    for (const auto& commit : mCommits)
      for (const Change& change : commit) mBytes += static_cast<std::int64_t>(change.size);
  }

  std::int64_t Bytes() const { return mBytes; }
  std::int64_t Commits() const { return static_cast<std::int64_t>(mCommits.size()); }

  // Through the library, on any kind of repository; the last root tree id,
  // all zero on a failure.
  git_oid PlayWithLibrary(const qelstorage::git::RepoPtr& inRepo) const {
    using namespace qelstorage::git;
    static const Signature sSignature(qelcore::utility::ImmutableString::Create("Host"),
                                      qelcore::utility::ImmutableString::Create("host@example.com"));
    const ODBName branch = ODBName::Create("main");
    TreePtr last;
    git_oid id{};
    for (const auto& commit : mCommits) {
      TreeBuilderNodePtr root = ConstructRootTreeBuilderNode(inRepo, last);
      for (const Change& change : commit) {
        ODBName leaf;
        TreeBuilderNodePtr node =
            ConstructSubTreeBuilderNodeForPath(inRepo, root, ODBName::Create(mPaths[change.file]), leaf);
        if (!node ||
            !TreeBuilderInsertBuffer(inRepo, node->mTreeBuilder, leaf, mCorpus.data() + change.offset, change.size))
          return git_oid{};
      }
      id = FinalizeTreeBuilderNode(inRepo, root);
      last = GetTree(inRepo, OIDToImmutableString(&id));
      if (!last || !WriteCommit(inRepo, last, sSignature, sSignature, "work\n", branch, ODBName())) return git_oid{};
    }
    return id;
  }

  // With libgit2 alone; the last root tree id, all zero on a failure.
  git_oid PlayWithLibgit2(git_repository* inRepo) const {
    git_signature* signature = nullptr;
    git_signature_now(&signature, "Host", "host@example.com");
    git_commit* parent = nullptr;
    git_tree* last = nullptr;
    git_oid id{};
    bool failed = false;
    for (const auto& commit : mCommits) {
      // folder -> subfolder -> (name, blob id) of the changed files
      std::map<std::string, std::map<std::string, std::map<std::string, git_oid>>> changed;
      for (const Change& change : commit) {
        git_oid blob;
        failed |= git_blob_create_from_buffer(&blob, inRepo, mCorpus.data() + change.offset, change.size) != 0;
        const std::string& path = mPaths[change.file];
        const std::size_t first = path.find('/'), second = path.find('/', first + 1);
        changed[path.substr(0, first)][path.substr(first + 1, second - first - 1)][path.substr(second + 1)] = blob;
      }
      git_treebuilder* root = nullptr;
      failed |= git_treebuilder_new(&root, inRepo, last) != 0;
      for (const auto& [folder, subfolders] : changed) {
        git_tree* folderTree = Subtree(inRepo, last, folder);
        git_treebuilder* folderBuilder = nullptr;
        failed |= git_treebuilder_new(&folderBuilder, inRepo, folderTree) != 0;
        for (const auto& [subfolder, files] : subfolders) {
          git_tree* subTree = Subtree(inRepo, folderTree, subfolder);
          git_treebuilder* subBuilder = nullptr;
          failed |= git_treebuilder_new(&subBuilder, inRepo, subTree) != 0;
          for (const auto& [name, blob] : files)
            failed |= git_treebuilder_insert(nullptr, subBuilder, name.c_str(), &blob, GIT_FILEMODE_BLOB) != 0;
          git_oid subId;
          failed |= git_treebuilder_write(&subId, subBuilder) != 0;
          failed |= git_treebuilder_insert(nullptr, folderBuilder, subfolder.c_str(), &subId, GIT_FILEMODE_TREE) != 0;
          git_treebuilder_free(subBuilder);
          git_tree_free(subTree);
        }
        git_oid folderId;
        failed |= git_treebuilder_write(&folderId, folderBuilder) != 0;
        failed |= git_treebuilder_insert(nullptr, root, folder.c_str(), &folderId, GIT_FILEMODE_TREE) != 0;
        git_treebuilder_free(folderBuilder);
        git_tree_free(folderTree);
      }
      failed |= git_treebuilder_write(&id, root) != 0;
      git_treebuilder_free(root);
      git_tree_free(last);
      last = nullptr;
      failed |= git_tree_lookup(&last, inRepo, &id) != 0;
      git_oid commitId;
      const git_commit* parents[] = {parent};
      failed |= git_commit_create(&commitId, inRepo, "refs/heads/main", signature, signature, nullptr, "work\n", last,
                                  parent ? 1 : 0, parents) != 0;
      git_commit_free(parent);
      parent = nullptr;
      failed |= git_commit_lookup(&parent, inRepo, &commitId) != 0;
      if (failed) break;
    }
    git_commit_free(parent);
    git_tree_free(last);
    git_signature_free(signature);
    return failed ? git_oid{} : id;
  }

 private:
  // The subtree inName of inTree, or null (no tree, or no such entry).
  static git_tree* Subtree(git_repository* inRepo, const git_tree* inTree, const std::string& inName) {
    if (!inTree) return nullptr;
    const git_tree_entry* entry = git_tree_entry_byname(inTree, inName.c_str());
    git_tree* tree = nullptr;
    if (entry) git_tree_lookup(&tree, inRepo, git_tree_entry_id(entry));
    return tree;
  }

  std::string mCorpus;
  std::vector<std::string> mPaths;
  std::vector<std::vector<Change>> mCommits;  // the first holds every file
  std::int64_t mBytes = 0;
};

}  // namespace qelbench
