// Writes decisions to a SqliteConfigurationManager for ever, so that a test
// can kill it at any instant: consentry-store-writer FILE
// After each write that returned 0 it reports "<key> <round>\n" on standard
// output, so the test knows what was committed before the kill.
#include <unistd.h>

#include <string>

#include "consentry/sqlitestore/SqliteConfigurationManager.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        return 2;
    }
    sqlitestore::SqliteConfigurationManager store(argv[1], sqlitestore::SqliteConfigurationManager::Access::ReadWrite);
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
