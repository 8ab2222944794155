// Values: reads answered from memory while the commit count says nothing changed, and writes that tell every reader.
#include "StoreState.h"

namespace consentry::sqlitestore {

Status StoreCore::setValue(const std::string& key, const std::string& value, int)
{
    return noted(Code::WriteFailed, [&]() -> int {
        TurnHeld lock(d->mutex);
        if (!writableLocked() || writeLocked(d->connection->upsertValue.get(), key, &value) != 0) {
            return 1;
        }
        committedLocked();
        return 0;
    });
}

// An empty result means "not known here", not "no such key": readValue() then goes to the file.
// Runs without d->mutex, so it touches only the atomics and the table's own read().
std::optional<int> StoreCore::rememberedValue(const std::string& key, std::string& value, std::int64_t* setAt,
                                              std::string* textSha256) const
{
    const ReadCache& cache = d->remembered;
    // Once a check is due, memory is passed over even if the counts still match, which sends the
    // caller through freshenLocked() under the turn.
    if (!cache.usable || checkDue(coarseNow(), cache.nextCheck.load(std::memory_order_acquire))) {
        return std::nullopt;
    }
    const std::uint64_t commits = cache.sharedCount();
    const std::uint64_t noticed = cache.noticed.load(std::memory_order_acquire);
    return cache.table.read([&](const ReadCache::Table& table) -> std::optional<int> {
        // Both stamps must equal the counts just loaded. If the table was filled at commit count
        // 41 and another commit makes it 42, each entry is passed over until a file read stamps
        // the table anew.
        if (!table.filled || table.commitsAt != commits || table.noticedAt != noticed) {
            return std::nullopt;
        }
        const auto found = table.entries.find(key);
        // A key without an entry was not looked up since the table was last cleared. A key known
        // to be absent does have an entry, holding an empty optional, and is answered below.
        if (found == table.entries.end()) {
            return std::nullopt;
        }
        return answered(found->second, value, setAt, textSha256);
    });
}

Status StoreCore::getValue(const std::string& key, std::string& value, int)
{
    return noted(Code::ReadFailed, [&]() -> int { return readValue(key, value, nullptr, nullptr); });
}

Status StoreCore::getValueSetAt(const std::string& key, std::string& value, std::int64_t& setAtMilliseconds)
{
    return noted(Code::ReadFailed, [&]() -> int { return readValue(key, value, &setAtMilliseconds, nullptr); });
}

Status StoreCore::getStoredValue(const std::string& key, StoredValue& stored)
{
    return noted(Code::ReadFailed,
                 [&]() -> int { return readValue(key, stored.value, &stored.setAtMilliseconds, &stored.textSha256); });
}

Status StoreCore::getStoredValueNow(const std::string& key, StoredValue& stored)
{
    return noted(Code::ReadFailed, [&]() -> int {
        return readValue(key, stored.value, &stored.setAtMilliseconds, &stored.textSha256, false);
    });
}

int StoreCore::readValue(const std::string& key, std::string& value, std::int64_t* setAt, std::string* textSha256,
                         bool mayWait)
{
    if (const auto known = rememberedValue(key, value, setAt, textSha256)) {
        return *known;
    }
    // One limit for the whole read: waiting for the connection's turn
    // counts, so that waits on several threads do not add up.
    const auto deadline = std::chrono::steady_clock::now() + (mayWait ? d->busyLimit : std::chrono::milliseconds(0));
    // What was last committed, kept apart from the turn: a read that could
    // not have the turn answers from it while another thread's operation
    // holds the turn and remembers what it commits.
    const auto fromMemory = [&]() -> int {
        consentry::common::MutexLock memory(d->lastCommittedMutex);
        const auto known = d->lastCommitted.find(key);
        if (known == d->lastCommitted.end()) {
            return 2;
        }
        return answered(known->second, value, setAt, textSha256);
    };
    if (!d->mutex.tryLockUntil(deadline)) {
        // (The error of another thread's read is not this one's to note.)
        return fromMemory();
    }
    TurnHeld lock(d->mutex, std::adopt_lock);
    freshenLocked(false);
    if (const auto early = nothingToReadLocked(1)) {
        return *early;
    }
    // The counts are taken before the file is read: a commit after this
    // point changes them, so what is read now is never remembered past it.
    ReadCache& cache = d->remembered;
    const std::uint64_t commits = cache.sharedCount();
    const std::uint64_t noticed = cache.noticed.load(std::memory_order_acquire);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    d->connection->busyWait.limitMilliseconds = std::max<long long>(left.count(), 1);
    sqlite3_stmt* const select = d->connection->selectValue.get();
    int result = 2;
    StoredValue read;
    bool fromFile = false;
    {
        StatementUse use(select);
        if (!bindBytes(select, 1, key)) {
            noteError("cannot read");
        } else {
            switch (sqlite3_step(select) & 0xff) {
                case SQLITE_ROW:
                    read.value = columnBytes(select, 0);
                    read.setAtMilliseconds = sqlite3_column_int64(select, 1);
                    read.textSha256 = columnBytes(select, 2);
                    rememberLocked(key, &read);
                    value = read.value;
                    if (setAt != nullptr) {
                        *setAt = read.setAtMilliseconds;
                    }
                    if (textSha256 != nullptr) {
                        *textSha256 = read.textSha256;
                    }
                    result = 0;
                    fromFile = true;
                    break;
                case SQLITE_DONE:
                    rememberLocked(key, nullptr);
                    result = 1;
                    fromFile = true;
                    break;
                case SQLITE_BUSY:
                case SQLITE_LOCKED:
                    noteError("cannot read");
                    result = fromMemory();
                    break;
                default:
                    noteError("cannot read");
                    result = 2;
            }
        }
    }
    d->connection->busyWait.limitMilliseconds = d->busyLimit.count();
    // Only what the file said is remembered with the counts: a value
    // answered from memory while another process holds the lock may be
    // changing under it.
    const bool room = cache.table.read([&](const ReadCache::Table& table) {
        return !table.filled || table.commitsAt != commits || table.noticedAt != noticed ||
               table.entries.size() < ReadCache::mostRemembered || table.entries.count(key) != 0;
    });
    if (cache.usable && fromFile && room) {
        cache.table.change([&](ReadCache::Table& table) {
            const bool newer = !table.filled || table.commitsAt != commits || table.noticedAt != noticed;
            const bool older = table.filled && (commits < table.commitsAt || noticed < table.noticedAt);
            if (newer && !older) {
                table.entries.clear();
                table.filled = true;
                table.commitsAt = commits;
                table.noticedAt = noticed;
            }
            if (!older) {
                table.entries[key] = result == 0 ? std::optional<StoredValue>(std::move(read)) : std::nullopt;
            }
        });
    }
    return result;
}

// Call once per commit, after it succeeded and with the turn still held. Raising the count is what
// makes stamped entries mismatch, in rememberedValue() as well as in readValue().
void StoreCore::committedLocked()
{
    ReadCache& cache = d->remembered;
    if (std::atomic<std::uint64_t>* const count = cache.commits.load(std::memory_order_acquire)) {
        count->fetch_add(1, std::memory_order_acq_rel);
    }
    cache.forget();
    if (d->connection) {
        // This commit moved the header's counter; a later move is another's.
        unsigned char header[100];
        readHeader(d->connection->get(), header);
        d->connection->changeCounter = changeCounterOf(header);
    }
    // This takes the watchers' guard while the turn is held. Code holding that guard must
    // therefore not ask for the turn, or the two could deadlock.
    tellWatchers();
}

void StoreCore::rememberLocked(const std::string& key, const StoredValue* stored)
{
    consentry::common::MutexLock lock(d->lastCommittedMutex);
    d->lastCommitted[key] = stored != nullptr ? std::optional<StoredValue>(*stored) : std::nullopt;
}

Status StoreCore::removeValue(const std::string& key)
{
    return noted(Code::WriteFailed, [&]() -> int {
        TurnHeld lock(d->mutex);
        if (!writableLocked() || writeLocked(d->connection->deleteValue.get(), key, nullptr) != 0) {
            return 1;
        }
        committedLocked();
        return 0;
    });
}

// Runs one prepared write and updates lastCommitted, but leaves counting the commit to the caller,
// so that setValues() can run many in one transaction. A null value means a removal, for which
// only parameter 1 is bound.
int StoreCore::writeLocked(sqlite3_stmt* statement, const std::string& key, const std::string* value,
                           const std::string& textSha256)
{
    StatementUse use(statement);
    StoredValue written;
    // The time is taken once, so the file and lastCommitted hold the same milliseconds.
    if (value != nullptr) {
        written.value = *value;
        written.setAtMilliseconds =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        written.textSha256 = textSha256;
    }
    if (!bindBytes(statement, 1, key) ||
        (value != nullptr && (!bindBytes(statement, 2, *value) ||
                              sqlite3_bind_int64(statement, 3, written.setAtMilliseconds) != SQLITE_OK ||
                              !bindBytes(statement, 4, textSha256))) ||
        sqlite3_step(statement) != SQLITE_DONE) {
        noteError("cannot write");
        return 1;
    }
    // Within a transaction this counts only once committed: a rollback
    // forgets everything remembered (any rollback clears it).
    rememberLocked(key, value != nullptr ? &written : nullptr);
    return 0;
}

Status StoreCore::setStoredValue(const std::string& key, const std::string& value, const std::string& textSha256)
{
    return noted(Code::WriteFailed, [&]() -> int {
        TurnHeld lock(d->mutex);
        if (!writableLocked() || writeLocked(d->connection->upsertValue.get(), key, &value, textSha256) != 0) {
            return 1;
        }
        committedLocked();
        return 0;
    });
}

Status StoreCore::setValues(const std::vector<std::pair<std::string, std::string>>& values)
{
    return noted(Code::WriteFailed, [&]() -> int {
        TurnHeld lock(d->mutex);
        if (!writableLocked()) {
            return 1;
        }
        sqlite3* const database = d->connection->get();
        std::string message;
        if (!execute(database, "BEGIN IMMEDIATE", message)) {
            noteFailure("cannot write " + shownPath() + ": " + message);
            return 1;
        }
        for (const auto& [key, value] : values) {
            if (writeLocked(d->connection->upsertValue.get(), key, &value) != 0) {
                execute(database, "ROLLBACK", message);
                d->forgetCommitted();
                return 1;
            }
        }
        if (!execute(database, "COMMIT", message)) {
            noteFailure("cannot write " + shownPath() + ": " + message);
            execute(database, "ROLLBACK", message);
            d->forgetCommitted();
            return 1;
        }
        committedLocked();
        return 0;
    });
}

// On failure values is left empty, so a partial list is never taken for a whole one.
bool StoreCore::readValuesLocked(const std::string& prefix, std::vector<std::pair<std::string, std::string>>& values)
{
    values.clear();
    sqlite3_stmt* const select = d->connection->selectRange.get();
    StatementUse use(select);
    if (!bindBytes(select, 1, prefix)) {
        noteError("cannot read");
        return false;
    }
    while (true) {
        const int result = sqlite3_step(select);
        if (result == SQLITE_DONE) {
            return true;
        }
        if (result != SQLITE_ROW) {
            noteError("cannot read");
            values.clear();
            return false;
        }
        // With prefix "ui." and keys "ui.a", "ui.b" and "ux", the third ends the loop and the rest
        // of the table is not read.
        std::string key = columnBytes(select, 0);
        // Keys are in byte order, so the first one past the prefix ends it.
        if (key.compare(0, prefix.size(), prefix) != 0) {
            return true;
        }
        values.emplace_back(std::move(key), columnBytes(select, 1));
    }
}

Status StoreCore::valuesWithPrefix(const std::string& prefix, std::vector<std::pair<std::string, std::string>>& values,
                                   bool mayWait)
{
    return noted(Code::ReadFailed, [&]() -> int {
        values.clear();
        if (!mayWait) {
            if (!d->mutex.tryLockUntil(std::chrono::steady_clock::now())) {
                noteFailure("cannot read " + shownPath() + " now: another read or write of it is running");
                return 2;
            }
            TurnHeld lock(d->mutex, std::adopt_lock);
            if (const auto early = nothingToReadLocked(0)) {
                return *early;
            }
            // No wait for another process's lock either: busy is a failure.
            d->connection->busyWait.limitMilliseconds = 0;
            const bool read = readValuesLocked(prefix, values);
            d->connection->busyWait.limitMilliseconds = d->busyLimit.count();
            return read ? 0 : 2;
        }
        TurnHeld lock(d->mutex);
        if (const auto early = nothingToReadLocked(0)) {
            return *early;
        }
        return readValuesLocked(prefix, values) ? 0 : 2;
    });
}

Status StoreCore::walkValues(const std::string& prefix, const StoredValueVisitor& visit)
{
    return noted(Code::ReadFailed, [&]() -> int {
        // A page at a time, handed over once the store is let go, so that a
        // slow reader never holds off the writers.
        constexpr int pageValues = 4096;
        std::string from = prefix;
        std::uint64_t openings = 0;
        for (bool first = true;; first = false) {
            std::vector<std::pair<std::string, StoredValue>> page;
            {
                TurnHeld lock(d->mutex);
                if (const auto early = pageStartLocked(first, openings)) {
                    return *early;
                }
                const StatementHandle select =
                    prepare(d->connection->get(),
                            d->storedVersion >= 4
                                ? "SELECT key, value, set_at, text_sha256 FROM settings"
                                  " WHERE key >= ?1 ORDER BY key LIMIT ?2"
                                : "SELECT key, value, 0, '' FROM settings WHERE key >= ?1 ORDER BY key LIMIT ?2");
                if (!select || !bindBytes(select.get(), 1, from) ||
                    sqlite3_bind_int(select.get(), 2, pageValues) != SQLITE_OK) {
                    noteError("cannot read");
                    return 2;
                }
                int result = SQLITE_ROW;
                while ((result = sqlite3_step(select.get())) == SQLITE_ROW) {
                    page.emplace_back(columnBytes(select.get(), 0),
                                      StoredValue{columnBytes(select.get(), 1), sqlite3_column_int64(select.get(), 2),
                                                  columnBytes(select.get(), 3)});
                }
                if (result != SQLITE_DONE) {
                    noteError("cannot read");
                    return 2;
                }
            }
            for (const auto& [key, stored] : page) {
                // Keys are in byte order, so the first one past the prefix ends it.
                if (key.compare(0, prefix.size(), prefix) != 0 || !visit(key, stored)) {
                    return 0;
                }
            }
            if (page.size() < static_cast<std::size_t>(pageValues)) {
                return 0;
            }
            from = page.back().first + std::string(1, '\0');  // the next key in byte order
        }
    });
}

}  // namespace consentry::sqlitestore
