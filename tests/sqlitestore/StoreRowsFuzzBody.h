// The fuzz body over reading the SQLite object store's rows: the fuzzer's
// bytes fill table ODB of a store database (ids, and Size, Type and Data of
// any value and storage class, as a damaged disk or another program may leave
// them), then a freshly attached backend reads every row: whole, header,
// existence, abbreviated id, listing, through libgit2 and through the
// callbacks directly. Shared by the libFuzzer target and the bounded run in
// the ordinary tests; the seeds are rows the store itself wrote.
//
// Input: one byte of options (bit 0: reads on connections of their own),
// then rows until the bytes end, each
//   type (1, signed) | form (1) | Size (8, little-endian) | n (2, little-endian) | n bytes of Data
// form bits 0-4: the id's length, 20 below 20, else the value less 20;
// bits 5-6: Size stored as integer, text, real or NULL; bit 7: Data as text.
// Row i's id is i in its first four bytes, the input's serial number in the
// next eight and a fixed pattern after them: no id names rows of two inputs,
// so a store kept open across inputs (see OpenStore) never answers from what
// it cached of an earlier one.
//
// What must hold for any input, checked here and not only by the sanitizers:
//  - a read that succeeds gives one of the four object types, agrees with
//    the header query on size and type, ends its buffer with a zero byte after the object, and gives a row
//    whose Data is a blob and not a compressed frame as its first Size bytes;
//  - a row whose Size is stored as a real or NULL (a text of digits becomes
//    an integer in the INTEGER column) never reads, nor does its header;
//  - the listing names each row with a 20-byte id once, and nothing else.
#pragma once

#include "support/FuzzSupport.h"

#include "src/SQLite3OdbBackend/SQLite3OdbBackend.h"

#include <qelstorage/Git.h>
#include <qelstorage/SQLite3OdbBackend.h>

#include <git2.h>
#include <sqlite3.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace qeltest::fuzz {

namespace store_rows {

namespace store = qelstorage::git::SQLite3OdbBackend;
using Backend = store::internal::SQLite3OdbBackend;

inline void StoreCheck(bool inCondition, const char* inWhat) { Check(inCondition, "store rows", inWhat); }

// Sizes are folded below 16 MiB: a row whose compressed frame declares its
// Size makes a read allocate that much, as a large object must (the frame
// is checked only as it is decompressed), and the fuzzer would report the
// allocation. Negative sizes stay.
inline constexpr std::int64_t kFoldedSizeRange = std::int64_t(1) << 24;

struct Row {
  std::string id;
  int type = 0;
  int sizeClass = 0;  // 0 integer, 1 text, 2 real, 3 NULL
  std::int64_t size = 0;
  bool dataAsText = false;
  std::string data;
};

inline std::uint64_t LittleEndian(const std::uint8_t* inBytes, int inCount) {
  std::uint64_t value = 0;
  for (int i = inCount - 1; i >= 0; --i) value = (value << 8) | inBytes[i];
  return value;
}

inline std::string RowID(std::uint32_t inIndex, std::uint64_t inSerial, std::size_t inLength) {
  std::string id(20, '\0');
  for (int i = 0; i < 4; ++i) id[i] = static_cast<char>((inIndex >> (8 * i)) & 0xff);
  for (int i = 4; i < 12; ++i) id[i] = static_cast<char>((inSerial >> (8 * (i - 4))) & 0xff);
  for (int i = 12; i < 20; ++i) id[i] = static_cast<char>(0x5a ^ (i * 29));
  id.resize(inLength);
  return id;
}

inline std::vector<Row> ParseRows(const std::uint8_t* inData, std::size_t inSize, std::uint64_t inSerial) {
  std::vector<Row> rows;
  std::size_t at = 1;
  while (at + 12 <= inSize && rows.size() < 64) {
    Row row;
    row.type = static_cast<std::int8_t>(inData[at]);
    const std::uint8_t form = inData[at + 1];
    row.size = static_cast<std::int64_t>(LittleEndian(inData + at + 2, 8));
    const std::size_t count = static_cast<std::size_t>(LittleEndian(inData + at + 10, 2));
    at += 12;
    const std::size_t taken = count < inSize - at ? count : inSize - at;
    row.data.assign(reinterpret_cast<const char*>(inData + at), taken);
    at += taken;
    const unsigned idForm = form & 0x1f;
    row.id = RowID(static_cast<std::uint32_t>(rows.size()), inSerial, idForm < 20 ? 20 : idForm - 20);
    row.sizeClass = (form >> 5) & 3;
    row.dataAsText = (form & 0x80) != 0;
    row.size %= kFoldedSizeRange;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The store's folder and its database, made once per process by the store
// itself (its first commit stays loose), and a connection of our own that
// refills the table for each input.
struct Store {
  std::string folder;
  sqlite3* db = nullptr;
};
inline qelstorage::git::ODBPayloadVector FirstPayloads() {
  qelstorage::git::ODBPayloadVector payloads;
  payloads.emplace_back(qelcore::utility::ImmutableString::Create("readme"),
                        qelcore::allocator::RecycledMemory::CreateCopy("a store", 7));
  return payloads;
}

inline const Store& TheStore() {
  static const Store sStore = [] {
    Store s;
    s.folder = BaseFolder() + "/store.git";
    const auto name = [](const char* inText) { return qelcore::utility::ImmutableString::Create(inText); };
    const qelstorage::git::Signature author(name("Ada"), name("ada@example.com"));
    qelstorage::git::RepoPtr repo;
    qelstorage::git::CommitPtr commit;
    StoreCheck(store::InitRepository(qelcore::filesupport::Dir(qelcore::string::StdToUTF16String(s.folder)), FirstPayloads(),
                                     author, author, "first", 0, 0, false, repo, commit),
               "the store cannot be made");
    repo.reset();
    StoreCheck(sqlite3_open((s.folder + "/odb.sqlite3").c_str(), &s.db) == SQLITE_OK, "the database does not open");
    sqlite3_busy_timeout(s.db, 10000);
    // The filling connection's commits need not survive a crash of the machine.
    sqlite3_exec(s.db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    return s;
  }();
  return sStore;
}

inline void Exec(sqlite3* inDb, const char* inSQL) {
  StoreCheck(sqlite3_exec(inDb, inSQL, nullptr, nullptr, nullptr) == SQLITE_OK, inSQL);
}

inline void FillTable(const std::vector<Row>& inRows) {
  sqlite3* db = TheStore().db;
  Exec(db, "BEGIN IMMEDIATE");
  Exec(db, "DELETE FROM ODB");
  sqlite3_stmt* insert = nullptr;
  StoreCheck(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO ODB (OID, Size, Type, Data) VALUES (?, ?, ?, ?)", -1,
                                &insert, nullptr) == SQLITE_OK,
             "the insert does not prepare");
  for (const Row& row : inRows) {
    sqlite3_bind_blob(insert, 1, row.id.data(), static_cast<int>(row.id.size()), SQLITE_STATIC);
    const std::string sizeText = std::to_string(row.size);
    switch (row.sizeClass) {
      case 0: sqlite3_bind_int64(insert, 2, row.size); break;
      case 1: sqlite3_bind_text(insert, 2, sizeText.c_str(), -1, SQLITE_TRANSIENT); break;
      case 2: sqlite3_bind_double(insert, 2, static_cast<double>(row.size) + 0.5); break;
      default: sqlite3_bind_null(insert, 2); break;
    }
    sqlite3_bind_int(insert, 3, row.type);
    if (row.dataAsText)
      sqlite3_bind_text(insert, 4, row.data.data(), static_cast<int>(row.data.size()), SQLITE_STATIC);
    else
      sqlite3_bind_blob(insert, 4, row.data.data(), static_cast<int>(row.data.size()), SQLITE_STATIC);
    StoreCheck(sqlite3_step(insert) == SQLITE_DONE, "a row does not insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Exec(db, "COMMIT");
}

inline bool IsFrame(const std::string& inData) {
  return inData.size() >= 4 && std::memcmp(inData.data(), "\x28\xb5\x2f\xfd", 4) == 0;
}

inline int CountListed(const git_oid*, void* inPayload) {
  ++*static_cast<std::size_t*>(inPayload);
  return 0;
}

// The store opened in one read mode, kept across inputs: opening it (libgit2's
// repository, the backend, its SQLite connections) costs more than reading
// an input's rows. It is opened afresh every kUsesPerOpen inputs, since its
// header cache keeps every id it has seen until commits empty it.
struct OpenStore {
  qelstorage::git::RepoPtr repo;
  Backend* backend = nullptr;
  qelstorage::git::ODBPtr odb;
  int uses = 0;
};
inline constexpr int kUsesPerOpen = 256;

inline OpenStore& StoreFor(bool inOwnConnections) {
  // Never destroyed: the process ends with the run, and nothing it needs may
  // have gone before a destructor at exit would run.
  static OpenStore* const sStores = new OpenStore[2];
  OpenStore& open = sStores[inOwnConnections ? 1 : 0];
  if (!open.repo || open.uses >= kUsesPerOpen) {
    open = OpenStore{};
    open.repo = store::OpenRepository(
        qelcore::filesupport::Dir(qelcore::string::StdToUTF16String(TheStore().folder)), inOwnConnections);
    StoreCheck(open.repo != nullptr, "the store does not open");
    StoreCheck(store::internal::GetSQLite3OdbBackend(open.repo, open.backend, open.odb) && open.backend,
               "no store backend");
  }
  ++open.uses;
  return open;
}

}  // namespace store_rows

inline void FuzzStoreRowsOnce(const std::uint8_t* inData, std::size_t inSize) {
  using namespace store_rows;
  FuzzProcess();
  static std::uint64_t sSerial = 0;
  const std::vector<Row> rows = ParseRows(inData, inSize, sSerial++);
  FillTable(rows);

  const OpenStore& open = StoreFor(inSize > 0 && (inData[0] & 1));
  const qelstorage::git::ODBPtr& odb = open.odb;
  git_odb_backend* git = open.backend->AsGit();

  // The last row of each id is the one in the table.
  std::set<std::string> ids;
  std::vector<const Row*> last;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it)
    if (ids.insert(it->id).second && it->id.size() == 20) last.push_back(&*it);

  for (const Row* row : last) {
    git_oid id;
    std::memcpy(id.id, row->id.data(), 20);
    void* data = nullptr;
    std::size_t length = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    const int read = Backend::Read(&data, &length, &type, git, &id);
    std::size_t headerLength = 0;
    git_object_t headerType = GIT_OBJECT_INVALID;
    const int header = Backend::ReadHeader(&headerLength, &headerType, git, &id);
    if (row->sizeClass >= 2) StoreCheck(read != 0 && header != 0, "a Size that is no integer read as a size");
    if (read == 0) {
      StoreCheck(header == 0 && headerLength == length && headerType == type, "read and header disagree");
      StoreCheck(type >= GIT_OBJECT_COMMIT && type <= GIT_OBJECT_TAG, "a read gave no object type");
      StoreCheck(static_cast<const unsigned char*>(data)[length] == 0, "a read buffer without its closing zero");
      // A text Data holds its bytes in the database's encoding (UTF-16 in a
      // store database), not the ones bound.
      if (!IsFrame(row->data) && row->sizeClass == 0 && !row->dataAsText)
        StoreCheck(length <= row->data.size() && std::memcmp(data, row->data.data(), length) == 0,
                   "a raw row read as other bytes");
      git_odb_backend_data_free(git, data);
    }
    StoreCheck(Backend::Exists(git, &id) == (header == 0 ? 1 : 0), "existence and header disagree");

    git_odb_object* object = nullptr;
    if (git_odb_read(&object, odb->mGitObj, &id) == 0) git_odb_object_free(object);
    git_odb_read_header(&headerLength, &headerType, odb->mGitObj, &id);
    git_oid found;
    git_odb_exists_prefix(&found, odb->mGitObj, &id, 9);
  }
  std::size_t listed = 0;
  StoreCheck(Backend::Foreach(git, CountListed, &listed) == 0, "the listing failed");
  StoreCheck(listed == last.size(), "the listing does not name each row with a 20-byte id once");
}

// Rows the store writes: small objects stored raw and larger ones compressed
// (blobs, trees, a commit), each input with a few of them, in both read modes.
inline std::vector<Bytes> StoreRowsSeeds() {
  using namespace store_rows;
  FuzzProcess();
  ScratchFolder scratch;
  const std::string folder = scratch.Sub("seeds.git");
  std::vector<Bytes> seeds;
  {
    const auto name = [](const char* inText) { return qelcore::utility::ImmutableString::Create(inText); };
    const qelstorage::git::Signature author(name("Ada"), name("ada@example.com"));
    qelstorage::git::RepoPtr repo;
    qelstorage::git::CommitPtr commit;
    StoreCheck(store::InitRepository(qelcore::filesupport::Dir(qelcore::string::StdToUTF16String(folder)), FirstPayloads(), author,
                                     author, "first", 0, 0, false, repo, commit),
               "seed: the store cannot be made");
    std::string text;
    for (int i = 0; text.size() < 3000; ++i) text += "line " + std::to_string(i) + " of a large blob\n";
    git_oid small, large, tree, made;
    git_treebuilder* builder = nullptr;
    StoreCheck(git_blob_create_from_buffer(&small, repo->mGitObj, "small blob", 10) == 0 &&
                   git_blob_create_from_buffer(&large, repo->mGitObj, text.data(), text.size()) == 0 &&
                   git_treebuilder_new(&builder, repo->mGitObj, nullptr) == 0 &&
                   git_treebuilder_insert(nullptr, builder, "small", &small, GIT_FILEMODE_BLOB) == 0 &&
                   git_treebuilder_insert(nullptr, builder, "large", &large, GIT_FILEMODE_BLOB) == 0 &&
                   git_treebuilder_write(&tree, builder) == 0,
               "seed: objects");
    git_treebuilder_free(builder);
    git_tree* treeObject = nullptr;
    StoreCheck(git_tree_lookup(&treeObject, repo->mGitObj, &tree) == 0 &&
                   git_commit_create(&made, repo->mGitObj, nullptr, &author.mGitSignature, &author.mGitSignature,
                                     nullptr, "second", treeObject, 0, nullptr) == 0,
               "seed: commit");
    git_tree_free(treeObject);
  }
  sqlite3* db = nullptr;
  StoreCheck(sqlite3_open((folder + "/odb.sqlite3").c_str(), &db) == SQLITE_OK, "seed: database");
  sqlite3_stmt* select = nullptr;
  StoreCheck(sqlite3_prepare_v2(db, "SELECT Size, Type, Data FROM ODB ORDER BY Size", -1, &select, nullptr) ==
                 SQLITE_OK,
             "seed: select");
  std::vector<Bytes> rows;
  while (sqlite3_step(select) == SQLITE_ROW) {
    Bytes row;
    const std::int64_t size = sqlite3_column_int64(select, 0);
    row.push_back(static_cast<std::uint8_t>(sqlite3_column_int(select, 1)));
    row.push_back(0);
    for (int i = 0; i < 8; ++i) row.push_back(static_cast<std::uint8_t>((static_cast<std::uint64_t>(size) >> (8 * i)) & 0xff));
    const auto* stored = static_cast<const std::uint8_t*>(sqlite3_column_blob(select, 2));
    const std::size_t count = static_cast<std::size_t>(sqlite3_column_bytes(select, 2));
    row.push_back(static_cast<std::uint8_t>(count & 0xff));
    row.push_back(static_cast<std::uint8_t>((count >> 8) & 0xff));
    row.insert(row.end(), stored, stored + count);
    rows.push_back(row);
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  StoreCheck(rows.size() == 4, "seed: not the four rows written");
  for (std::uint8_t options : {0, 1}) {
    Bytes all = {options};
    for (const Bytes& row : rows) all.insert(all.end(), row.begin(), row.end());
    seeds.push_back(all);
    for (const Bytes& row : rows) {
      Bytes one = {options};
      one.insert(one.end(), row.begin(), row.end());
      seeds.push_back(one);
    }
  }
  return seeds;
}

}  // namespace qeltest::fuzz
