// consentry-make-store: a store of N receipts (and decisions), made through
// the store's own append path, so that the figures of the history commands
// at scale can be remade.
//   consentry-make-store STORE RECEIPTS [DECISIONS] [POLICIES]
// Each receipt is a consent given, refused or withdrawn on one of POLICIES
// policies (default 100) with the demo's texts; DECISIONS (default 0)
// further policies get a stored decision each.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "consentry/engine/ConsentReceipts.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: consentry-make-store STORE RECEIPTS [DECISIONS] [POLICIES]\n";
        return 2;
    }
    const std::string path = argv[1];
    // A store made to be measured is no application of the person's.
    setenv("CONSENTRY_REGISTRY", "off", 1);
    const long receipts = std::strtol(argv[2], nullptr, 10);
    const long decisions = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 0;
    const long policies = argc > 4 ? std::strtol(argv[4], nullptr, 10) : 100;
    sqlitestore::SqliteConfigurationManager store(path, sqlitestore::SqliteConfigurationManager::Access::ReadWrite);
    consentry::engine::ConsentReceipts ledger(store, "consentry-make-store", "1");
    const std::string text = "Help us improve this application by sending anonymous usage statistics?\n";
    const auto started = std::chrono::steady_clock::now();
    for (long i = 0; i < receipts; ++i) {
        consentry::engine::ConsentReceipt receipt;
        receipt.policyName = "Policy" + std::to_string(i % policies);
        receipt.language = "en";
        receipt.textSha256 = consentry::engine::ConsentReceipt::sha256Hex(text);
        receipt.choices = {"Allow", "Deny"};
        receipt.answer = i % 3 == 1 ? "Deny" : "Allow";
        receipt.event = i % 3 == 1 ? "refused" : "given";
        receipt.actor = "fixed";
        receipt.method = "fixed";
        if (const auto written = ledger.record(receipt, &text); !written.ok()) {
            std::cerr << "consentry-make-store: " << written.message() << "\n";
            return 3;
        }
    }
    // Decisions a thousand to a transaction: a million one by one would
    // spend twenty minutes waiting for the disk.
    std::vector<std::pair<std::string, std::string>> batch;
    for (long i = 0; i < decisions; ++i) {
        batch.emplace_back("Policies/Decision" + std::to_string(i), i % 2 ? "Deny" : "Allow");
        if (batch.size() == 1000 || i + 1 == decisions) {
            if (const auto written = store.writeValues(batch); !written.ok()) {
                std::cerr << "consentry-make-store: " << written.message() << "\n";
                return 3;
            }
            batch.clear();
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << receipts << " receipt(s) and " << decisions << " decision(s) in " << seconds << " s\n";
    return 0;
}
