// Writing byte buffers as blobs into a repository's object database.
//
// Invariants:
//  - Every call takes its own object-database handle and frees it on every
//    path; each stream it opens is freed before that handle.
//  - The streaming form never finalises a stream twice. libgit2 finishes the
//    stream's SHA-1 in each finalisation, so a second one on the same stream
//    would name the object by a wrong id; a retried finalisation therefore
//    runs on a fresh stream holding the same bytes.
//  - Only the streaming form writes diagnostic records; the others return
//    libgit2's result and leave the caller's id alone until a write succeeds.
#include <qelstorage/Git.h>

#include "src/GitCall.h"
#include "src/GitHandles.h"

#include <cstdint>
#include <optional>

namespace qelstorage::git {

namespace {

using detail::RawRepo;

// inResult of one step of attempt inAttempt (and, for a finalisation, of its
// try inTry), a call made through QS_GIT_CLEARED so libgit2's error is its
// own. A failure gives the record inFailure with i, j (when given), size,
// result, error and message, in that order.
int BlobStep(const char* inFailure, std::uint64_t inAttempt, std::optional<std::uint64_t> inTry, std::size_t inSize,
             int inResult) {
  if (inResult == 0) return 0;
  const detail::LastGitError e = detail::GetLastGitError();
  if (inTry)
    QS_RECORD(4, inFailure, {"i", inAttempt}, {"j", *inTry}, {"size", std::uint64_t{inSize}},
              {"result", std::int64_t{inResult}}, {"error", std::int64_t{e.klass}}, {"message", e.message});
  else
    QS_RECORD(4, inFailure, {"i", inAttempt}, {"size", std::uint64_t{inSize}}, {"result", std::int64_t{inResult}},
              {"error", std::int64_t{e.klass}}, {"message", e.message});
  return inResult;
}

// Opens a write stream for inSize bytes and writes them in one piece. Null,
// after the record of the failing step of attempt inAttempt, when either step fails.
git_odb_stream* OpenAndWrite(git_odb* inODB, const void* inData, std::size_t inSize, std::uint64_t inAttempt) {
  git_odb_stream* stream = nullptr;
  if (BlobStep("git_odb_open_wstream failed", inAttempt, std::nullopt, inSize,
               QS_GIT_CLEARED(git_odb_open_wstream(&stream, inODB, inSize, GIT_OBJECT_BLOB))) != 0)
    return nullptr;  // a failed open hands back no stream to free
  if (BlobStep("git_odb_stream_write failed", inAttempt, std::nullopt, inSize,
               QS_GIT_CLEARED(git_odb_stream_write(stream, static_cast<const char*>(inData), inSize))) != 0) {
    git_odb_stream_free(stream);
    return nullptr;
  }
  return stream;
}

}  // namespace

git_oid WriteBlob(const RepoPtr& inRepo, const void* inData, std::size_t inSize) {
  git_oid id = ZeroOID();
  git_odb* odb = nullptr;
  if (QS_GIT_CALL(git_repository_odb(&odb, RawRepo(inRepo))) != 0) return ZeroOID();

  // Attempt i opens a stream and finalises it (j = 0); a failed finalisation
  // is tried once more (j = 1) on a fresh stream of the same bytes. A failed
  // open or write ends the attempt.
  for (std::uint64_t i = 0; i < 2; ++i) {
    for (std::uint64_t j = 0; j < 2; ++j) {
      git_odb_stream* stream = OpenAndWrite(odb, inData, inSize, i);
      if (!stream) break;
      id = ZeroOID();
      const int result = BlobStep("git_odb_stream_finalize_write failed", i, j, inSize,
                                  QS_GIT_CLEARED(git_odb_stream_finalize_write(&id, stream)));
      git_odb_stream_free(stream);
      if (result == 0) {
        git_odb_free(odb);
        return id;
      }
    }
  }

  QS_RECORD(4, "WriteBlob failed", {"size", std::uint64_t{inSize}});
  git_odb_free(odb);
  return ZeroOID();
}

int WriteBlob(const RepoPtr& inRepo, const void* inData, std::size_t inSize, git_oid& outOID) {
  git_odb* odb = nullptr;
  git_odb_stream* stream = nullptr;
  git_oid id;
  int result = git_repository_odb(&odb, RawRepo(inRepo));
  if (result == 0) result = git_odb_open_wstream(&stream, odb, inSize, GIT_OBJECT_BLOB);
  if (result == 0) {
    result = git_odb_stream_write(stream, static_cast<const char*>(inData), inSize);
    if (result == 0) result = git_odb_stream_finalize_write(&id, stream);
    if (result == 0) outOID = id;
    git_odb_stream_free(stream);
  }
  git_odb_free(odb);
  return result;
}

int WriteBlob(const RepoPtr& inRepo, const ConstRecycledMemoryPtr& inData, git_oid& outOID) {
  if (!inData) {
    // No buffer at all is a caller's mistake, not the empty blob.
    git_error_set_str(GIT_ERROR_INVALID, "WriteBlob: no buffer");
    return GIT_EINVALID;
  }
  const void* data = inData->data();
  return WriteBlob(inRepo, data, data ? inData->size() : 0, outOID);
}

namespace {

int WriteWhole(const RepoPtr& inRepo, const char* inData, std::size_t inSize, git_oid& outOID) {
  git_odb* odb = nullptr;
  int result = git_repository_odb(&odb, RawRepo(inRepo));
  if (result == 0) result = git_odb_write(&outOID, odb, inData, inSize, GIT_OBJECT_BLOB);
  git_odb_free(odb);
  return result;
}

}  // namespace

int WriteBlob(const RepoPtr& inRepo, const qelcore::UTF8String& inText, git_oid& outOID) {
  return WriteWhole(inRepo, inText.data(), inText.size(), outOID);
}

int WriteBlob(const RepoPtr& inRepo, const qelcore::utility::ImmutableString& inText, git_oid& outOID) {
  return WriteWhole(inRepo, inText.c_str(), inText.size(), outOID);
}

}  // namespace qelstorage::git
