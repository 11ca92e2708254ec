#include "pty_store/pty_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>

#include "common/common.hpp"

namespace corvel_core::pty_store {

using error::AppError;

namespace {

// Read-write, create, URI names, and no SQLite-side mutex: the store's own lock
// serialises every use of the connection.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS pty_output ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "sandbox_id TEXT NOT NULL,"
    "offset INTEGER NOT NULL,"
    "data TEXT NOT NULL,"
    "t_us INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS idx_pty_sandbox ON pty_output(sandbox_id, offset);"
    "CREATE TABLE IF NOT EXISTS pty_resize ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "offset INTEGER NOT NULL,"
    "t_us INTEGER NOT NULL,"
    "cols INTEGER NOT NULL,"
    "rows INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

constexpr const char* kMetaInit = "INSERT OR IGNORE INTO meta (key, value) VALUES (?1, '0')";
constexpr const char* kSelectMeta = "SELECT value FROM meta WHERE key = ?1";
constexpr const char* kInsertChunk =
    "INSERT INTO pty_output (sandbox_id, offset, data, t_us) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kUpsertMeta = "INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)";
constexpr const char* kDeleteBelow = "DELETE FROM pty_output WHERE sandbox_id = ?1 AND offset < ?2";
constexpr const char* kSelectMin =
    "SELECT COALESCE(MIN(offset), 0) FROM pty_output WHERE sandbox_id = ?1";
constexpr const char* kSelectRange =
    "SELECT offset, data FROM pty_output WHERE sandbox_id = ?1 AND offset >= ?2 "
    "ORDER BY offset ASC";
// The chunk holding from (the newest starting at or before it) and every later one.
constexpr const char* kSelectSince =
    "SELECT offset, data FROM pty_output WHERE sandbox_id = ?1 AND offset >= "
    "COALESCE((SELECT MAX(offset) FROM pty_output WHERE sandbox_id = ?1 AND offset <= ?2), 0) "
    "ORDER BY offset ASC";
constexpr const char* kSelectTimed =
    "SELECT offset, t_us, data FROM pty_output WHERE sandbox_id = ?1 ORDER BY offset ASC";
constexpr const char* kSelectResizes =
    "SELECT offset, t_us, cols, rows FROM pty_resize ORDER BY id ASC";
constexpr const char* kInsertResize =
    "INSERT INTO pty_resize (offset, t_us, cols, rows) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kUpdateResize =
    "UPDATE pty_resize SET t_us = ?2, cols = ?3, rows = ?4 "
    "WHERE id = (SELECT MAX(id) FROM pty_resize) AND offset = ?1";
// Sizes set before the cut matter only through the last of them: the size the
// oldest retained output was written for.
constexpr const char* kPruneResizes =
    "DELETE FROM pty_resize WHERE offset < ?1 AND "
    "id < (SELECT MAX(id) FROM pty_resize WHERE offset < ?1)";
constexpr const char* kMeasure = "SELECT COALESCE(SUM(LENGTH(data)),0) FROM pty_output";

// Once over the cap, trimming keeps 7/8 of it, so a terminal that prints far more
// than the cap pays one DELETE per 1.25 MiB of output instead of one per append.
constexpr std::uint64_t kTrimTarget = PtyStore::kMaxBytes / 8 * 7;

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;

struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// Resets a kept statement when an operation is done with it, on every path, so it
// holds no read cursor and is ready for the next call.
class Use {
 public:
  explicit Use(const Stmt& s) : s_(s.get()) {}
  ~Use() { sqlite3_reset(s_); }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  operator sqlite3_stmt*() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

// Marks the store unusable when an exception leaves an operation half done, so later
// callers get an error instead of a store whose size mirror may disagree with its rows.
class PoisonOnThrow {
 public:
  explicit PoisonOnThrow(bool& flag) : flag_(flag), pending_(std::uncaught_exceptions()) {}
  ~PoisonOnThrow() {
    if (std::uncaught_exceptions() > pending_) flag_ = true;
  }
  PoisonOnThrow(const PoisonOnThrow&) = delete;
  PoisonOnThrow& operator=(const PoisonOnThrow&) = delete;

 private:
  bool& flag_;
  int pending_;
};

AppError poisoned_error() { return AppError::process("poisoned lock: another task failed inside"); }

// SQLite binds a null pointer as NULL, so an empty text needs a non-null address.
int bind_text(sqlite3_stmt* s, int index, std::string_view text) {
  return sqlite3_bind_text64(s, index, text.empty() ? "" : text.data(), text.size(), SQLITE_STATIC,
                             SQLITE_UTF8);
}

int bind_offset(sqlite3_stmt* s, int index, std::uint64_t offset) {
  return sqlite3_bind_int64(s, index, static_cast<sqlite3_int64>(offset));
}

std::string_view column_text(sqlite3_stmt* s, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  if (p == nullptr) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(s, col))};
}

// Unsigned decimal with an optional leading '+'; a sign, a blank or a 64-bit overflow
// makes it unreadable.
std::optional<std::uint64_t> parse_total(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

// The character count SQLite's LENGTH gives for a text: it stops at the first NUL and
// counts a byte >= 0xC0 together with all continuation bytes after it as one character.
// For valid UTF-8 this is the number of code points.
std::uint64_t sqlite_length(std::string_view text, bool valid_utf8) {
  if (valid_utf8) {
    // Then every byte but a continuation byte (10xxxxxx) starts a character. They are
    // counted eight at a time: a byte's top bit, less the bit below it moved up, is set
    // exactly for a continuation byte, and a multiply adds up one such bit per byte.
    const std::size_t end = std::min(text.find('\0'), text.size());
    constexpr std::uint64_t kTopBits = 0x8080808080808080ULL;
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    std::uint64_t continuation = 0;
    std::size_t i = 0;
    for (; i + 8 <= end; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      continuation += (((word & ~(word << 1)) & kTopBits) >> 7) * kOnes >> 56;
    }
    for (; i < end; ++i) {
      continuation += (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    }
    return end - continuation;
  }
  std::uint64_t chars = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) break;
    ++i;
    ++chars;
    if (c >= 0xC0) {
      while (i < n && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return chars;
}

// One stored row as the size mirror sees it.
struct RowSize {
  std::uint64_t offset;
  std::uint64_t chars;
};

}  // namespace

struct PtyStore::Impl {
  std::mutex mutex;
  bool poisoned = false;
  std::string sandbox_id;
  std::string meta_key;
  Db db;
  Stmt select_meta, insert_chunk, upsert_meta, delete_below, select_min, select_range;
  // Offset and LENGTH of every stored row in ascending offset order, so trimming finds
  // its cut and keeps the stored size without reading the rows back.
  std::deque<RowSize> rows;
  std::uint64_t stored = 0;
  // Chunk and resize times are microseconds after started, read under the lock, so
  // they never decrease in stream order; started_wall dates them.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::chrono::system_clock::time_point started_wall = std::chrono::system_clock::now();
  std::uint64_t resize_rows = 0;
  std::uint64_t last_resize_offset = 0;

  std::uint64_t micros_now() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - started)
                                          .count());
  }
  // Whether any row was appended that is not valid UTF-8; until then reads need not
  // check each row again.
  bool any_invalid = false;

  std::string errmsg() const { return sqlite3_errmsg(db.get()); }

  // The meta row's running total; a missing, failed or unreadable value counts as 0.
  std::uint64_t read_total() {
    Use q(select_meta);
    if (sqlite3_step(q) != SQLITE_ROW) return 0;
    return parse_total(column_text(q, 0)).value_or(0);
  }

  error::Result<void> write_total(std::uint64_t total) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, total);
    Use q(upsert_meta);
    if (bind_text(q, 2, std::string_view(buf, static_cast<std::size_t>(end - buf))) != SQLITE_OK ||
        sqlite3_step(q) != SQLITE_DONE) {
      return AppError::process("PT store meta update failed: " + errmsg());
    }
    return {};
  }

  void remember(std::uint64_t offset, std::uint64_t chars) {
    // Only a damaged meta row can hand out an offset below a stored one; the mirror
    // stays in offset order anyway so that a cut by offset removes exactly its prefix.
    if (rows.empty() || rows.back().offset <= offset) {
      rows.push_back({offset, chars});
    } else {
      auto pos = std::upper_bound(rows.begin(), rows.end(), offset,
                                  [](std::uint64_t o, const RowSize& r) { return o < r.offset; });
      rows.insert(pos, {offset, chars});
    }
    stored += chars;
  }

  // Drops the sizes no retained output was written for. A failure only leaves rows
  // that readers skip anyway.
  void prune_resizes(std::uint64_t cut) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), kPruneResizes, -1, &raw, nullptr) != SQLITE_OK) return;
    const Stmt q(raw);
    if (bind_offset(q.get(), 1, cut) == SQLITE_OK) (void)sqlite3_step(q.get());
  }

  // Deletes the oldest chunks down to the trim target; the newest chunk always stays.
  error::Result<void> trim() {
    std::uint64_t kept = stored;
    std::size_t drop = 0;
    while (drop + 1 < rows.size() && kept > kTrimTarget) kept -= rows[drop++].chars;
    if (drop == 0) return {};
    const std::uint64_t cut = rows[drop].offset;
    {
      Use q(delete_below);
      if (bind_offset(q, 2, cut) != SQLITE_OK || sqlite3_step(q) != SQLITE_DONE) {
        return AppError::process("PT store truncate failed: " + errmsg());
      }
    }
    while (!rows.empty() && rows.front().offset < cut) {
      stored -= rows.front().chars;
      rows.pop_front();
    }
    prune_resizes(cut);
    return {};
  }
};

namespace {

error::Result<Stmt> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
    return AppError::process(std::string("PT store prepare failed: ") + sqlite3_errmsg(db));
  }
  return Stmt(raw);
}

// Runs the schema and the meta row's initialisation on a fresh connection, then
// prepares the statements the store keeps for its life.
error::Result<std::unique_ptr<PtyStore::Impl>> init_schema(Db db, const std::string& sandbox_id) {
  char* err = nullptr;
  if (sqlite3_exec(db.get(), kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : sqlite3_errmsg(db.get());
    sqlite3_free(err);
    return AppError::process("Failed to init PTY store schema: " + text);
  }

  auto impl = std::make_unique<PtyStore::Impl>();
  impl->sandbox_id = sandbox_id;
  impl->meta_key = "total_bytes:" + sandbox_id;
  {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db.get(), kMetaInit, -1, &raw, nullptr);
    const Stmt init(raw);
    if (rc != SQLITE_OK || bind_text(init.get(), 1, impl->meta_key) != SQLITE_OK ||
        sqlite3_step(init.get()) != SQLITE_DONE) {
      return AppError::process(std::string("PT store meta init failed: ") +
                               sqlite3_errmsg(db.get()));
    }
  }

  const std::pair<Stmt*, const char*> kept[] = {
      {&impl->select_meta, kSelectMeta}, {&impl->insert_chunk, kInsertChunk},
      {&impl->upsert_meta, kUpsertMeta}, {&impl->delete_below, kDeleteBelow},
      {&impl->select_min, kSelectMin},   {&impl->select_range, kSelectRange},
  };
  for (const auto& [slot, sql] : kept) {
    auto stmt = prepare(db.get(), sql);
    if (!stmt) return stmt.error();
    *slot = std::move(*stmt);
  }
  // The sandbox id and meta key never change; bindings survive sqlite3_reset, so they
  // are bound once here and each call binds only its own values.
  const std::pair<Stmt*, const std::string*> constant[] = {
      {&impl->select_meta, &impl->meta_key},  {&impl->insert_chunk, &impl->sandbox_id},
      {&impl->upsert_meta, &impl->meta_key},  {&impl->delete_below, &impl->sandbox_id},
      {&impl->select_min, &impl->sandbox_id}, {&impl->select_range, &impl->sandbox_id},
  };
  for (const auto& [slot, text] : constant) {
    if (bind_text(slot->get(), 1, *text) != SQLITE_OK) {
      return AppError::process(std::string("PT store prepare failed: ") + sqlite3_errmsg(db.get()));
    }
  }
  impl->db = std::move(db);
  return impl;
}

}  // namespace

PtyStore::PtyStore(std::string sandbox_id, std::unique_ptr<Impl> impl)
    : sandbox_id_(std::move(sandbox_id)), impl_(std::move(impl)) {}

PtyStore::~PtyStore() = default;

error::Result<std::shared_ptr<PtyStore>> PtyStore::new_in_memory(std::string sandbox_id) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &raw, kOpenFlags, nullptr);
  // SQLite hands out a handle even when opening fails; it carries the message and
  // must be closed either way.
  Db db(raw);
  if (rc != SQLITE_OK) {
    return AppError::process(std::string("Failed to open in-memory SQLite: ") +
                             (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  auto impl = init_schema(std::move(db), sandbox_id);
  if (!impl) return impl.error();
  return std::shared_ptr<PtyStore>(new PtyStore(std::move(sandbox_id), std::move(*impl)));
}

error::Result<std::uint64_t> PtyStore::append(std::string_view text, Utf8 utf8) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mutex);
  if (s.poisoned) return poisoned_error();
  PoisonOnThrow poison(s.poisoned);

  const std::uint64_t offset = s.read_total();
  // An empty chunk occupies no bytes of the stream; a row for it would share its
  // offset with the next chunk.
  if (text.empty()) return offset;
  {
    Use q(s.insert_chunk);
    if (bind_offset(q, 2, offset) != SQLITE_OK || bind_text(q, 3, text) != SQLITE_OK ||
        bind_offset(q, 4, s.micros_now()) != SQLITE_OK || sqlite3_step(q) != SQLITE_DONE) {
      return AppError::process("PT store insert failed: " + s.errmsg());
    }
  }
  const bool valid = utf8 == Utf8::known_valid || common::is_valid_utf8(text);
  if (!valid) s.any_invalid = true;
  s.remember(offset, sqlite_length(text, valid));

  const std::uint64_t total = offset + text.size();
  if (auto written = s.write_total(total); !written) return written.error();
  // The byte total bounds the character count from above, so only a total past the cap
  // can mean stored text past it.
  if (total > kMaxBytes && s.stored > kMaxBytes) {
    if (auto trimmed = s.trim(); !trimmed) return trimmed.error();
  }
  return offset;
}

error::Result<std::vector<PtyChunk>> PtyStore::read_from(std::uint64_t from_offset,
                                                         std::size_t max_bytes) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mutex);
  if (s.poisoned) return poisoned_error();
  PoisonOnThrow poison(s.poisoned);

  std::uint64_t start = from_offset;
  {
    Use q(s.select_min);
    if (sqlite3_step(q) == SQLITE_ROW) {
      const sqlite3_int64 min = sqlite3_column_int64(q, 0);
      if (min > 0 && static_cast<std::uint64_t>(min) > from_offset) {
        start = static_cast<std::uint64_t>(min);
      }
    }
  }
  std::vector<PtyChunk> out;
  std::size_t read = 0;
  // Offsets are stored as signed 64-bit values; no row can lie at or past this start.
  if (start > static_cast<std::uint64_t>(std::numeric_limits<sqlite3_int64>::max())) return out;

  Use q(s.select_range);
  if (bind_offset(q, 2, start) != SQLITE_OK) {
    return AppError::process("PT store query failed: " + s.errmsg());
  }
  int rc = sqlite3_step(q);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    return AppError::process("PT store query failed: " + s.errmsg());
  }
  for (; rc == SQLITE_ROW; rc = sqlite3_step(q)) {
    // A row that does not map to a chunk is left out; the others still replay.
    if (sqlite3_column_type(q, 0) != SQLITE_INTEGER || sqlite3_column_int64(q, 0) < 0 ||
        sqlite3_column_type(q, 1) != SQLITE_TEXT) {
      continue;
    }
    const auto offset = static_cast<std::uint64_t>(sqlite3_column_int64(q, 0));
    const std::string_view data = column_text(q, 1);
    if (s.any_invalid && !common::is_valid_utf8(data)) continue;
    out.push_back({offset, std::string(data)});
    read += data.size();
    if (read >= max_bytes) break;
  }
  return out;
}

error::Result<std::vector<PtyChunk>> PtyStore::read_since(std::uint64_t offset) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mutex);
  if (s.poisoned) return poisoned_error();
  PoisonOnThrow poison(s.poisoned);
  auto q = prepare(s.db.get(), kSelectSince);
  if (!q) return q.error();
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<sqlite3_int64>::max());
  if (bind_text(q->get(), 1, s.sandbox_id) != SQLITE_OK ||
      bind_offset(q->get(), 2, std::min(offset, limit)) != SQLITE_OK) {
    return AppError::process("PT store query failed: " + s.errmsg());
  }
  std::vector<PtyChunk> out;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(q->get())) == SQLITE_ROW) {
    const sqlite3_int64 at = sqlite3_column_int64(q->get(), 0);
    const std::string_view data = column_text(q->get(), 1);
    // Rows that do not map to a chunk are left out, as in read_from.
    if (at < 0 || !common::is_valid_utf8(data)) continue;
    out.push_back({static_cast<std::uint64_t>(at), std::string(data)});
  }
  if (rc != SQLITE_DONE) return AppError::process("PT store query failed: " + s.errmsg());
  return out;
}

error::Result<void> PtyStore::record_resize(std::uint16_t cols, std::uint16_t rows) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mutex);
  if (s.poisoned) return poisoned_error();
  PoisonOnThrow poison(s.poisoned);
  const std::uint64_t offset = s.read_total();
  // Sizes set one after another with no output between them replace each other (the
  // first, the starting size, always stays), so resizing alone cannot grow the store.
  const bool replace = s.resize_rows > 1 && s.last_resize_offset == offset;
  auto q = prepare(s.db.get(), replace ? kUpdateResize : kInsertResize);
  if (!q) return q.error();
  if (bind_offset(q->get(), 1, offset) != SQLITE_OK ||
      bind_offset(q->get(), 2, s.micros_now()) != SQLITE_OK ||
      sqlite3_bind_int(q->get(), 3, cols) != SQLITE_OK ||
      sqlite3_bind_int(q->get(), 4, rows) != SQLITE_OK || sqlite3_step(q->get()) != SQLITE_DONE) {
    return AppError::process("PT store resize failed: " + s.errmsg());
  }
  if (!replace) ++s.resize_rows;
  s.last_resize_offset = offset;
  return {};
}

error::Result<PtyRecording> PtyStore::read_recording() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mutex);
  if (s.poisoned) return poisoned_error();
  PoisonOnThrow poison(s.poisoned);
  PtyRecording out;
  out.started = s.started_wall;
  auto chunks = prepare(s.db.get(), kSelectTimed);
  if (!chunks) return chunks.error();
  if (bind_text(chunks->get(), 1, s.sandbox_id) != SQLITE_OK) {
    return AppError::process("PT store query failed: " + s.errmsg());
  }
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(chunks->get())) == SQLITE_ROW) {
    const sqlite3_int64 at = sqlite3_column_int64(chunks->get(), 0);
    const sqlite3_int64 micros = sqlite3_column_int64(chunks->get(), 1);
    const std::string_view data = column_text(chunks->get(), 2);
    if (at < 0 || !common::is_valid_utf8(data)) continue;
    out.chunks.push_back({static_cast<std::uint64_t>(at),
                          static_cast<std::uint64_t>(std::max<sqlite3_int64>(micros, 0)),
                          std::string(data)});
  }
  if (rc != SQLITE_DONE) return AppError::process("PT store query failed: " + s.errmsg());

  auto resizes = prepare(s.db.get(), kSelectResizes);
  if (!resizes) return resizes.error();
  while ((rc = sqlite3_step(resizes->get())) == SQLITE_ROW) {
    sqlite3_stmt* q = resizes->get();
    PtyResize r;
    r.offset = static_cast<std::uint64_t>(std::max<sqlite3_int64>(sqlite3_column_int64(q, 0), 0));
    r.micros = static_cast<std::uint64_t>(std::max<sqlite3_int64>(sqlite3_column_int64(q, 1), 0));
    r.cols = static_cast<std::uint16_t>(sqlite3_column_int(q, 2));
    r.rows = static_cast<std::uint16_t>(sqlite3_column_int(q, 3));
    out.resizes.push_back(r);
  }
  if (rc != SQLITE_DONE) return AppError::process("PT store query failed: " + s.errmsg());
  // Of the sizes set before the oldest retained chunk, only the last one applies to it.
  const std::uint64_t first = out.chunks.empty() ? 0 : out.chunks.front().offset;
  out.trimmed = first > 0;
  std::size_t in_effect = 0;
  while (in_effect + 1 < out.resizes.size() && out.resizes[in_effect + 1].offset < first) {
    ++in_effect;
  }
  out.resizes.erase(out.resizes.begin(),
                    out.resizes.begin() + static_cast<std::ptrdiff_t>(in_effect));
  return out;
}

PtyStore::Extent PtyStore::extent_from(std::uint64_t from_offset) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mutex);
  auto first = std::lower_bound(s.rows.begin(), s.rows.end(), from_offset,
                                [](const RowSize& r, std::uint64_t o) { return r.offset < o; });
  if (first == s.rows.end()) return {};
  const std::uint64_t total = s.read_total();
  return {static_cast<std::size_t>(s.rows.end() - first),
          total > first->offset ? total - first->offset : 0};
}

std::uint64_t PtyStore::total_bytes() {
  std::lock_guard lock(impl_->mutex);
  return impl_->read_total();
}

std::uint64_t PtyStore::stored_size() {
  std::lock_guard lock(impl_->mutex);
  return impl_->stored;
}

std::uint64_t PtyStore::measured_size_for_test() {
  std::lock_guard lock(impl_->mutex);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(impl_->db.get(), kMeasure, -1, &raw, nullptr) != SQLITE_OK) return 0;
  Stmt q(raw);
  if (sqlite3_step(q.get()) != SQLITE_ROW) return 0;
  const sqlite3_int64 v = sqlite3_column_int64(q.get(), 0);
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

error::Result<void> PtyStore::exec_for_test(const std::string& sql) {
  std::lock_guard lock(impl_->mutex);
  char* err = nullptr;
  if (sqlite3_exec(impl_->db.get(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : impl_->errmsg();
    sqlite3_free(err);
    return AppError::process(text);
  }
  return {};
}

}  // namespace corvel_core::pty_store
