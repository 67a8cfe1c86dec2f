/*
 * Keeps the relay's clients, channels and queued messages in one SQLite database and hands them
 * back after a restart. Open checks the folder, the file's type, owner and mode, takes an
 * exclusive flock on the database file, then either identifies the schema or creates it, and
 * prepares the write statements kept in Impl. Load rebuilds the state by reading the three tables
 * in ID order, and each Commit applies a batch inside one immediate transaction through those
 * prepared statements. Stmt owns one prepared statement, and a message's recipients travel as one
 * blob built by packRecipients and split by unpackRecipients. The destructor finalizes the
 * statements, then closes the connection, and releases the lock last.
 */
#include "store/sqlite_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <algorithm>
#include <unordered_map>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "store/records.h"
#include "utilz/files.h"

namespace store {

namespace {

constexpr int kSchemaVersion = 1;
// PRAGMA application_id of our databases: "orvr".
constexpr int kApplicationID = 0x6f727672;

// Run only when Open finds an empty file, inside the same transaction that stamps application_id
// and user_version. The id columns of clients and channels hold the relay's own IDs, and
// messages.recipients holds the packRecipients blob.
constexpr const char* kSchema = R"sql(
CREATE TABLE clients (
  id INTEGER PRIMARY KEY,
  suid TEXT NOT NULL,
  record TEXT NOT NULL,
  next_seq INTEGER NOT NULL,
  last_acked INTEGER NOT NULL
);
CREATE TABLE channels (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL,
  record TEXT NOT NULL
);
CREATE TABLE messages (
  id INTEGER PRIMARY KEY,
  sender INTEGER NOT NULL,
  channel INTEGER NOT NULL,
  options INTEGER NOT NULL,
  sender_uuid TEXT NOT NULL,
  sender_counter INTEGER NOT NULL,
  data BLOB NOT NULL,
  recipients BLOB NOT NULL
);
)sql";

// SQLite keeps integers signed; numbers above 2^63-1 never occur in practice, but a
// round trip keeps all 64 bits.
int64_t toDB(uint64_t v) { return static_cast<int64_t>(v); }
// Example: UINT64_MAX goes in as -1 and comes back from fromDB as UINT64_MAX.
uint64_t fromDB(int64_t v) { return static_cast<uint64_t>(v); }

// Recipients packed as (client ID, number) pairs: 4 + 8 bytes, little-endian.
constexpr size_t kRecipientBytes = 12;

// Writes each pair as 12 bytes, low byte first. Client 3 with number 2 becomes 03 00 00 00, then
// 02 and seven zero bytes, and two pairs give a 24-byte string.
std::string packRecipients(const std::vector<std::pair<uint32_t, uint64_t>>& rs) {
  // Sized up front so the loop can write through a raw pointer without growing the string.
  std::string out(rs.size() * kRecipientBytes, '\0');
  char* p = out.data();
  for (const auto& [client, seq] : rs) {
    for (int i = 0; i < 4; ++i) *p++ = static_cast<char>(client >> (8 * i));
    for (int i = 0; i < 8; ++i) *p++ = static_cast<char>(seq >> (8 * i));
  }
  return out;
}

// Reverses packRecipients. The pair count is the blob size divided by 12, so trailing bytes that
// do not fill a whole pair are ignored: a 25-byte blob yields two pairs.
std::vector<std::pair<uint32_t, uint64_t>> unpackRecipients(std::string_view b) {
  std::vector<std::pair<uint32_t, uint64_t>> out;
  out.reserve(b.size() / kRecipientBytes);
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  for (size_t n = b.size() / kRecipientBytes; n > 0; --n) {
    uint32_t client = 0;
    uint64_t seq = 0;
    for (int i = 0; i < 4; ++i) client |= static_cast<uint32_t>(*p++) << (8 * i);
    // Each byte is widened to the target type before it is shifted, because a shift of 32 or more
    // on a narrower type would be undefined.
    for (int i = 0; i < 8; ++i) seq |= static_cast<uint64_t>(*p++) << (8 * i);
    out.emplace_back(client, seq);
  }
  return out;
}


}  // namespace

// A prepared statement, reset after each use.
class Stmt {
 public:
  Stmt() = default;
  // Copying is deleted because the destructor finalizes s_, and two copies would finalize the same
  // statement twice.
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  // sqlite3_finalize accepts a null pointer, so a Stmt whose Prepare never ran or failed destructs
  // without effect.
  ~Stmt() { sqlite3_finalize(s_); }

  int Prepare(sqlite3* db, const char* sql) {
    // SQLITE_PREPARE_PERSISTENT hints that the statement is kept for many uses, as Impl's
    // statements are for the store's lifetime. The SQLite result code is returned, and s_ may stay
    // null on failure.
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr);
  }
  Stmt& Int(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    // Returning *this lets binds chain in one expression, as Commit does.
    return *this;
  }
  // Empty texts and blobs are bound as such, never as NULL.
  Stmt& Text(int i, std::string_view v) {
    // An empty string_view may carry a null data pointer, which SQLite would bind as NULL and the
    // NOT NULL columns would reject; "" keeps it an empty text. SQLITE_TRANSIENT makes SQLite copy
    // the bytes, so the caller's buffer need not outlive the bind.
    sqlite3_bind_text(s_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Blob(int i, std::string_view v) {
    // The bytes outlive the step: the caller holds them until the statement is reset.
    if (v.empty()) {
      // A zero-length zeroblob stores an empty blob, which satisfies the NOT NULL data and
      // recipients columns when a message has no payload or no recipients.
      sqlite3_bind_zeroblob(s_, i, 0);
    } else {
      sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    }
    return *this;
  }
  // One step; SQLITE_ROW or SQLITE_DONE, else an error code.
  int Step() { return sqlite3_step(s_); }
  int64_t ColInt(int i) { return sqlite3_column_int64(s_, i); }
  std::string ColText(int i) {
    // Reads through sqlite3_column_blob, so TEXT and BLOB columns both come back as raw bytes,
    // embedded zero bytes included. The length is taken after the pointer fetch, and a NULL column
    // gives an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(s_, i));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, i))) : std::string();
  }
  void Reset() {
    // Reset rewinds the statement for its next use, and clear_bindings sets every parameter back
    // to NULL. No value from one row carries into the next, and SQLITE_STATIC blobs are no longer
    // referenced.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// Holds everything the store owns: the path used in messages, the descriptor that holds the flock,
// the connection, and the six write statements that Open prepares once and every Commit reuses.
struct SqliteStore::Impl {
  std::string path;
  int lockFD = -1;
  sqlite3* db = nullptr;

  Stmt putClient, removeClient, putChannel, putMessage, ackClient, dropMessage;

  utilz::Error sqlError(std::string_view what) const {
    // sqlite3_errmsg describes the latest failed call on this connection, so this must run before
    // any further statement such as ROLLBACK.
    return utilz::Error::New(fmt::format("{} {}: {}", what, path, sqlite3_errmsg(db)));
  }

  // Runs one or more SQL statements whose results are not wanted. SQLite allocates the error text
  // into msg, which is copied and then freed with sqlite3_free; an empty error object means
  // success.
  utilz::Error exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = msg ? msg : sqlite3_errmsg(db);
      sqlite3_free(msg);
      return utilz::Error::New(fmt::format("store {}: {}", path, text));
    }
    return {};
  }

  // Returns column 0 of the first row of a one-value query. A query that yields no row is an error
  // rather than zero.
  utilz::Result<int64_t> pragmaInt(const char* sql) {
    Stmt s;
    if (s.Prepare(db, sql) != SQLITE_OK) return sqlError("read store");
    int rc = s.Step();
    if (rc != SQLITE_ROW) return sqlError("read store");
    return s.ColInt(0);
  }
};

SqliteStore::SqliteStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SqliteStore::~SqliteStore() {
  // A null impl_ leaves nothing to release.
  if (!impl_) return;
  sqlite3* db = impl_->db;
  // Statements first, then the connection (which checkpoints the log), then the lock.
  int fd = impl_->lockFD;
  std::string path = impl_->path;
  // db is copied out and cleared in Impl first, so only the local handle is closed below, after
  // the statements that use it are gone.
  impl_->db = nullptr;
  {
    // Moving Impl into a local and resetting it runs the Stmt destructors here, before the
    // connection closes.
    std::unique_ptr<Impl> gone = std::move(impl_);
    gone.reset();
  }
  if (db) sqlite3_close_v2(db);
  if (fd >= 0) ::close(fd);
}

namespace {

// Refuses a store file that another user owns or that others may read or write, naming
// the command that makes it the relay's own.
utilz::Error privateStoreFile(const std::string& path, const struct stat& st) {
  // The effective user ID is the one that creates the file through open and that SQLite writes as.
  const uid_t me = ::geteuid();
  if (st.st_uid != me) {
    return utilz::Error::New(fmt::format(
        "store file {} belongs to user {}, not to the relay's user {}: run chown {} {}", path,
        st.st_uid, me, me, path));
  }
  // 077 covers every group and others permission bit, and any one of them refuses the file. The
  // printed mode also keeps the setuid, setgid and sticky bits, for example 0644 for a
  // world-readable file.
  if ((st.st_mode & 077) != 0) {
    return utilz::Error::New(fmt::format(
        "store file {} can be read or written by others (mode {:04o}): run chmod 600 {}", path,
        st.st_mode & 07777, path));
  }
  return {};
}

}  // namespace

utilz::Result<std::unique_ptr<SqliteStore>> SqliteStore::Open(const std::string& path,
                                                               SqliteOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;

  // A bare file name has an empty parent and uses the current folder. Only a missing folder is
  // created, with owner-only mode.
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty() && !utilz::EntryExists(dir.string())) {
    if (utilz::Error err = utilz::MakeDirs(dir.string(), 0700)) {
      return utilz::Error::Wrap("failed to create store folder", err);
    }
  }
  // The database file is created owner-only; its lock keeps a second relay out.
  impl->lockFD = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; that failure
  // and any other report errno.
  if (impl->lockFD < 0) return utilz::OSError("open store", path, errno);
  struct stat st;
  // fstat on the open descriptor checks the very file that was opened, not whatever the path names
  // a moment later. A directory, FIFO or device is refused.
  if (::fstat(impl->lockFD, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(impl->lockFD);
    return utilz::Error::New(fmt::format("open store {}: not a regular file", path));
  }
  // The store holds queued payloads and the registry: a file made beforehand by someone
  // else, or open to others, is refused rather than used as found. SQLite gives its WAL
  // and shared-memory files the database file's mode.
  if (utilz::Error err = privateStoreFile(path, st)) {
    ::close(impl->lockFD);
    return err;
  }
  // SQLite's WAL and shared-memory files from an earlier run are checked too. lstat does not
  // follow links, so a symbolic link in their place is refused as not a regular file.
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string side = path + suffix;
    struct stat sideSt;
    if (::lstat(side.c_str(), &sideSt) != 0) continue;  // not there yet
    utilz::Error err =
        S_ISREG(sideSt.st_mode)
            ? privateStoreFile(side, sideSt)
            : utilz::Error::New(fmt::format("open store {}: not a regular file", side));
    if (err) {
      ::close(impl->lockFD);
      return err;
    }
  }
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting. The lock lasts as
  // long as lockFD stays open.
  if (::flock(impl->lockFD, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(impl->lockFD);
    if (err == EWOULDBLOCK) {
      return utilz::Error::New(fmt::format("store {} is in use by another process", path));
    }
    return utilz::OSError("lock store", path, err);
  }
  // From here on, errors also close the connection if it was opened and leave lockFD at -1, so
  // Impl is destroyed holding nothing.
  auto fail = [&](utilz::Error err) -> utilz::Result<std::unique_ptr<SqliteStore>> {
    if (impl->db) sqlite3_close_v2(impl->db);
    impl->db = nullptr;
    ::close(impl->lockFD);
    impl->lockFD = -1;
    return err;
  };

  // There is no SQLITE_OPEN_CREATE because the open above already made the file. NOMUTEX drops
  // SQLite's per-connection mutex, so the connection must be used by one thread at a time.
  if (sqlite3_open_v2(path.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    return fail(impl->sqlError("open store"));
  }
  // Extended codes give errors such as SQLITE_FULL their detailed variants. The busy timeout waits
  // up to one second for a lock instead of failing with SQLITE_BUSY at once.
  sqlite3_extended_result_codes(impl->db, 1);
  sqlite3_busy_timeout(impl->db, 1000);

  // Identify before writing anything: a foreign or damaged file is left as it is.
  auto appID = impl->pragmaInt("PRAGMA application_id");
  if (!appID.ok()) return fail(appID.error());
  auto version = impl->pragmaInt("PRAGMA user_version");
  if (!version.ok()) return fail(version.error());
  // sqlite_schema lists every table, index and view, so a count above zero marks a file that
  // already holds content.
  auto tables = impl->pragmaInt("SELECT count(*) FROM sqlite_schema");
  if (!tables.ok()) return fail(tables.error());
  // A zero-length file made by the open above reads as zero for all three, so it counts as fresh.
  // A file with tables but no application_id, or with any other ID, is refused below.
  const bool fresh = appID.value() == 0 && version.value() == 0 && tables.value() == 0;
  if (!fresh) {
    if (appID.value() != kApplicationID) {
      return fail(utilz::Error::New(fmt::format("store {}: not a relay store", path)));
    }
    if (version.value() != kSchemaVersion) {
      return fail(utilz::Error::New(fmt::format(
          "store {}: unsupported schema version {} (this relay reads {})", path, version.value(),
          kSchemaVersion)));
    }
  }

  // These run on every open. WAL mode persists in the file, FULL sync is per connection, and
  // page_size only affects a database that has no pages yet, so it sets 4096 for a fresh store
  // before the schema is written.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
                             "PRAGMA page_size=4096"}) {
    if (utilz::Error err = impl->exec(pragma)) return fail(err);
  }
  // max_page_count caps the file at maxPages pages, and a write beyond it fails with SQLITE_FULL.
  // For example, 40 pages of 4096 bytes allow 163840 bytes.
  if (options.maxPages > 0) {
    std::string sql = fmt::format("PRAGMA max_page_count={}", options.maxPages);
    if (utilz::Error err = impl->exec(sql.c_str())) return fail(err);
  }
  if (fresh) {
    std::string create = fmt::format("BEGIN; {} PRAGMA application_id={}; PRAGMA user_version={}; COMMIT;",
                                     kSchema, kApplicationID, kSchemaVersion);
    if (utilz::Error err = impl->exec(create.c_str())) {
      // The failed exec may have stopped after BEGIN with the transaction still open; ROLLBACK
      // ends it, and its own result is ignored.
      impl->exec("ROLLBACK");
      return fail(err);
    }
  }

  // putClient's upsert never lowers next_seq or last_acked: a later put of next_seq 3 over a
  // stored 5 keeps 5. putMessage replaces a whole row with the same ID, ackClient only raises
  // last_acked, and an ack or removal for a missing row changes nothing.
  struct {
    Stmt* stmt;
    const char* sql;
  } statements[] = {
      {&impl->putClient,
       "INSERT INTO clients(id, suid, record, next_seq, last_acked) VALUES(?1, ?2, ?3, ?4, ?5) "
       "ON CONFLICT(id) DO UPDATE SET suid=excluded.suid, record=excluded.record, "
       "next_seq=max(next_seq, excluded.next_seq), last_acked=max(last_acked, excluded.last_acked)"},
      {&impl->removeClient, "DELETE FROM clients WHERE id=?1"},
      {&impl->putChannel,
       "INSERT INTO channels(id, uuid, record) VALUES(?1, ?2, ?3) "
       "ON CONFLICT(id) DO UPDATE SET uuid=excluded.uuid, record=excluded.record"},
      {&impl->putMessage,
       "INSERT OR REPLACE INTO messages(id, sender, channel, options, sender_uuid, "
       "sender_counter, data, recipients) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
      {&impl->ackClient, "UPDATE clients SET last_acked=max(last_acked, ?2) WHERE id=?1"},
      {&impl->dropMessage, "DELETE FROM messages WHERE id=?1"},
  };
  for (auto& [stmt, sql] : statements) {
    // A single failed prepare fails the whole Open.
    if (stmt->Prepare(impl->db, sql) != SQLITE_OK) return fail(impl->sqlError("prepare store"));
  }
  return std::unique_ptr<SqliteStore>(new SqliteStore(std::move(impl)));
}

// Reads in three passes, clients, then channels, then messages, each ordered by ID. Clients must
// come first because message entries are filtered by their acknowledged numbers. A row error or a
// record that fails to parse returns an error instead of partial contents.
utilz::Result<bloc::StoreContents> SqliteStore::Load() {
  Impl& d = *impl_;
  bloc::StoreContents out;
  auto readError = [&] { return d.sqlError("read store"); };
  try {
    {
      Stmt s;
      if (s.Prepare(d.db, "SELECT id, suid, record, next_seq, last_acked FROM clients ORDER BY id") !=
          SQLITE_OK) {
        return readError();
      }
      int rc;
      // Step gives SQLITE_ROW for each row and SQLITE_DONE at the end; any other code ends the
      // loop and is reported after it.
      while ((rc = s.Step()) == SQLITE_ROW) {
        bloc::StoredClient c;
        c.id = static_cast<uint32_t>(s.ColInt(0));
        c.suid = s.ColText(1);
        if (utilz::Error err = store::ParseClientRecord(s.ColText(2), &c)) {
          return utilz::Error::Wrap(fmt::format("read store {}", d.path), err);
        }
        c.nextSeq = fromDB(s.ColInt(3));
        c.lastAckedSeq = fromDB(s.ColInt(4));
        out.clients.push_back(std::move(c));
      }
      if (rc != SQLITE_DONE) return readError();
    }
    {
      Stmt s;
      if (s.Prepare(d.db, "SELECT id, uuid, record FROM channels ORDER BY id") != SQLITE_OK) {
        return readError();
      }
      int rc;
      while ((rc = s.Step()) == SQLITE_ROW) {
        bloc::StoredChannel c;
        c.id = static_cast<uint32_t>(s.ColInt(0));
        c.uuid = s.ColText(1);
        if (utilz::Error err = store::ParseChannelRecord(s.ColText(2), &c)) {
          return utilz::Error::Wrap(fmt::format("read store {}", d.path), err);
        }
        out.channels.push_back(std::move(c));
      }
      if (rc != SQLITE_DONE) return readError();
    }
    // The live entries: of registered clients, above their acknowledged number.
    std::unordered_map<uint32_t, uint64_t> acked;
    // Maps each registered client to its acknowledged number. A recipient missing from this map
    // belongs to a removed client.
    for (const bloc::StoredClient& c : out.clients) acked[c.id] = c.lastAckedSeq;
    {
      Stmt s;
      if (s.Prepare(d.db,
                    "SELECT id, sender, channel, options, sender_uuid, sender_counter, data, "
                    "recipients FROM messages ORDER BY id") != SQLITE_OK) {
        return readError();
      }
      int rc;
      while ((rc = s.Step()) == SQLITE_ROW) {
        uint64_t id = fromDB(s.ColInt(0));
        // maxMessageID covers every stored row, including records reported as unreferenced, and
        // stays at its initial value when there are none.
        out.maxMessageID = std::max(out.maxMessageID, id);
        bool live = false;
        for (const auto& [client, seq] : unpackRecipients(s.ColText(7))) {
          auto a = acked.find(client);
          // Example: client 1 has acknowledged up to 2, so its entries numbered 1 and 2 are
          // skipped and only 3 or higher is queued.
          if (a == acked.end() || seq <= a->second) continue;
          out.queue.push_back({client, seq, id});
          live = true;
        }
        if (!live) {
          // A record with no live entry is only listed for the caller and is not decoded further.
          out.unreferenced.push_back(id);
          continue;
        }
        auto m = std::make_shared<bloc::Message>();
        m->FromRlyUserId = static_cast<uint32_t>(s.ColInt(1));
        m->ToRlyChanId = static_cast<uint32_t>(s.ColInt(2));
        m->Options = static_cast<uint32_t>(s.ColInt(3));
        m->SenderUuid = s.ColText(4);
        m->SenderCounter = static_cast<uint32_t>(s.ColInt(5));
        // ColText reads the blob bytes, so a payload that contains zero bytes comes back whole.
        m->Data = std::make_shared<const std::string>(s.ColText(6));
        out.messages.emplace_back(id, std::move(m));
      }
      if (rc != SQLITE_DONE) return readError();
    }
    // Rows were read in message-ID order, so entries are sorted by client, then number. Entries
    // (3,2) and (4,1) from message 10 and (3,3) from message 11 become (3,2), (3,3), (4,1).
    std::sort(out.queue.begin(), out.queue.end(), [](const auto& a, const auto& b) {
      return a.clientID != b.clientID ? a.clientID < b.clientID : a.seq < b.seq;
    });
  } catch (const nlohmann::json::exception& e) {
    return utilz::Error::New(fmt::format("read store {}: damaged record: {}", d.path, e.what()));
  }
  return out;
}

// Applies the whole batch in one transaction or none of it. BEGIN IMMEDIATE takes the write lock
// at the start, so a lock conflict shows up here rather than partway through the batch.
utilz::Error SqliteStore::Commit(const bloc::StoreBatch& b) {
  Impl& d = *impl_;
  // A batch that carries remote entries is refused before anything is written.
  if (!b.remote.empty()) return utilz::Error::New("this store numbers no copies itself");
  if (utilz::Error err = d.exec("BEGIN IMMEDIATE")) return err;
  // Reset runs after every step, success or not. The statement is then ready for its next row, and
  // its SQLITE_STATIC blob binds are released before the bound strings go out of scope.
  auto step = [&](Stmt& s) -> bool {
    int rc = s.Step();
    s.Reset();
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
  };
  // Groups run in a fixed order. Client puts and removals come before acks, so an ack for a client
  // added in the same batch finds its row, and an ack for a removed client updates nothing.
  auto apply = [&]() -> bool {
    for (const bloc::StoredClient& c : b.putClients) {
      std::string record = store::ClientRecord(c);
      d.putClient.Int(1, c.id).Text(2, c.suid).Text(3, record).Int(4, toDB(c.nextSeq)).Int(
          5, toDB(c.lastAckedSeq));
      if (!step(d.putClient)) return false;
    }
    for (uint32_t id : b.removeClients) {
      d.removeClient.Int(1, id);
      if (!step(d.removeClient)) return false;
    }
    for (const bloc::StoredChannel& c : b.putChannels) {
      std::string record = store::ChannelRecord(c);
      d.putChannel.Int(1, c.id).Text(2, c.uuid).Text(3, record);
      if (!step(d.putChannel)) return false;
    }
    for (const bloc::StoreBatch::NewMessage& m : b.messages) {
      const bloc::Message& msg = *m.msg;
      // The recipients string lives until the end of the iteration, past the step that reads it,
      // which Blob's no-copy binding relies on.
      const std::string recipients = packRecipients(m.recipients);
      d.putMessage.Int(1, toDB(m.id))
          .Int(2, msg.FromRlyUserId)
          .Int(3, msg.ToRlyChanId)
          .Int(4, msg.Options)
          .Text(5, msg.SenderUuid)
          .Int(6, msg.SenderCounter)
          .Blob(7, msg.Data ? std::string_view(*msg.Data) : std::string_view())
          .Blob(8, recipients);
      if (!step(d.putMessage)) return false;
    }
    // An ack only raises last_acked; the entries it covers stay in their message rows and are
    // skipped by Load.
    for (const auto& [client, upTo] : b.acks) {
      d.ackClient.Int(1, client).Int(2, toDB(upTo));
      if (!step(d.ackClient)) return false;
    }
    for (uint64_t id : b.dropMessages) {
      d.dropMessage.Int(1, toDB(id));
      if (!step(d.dropMessage)) return false;
    }
    return true;
  };
  if (!apply()) {
    // The error text is taken before ROLLBACK, because ROLLBACK would replace the connection's
    // latest error message.
    utilz::Error err = d.sqlError("write store");
    d.exec("ROLLBACK");
    return err;
  }
  // A failed COMMIT, for example a full disk on the final write, can leave the transaction open.
  // get_autocommit then reports 0, and the rollback lets the next BEGIN succeed.
  if (sqlite3_exec(d.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    utilz::Error err = d.sqlError("commit store");
    if (!sqlite3_get_autocommit(d.db)) d.exec("ROLLBACK");
    return err;
  }
  return {};
}

// Adds the sizes of the database file and its WAL. A file that stat cannot find counts as zero,
// and the shared-memory file is not counted.
int64_t SqliteStore::SizeBytes() const {
  int64_t total = 0;
  for (const std::string& name : {impl_->path, impl_->path + "-wal"}) {
    struct stat st;
    if (::stat(name.c_str(), &st) == 0) total += st.st_size;
  }
  return total;
}

}  // namespace store
