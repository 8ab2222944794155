// consentry-make-store: a store of N receipts (and decisions, and uses),
// made through the store's own write path, so that the figures of the
// history commands and of the log at scale can be remade.
//   consentry-make-store STORE RECEIPTS [DECISIONS] [POLICIES] [--uses N] [--batch N]
// Each receipt is a consent given or refused on one of POLICIES policies
// (default 100) with the demo's texts; DECISIONS (default 0) further
// policies get a stored decision each. --uses N records N uses after each
// receipt, under the consent given last; --batch N writes N receipts (and
// their uses) to a transaction instead of one, as a history brought in is
// (default 1: one commit, and one wait for the disk, a receipt).
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QUuid>

#include "consentry/engine/ConsentReceipts.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

namespace {

int failed(const consentry::engine::Status& status)
{
    std::cerr << "consentry-make-store: " << status.message() << "\n";
    return 3;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> positional;
    long usesEach = 0;
    long batch = 1;
    for (int i = 1; i < argc; ++i) {
        if ((std::strcmp(argv[i], "--uses") == 0 || std::strcmp(argv[i], "--batch") == 0) && i + 1 < argc) {
            (std::strcmp(argv[i], "--uses") == 0 ? usesEach : batch) = std::strtol(argv[i + 1], nullptr, 10);
            ++i;
        } else {
            positional.emplace_back(argv[i]);
        }
    }
    if (positional.size() < 2 || batch < 1 || usesEach < 0) {
        std::cerr << "usage: consentry-make-store STORE RECEIPTS [DECISIONS] [POLICIES] [--uses N] [--batch N]\n";
        return 2;
    }
    const std::string path = positional[0];
    // A store made to be measured is no application of the person's.
    setenv("CONSENTRY_REGISTRY", "off", 1);
    const long receipts = std::strtol(positional[1].c_str(), nullptr, 10);
    const long decisions = positional.size() > 2 ? std::strtol(positional[2].c_str(), nullptr, 10) : 0;
    const long policies = positional.size() > 3 ? std::strtol(positional[3].c_str(), nullptr, 10) : 100;
    consentry::engine::Status opened;
    const auto storeOpened = consentry::sqlitestore::SqliteConfigurationManager::open(
        path, consentry::sqlitestore::SqliteConfigurationManager::Access::ReadWrite, opened);
    if (storeOpened == nullptr) {
        std::cerr << "consentry-make-store: " << opened.message() << "\n";
        return 1;
    }
    consentry::sqlitestore::SqliteConfigurationManager& store = *storeOpened;
    consentry::engine::ConsentReceipts ledger(store.ledger(), "consentry-make-store", "1");
    const std::string text = "Help us improve this application by sending anonymous usage statistics?\n";
    const std::string textSha256 = consentry::engine::ConsentReceipt::sha256Hex(text);
    const auto started = std::chrono::steady_clock::now();
    std::string lastGiven;
    std::vector<consentry::engine::ConsentReceipt> chunk;
    std::vector<std::pair<consentry::engine::ConsentUse, std::optional<std::string>>> uses;
    long records = 0;
    for (long i = 0; i < receipts; ++i) {
        consentry::engine::ConsentReceipt receipt;
        receipt.policyName = "Policy" + std::to_string(i % policies);
        receipt.language = "en";
        receipt.textSha256 = textSha256;
        receipt.choices = {"Allow", "Deny"};
        receipt.answer = i % 3 == 1 ? "Deny" : "Allow";
        receipt.event = i % 3 == 1 ? "refused" : "given";
        receipt.actor = "fixed";
        receipt.method = "fixed";
        if (receipt.event == std::string("given")) {
            lastGiven = receipt.policyName;
        }
        if (batch == 1 && usesEach == 0) {
            if (const auto written = ledger.record(receipt, &text); !written.ok()) {
                return failed(written);
            }
            ++records;
            continue;
        }
        receipt.receiptId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        receipt.time = consentry::engine::recordTime(std::chrono::system_clock::now());
        receipt.application = "consentry-make-store";
        receipt.applicationVersion = "1";
        // The parties a host names, as the exports need them.
        receipt.controller = "Consentry benchmarks";
        receipt.controllerContact = "privacy@consentry.example";
        receipt.jurisdiction = "EU";
        receipt.purpose = "Measuring the views of a large store";
        chunk.push_back(receipt);
        for (long u = 0; u < usesEach && !lastGiven.empty(); ++u) {
            consentry::engine::ConsentUse use;
            use.policyName = lastGiven;
            use.tag = "weekly";
            use.destination = "https://telemetry.example.org/v1/submit";
            use.bytes = 512;
            use.basis = consentry::engine::useBases::consent;
            use.time = receipt.time;
            uses.emplace_back(use, std::nullopt);
        }
        if (static_cast<long>(chunk.size()) == batch || i + 1 == receipts) {
            // The receipts first, then the uses under them: each chunk is
            // two transactions, the uses finding the consents just written.
            if (const auto written = store.ledger().appendReceipts(chunk, &text); !written.ok()) {
                return failed(written);
            }
            if (const auto written = store.ledger().appendUses(uses, "", ""); !written.ok()) {
                return failed(written);
            }
            records += static_cast<long>(chunk.size() + uses.size());
            chunk.clear();
            uses.clear();
        }
    }
    // Decisions a thousand to a transaction: a million one by one would
    // spend twenty minutes waiting for the disk.
    std::vector<std::pair<std::string, std::string>> values;
    for (long i = 0; i < decisions; ++i) {
        values.emplace_back("Policies/Decision" + std::to_string(i), i % 2 ? "Deny" : "Allow");
        if (values.size() == 1000 || i + 1 == decisions) {
            if (const auto written = store.writeValues(values); !written.ok()) {
                return failed(written);
            }
            values.clear();
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << receipts << " receipt(s), " << records - receipts << " use(s) and " << decisions << " decision(s) in "
              << seconds << " s\n";
    return 0;
}
