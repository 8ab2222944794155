// A host on the engine alone: its decisions and receipts live in a store of
// its own (a map here; a host's real store in practice), the person answers
// at the console, and nothing of SQLite or Qt Widgets is loaded. One consent
// request goes the whole road, and the receipt chain it leaves verifies.
//   engine-host TEXTS_FOLDER
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Consentry.h"
#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/ConsentStore.h"
#include "consentry/engine/ConsoleUserInterface.h"
#include "consentry/engine/DecisionStore.h"
#include "consentry/engine/ReceiptLedger.h"
#include "consentry/hostkit/HostKit.h"
#include "consentry/hostkit/ThreadPoolDispatcher.h"

namespace {

using consentry::engine::ConsentReceipt;
using consentry::engine::Status;
using consentry::engine::StoredValue;

// The host's own store: decisions and receipts in memory, behind one lock.
class MapStore : public consentry::engine::DecisionStore, public consentry::engine::ReceiptLedger {
public:
    // Takes no lock itself: readStoredValue locks the mutex, and a std::mutex must not be locked
    // twice by one thread.
    Status readValue(const std::string& key, std::string& value) override
    {
        StoredValue stored;
        Status status = readStoredValue(key, stored);
        // Assigned whatever the status: after NotFound the caller's old text is replaced by that
        // of a fresh StoredValue, so only the status tells a missing key.
        value = stored.value;
        return status;
    }
    Status readStoredValue(const std::string& key, StoredValue& stored) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = values.find(key);
        if (found == values.end()) {
            return Status(Status::Code::NotFound, "");
        }
        stored = found->second;
        return Status();
    }
    // Replaces an entry already there, value and text hash together. It writes no receipt; that is
    // left to the receipt methods below.
    Status writeValue(const std::string& key, const std::string& value, const std::string& textSha256) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        values[key] = StoredValue{value, 0, textSha256};
        return Status();
    }
    Status readPrefix(const std::string& prefix, std::vector<std::pair<std::string, std::string>>& found) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        found.clear();
        for (const auto& [key, stored] : values) {
            // A key shorter than the prefix is simply unequal: "Pol" against "Policies/" gives no
            // match. An empty prefix matches every key. The map yields the matches sorted by key.
            if (key.compare(0, prefix.size(), prefix) == 0) {
                found.emplace_back(key, stored.value);
            }
        }
        return Status();
    }
    // Nothing changes it behind the engine's back.
    std::uint64_t addWatcher(const std::string&, ChangeHandler) override { return 0; }
    void removeWatcher(std::uint64_t) override {}

    // The receipt is changed in place: appendLocked fills in its two hashes, so the caller sees
    // them after the call. Either pointer may be null, and then nothing is kept for it.
    Status appendReceipt(ConsentReceipt& receipt, const std::string* text, const std::string* labels) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        appendLocked(receipt, text, labels);
        return Status();
    }
    // Removal and receipt share one lock, so no reader finds the value gone and its receipt still
    // missing. An absent key is no error: the receipt is appended all the same.
    Status removeValueWithReceipt(const std::string& key, ConsentReceipt& receipt) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        values.erase(key);
        appendLocked(receipt, nullptr, nullptr);
        return Status();
    }
    Status removeValueSetAtWithReceipt(const std::string& key, std::int64_t setAt, ConsentReceipt& receipt) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = values.find(key);
        // Check and removal stay under one lock, so the value cannot be replaced between them. On
        // a conflict neither the value nor the chain changes.
        if (found == values.end() || found->second.setAtMilliseconds != setAt) {
            return Status(Status::Code::Conflict, "changed meanwhile");
        }
        values.erase(found);
        appendLocked(receipt, nullptr, nullptr);
        return Status();
    }
    // An empty policy name selects every receipt. They come out in the order appended, which is
    // the order of the hash chain.
    Status readReceipts(const std::string& policyName, std::vector<ConsentReceipt>& found) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        found.clear();
        for (const ConsentReceipt& receipt : receipts) {
            if (policyName.empty() || receipt.policyName == policyName) {
                found.push_back(receipt);
            }
        }
        return Status();
    }
    Status readReceiptsAndTexts(std::vector<ConsentReceipt>& found,
                                std::vector<std::pair<std::string, std::string>>& kept) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Receipts and texts are copied under the same lock, so both belong to one state of the
        // store.
        found = receipts;
        kept.assign(texts.begin(), texts.end());
        return Status();
    }
    // Leaves bytes untouched when the hash is unknown, unlike readValue, which overwrites its
    // result.
    Status readConsentText(const std::string& sha256, std::string& bytes) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = texts.find(sha256);
        if (found == texts.end()) {
            return Status(Status::Code::NotFound, "");
        }
        bytes = found->second;
        return Status();
    }

private:
    // The caller must hold the mutex, since this reads the last receipt and then appends after it:
    // two appends at once could link to the same predecessor.
    void appendLocked(ConsentReceipt& receipt, const std::string* text, const std::string* labels)
    {
        // Set before the record is hashed, so the hash is taken of a receipt already linked. The
        // first receipt has no predecessor and gets 64 zeros, the length of a SHA-256 in hex; the
        // second gets the first one's recordHash.
        receipt.previousHash = receipts.empty() ? std::string(64, '0') : receipts.back().recordHash;
        receipt.recordHash = ConsentReceipt::sha256Hex(receipt.canonicalRecord());
        for (const std::string* kept : {text, labels}) {
            if (kept != nullptr) {
                // Keyed by its own hash, so a text shown for many receipts is kept once.
                texts[ConsentReceipt::sha256Hex(*kept)] = *kept;
            }
        }
        receipts.push_back(receipt);
    }

    // Guards the three containers below; every method that touches them locks it first.
    std::mutex mutex;
    std::map<std::string, StoredValue> values;
    std::vector<ConsentReceipt> receipts;
    std::map<std::string, std::string> texts;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: engine-host TEXTS_FOLDER\n";
        return 2;
    }
    MapStore own;
    consentry::engine::ConsentReceipts receipts(own, "engine-host", "1");
    consentry::engine::ConsentStore store(own, receipts);
    store.settings().setDataDirectory(argv[1]);
    // Declared after the store it points to, and so destroyed before it.
    consentry::hostkit::ScopedConfigurationManager install(&store);
    // Left empty: nobody types here, and the console is handed "Allow" below.
    std::istringstream input;
    std::ostringstream output;
    int failures = 0;
    {
        consentry::engine::ConsoleUserInterface console(input, output, store, receipts, std::string("Allow"),
                                                        [&](const std::string& message) {
                                                            std::cerr << message << "\n";
                                                            ++failures;
                                                        });
        std::string value;
        Consentry::getInstance()->requestAndWaitPolicyValue("UsageStatistics", value);
        std::cout << "UsageStatistics: " << value << std::endl;
        // Stopped while the console still exists, and before failures is read at the end.
        consentry::hostkit::defaultDispatcher().stop();
    }
    consentry::engine::ReceiptVerification verification;
    // A verification that ran is not enough: the chain must be intact and hold exactly one
    // receipt, so an empty chain fails too.
    const bool verified = receipts.verify(verification).ok() && verification.intact() && verification.receipts() == 1;
    std::cout << (verified ? "receipts verify" : "receipts do not verify") << std::endl;
    // The printed value does not affect the exit code; only reported failures and the verification
    // do.
    return failures == 0 && verified ? 0 : 1;
}
