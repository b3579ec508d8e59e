// Tree-builder nodes: a nested tree assembled in memory, one node (and one
// builder) per directory, written bottom-up in parallel.
//
// Invariants:
//  - Path walks of the whole process are serialised by sTreeBuilderNodeMutex
//    (recursive, taken with a 60000 ms limit); nothing else here locks a node.
//  - Finalisation runs on the calling thread alone unless the large folders
//    that can be written side by side (not one above the other) hold more
//    than the parallel road costs every tree (see ParallelPays), and the
//    process may run on more than one CPU. A short look at the tree (a
//    bounded number of nodes, breadth first) decides first; the weighing of
//    the parallel road checks again on the whole tree and falls back. A
//    serial walk of plain builders is the bar, so the common small change
//    pays nothing for the parallel road: on the calling thread this does
//    about four fifths of that walk's instructions in this process and the
//    same work in the store. The choice is an estimate, not a bound: a tree
//    whose small folders lie past the look pays for the weighing (a few per
//    cent of writing it) before it falls back, and near the estimate's
//    break-even the road taken may be a little slower than the other. On
//    the calling thread each directory is merged into its parent as soon as
//    it is written, while its map entry is still in the caches: one pass
//    over the nodes in all.
//  - On the parallel road every subtree is weighed first (entries, plus a
//    fixed cost per tree) and the work cut where it pays: a subtree of at
//    least a task's worth has a task for its top directory; smaller subtrees
//    are written whole, children first, several to a task.
//    The tasks run on a sub-executor of the CPU-bound executor. A directory
//    with a task counts its unfinished pieces (child tasks and batches); the
//    piece that finishes last posts it, so a node is merged and written only
//    after every descendant, and each builder and each mChildren map is
//    touched by one thread at a time: its own node's merge.
//  - Tasks refer to the call's FinalizeRun, which lists the nodes by raw
//    pointer; the nodes outlive the tasks because the caller waits for the
//    sub-executor, and a node leaves its parent's map only in the parent's
//    merge, after its own. On the parallel road merged children are dropped
//    by tasks that hold them (not the run), beside the parent's own write; on
//    the calling thread each is dropped as soon as it is merged, so its
//    memory serves the next write.
//  - The same root id, whatever the cut: each tree's entries are sorted in
//    git's order when it is written (see WriteTreeBuilderNode), and every
//    directory is still merged after its children.
//  - Trees go to the object database of the repository given to the
//    finalisation, the one the nodes were made with.
//  - A directory that ended empty leaves its parent (when it existed) or is
//    never entered (when it is new). A directory that could not be written, or
//    whose written tree its parent's builder refused, is not the same: its
//    parent keeps its entry and the child node untouched and fails too, up to
//    the root, whose id is then all zero. The failed nodes stay in their
//    parents' maps so a later finalisation retries exactly them.
//  - A path walk gives no node for a path with a part no tree entry can have
//    (empty, ".", "..", ".git", holding a zero byte, overlong): a payload put
//    there would be left out of every tree (or folded into another folder)
//    while the finalisation still gave a root id.
//  - A node releases its subtree without recursion (see ~TreeBuilderNode).
#include <qelstorage/Git.h>

#include "src/GitCall.h"
#include "src/GitHandles.h"
#include "src/GitOps/TreeBuilders.h"

#include <qelcore/Threads.h>

#include <sched.h>

#include <atomic>
#include <iterator>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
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

// How the finalisation is cut into tasks. A tree write costs a fixed amount
// (libgit2's object-database lock, taken four times, and the store's write)
// plus a little per entry (sorting, serialising, hashing); kTreeCost is that
// fixed part in entries. Only the per-entry part runs in parallel: the fixed
// part is serialised by libgit2, and threads queueing for its lock are slower
// than one thread alone. So a folder of fewer than kParallelEntries entries
// adds nothing worth a thread. A task of less than kTaskWork costs more to
// hand to a worker than it gains, so small subtrees run inline, several to a
// task.
constexpr std::size_t kTreeCost = 16;
constexpr std::size_t kTaskWork = 512;
constexpr std::size_t kParallelEntries = 128;
// Nodes looked at to decide for the parallel road. Each look is a cache miss
// or two on a large tree. Large folders sit near the top of the trees that
// have them (a project's wide folders), and a tree whose large folders hide
// past this many nodes is written serially: not slower, only not faster.
constexpr std::size_t kLookBudget = 512;

// Whether the parallel road pays on inCPUs CPUs for inTrees trees whose
// large folders hold inLarge entries, at most inChain of them on one path
// down from the root. A folder is written after everything below it, so the
// folders of one path never run side by side: only the rest, inLarge -
// inChain, can go up to inCPUs times faster. Against that, threads queueing
// for libgit2's lock make the fixed part of every tree about twice as slow
// (and every task costs its hand-over): a second kTreeCost for each tree.
// So a root of 10,000 small folders (all its large entries on the one path)
// or 100 folders of 200 small ones (2,000,000 entries' worth of fixed parts
// against 20,000 entries beside each other) is written serially; 100
// folders of 1,000 files in parallel.
bool ParallelPays(std::size_t inLarge, std::size_t inChain, std::size_t inTrees, unsigned inCPUs) {
  if (inCPUs < 2) return false;
  const std::size_t beside = inLarge - inChain;
  return beside >= kTaskWork && beside - beside / inCPUs >= kTreeCost * inTrees;
}

// The CPUs this process may run on (one CPU makes every task a detour).
unsigned AllowedCPUs() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) return static_cast<unsigned>(CPU_COUNT(&allowed));
  return std::thread::hardware_concurrency();
}

using NodeList = std::vector<TreeBuilderNodePtr, qelcore::allocator::STLAllocator<TreeBuilderNodePtr>>;

// State of one FinalizeTreeBuilderNode call, on the caller's stack.
//
// mOID of a node is zero both when it ended empty and when it failed, so the
// failed nodes are kept apart here. Most runs never fail: mAnyFailed lets
// tasks skip the lock then.
class FinalizeRun {
 public:
  static constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);

  // inODB: the object database the trees go to (the repository's, which the
  // nodes' builders belong to), or null for libgit2's own tree write.
  FinalizeRun(const TreeBuilderNodePtr& inRoot, git_odb* inODB);

  git_odb* ODB() const { return mODB; }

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

  // False when the tree is better written on the calling thread alone.
  bool WorthTasks() const { return mWorthTasks; }
  // Posts the pieces that depend on nothing; the rest follow from their tasks.
  void Start(const AsyncThreadedSubExecutorPtr& inExecutor);
  // Merges and writes a whole subtree on this thread, children first.
  void RunInline(const TreeBuilderNodePtr& inTop);
  // Drops the nodes of ioNodes in tasks of about kTaskWork entries each; the
  // tasks hold the nodes, not this run, which may be gone before they run.
  void Release(NodeList& ioNodes);

 private:
  template <class T>
  using Vector = std::vector<T, qelcore::allocator::STLAllocator<T>>;

  struct Entry {
    const TreeBuilderNodePtr* node;  // inside the parent's map (the root: the caller's handle)
    std::size_t parent;
    std::size_t work = 0;            // of the whole subtree
    std::size_t chain = 0;           // entries of the large folders from the root down to this one
    bool ownTask = false;            // written by a task of its own, else inline in a batch
  };
  // Small subtrees of one parent, written one after the other by one task.
  struct Batch {
    std::size_t parent;
    Vector<std::size_t> tops;
  };

  void PostNode(std::size_t inIndex) { mExecutor->Post([this, inIndex] { RunNode(inIndex); }, 0); }
  void PostBatch(std::size_t inBatch) { mExecutor->Post([this, inBatch] { RunBatch(inBatch); }, 0); }
  void RunNode(std::size_t inIndex);
  void RunBatch(std::size_t inBatch);
  // Past this, the parent's task may run, and past the root's this run is gone.
  void ChildDone(std::size_t inParent) {
    if (inParent != kNoParent && mPending[inParent].fetch_sub(1, std::memory_order_acq_rel) == 1) PostNode(inParent);
  }

  Vector<Entry> mEntries;  // parents before children
  Vector<Batch> mBatches;
  std::unique_ptr<std::atomic<std::uint32_t>[]> mPending;  // unfinished pieces under each own-task entry
  bool mWorthTasks = false;
  git_odb* mODB;
  AsyncThreadedSubExecutorPtr mExecutor;

  mutable std::mutex mMutex;
  std::set<const TreeBuilderNode*, std::less<const TreeBuilderNode*>,
           qelcore::allocator::STLAllocator<const TreeBuilderNode*>>
      mFailed;
  std::atomic<bool> mAnyFailed{false};
};

void FinalizeTreeBuilderNodeThreadedCompletion(FinalizeRun& inRun, const TreeBuilderNodePtr& inNode,
                                                NodeList& ioGoing);

std::size_t EntriesOf(const TreeBuilderNode& inNode) {
  return detail::Holds(inNode.mTreeBuilder)
             ? git_treebuilder_entrycount(inNode.mTreeBuilder->mGitObj) + inNode.mChildren.size()
             : 0;
}

// Whether the parallel road pays (ParallelPays) by what the first
// kLookBudget nodes (breadth first) show: their large folders, and the trees
// their maps hold (at least as many as the whole tree has). Stops as soon as
// the answer is yes; the weighing of the whole tree checks it again.
bool HasParallelWork(const TreeBuilderNodePtr& inRoot, unsigned inCPUs) {
  if (inCPUs < 2) return false;
  struct Look {
    const TreeBuilderNode* node;
    std::size_t chain;  // entries of the large folders from the root down to this node's parent
  };
  std::vector<Look, qelcore::allocator::STLAllocator<Look>> queue{Look{inRoot.get(), 0}};
  std::size_t large = 0, longest = 0, trees = 1;
  for (std::size_t i = 0; i < queue.size() && i < kLookBudget; ++i) {
    const TreeBuilderNode& node = *queue[i].node;
    const std::size_t entries = EntriesOf(node);
    std::size_t chain = queue[i].chain;
    trees += node.mChildren.size();
    // More trees alone never turn the answer to yes.
    if (entries >= kParallelEntries) {
      large += entries;
      chain += entries;
      if (chain > longest) longest = chain;
      if (ParallelPays(large, longest, trees, inCPUs)) return true;
    }
    if (queue.size() < kLookBudget)
      for (const auto& child : node.mChildren)
        if (child.second) queue.push_back(Look{child.second.get(), chain});
  }
  return false;
}

// Lists the directories breadth first (an empty slot carries nothing and is
// dropped by its parent's merge), weighs every subtree, and cuts the work:
// a subtree of kTaskWork or more has a task of its own for its top directory;
// the smaller subtrees under it go, whole, into batches of about kTaskWork.
FinalizeRun::FinalizeRun(const TreeBuilderNodePtr& inRoot, git_odb* inODB) : mODB(inODB) {
  const unsigned cpus = AllowedCPUs();
  if (!HasParallelWork(inRoot, cpus)) return;  // mWorthTasks stays false
  mEntries.push_back(Entry{&inRoot, kNoParent});
  std::size_t large = 0, longest = 0;
  for (std::size_t i = 0; i < mEntries.size(); ++i) {
    Entry& entry = mEntries[i];
    const TreeBuilderNode& node = **entry.node;
    const std::size_t entries = EntriesOf(node);
    entry.work = kTreeCost + entries;
    entry.chain = entry.parent == kNoParent ? 0 : mEntries[entry.parent].chain;
    if (entries >= kParallelEntries) {
      large += entries;
      entry.chain += entries;
      if (entry.chain > longest) longest = entry.chain;
    }
    for (auto& child : node.mChildren)
      if (child.second) mEntries.push_back(Entry{&child.second, i});  // entry is not used past this
  }
  // The look saw part of the tree; the small folders past it may outweigh
  // what the threads would save. Then only this weighing was spent.
  if (!ParallelPays(large, longest, mEntries.size(), cpus)) {
    Vector<Entry>().swap(mEntries);
    return;
  }
  for (std::size_t i = mEntries.size(); i-- > 1;) mEntries[mEntries[i].parent].work += mEntries[i].work;

  mPending.reset(new std::atomic<std::uint32_t>[mEntries.size()]);
  for (std::size_t i = 0; i < mEntries.size(); ++i) mPending[i].store(0, std::memory_order_relaxed);
  mEntries[0].ownTask = true;
  // The entries of one parent are consecutive, so one open batch per parent.
  std::size_t openBatch = static_cast<std::size_t>(-1);
  std::size_t openWork = 0;
  for (std::size_t i = 1; i < mEntries.size(); ++i) {
    Entry& entry = mEntries[i];
    if (!mEntries[entry.parent].ownTask) continue;  // inside a batch's subtree
    if (entry.work >= kTaskWork) {
      entry.ownTask = true;
      mPending[entry.parent].fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (openBatch == static_cast<std::size_t>(-1) || mBatches[openBatch].parent != entry.parent ||
        openWork >= kTaskWork) {
      mBatches.push_back(Batch{entry.parent, {}});
      openBatch = mBatches.size() - 1;
      openWork = 0;
      mPending[entry.parent].fetch_add(1, std::memory_order_relaxed);
    }
    mBatches[openBatch].tops.push_back(i);
    openWork += entry.work;
  }
  // Tasks pay only where two pieces can run side by side.
  for (std::size_t i = 0; i < mEntries.size() && !mWorthTasks; ++i)
    mWorthTasks = mEntries[i].ownTask && mPending[i].load(std::memory_order_relaxed) >= 2;
}

void FinalizeRun::Start(const AsyncThreadedSubExecutorPtr& inExecutor) {
  mExecutor = inExecutor;
  // Which tasks wait for nothing is settled before the first post: once a
  // batch runs, its parent's count may reach zero and that task is posted by
  // the batch.
  Vector<std::size_t> ready;
  for (std::size_t i = 0; i < mEntries.size(); ++i)
    if (mEntries[i].ownTask && mPending[i].load(std::memory_order_relaxed) == 0) ready.push_back(i);
  for (std::size_t i : ready) PostNode(i);
  for (std::size_t b = 0; b < mBatches.size(); ++b) PostBatch(b);
}

void FinalizeRun::RunNode(std::size_t inIndex) {
  const Entry entry = mEntries[inIndex];
  NodeList going;
  FinalizeTreeBuilderNodeThreadedCompletion(*this, *entry.node, going);
  ChildDone(entry.parent);
}

void FinalizeRun::Release(NodeList& ioNodes) {
  std::size_t begin = 0, work = 0;
  for (std::size_t i = 0; i < ioNodes.size(); ++i) {
    const TreeBuilderNode& node = *ioNodes[i];
    work += kTreeCost + (detail::Holds(node.mTreeBuilder) ? git_treebuilder_entrycount(node.mTreeBuilder->mGitObj) : 0);
    if (work < kTaskWork && i + 1 < ioNodes.size()) continue;
    if (work >= kTaskWork) {
      auto chunk = std::make_shared<NodeList>(std::make_move_iterator(ioNodes.begin() + begin),
                                              std::make_move_iterator(ioNodes.begin() + i + 1));
      mExecutor->Post([chunk] { chunk->clear(); }, 0);
      begin = i + 1;
    }
    work = 0;
  }
  ioNodes.clear();  // what is too small for a task goes here
}

void FinalizeRun::RunBatch(std::size_t inBatch) {
  const Batch& batch = mBatches[inBatch];
  for (std::size_t top : batch.tops) RunInline(*mEntries[top].node);
  ChildDone(batch.parent);
}

// Enters a finished child's tree into inParent's builder, or takes the name
// out for a directory of the base tree that ended empty (a new one that
// ended empty is never entered). False when the child failed, or when
// libgit2 refused the entry: then the child stays in the map and the parent
// fails too.
bool MergeChild(TreeBuilderNode& inParent, const ODBName& inName, const TreeBuilderNode& inChild, bool inChildFailed) {
  // Neither remove nor replace: what the parent holds under that name is the
  // last sound state, and the child stays to be tried again.
  if (inChildFailed) return false;
  // The walk makes no child of a name a tree cannot hold, but the map is the
  // caller's too: libgit2 would enter or remove a shorter name.
  if (!detail::CheckEntryName(inName)) return false;
  if (git_oid_is_zero(&inChild.mOID)) {
    if (inChild.mBaseTree) git_treebuilder_remove(inParent.mTreeBuilder->mGitObj, inName.c_str());
    return true;
  }
  // libgit2 checks the new tree through the object database, whose read can
  // fail for a moment: writing this directory without the child would drop a
  // whole folder from a tree reported as written.
  return QS_GIT_CALL(git_treebuilder_insert(nullptr, inParent.mTreeBuilder->mGitObj, inName.c_str(), &inChild.mOID,
                                            GIT_FILEMODE_TREE)) == 0;
}

// Writes a node whose children are all merged (or kept, inChildFailed);
// false, and the node marked as failed, when it cannot be written. A node
// without a builder (making it failed and was recorded then) cannot take
// its children, which stay for a later attempt.
bool FinishNode(FinalizeRun& inRun, TreeBuilderNode& inNode, bool inChildFailed) {
  inNode.mOID = ZeroOID();
  if (detail::Holds(inNode.mTreeBuilder) && !inChildFailed &&
      detail::WriteTreeBuilderNode(inNode.mTreeBuilder, inNode.mOID, inRun.ODB()) != detail::TreeWriteStatus::kFailed)
    return true;
  inRun.MarkFailed(&inNode);
  return false;
}

// Post-order without recursion, one pass: each directory is written once all
// below it are, and entered into its parent at once, so a map entry and a
// child's builder are touched while still in the caches, and the child's
// memory is free for the next write, as a serial loop of builders has it.
void FinalizeRun::RunInline(const TreeBuilderNodePtr& inTop) {
  struct Frame {
    TreeBuilderNode* node;
    TreeBuilderNode::ChildMap::iterator next;  // the child being written, or the end
    bool childFailed;
  };
  Vector<Frame> stack;
  stack.push_back(Frame{inTop.get(), inTop->mChildren.begin(), false});
  bool returning = false, lastFailed = false;  // a child just finished, and how
  while (!stack.empty()) {
    Frame& frame = stack.back();
    TreeBuilderNode& node = *frame.node;
    if (returning) {
      returning = false;
      if (detail::Holds(node.mTreeBuilder) && MergeChild(node, frame.next->first, *frame.next->second, lastFailed))
        frame.next->second.reset();  // drops the child now, unless the caller holds it
      else
        frame.childFailed = true;
      ++frame.next;
    }
    // An empty slot carries nothing.
    while (frame.next != node.mChildren.end() && !frame.next->second) ++frame.next;
    if (frame.next != node.mChildren.end()) {
      // The next sibling's node and builder are fetched from memory while
      // this child's subtree is written: on a tree larger than the caches
      // each is a miss that the write would otherwise wait for.
      if (const auto after = std::next(frame.next); after != node.mChildren.end() && after->second) {
        const TreeBuilderNode* sibling = after->second.get();
        __builtin_prefetch(sibling);
        __builtin_prefetch(&sibling->mChildren);
        if (const auto* wrap = sibling->mTreeBuilder.get()) __builtin_prefetch(wrap);
      }
      TreeBuilderNode& child = *frame.next->second;
      stack.push_back(Frame{&child, child.mChildren.begin(), false});  // frame is not used past this
      continue;
    }
    // The map goes in one sweep, not slot by slot (each erase rebalances
    // it); the failed children keep their slots.
    if (!frame.childFailed) {
      node.mChildren.clear();
    } else {
      for (auto it = node.mChildren.begin(); it != node.mChildren.end();)
        it = it->second ? std::next(it) : node.mChildren.erase(it);
    }
    lastFailed = !FinishNode(*this, node, frame.childFailed);
    returning = true;
    stack.pop_back();
  }
}

// Merge step of one node on the parallel road, once its children's tasks
// and batches are done: merges their trees into the node's builder and
// writes it. The merged children are handed to the run to be dropped on
// other threads.
void FinalizeTreeBuilderNodeThreadedCompletion(FinalizeRun& inRun, const TreeBuilderNodePtr& inNode,
                                                NodeList& ioGoing) {
  TreeBuilderNode& node = *inNode;
  bool childFailed = false;
  if (detail::Holds(node.mTreeBuilder))
    for (auto it = node.mChildren.begin(); it != node.mChildren.end();) {
      if (!it->second) {
        it = node.mChildren.erase(it);
      } else if (MergeChild(node, it->first, *it->second, inRun.Failed(it->second.get()))) {
        ioGoing.push_back(std::move(it->second));
        it = node.mChildren.erase(it);
      } else {
        childFailed = true;
        ++it;
      }
    }
  // Merged children leave the map at once; dropping them (their builders and
  // all their entries) can run beside this node's own write.
  inRun.Release(ioGoing);
  FinishNode(inRun, node, childFailed);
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
    QS_RECORD(4, "Invalid tree path", {"path", detail::ShownName(path, kShown)},
              {"length", std::uint64_t{path.size()}}, {"fault", fault});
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

  // One handle of the object database for the whole call; without it each
  // tree goes through libgit2's own write.
  git_odb* odb = nullptr;
  if (!detail::Holds(inRepo) || git_repository_odb(&odb, inRepo->mGitObj) != 0) odb = nullptr;
  FinalizeRun run(inNode, odb);
  if (run.WorthTasks()) {
    AsyncThreadedSubExecutorPtr sub =
        qelcore::threads::CreateSubExecutor(qelcore::threads::CreateCPUBoundExecutor(), -1);
    run.Start(sub);
    sub->Wait();
  } else {
    run.RunInline(inNode);
  }
  git_odb_free(odb);
  return run.Failed(inNode.get()) ? ZeroOID() : inNode->mOID;
}

}  // namespace qelstorage::git
