// Another process on the same SQLite store, for the tests and the
// benchmarks:
//   consentry-store-peer write-forever FILE
//     writes decisions for ever, so that a test can kill it at any instant;
//     after each write that returned 0 it reports "<key> <round>\n", so the
//     test knows what was committed before the kill.
//   consentry-store-peer answer FILE KEY
//     for each line read on standard input, stores it as KEY's value and,
//     once the write has returned, prints the line and the monotonic clock's
//     nanoseconds then ("<value> <ns>\n").
//   consentry-store-peer set FILE KEY VALUE
//   consentry-store-peer remove FILE KEY
//     one write; exit 0 once it is committed.
//   consentry-store-peer get FILE KEY
//     prints KEY's value; exit 1 when the store holds none.
#include <time.h>
#include <unistd.h>
#include "OpenStore.h"

#include <cstdio>
#include <iostream>
#include <string>

#include "consentry/sqlitestore/SqliteConfigurationManager.h"

namespace {

using consentry::sqlitestore::SqliteConfigurationManager;

int writeForever(SqliteConfigurationManager& store)
{
    const std::string padding(16 * 1024, 'x');
    for (unsigned long round = 0;; ++round) {
        // A value carries its round and a known length, so a torn one shows.
        for (int key = 0; key < 4; ++key) {
            const std::string name = "Policies/P" + std::to_string(key);
            if (store.setValue(name, std::to_string(round) + ":" + padding, 0) != 0) {
                return 1;
            }
            const std::string report = name + " " + std::to_string(round) + "\n";
            if (write(1, report.data(), report.size()) != static_cast<ssize_t>(report.size())) {
                return 1;
            }
        }
    }
}

int answer(SqliteConfigurationManager& store, const std::string& key)
{
    std::string line;
    while (std::getline(std::cin, line)) {
        if (const auto written = store.writeValue(key, line, std::string()); !written.ok()) {
            std::cerr << written.message() << std::endl;
            return 1;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::cout << line << ' ' << (static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec) << std::endl;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 2 ? argv[1] : "";
    if (!((mode == "write-forever" && argc == 3) ||
          ((mode == "answer" || mode == "remove" || mode == "get") && argc == 4) || (mode == "set" && argc == 5))) {
        std::cerr << "usage: consentry-store-peer write-forever FILE | answer FILE KEY | set FILE KEY VALUE"
                     " | remove FILE KEY | get FILE KEY\n";
        return 2;
    }
    if (mode == "get") {
        const auto readerOpened = testing_host::openStore(argv[2], SqliteConfigurationManager::Access::ReadOnly);
        SqliteConfigurationManager& reader = *readerOpened;
        std::string value;
        const int result = reader.getValue(argv[3], value, 0);
        if (result == 0) {
            std::cout << value << std::endl;
        }
        return result;
    }
    const auto storeOpened = testing_host::openStore(argv[2], SqliteConfigurationManager::Access::ReadWrite);
    SqliteConfigurationManager& store = *storeOpened;
    if (mode == "write-forever") {
        return writeForever(store);
    }
    if (mode == "answer") {
        return answer(store, argv[3]);
    }
    const auto written = mode == "set" ? store.writeValue(argv[3], argv[4], std::string()) : store.removeValue(argv[3]);
    if (!written.ok()) {
        std::cerr << written.message() << std::endl;
        return 1;
    }
    return 0;
}
