// The archive file's write source: libzip's own file source, with cloning.
//
// Invariants:
//  - The source owns libzip's file source and forwards every command to it,
//    and a failure's error is the file source's own (or ours, for the copy
//    of the kept bytes), so errors read as they would through zip_open.
//  - Cloning is done by copying: libzip asks for the new file to start with
//    the old one's first bytes, and they are read from the old file through
//    the file source (libzip seeks before each read of its own) and written
//    to the new one before libzip writes anything. A copy that fails rolls
//    the new file back, and the full rewrite libzip falls back to is refused
//    as well, so the kept bytes are never dropped.
//  - A full rewrite of an archive that had no entries starts with what
//    preceded its end record; one of an archive that had entries happens only
//    when the entry at offset 0 changes, so there is nothing before it.
//  - An empty file is not an archive, as for zip_open.
#include "zip/ArchiveFileSource.h"

#include <qelcore/Memory.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace qelstorage::ziparchive {

namespace {

// Bytes copied at a time when a commit keeps the old file's first bytes.
constexpr zip_uint64_t kCopyChunk = 256 * 1024;
// The end record without its comment, and the longest comment.
constexpr zip_uint64_t kEndRecordSize = 22;
constexpr zip_uint64_t kLongestComment = 0xffff;
// The zip64 end record locator, and the zip64 end record without extensions.
constexpr zip_uint64_t kZip64LocatorSize = 20;
constexpr zip_uint64_t kZip64EndRecordSize = 56;

struct Context {
  zip_source_t* file = nullptr;  // libzip's file source; ours to free
  zip_error_t error;
  std::string path;
  zip_int64_t entriesAtOpen = -1;  // known once the archive is open
  bool reading = false;            // the old file is open (it existed)
  bool cloneFailed = false;        // the latest clone could not copy its bytes
};

// The file source's error becomes ours; -1 for the caller to return.
zip_int64_t FileError(Context& ioContext) {
  const zip_error_t* error = zip_source_error(ioContext.file);
  zip_error_set(&ioContext.error, zip_error_code_zip(error), zip_error_code_system(error));
  return -1;
}

// Reads exactly inCount bytes at inOffset of the old file.
bool ReadAt(Context& ioContext, zip_uint64_t inOffset, void* outBytes, zip_uint64_t inCount) {
  if (zip_source_seek(ioContext.file, static_cast<zip_int64_t>(inOffset), SEEK_SET) < 0) {
    FileError(ioContext);
    return false;
  }
  char* bytes = static_cast<char*>(outBytes);
  while (inCount > 0) {
    const zip_int64_t got = zip_source_read(ioContext.file, bytes, inCount);
    if (got <= 0) {
      if (got < 0) FileError(ioContext);
      else zip_error_set(&ioContext.error, ZIP_ER_EOF, 0);
      return false;
    }
    bytes += got;
    inCount -= static_cast<zip_uint64_t>(got);
  }
  return true;
}

// Copies the old file's first inCount bytes to the start of the new file.
// Raises std::bad_alloc.
bool CopyHead(Context& ioContext, zip_uint64_t inCount) {
  if (inCount == 0) return true;
  std::vector<char, qelcore::allocator::STLAllocator<char>> chunk(
      static_cast<std::size_t>(inCount < kCopyChunk ? inCount : kCopyChunk));
  for (zip_uint64_t at = 0; at < inCount;) {
    const zip_uint64_t count = inCount - at < chunk.size() ? inCount - at : chunk.size();
    if (!ReadAt(ioContext, at, chunk.data(), count)) return false;
    if (zip_source_write(ioContext.file, chunk.data(), count) != static_cast<zip_int64_t>(count)) {
      FileError(ioContext);
      return false;
    }
    at += count;
  }
  return true;
}

// Where the kept part of an archive without entries ends: the start of its
// end records (the zip64 ones included, when they are there), found as the
// last end record whose comment reaches exactly to the end of the file; 0
// when there is none. False when the file cannot be read. Raises
// std::bad_alloc.
bool EndRecordsStart(Context& ioContext, zip_uint64_t& outStart) {
  outStart = 0;
  zip_stat_t info;
  zip_stat_init(&info);
  if (zip_source_stat(ioContext.file, &info) != 0 || !(info.valid & ZIP_STAT_SIZE)) {
    FileError(ioContext);
    return false;
  }
  if (info.size < kEndRecordSize) return true;
  const zip_uint64_t tailSize =
      info.size < kEndRecordSize + kLongestComment ? info.size : kEndRecordSize + kLongestComment;
  const zip_uint64_t tailStart = info.size - tailSize;
  std::vector<unsigned char, qelcore::allocator::STLAllocator<unsigned char>> tail(static_cast<std::size_t>(tailSize));
  if (!ReadAt(ioContext, tailStart, tail.data(), tailSize)) return false;
  for (zip_uint64_t at = tailSize - kEndRecordSize + 1; at-- > 0;) {
    const unsigned char* record = tail.data() + at;
    if (std::memcmp(record, "PK\x05\x06", 4) != 0) continue;
    const zip_uint64_t comment = record[20] | static_cast<zip_uint64_t>(record[21]) << 8;
    if (at + kEndRecordSize + comment != tailSize) continue;
    outStart = tailStart + at;
    if (at >= kZip64LocatorSize && std::memcmp(record - kZip64LocatorSize, "PK\x06\x07", 4) == 0) {
      outStart -= kZip64LocatorSize;
      const zip_uint64_t locator = at - kZip64LocatorSize;
      if (locator >= kZip64EndRecordSize &&
          std::memcmp(tail.data() + locator - kZip64EndRecordSize, "PK\x06\x06", 4) == 0)
        outStart -= kZip64EndRecordSize;
    }
    return true;
  }
  return true;
}

// Begins the new file: with the old file's first inCloneSize bytes when
// cloning, else (a full rewrite) with what preceded the end records of an
// archive that had no entries. A copy that fails rolls the new file back.
zip_int64_t BeginWrite(Context& ioContext, bool inCloning, zip_uint64_t inCloneSize) {
  // libzip's fallback after a clone that failed would drop the kept bytes;
  // the clone's error stands.
  if (!inCloning && ioContext.cloneFailed) return -1;
  ioContext.cloneFailed = false;
  if (zip_source_begin_write(ioContext.file) < 0) return FileError(ioContext);
  bool begun = false;
  try {
    zip_uint64_t kept = inCloneSize;
    if (inCloning) {
      begun = true;
    } else {
      // Only an archive that existed has been opened for reading.
      kept = 0;
      begun = ioContext.entriesAtOpen != 0 || !ioContext.reading || EndRecordsStart(ioContext, kept);
    }
    begun = begun && CopyHead(ioContext, kept);
  } catch (const std::bad_alloc&) {
    zip_error_set(&ioContext.error, ZIP_ER_MEMORY, 0);
    begun = false;
  }
  if (begun) return 0;
  zip_source_rollback_write(ioContext.file);
  ioContext.cloneFailed = inCloning;
  return -1;
}

zip_int64_t Handle(Context& context, void* ioData, zip_uint64_t inLength, zip_source_cmd_t inCommand) {
  zip_source_t* file = context.file;
  switch (inCommand) {
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_WRITABLE | zip_source_make_command_bitmap(ZIP_SOURCE_BEGIN_WRITE_CLONING,
                                                                           ZIP_SOURCE_ACCEPT_EMPTY, -1);
    case ZIP_SOURCE_ACCEPT_EMPTY:
      return 0;
    case ZIP_SOURCE_OPEN:
      if (zip_source_open(file) < 0) return FileError(context);
      context.reading = true;
      return 0;
    case ZIP_SOURCE_READ: {
      const zip_int64_t got = zip_source_read(file, ioData, inLength);
      return got < 0 ? FileError(context) : got;
    }
    case ZIP_SOURCE_CLOSE:
      context.reading = false;
      return zip_source_close(file) < 0 ? FileError(context) : 0;
    case ZIP_SOURCE_STAT: {
      auto* info = ZIP_SOURCE_GET_ARGS(zip_stat_t, ioData, inLength, &context.error);
      if (!info) return -1;
      return zip_source_stat(file, info) < 0 ? FileError(context) : static_cast<zip_int64_t>(sizeof(zip_stat_t));
    }
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_SEEK_WRITE: {
      auto* seek = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, ioData, inLength, &context.error);
      if (!seek) return -1;
      const int result = inCommand == ZIP_SOURCE_SEEK ? zip_source_seek(file, seek->offset, seek->whence)
                                                      : zip_source_seek_write(file, seek->offset, seek->whence);
      return result < 0 ? FileError(context) : 0;
    }
    case ZIP_SOURCE_TELL: {
      const zip_int64_t at = zip_source_tell(file);
      return at < 0 ? FileError(context) : at;
    }
    case ZIP_SOURCE_TELL_WRITE: {
      const zip_int64_t at = zip_source_tell_write(file);
      return at < 0 ? FileError(context) : at;
    }
    case ZIP_SOURCE_BEGIN_WRITE:
      return BeginWrite(context, false, 0);
    case ZIP_SOURCE_BEGIN_WRITE_CLONING:
      // inLength: the offset up to which the new file equals the old one.
      return BeginWrite(context, true, inLength);
    case ZIP_SOURCE_WRITE: {
      const zip_int64_t written = zip_source_write(file, ioData, inLength);
      return written < 0 ? FileError(context) : written;
    }
    case ZIP_SOURCE_COMMIT_WRITE:
      return zip_source_commit_write(file) < 0 ? FileError(context) : 0;
    case ZIP_SOURCE_ROLLBACK_WRITE:
      zip_source_rollback_write(file);
      return 0;
    case ZIP_SOURCE_REMOVE:
      // As libzip's file source does; there is no call to forward it.
      if (std::remove(context.path.c_str()) != 0) {
        zip_error_set(&context.error, ZIP_ER_REMOVE, errno);
        return -1;
      }
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&context.error, ioData, inLength);
    case ZIP_SOURCE_FREE:
      zip_source_free(file);
      zip_error_fini(&context.error);
      delete &context;
      return 0;
    default:
      zip_error_set(&context.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// libzip's callback: nothing may be thrown through libzip.
zip_int64_t Callback(void* inContext, void* ioData, zip_uint64_t inLength, zip_source_cmd_t inCommand) {
  Context& context = *static_cast<Context*>(inContext);
  try {
    return Handle(context, ioData, inLength, inCommand);
  } catch (...) {
    zip_error_set(&context.error, ZIP_ER_MEMORY, 0);
    return -1;
  }
}

}  // namespace

zip_t* OpenArchiveFileForWriting(const char* inPath, int inFlags, int* outError) {
  zip_error_t error;
  zip_error_init(&error);
  Context* context = new (std::nothrow) Context;
  zip_t* archive = nullptr;
  if (!context) {
    zip_error_set(&error, ZIP_ER_MEMORY, 0);
  } else {
    zip_error_init(&context->error);
    try {
      context->path = inPath;
      context->file = zip_source_file_create(inPath, 0, -1, &error);
    } catch (const std::bad_alloc&) {
      zip_error_set(&error, ZIP_ER_MEMORY, 0);
    }
    zip_source_t* source = context->file ? zip_source_function_create(Callback, context, &error) : nullptr;
    if (!source) {
      // The context is not the source's yet.
      zip_source_free(context->file);
      zip_error_fini(&context->error);
      delete context;
    } else {
      archive = zip_open_from_source(source, inFlags, &error);
      if (archive) {
        context->entriesAtOpen = zip_get_num_entries(archive, ZIP_FL_UNCHANGED);
      } else {
        zip_source_free(source);  // frees the context with it
      }
    }
  }
  if (outError) *outError = archive ? 0 : zip_error_code_zip(&error);
  zip_error_fini(&error);
  return archive;
}

}  // namespace qelstorage::ziparchive
