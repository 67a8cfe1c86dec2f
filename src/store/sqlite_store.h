// The embedded store: the relay's state in one SQLite database in WAL mode.
//
// Layout (schema version 1, PRAGMA user_version): clients and channels one row each
// (their settings as a small JSON record, a client's numbers as columns), and one row
// per message record with its queued copies packed beside it (12 bytes a recipient:
// client ID and number). An acknowledgement only raises the client's acknowledged
// number; the entries it covers are skipped at load, and a record is deleted once the
// core reports its last copy gone. So a message to many recipients is one row written
// once, not one row per recipient. Every commit is a transaction with a full sync, so
// what a commit reported survives a crash of the process or of the machine.
//
// One process at a time: Open takes an exclusive lock on the database file and fails
// while another process holds it.
#pragma once

#include <memory>
#include <string>

#include "bloc/store.h"
#include "utilz/error.h"

namespace store {

struct SqliteOptions {
  // Largest size of the database in pages of 4 KiB; 0 for no limit. Tests use it to
  // make a full disk.
  int64_t maxPages = 0;
};

class SqliteStore : public bloc::Store {
 public:
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // Opens the database at `path`, creating it (0600, in a folder created 0700) when
  // absent. Fails when the file is not a database of this relay, has another schema
  // version, or is held by another process; nothing is written then.
  static utilz::Result<std::unique_ptr<SqliteStore>> Open(const std::string& path,
                                                          SqliteOptions options = {});

  utilz::Result<bloc::StoreContents> Load() override;
  utilz::Error Commit(const bloc::StoreBatch& batch) override;

  // Bytes of the database file and its write-ahead log.
  int64_t SizeBytes() const;

 private:
  struct Impl;
  explicit SqliteStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace store
