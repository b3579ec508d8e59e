// Operations of the git layer on bare repositories. Nothing here throws:
// failures give an empty handle, the all-zero id, a null string or false, and
// a diagnostic record in the domain "qelstorage".
//
// Calling order: EnableCaching / EnableCustomAllocator (optional, while libgit2
// is not started), Startup, the work, release of every handle, Shutdown (once
// per Startup).
#pragma once

#include <qelstorage/Export.h>
#include <qelstorage/GitTypes.h>

#include <qelcore/Files.h>
#include <qelcore/Strings.h>

#include <cstddef>

namespace qelstorage::git {

// ---- start-up and options
QELSTORAGE_API void Startup();
// Handles free their libgit2 objects in their destructors, so every RepoPtr, TreePtr, CommitPtr,
// BlobPtr and builder has to be gone before the last Shutdown.
QELSTORAGE_API void Shutdown();
QELSTORAGE_API bool EnableCaching();
// libgit2 keeps this option for the whole process, not per repository, so it also affects
// repositories that other code opens.
QELSTORAGE_API void DisableOwnerValidation();
// Has to come before libgit2 starts: a block must be freed by the allocator that handed it out,
// and a later switch would mix the two.
QELSTORAGE_API bool EnableCustomAllocator();

// ---- repositories
QELSTORAGE_API ODBHash ComputeContentHash(const void* inData, std::size_t inSize);
QELSTORAGE_API RepoPtr OpenRepository(const qelcore::filesupport::Dir& inFolder);
// Payload pairs with an empty buffer pointer are skipped, while a buffer whose data address is
// null counts as a file of 0 bytes.
QELSTORAGE_API bool InitRepository(const qelcore::filesupport::Dir& inFolder, const ODBPayloadVector& inPayloads,
                                   const Signature& inAuthor, const Signature& inCommitter, const char* inMessage,
                                   RepoPtr& outRepo, CommitPtr& outCommit);
QELSTORAGE_API RepoPtr InitRepository(const qelcore::filesupport::Dir& inFolder, const Signature& inAuthor,
                                      const Signature& inCommitter, const char* inMessage);

// ---- blobs
// Streaming write with one retry; the all-zero id on failure.
QELSTORAGE_API git_oid WriteBlob(const RepoPtr& inRepo, const void* inData, std::size_t inSize);
// Single attempts; libgit2's result, 0 on success.
QELSTORAGE_API int WriteBlob(const RepoPtr& inRepo, const void* inData, std::size_t inSize, git_oid& outOID);
// Success is 0 here, so a plain truth test reads the opposite way from the bool functions of this
// header.
QELSTORAGE_API int WriteBlob(const RepoPtr& inRepo, const ConstRecycledMemoryPtr& inData, git_oid& outOID);
QELSTORAGE_API int WriteBlob(const RepoPtr& inRepo, const qelcore::UTF8String& inText, git_oid& outOID);
QELSTORAGE_API int WriteBlob(const RepoPtr& inRepo, const qelcore::utility::ImmutableString& inText, git_oid& outOID);

// ---- lookups
QELSTORAGE_API CommitPtr GetCommit(const RepoPtr& inRepo, const ODBHash& inOID);
// A handle stores only the raw libgit2 object and no RepoPtr. The caller must keep the repository
// alive for as long as commits, trees or blobs from it are in use.
QELSTORAGE_API TreePtr GetTreeAtCommit(const CommitPtr& inCommit);
QELSTORAGE_API TreePtr GetTreeAtRevision(const RepoPtr& inRepo, const ODBName& inRevision);
// The address given by Blob::Buffer belongs to the libgit2 object and ends with the last BlobPtr.
QELSTORAGE_API BlobPtr GetBlob(const RepoPtr& inRepo, const TreePtr& inTree, const ODBName& inPath);
// ODBHash and ODBName are the same type, so only the argument count picks the overload; a path
// passed as an id still compiles.
QELSTORAGE_API BlobPtr GetBlob(const RepoPtr& inRepo, const ODBHash& inOID);
QELSTORAGE_API TreePtr GetTree(const RepoPtr& inRepo, const TreePtr& inTree, const ODBName& inPath);
QELSTORAGE_API TreePtr GetTree(const RepoPtr& inRepo, const ODBHash& inOID);

// ---- tree builders
QELSTORAGE_API TreeBuilderPtr CreateTreeBuilder(const RepoPtr& inRepo, const TreePtr& inTree);
// A builder edits one directory level. To change a/b, finalise the builder of b, insert its id
// into the builder of a, then insert the id of a into the root's builder.
QELSTORAGE_API TreeBuilderPtr CreateSubTreeBuilder(const RepoPtr& inRepo, const TreePtr& inTree, const ODBName& inPath);
QELSTORAGE_API bool TreeBuilderInsert(const TreeBuilderPtr& inBuilder, const ODBName& inName, git_oid inOID,
                                      git_filemode_t inMode);
// Check the id first: the all-zero id that WriteBlob gives on failure names no object.
QELSTORAGE_API bool TreeBuilderInsertBinary(const TreeBuilderPtr& inBuilder, const ODBName& inName, git_oid inOID);
QELSTORAGE_API bool TreeBuilderInsertSubTree(const TreeBuilderPtr& inBuilder, const ODBName& inName, git_oid inOID);
// Takes the repository too, because a tree entry holds only an id and the bytes must first be
// stored as a blob.
QELSTORAGE_API bool TreeBuilderInsertBuffer(const RepoPtr& inRepo, const TreeBuilderPtr& inBuilder,
                                            const ODBName& inName, const void* inData, std::size_t inSize);
QELSTORAGE_API git_oid FinalizeTreeBuilder(const TreeBuilderPtr& inBuilder);

// ---- tree-builder nodes
QELSTORAGE_API TreeBuilderNodePtr ConstructRootTreeBuilderNode(const RepoPtr& inRepo, const TreePtr& inBaseTree);
// A returned node can still have an empty mTreeBuilder, when libgit2 refused to make one, so test
// it before inserting.
QELSTORAGE_API TreeBuilderNodePtr ConstructSubTreeBuilderNodeForPath(const RepoPtr& inRepo,
                                                                     const TreeBuilderNodePtr& inNode,
                                                                     const ODBName& inPath, ODBName& outLeaf);
QELSTORAGE_API bool TreeBuilderInsertPayload(const RepoPtr& inRepo, const TreeBuilderPtr& inBuilder,
                                             const ODBName& inName, const ConstRecycledMemoryPtr& inData);
// The all-zero id has two meanings here: the tree ended empty, or finalisation failed.
// Finalisation also empties mChildren, so child nodes have to be constructed again for further
// changes.
QELSTORAGE_API git_oid FinalizeTreeBuilderNode(const RepoPtr& inRepo, const TreeBuilderNodePtr& inNode);

// ---- branches and commits
QELSTORAGE_API bool SetBranchToCommit(const RepoPtr& inRepo, const CommitPtr& inCommit, const ODBName& inBranch,
                                      const ODBName& inBackupBranch);
QELSTORAGE_API bool SwitchToBranch(const RepoPtr& inRepo, const ODBName& inBranch);
QELSTORAGE_API CommitPtr GetCommitForBranch(const RepoPtr& inRepo, const ODBName& inBranch,
                                            const ODBName& inBackupBranch);
// Commit times come from the signatures, which fix theirs when made; reusing one Signature for two
// commits gives both the same time. A finalised tree id becomes a TreePtr through
// OIDToImmutableString and GetTree.
QELSTORAGE_API CommitPtr WriteCommit(const RepoPtr& inRepo, const TreePtr& inTree, const Signature& inAuthor,
                                     const Signature& inCommitter, const char* inMessage, const ODBName& inBranch,
                                     const ODBName& inBackupBranch);
// The revision and both branch names share one type, so swapped arguments compile without a
// complaint.
QELSTORAGE_API CommitPtr WriteCommitWithRevision(const RepoPtr& inRepo, const ODBName& inRevision,
                                                 const Signature& inAuthor, const Signature& inCommitter,
                                                 const char* inMessage, const ODBName& inBranch,
                                                 const ODBName& inBackupBranch);

}  // namespace qelstorage::git
