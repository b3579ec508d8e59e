// A zip archive kept in a file or in a shared read-only memory buffer.
//
// Invariants:
//  - Every operation opens the archive with its own libzip flags, works, and
//    closes it before it returns; closing is what commits. Only a failed close
//    (and a Zip whose folder walk failed) leaves the archive open, and the
//    next operation or the destruction of the object closes it then.
//  - An archive in memory is never written: a writing operation on it works
//    on libzip's own copy, which is gone once the archive is closed.
//  - Nothing is thrown, except by Zip while it converts the folder's path
//    (before anything is opened) and by UnzipItem when its empty result
//    cannot be allocated.
//  - Extraction never creates or writes anything outside its target folder.
//  - The password only decrypts; nothing is ever written encrypted, and the
//    password is never logged or shown.
//  - One object is used by one thread at a time.
#pragma once

#include <qelstorage/Export.h>

#include <qelcore/Files.h>
#include <qelcore/Memory.h>
#include <qelcore/Strings.h>

#include <functional>
#include <memory>
#include <string>

namespace qelstorage {

class QELSTORAGE_API ZipFile {
 public:
  struct impl;

  // The archive lives in file, which need not exist yet. Nothing is opened.
  ZipFile(const qelcore::filesupport::File& file, const std::string& password);
  // The archive is the bytes of buffer (a null buffer or null data: empty).
  ZipFile(const std::shared_ptr<const qelcore::allocator::RecycledMemory>& buffer, const std::string& password);
  virtual ~ZipFile();

  // Adds every regular file below folder under its path relative to folder.
  // With progress, progress(done fraction, userData) is told 0.0 once and
  // then done / total for each file, each time only once that file is
  // committed to the archive (files are committed in batches that grow with
  // the archive, the first ones on their own); a true result stops the walk
  // (and makes Zip false), leaving an archive that holds at least every file
  // reported.
  bool Zip(const qelcore::filesupport::Dir& folder, std::function<bool(double, void*)> progress,
           void* userData) const;
  // Adds the file at sourceFile's path as entryName; an entry of that exact
  // name is replaced when replace is set, and makes the call fail otherwise.
  // Writing keeps what precedes the first entry of the archive file (the
  // program of a self-extracting archive) byte for byte.
  bool AddItem(const qelcore::UTF8String& entryName, const qelcore::filesupport::Dir& sourceFile,
               bool replace) const;

  // Sum of the entries' uncompressed sizes (saturating); 0 on failure.
  bool GetUnZippedSize(long long* outSize) const;
  // Extracts every entry below destination. keepExisting: what is already at
  // an entry's path stays untouched. False when anything was refused, could
  // not be read, or could not be created or written.
  bool UnZip(const qelcore::filesupport::Dir& destination, bool keepExisting) const;
  // The bytes of the first entry named exactly entryName: an empty buffer when
  // there is none or the archive cannot be opened, null when reading fails.
  std::shared_ptr<qelcore::allocator::RecycledMemory> UnzipItem(const qelcore::UTF8String& entryName) const;
  // Writes the entry named entryName to the file destinationFile stands for,
  // unless something exists there already (then true, nothing written).
  // False when the entry cannot be read or the file cannot be created or
  // written; then nothing is left at destinationFile.
  bool UnzipItems(const qelcore::UTF8String& entryName, const qelcore::filesupport::Dir& destinationFile) const;

 private:
  std::shared_ptr<impl> mImpl;
};

}  // namespace qelstorage
