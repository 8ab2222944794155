// The demo's views of the consent receipts: a table for people, JSON lines
// for programs, and the check of decisions against their receipts.
#ifndef CONSENTRY_DEMO_HISTORY_H
#define CONSENTRY_DEMO_HISTORY_H

#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/ReceiptCheck.h"
#include "consentry/engine/ReceiptExport.h"

// Writes the receipts as they are read, in one of the history views,
// holding no more than a screenful, so that a history of any length is
// shown in bounded memory:
// - Table: one row per receipt, every field made safe for a terminal
//   (consentry/engine/TerminalText.h); the columns are as wide as the first
//   rows need (a longer value later pushes its line along);
// - Json: one JSON object per receipt and line; a text field that is not
//   valid UTF-8 is an object {"base64": "..."} holding its bytes instead;
// - Kantara, Dpv: the auditors' formats (ReceiptExport.h), one per line
//   (Kantara: consents given only).
// The uses (history --uses) are written the same way, Table or Json.
class HistoryWriter {
public:
    enum class Form { Table, Json, Kantara, Dpv };
    enum class Records { Receipts, Uses };
    HistoryWriter(std::ostream& out, Form form, std::string storePath, Records records = Records::Receipts,
                  consentry::engine::ProcessingFacts processing = {});
    // A use's destination, a recipient of its receipt's DPV record: given
    // before the receipts.
    void addRecipient(const consentry::engine::ConsentUse& use);
    void add(const consentry::engine::ConsentReceipt& receipt);
    void add(const consentry::engine::ConsentUse& use);
    // The table's last rows, or that there were none; for Kantara, the
    // receipts left out for lack of what the format requires, and for DPV
    // the fields the records lack, on standard error.
    void finish();
    // How many receipts an export left out (Kantara: a party the host did
    // not name).
    std::size_t left() const { return leftOut; }
    // Whether the DPV records lack a field the DPV guide requires.
    bool incomplete() const { return dpv && !dpv->gaps().empty(); }

private:
    void flushTable();

    std::ostream& out;
    const Form form;
    const std::string storePath;
    const Records records;
    std::vector<std::vector<std::string>> rows;  // the table's rows not yet written
    std::vector<std::size_t> widths;             // fixed once the first rows are written
    std::string jsonLine;                        // reused, line after line
    bool any = false;
    std::size_t leftOut = 0;
    std::set<std::string> kantaraGaps;
    std::unique_ptr<consentry::engine::DpvRecords> dpv;
};

// The line of one finding of the receipt check: what backs a decision, or
// what is wrong with it; a decision of `heldUnderAdministrator` is said to
// be the person's own, held under an administrator's value. True when the
// decision is backed and its text unchanged.
bool printHistoryFinding(std::ostream& out, const consentry::engine::ReceiptFinding& finding,
                         const std::set<std::string>& heldUnderAdministrator);

// The line of one finding of the uses' check.
void printUseFinding(std::ostream& out, const consentry::engine::UseFinding& finding);

// One line: the chain intact, with its head; or the first receipt that is
// not, and why.
void printHistoryVerification(std::ostream& out, const consentry::engine::ReceiptVerification& verification);

#endif
