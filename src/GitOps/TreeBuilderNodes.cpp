// Tree-builder nodes: a nested tree assembled in memory, one node (and one
// builder) per directory, written bottom-up in parallel.
//
// Invariants:
//  - Path walks of the whole process are serialised by sTreeBuilderNodeMutex
//    (recursive, taken with a 60000 ms limit); nothing else here locks a node.
//  - Finalisation runs one task per directory on a sub-executor of the
//    CPU-bound executor. The caller lists the directories first (parents
//    before children) and counts each one's unfinished children; then it posts
//    the directories without children. The task that finishes a node's last
//    child posts the node's own task, so a node is merged and written only
//    after every descendant, and each builder and each mChildren map is
//    touched by its own node's task alone.
//  - Tasks refer to the call's FinalizeRun, which lists the nodes by raw
//    pointer; the nodes outlive the tasks because the caller waits for the
//    sub-executor, and a node leaves its parent's map only in the parent's
//    task, after its own.
//  - A directory that ended empty leaves its parent (when it existed) or is
//    never entered (when it is new). A directory that could not be written, or
//    whose written tree its parent's builder refused, is not the same: its
//    parent keeps its entry and the child node untouched and fails too, up to
//    the root, whose id is then all zero. The failed nodes stay in their
//    parents' maps so a later finalisation retries exactly them.
//  - A path walk gives no node for a path with a part no tree entry can have
//    (empty, ".", "..", ".git", overlong): a payload put there would be left
//    out of every tree while the finalisation still gave a root id.
//  - A node releases its subtree without recursion (see ~TreeBuilderNode).
#include <qelstorage/Git.h>

#include "src/GitCall.h"
#include "src/GitHandles.h"
#include "src/GitOps/TreeBuilders.h"

#include <qelcore/Threads.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

namespace qelstorage::git {

namespace {

using qelcore::threads::AsyncThreadedSubExecutorPtr;

qelcore::threads::RecursiveMutex sTreeBuilderNodeMutex(nullptr);

constexpr std::uint32_t kNodeWalkLockLimitMs = 60000;
constexpr const char* kNodeWalkSite =
    "qelstorage::git::TreeBuilderNodePtr qelstorage::git::ConstructSubTreeBuilderNodeForPath(const "
    "qelstorage::git::RepoPtr &, const qelstorage::git::TreeBuilderNodePtr &, const qelstorage::git::ODBName &, "
    "qelstorage::git::ODBName &)";

// Holds the node-walk mutex for a scope, so a throwing allocation cannot leave it held.
class NodeWalkLock {
 public:
  NodeWalkLock() { sTreeBuilderNodeMutex.Lock(kNodeWalkSite, kNodeWalkLockLimitMs); }
  ~NodeWalkLock() { sTreeBuilderNodeMutex.Unlock(); }
  NodeWalkLock(const NodeWalkLock&) = delete;
  NodeWalkLock& operator=(const NodeWalkLock&) = delete;
};

// State of one FinalizeTreeBuilderNode call, on the caller's stack.
//
// mOID of a node is zero both when it ended empty and when it failed, so the
// failed nodes are kept apart here. Most runs never fail: mAnyFailed lets
// tasks skip the lock then.
class FinalizeRun {
 public:
  static constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);

  explicit FinalizeRun(const TreeBuilderNodePtr& inRoot);

  void MarkFailed(const TreeBuilderNode* inNode) {
    std::lock_guard<std::mutex> hold(mMutex);
    mFailed.insert(inNode);
    mAnyFailed.store(true, std::memory_order_release);
  }
  bool Failed(const TreeBuilderNode* inNode) const {
    if (!mAnyFailed.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> hold(mMutex);
    return mFailed.count(inNode) != 0;
  }

  // Posts the directories without children; the rest follow from their tasks.
  void Start(const AsyncThreadedSubExecutorPtr& inExecutor);

 private:
  struct Entry {
    const TreeBuilderNodePtr* node;  // inside the parent's map (the root: the caller's handle)
    std::size_t parent;
  };

  void Post(std::size_t inIndex) {
    mExecutor->Post([this, inIndex] { RunNode(inIndex); }, 0);
  }
  void RunNode(std::size_t inIndex);

  std::vector<Entry, qelcore::allocator::STLAllocator<Entry>> mEntries;  // parents before children
  std::unique_ptr<std::atomic<std::uint32_t>[]> mPending;               // unfinished children per entry
  AsyncThreadedSubExecutorPtr mExecutor;

  mutable std::mutex mMutex;
  std::set<const TreeBuilderNode*, std::less<const TreeBuilderNode*>,
           qelcore::allocator::STLAllocator<const TreeBuilderNode*>>
      mFailed;
  std::atomic<bool> mAnyFailed{false};
};

void FinalizeTreeBuilderNodeThreadedCompletion(FinalizeRun& inRun, const TreeBuilderNodePtr& inNode);

// Lists the directories breadth first; an empty slot carries nothing and is
// dropped by its parent's task.
FinalizeRun::FinalizeRun(const TreeBuilderNodePtr& inRoot) {
  mEntries.push_back(Entry{&inRoot, kNoParent});
  for (std::size_t i = 0; i < mEntries.size(); ++i)
    for (auto& child : (*mEntries[i].node)->mChildren)
      if (child.second) mEntries.push_back(Entry{&child.second, i});
  mPending.reset(new std::atomic<std::uint32_t>[mEntries.size()]);
  for (std::size_t i = 0; i < mEntries.size(); ++i) mPending[i].store(0, std::memory_order_relaxed);
  for (std::size_t i = 1; i < mEntries.size(); ++i) mPending[mEntries[i].parent].fetch_add(1, std::memory_order_relaxed);
}

void FinalizeRun::Start(const AsyncThreadedSubExecutorPtr& inExecutor) {
  mExecutor = inExecutor;
  for (std::size_t i = 0; i < mEntries.size(); ++i)
    if (mPending[i].load(std::memory_order_relaxed) == 0) Post(i);
}

// Merges and writes one directory, then hands on to its parent when it was
// the parent's last unfinished child. Past the hand-on the node may be gone
// (the parent's task releases it), and past the root's task so is this run.
void FinalizeRun::RunNode(std::size_t inIndex) {
  const Entry entry = mEntries[inIndex];
  FinalizeTreeBuilderNodeThreadedCompletion(*this, *entry.node);
  if (entry.parent != kNoParent && mPending[entry.parent].fetch_sub(1, std::memory_order_acq_rel) == 1)
    Post(entry.parent);
}

// Merge step of one node: merges the children's trees into the node's
// builder and writes it.
void FinalizeTreeBuilderNodeThreadedCompletion(FinalizeRun& inRun, const TreeBuilderNodePtr& inNode) {
  TreeBuilderNode& node = *inNode;
  node.mOID = ZeroOID();
  if (!detail::Holds(node.mTreeBuilder)) {
    // Making this builder failed and was recorded then; nothing can be merged
    // into it, so its children stay for a later attempt.
    inRun.MarkFailed(inNode.get());
    return;
  }

  bool childFailed = false;
  for (auto it = node.mChildren.begin(); it != node.mChildren.end();) {
    const ODBName& name = it->first;
    const TreeBuilderNodePtr& child = it->second;
    if (!child) {
      it = node.mChildren.erase(it);
      continue;
    }
    if (inRun.Failed(child.get())) {
      // Neither remove nor replace: what the parent holds under that name is
      // the last sound state, and the child stays to be tried again.
      childFailed = true;
      ++it;
      continue;
    }
    if (git_oid_is_zero(&child->mOID)) {
      if (child->mBaseTree) git_treebuilder_remove(node.mTreeBuilder->mGitObj, name.c_str());
    } else if (QS_GIT_CALL(git_treebuilder_insert(nullptr, node.mTreeBuilder->mGitObj, name.c_str(), &child->mOID,
                                                  GIT_FILEMODE_TREE)) != 0) {
      // libgit2 checks the new tree through the object database, whose read
      // can fail for a moment: writing this directory without the child would
      // drop a whole folder from a tree reported as written. The child stays,
      // like a failed one, for a later finalisation.
      childFailed = true;
      ++it;
      continue;
    }
    it = node.mChildren.erase(it);
  }
  if (childFailed) {
    inRun.MarkFailed(inNode.get());
    return;
  }

  if (detail::WriteTreeBuilderNode(node.mTreeBuilder, node.mOID) == detail::TreeWriteStatus::kFailed)
    inRun.MarkFailed(inNode.get());
}

}  // namespace

// A child whose last handle is in this node's map would run this destructor
// from within this one, a stack frame per level. So the children of every node
// about to go are taken out first, onto a list here, and each node is released
// with an empty map. A node that someone else still holds keeps its children.
TreeBuilderNode::~TreeBuilderNode() {
  if (mChildren.empty()) return;
  std::vector<TreeBuilderNodePtr, qelcore::allocator::STLAllocator<TreeBuilderNodePtr>> going;
  auto takeChildren = [&going](ChildMap& inChildren) {
    for (auto& child : inChildren)
      if (child.second) going.push_back(std::move(child.second));
    inChildren.clear();
  };
  takeChildren(mChildren);
  while (!going.empty()) {
    TreeBuilderNodePtr node = std::move(going.back());
    going.pop_back();
    // The only handle is ours, so no other thread can reach this node's map.
    if (node.use_count() == 1) takeChildren(node->mChildren);
  }
}

TreeBuilderNodePtr ConstructRootTreeBuilderNode(const RepoPtr& inRepo, const TreePtr& inBaseTree) {
  TreeBuilderNodePtr node = detail::MakeRecycled<TreeBuilderNode>();
  node->mBaseTree = inBaseTree;
  node->mTreeBuilder = CreateTreeBuilder(inRepo, inBaseTree);
  return node;
}

TreeBuilderNodePtr ConstructSubTreeBuilderNodeForPath(const RepoPtr& inRepo, const TreeBuilderNodePtr& inNode,
                                                      const ODBName& inPath, ODBName& outLeaf) {
  // Every piece that a '/' ends is a directory; the text after the last '/'
  // is the leaf. A path ending in '/' names a directory and has no leaf.
  const std::string_view path = inPath.view();
  std::vector<std::string_view, qelcore::allocator::STLAllocator<std::string_view>> components;
  std::size_t start = 0;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
    components.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  const std::string_view leaf = path.substr(start);

  const char* fault = leaf.empty() ? nullptr : detail::EntryNameFault(leaf);
  for (std::size_t i = 0; !fault && i < components.size(); ++i) fault = detail::EntryNameFault(components[i]);
  if (fault) {
    constexpr std::size_t kShown = 1024;  // an overlong part makes an overlong path
    QS_RECORD(4, "Invalid tree path", {"path", path.substr(0, kShown)}, {"length", std::uint64_t{path.size()}},
              {"fault", fault});
    return TreeBuilderNodePtr();
  }
  if (!leaf.empty()) outLeaf = ODBName::Create(leaf.data(), leaf.size());

  if (!inNode) return inNode;

  NodeWalkLock hold;
  TreeBuilderNodePtr current = inNode;
  for (std::string_view part : components) {
    const ODBName component = ODBName::Create(part.data(), part.size());
    TreeBuilderNodePtr& slot = current->mChildren[component];
    if (!slot) slot = ConstructRootTreeBuilderNode(inRepo, GetTree(inRepo, current->mBaseTree, component));
    current = slot;
  }
  return current;
}

bool TreeBuilderInsertPayload(const RepoPtr& inRepo, const TreeBuilderPtr& inBuilder, const ODBName& inName,
                              const ConstRecycledMemoryPtr& inData) {
  if (!inData) return false;
  const void* data = inData->data();
  return TreeBuilderInsertBuffer(inRepo, inBuilder, inName, data, data ? inData->size() : 0);
}

git_oid FinalizeTreeBuilderNode(const RepoPtr& inRepo, const TreeBuilderNodePtr& inNode) {
  if (!inNode) return ZeroOID();

  AsyncThreadedSubExecutorPtr sub =
      qelcore::threads::CreateSubExecutor(qelcore::threads::CreateCPUBoundExecutor(), -1);
  FinalizeRun run(inNode);
  run.Start(sub);
  sub->Wait();
  return run.Failed(inNode.get()) ? ZeroOID() : inNode->mOID;
}

}  // namespace qelstorage::git
