// The demo's views of the consent receipts: a table for people, JSON lines
// for programs, and the check of decisions against their receipts.
#ifndef CONSENTRY_DEMO_HISTORY_H
#define CONSENTRY_DEMO_HISTORY_H

#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "consentry/engine/ConsentReceipts.h"
#include "consentry/engine/ReceiptCheck.h"

// One row per receipt, oldest first, every field made safe for a terminal
// (consentry/engine/TerminalText.h).
void printHistoryTable(std::ostream& out, const std::vector<consentry::engine::ConsentReceipt>& receipts,
                       const std::string& storePath);

// One JSON object per receipt and line. A text field that is not valid
// UTF-8 is an object {"base64": "..."} holding its bytes instead of a string.
void printHistoryJson(std::ostream& out, const std::vector<consentry::engine::ConsentReceipt>& receipts);

// A line per finding of the receipt check: what backs each decision, or
// what is wrong with it; a decision of `heldUnderAdministrator` is said to
// be the person's own, held under an administrator's value. True when every
// decision is backed and its text unchanged.
bool printHistoryCheck(std::ostream& out, const std::vector<consentry::engine::ReceiptFinding>& findings,
                       const std::set<std::string>& heldUnderAdministrator);

// One line: the chain intact, with its head; or the first receipt that is
// not, and why.
// The receipts in an auditor's format ("kantara" or "dpv"), one per line.
void printHistoryExport(std::ostream& out, const std::vector<consentry::engine::ConsentReceipt>& receipts,
                        const std::string& format);
void printHistoryVerification(std::ostream& out, const consentry::engine::ReceiptVerification& verification);

#endif
