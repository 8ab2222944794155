// consentry-scan-floor: the least a walk of the chain can cost, to set
// history --verify's time beside: SQLite's scan of every receipt's columns,
// plus one SHA-256 over the same bytes per receipt, and nothing else.
//   consentry-scan-floor STORE
#include <chrono>
#include <iostream>
#include <string>

#include <sqlite3.h>
#include <QCryptographicHash>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: consentry-scan-floor STORE\n";
        return 2;
    }
    sqlite3* database = nullptr;
    if (sqlite3_open_v2(argv[1], &database, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        std::cerr << "consentry-scan-floor: cannot open " << argv[1] << "\n";
        return 3;
    }
    const auto started = std::chrono::steady_clock::now();
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(database, "SELECT * FROM receipts ORDER BY id", -1, &select, nullptr);
    long rows = 0;
    std::size_t bytes = 0;
    QByteArray last;
    while (sqlite3_step(select) == SQLITE_ROW) {
        QByteArray record;
        for (int column = 0; column < sqlite3_column_count(select); ++column) {
            const char* data = static_cast<const char*>(sqlite3_column_blob(select, column));
            record.append(data, sqlite3_column_bytes(select, column));
        }
        bytes += static_cast<std::size_t>(record.size());
        last = QCryptographicHash::hash(record, QCryptographicHash::Sha256);
        ++rows;
    }
    sqlite3_finalize(select);
    sqlite3_close(database);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << rows << " receipt(s), " << bytes << " byte(s) scanned and hashed in " << seconds << " s\n";
    return last.isEmpty() && rows > 0 ? 3 : 0;
}
