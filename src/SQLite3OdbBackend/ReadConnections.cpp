// The pool of read connections, the lease of one for a callback, and the
// object-header cache.
//
// Invariants:
//  - Every ReadConnection is either idle in the pool or held by exactly one
//    lease; the lease returns it on every path, also when an exception leaves
//    the statement lookup.
//  - A lease never waits: an empty pool makes a new connection (or a new
//    ReadConnection on the shared primary connection), which joins the pool
//    when the lease ends. Idle connections are reused first in, first out.
//  - Each connection prepares a statement once per SQL text; a failed
//    preparation caches nothing, so the next lease tries again.
//  - The pool's mutex guards one queue operation, the cache's recursive mutex
//    one map operation; no SQLite call runs under either.
//  - Every lease is inside one read use of the backend's gate, entered before
//    the connection is taken and left after it is back in the pool; a lease
//    the gate refuses takes no connection and reports nothing.
#include "src/SQLite3OdbBackend/SQLite3OdbBackend.h"

#include "common/Diagnostics.h"

#include <qelcore/Strings.h>

#include <climits>
#include <new>
#include <utility>

namespace qelstorage::git::SQLite3OdbBackend::internal {

namespace {
constexpr const char* kNoReadConnection = "qelstorage: Unable to retrieve db read connection";
}  // namespace

// ---------------------------------------------------------------- ReadConnection

ReadConnection* ReadConnection::Create(sqlite::DbPtr inDb) {
  void* block = qelcore::allocator::SmallBlockAllocator::Allocate(sizeof(ReadConnection));
  if (!block) throw std::bad_alloc();  // inDb goes with the exception, closing its own connection
  return new (block) ReadConnection{std::move(inDb), {}};
}

void ReadConnection::Destroy(ReadConnection* inConnection) noexcept {
  if (!inConnection) return;
  // Statements first: they must be finalised before their connection closes.
  inConnection->mStatements.clear();
  inConnection->~ReadConnection();
  qelcore::allocator::SmallBlockAllocator::Free(inConnection, sizeof(ReadConnection));
}

// ---------------------------------------------------------------- ReadConnectionPool

ReadConnectionPool::~ReadConnectionPool() { Drain(); }

bool ReadConnectionPool::Push(ReadConnection* inConnection) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mIdle.push_back(inConnection);
  }
  mReturned.notify_one();
  return true;
}

bool ReadConnectionPool::TryPop(ReadConnection*& outConnection) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mIdle.empty()) return false;
  outConnection = mIdle.front();
  mIdle.pop_front();
  return true;
}

void ReadConnectionPool::Drain() {
  ReadConnection* connection = nullptr;
  while (TryPop(connection)) ReadConnection::Destroy(connection);
}

std::size_t ReadConnectionPool::IdleCountForTesting() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mIdle.size();
}

// ---------------------------------------------------------------- leases

DatabaseConnectionRetriever::DatabaseConnectionRetriever(SQLite3OdbBackend& inBackend)
    : mUse(inBackend.mGate, ConnectionGate::Kind::kRead), mBackend(inBackend) {
  if (!mUse.Admitted()) return;
  if (mBackend.mReadConnections.TryPop(mConnection)) return;
  sqlite::DbPtr db = mBackend.mUseReadConnections ? mBackend.CreateDatabaseConnection(false) : mBackend.mPrimaryDb;
  if (!db) {
    QS_RECORD_WITH_STACK(3, "Unable to retrieve db read connection",
                         {"databasePath", qelcore::string::UTF16to8(mBackend.mDatabaseFile.FullPath())});
    git_error_set_str(GIT_ERROR_ODB, kNoReadConnection);
    return;
  }
  mConnection = ReadConnection::Create(std::move(db));
}

DatabaseConnectionRetriever::~DatabaseConnectionRetriever() {
  if (mConnection) mBackend.mReadConnections.Push(std::exchange(mConnection, nullptr));
}

ReadStatement::ReadStatement(SQLite3OdbBackend& inBackend, const qelcore::utility::ImmutableString& inSQLText)
    : mRetriever(inBackend) {
  ReadConnection* connection = mRetriever.mConnection;
  if (!connection) return;
  // An exception leaving here destroys mRetriever, which returns the connection.
  auto found = connection->mStatements.find(inSQLText);
  if (found != connection->mStatements.end()) {
    mStatement = found->second;
    return;
  }
  if (inSQLText.size() > static_cast<std::size_t>(INT_MAX)) return;
  sqlite::StatementPtr statement;
  const int result = connection->mDb->PrepareV2(inSQLText.c_str(), static_cast<int>(inSQLText.size()), statement,
                                                nullptr);
  if (result != sqlite::kOK || !statement) return;
  connection->mStatements.emplace(inSQLText, statement);
  mStatement = std::move(statement);
}

ReadStatement::~ReadStatement() {
  // The statement stays cached for the connection's next lease; resetting it
  // ends its read transaction and frees the row it points into.
  if (mStatement) mStatement->Reset();
  mStatement.reset();
}

// ---------------------------------------------------------------- OIDCache

OIDCache::Lock::Lock(const OIDCache& inCache, const char* inSite) : mCache(inCache) {
  mCache.mMutex.Lock(inSite, kLockLimitMs);
}
OIDCache::Lock::~Lock() { mCache.mMutex.Unlock(); }

bool OIDCache::Lookup(const git_oid* inOID, std::size_t& outSize, git_object_t& outType) const {
  const Lock lock(*this, __PRETTY_FUNCTION__);
  const auto found = mEntries.find(*inOID);
  if (found == mEntries.end()) return false;
  outSize = found->second.mSize;
  outType = found->second.mType;
  return true;
}

bool OIDCache::UpdateCheck(const Lock&, const git_oid* inOID, const std::size_t& inSize,
                           const git_object_t& inType) const {
  const auto found = mEntries.find(*inOID);
  return found == mEntries.end() || (found->second.mSize == inSize && found->second.mType == inType);
}

void OIDCache::Update(const git_oid* inOID, const std::size_t& inSize, const git_object_t& inType) {
  const Lock lock(*this, __PRETTY_FUNCTION__);
  // Two objects of one id with different headers: a damaged store or a hash
  // collision. Reported, and the latest values stand.
  QEL_ASSERT(UpdateCheck(lock, inOID, inSize, inType));
  mEntries.insert_or_assign(*inOID, OIDCacheEntry{inSize, inType});
}

void OIDCache::ClearOnCommit() {
  const Lock lock(*this, __PRETTY_FUNCTION__);
  const std::int32_t before = mCommitCount++;
  if (before >= kCommitsPerCacheClear - 1) {
    mCommitCount = 0;
    mEntries.clear();
  }
}

std::size_t OIDCache::CountForTesting() const {
  const Lock lock(*this, __PRETTY_FUNCTION__);
  return mEntries.size();
}

}  // namespace qelstorage::git::SQLite3OdbBackend::internal
