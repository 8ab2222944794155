/*
 * Prints stored consent receipts and recorded uses, either as one JSON line per record or as a
 * table with aligned columns, and puts the results of checking them into words. A HistoryWriter
 * takes one record at a time through add(): the JSON forms print at once through the shared buffer
 * jsonLine, while the table collects rows and prints them in batches, so finish() must follow the
 * last record. The print functions further down keep no state: each turns one finding or
 * verification into text, and printHistoryFinding() also gives a verdict.
 */
#include "History.h"

#include <iostream>

#include <algorithm>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "consentry/engine/ReceiptExport.h"
#include "consentry/engine/TerminalText.h"

namespace {

using consentry::engine::ConsentReceipt;

QByteArray bytesOf(const std::string& text)
{
    // The explicit length keeps NUL bytes inside the text; without it the copy would stop at the
    // first one.
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// A name or value as a terminal may show it.
std::string printable(const std::string& bytes)
{
    return consentry::engine::terminalSafe(bytes, consentry::engine::TerminalText::Field);
}

// An empty list gives an empty string, which the table then shows as "-".
std::string joinedChoices(const std::vector<std::string>& choices)
{
    std::string text;
    for (const std::string& choice : choices) {
        text += (text.empty() ? "" : ",") + printable(choice);
    }
    return text;
}

// Columns padded by characters, not bytes, so that "ä" takes one place.
std::size_t shownWidth(const std::string& cell)
{
    // Counts UTF-16 units after decoding: the "…" that ends a shortened hash is three bytes in
    // UTF-8 but one unit here, so it takes one place.
    return static_cast<std::size_t>(QString::fromUtf8(bytesOf(cell)).size());
}

// The rows a table holds before it fixes its columns' widths.
constexpr std::size_t rowsBeforeWidths = 1000;

}  // namespace

HistoryWriter::HistoryWriter(std::ostream& theOut, Form theForm, std::string theStorePath, Records theRecords,
                             consentry::engine::ProcessingFacts processing)
    : out(theOut), form(theForm), storePath(std::move(theStorePath)), records(theRecords)
{
    // dpv is set in this form alone: add() uses it unchecked under Form::Dpv, and addRecipient()
    // takes a null pointer to mean there is nothing to collect.
    if (form == Form::Dpv) {
        dpv = std::make_unique<consentry::engine::DpvRecords>(std::move(processing));
    }
    // The header is an ordinary first row, so it counts towards the column widths and gives the
    // table its full number of columns: eight for uses, nine for receipts, matching the cells that
    // the two add() functions build.
    if (form == Form::Table && records == Records::Uses) {
        rows.push_back({"TIME (UTC)", "POLICY", "TAG", "TO", "BYTES", "UNDER", "RECEIPT", "PAYLOAD SHA-256"});
    } else if (form == Form::Table) {
        rows.push_back(
            {"TIME (UTC)", "POLICY", "ANSWER", "EVENT", "HOW", "LANG", "CHOICES", "TEXT SHA-256", "LABELS SHA-256"});
    }
}

void HistoryWriter::add(const ConsentReceipt& receipt)
{
    // Set apart from rows, because rows holds the header before any record arrives and is empty
    // again after a flush; neither tells finish() whether something was added.
    any = true;
    switch (form) {
        case Form::Json:
            consentry::engine::writeReceiptJson(jsonLine, receipt);
            out << jsonLine << "\n";
            return;
        case Form::Kantara:
            if (!consentry::engine::hasKantaraReceipt(receipt)) {
                // Skipped without being counted in leftOut, so finish() reports only receipts that
                // could have been exported but for their gaps.
                return;
            }
            if (const std::vector<std::string> gaps = consentry::engine::kantaraGaps(receipt); !gaps.empty()) {
                // Said once, at the end: the parties only the host can name.
                for (const std::string& gap : gaps) {
                    kantaraGaps.insert(gap);
                }
                // Counts receipts, not gaps: a receipt with three gaps adds one here.
                ++leftOut;
                return;
            }
            consentry::engine::writeKantaraJson(jsonLine, receipt);
            out << jsonLine << "\n";
            return;
        case Form::Dpv:
            dpv->write(jsonLine, receipt);
            out << jsonLine << "\n";
            return;
        case Form::Table:
            break;
    }
    // A database is outside input: every field is shown safely.
    const auto orDash = [](const std::string& text) {
        return text.empty() ? std::string("-") : text;
    };
    // The cells follow the header's order. A lifetime is put in brackets after the event, and a
    // hash is cut to its first 16 characters with "…" to mark the cut; an empty hash becomes "-"
    // with no mark.
    rows.push_back(
        {printable(receipt.time), printable(receipt.policyName), orDash(printable(receipt.answer)),
         orDash(printable(receipt.event)) + (receipt.lifetime.empty() ? "" : " (" + printable(receipt.lifetime) + ")"),
         printable(receipt.method), orDash(printable(receipt.language)), orDash(joinedChoices(receipt.choices)),
         receipt.textSha256.empty() ? "-" : printable(receipt.textSha256.substr(0, 16)) + "…",
         receipt.labelsSha256.empty() ? "-" : printable(receipt.labelsSha256.substr(0, 16)) + "…"});
    // The header is one of the 1000 rows, so the first batch goes out with the 999th record.
    // Flushing here bounds the memory a long history takes.
    if (rows.size() >= rowsBeforeWidths) {
        flushTable();
    }
}

// Call this before add() gets the receipt that the use names: add() prints the receipt's line at
// once, so a recipient named later cannot appear in it.
void HistoryWriter::addRecipient(const consentry::engine::ConsentUse& use)
{
    if (dpv) {
        dpv->addRecipient(use.receiptId, use.destination);
    }
}

void HistoryWriter::add(const consentry::engine::ConsentUse& use)
{
    any = true;
    // Uses have a single JSON shape, so every form but the table writes the same line here.
    if (form != Form::Table) {
        consentry::engine::writeUseJson(jsonLine, use);
        out << jsonLine << "\n";
        return;
    }
    if (use.isPruning()) {
        // A pruning has two cells, the time and a sentence running across the other columns.
        // flushTable() recognises it by that cell count, so an ordinary row must have more than
        // two.
        rows.push_back({printable(use.time), "(pruned: " + std::to_string(use.dropped) + " use(s) dated before " +
                                                 printable(use.keptFrom) + ")"});
    } else {
        const auto orDash = [](const std::string& text) {
            return text.empty() ? std::string("-") : text;
        };
        rows.push_back({printable(use.time), printable(use.policyName), orDash(printable(use.tag)),
                        printable(use.destination), std::to_string(use.bytes), printable(use.basis),
                        orDash(printable(use.receiptId)),
                        use.payloadSha256.empty() ? "-" : printable(use.payloadSha256.substr(0, 16)) + "…"});
    }
    if (rows.size() >= rowsBeforeWidths) {
        flushTable();
    }
}

void HistoryWriter::flushTable()
{
    // Widths are measured on the first batch only and then stay, since lines already printed
    // cannot be realigned. Longer cells in later batches push their own line to the right.
    if (widths.empty()) {
        for (const auto& row : rows) {
            widths.resize(std::max(widths.size(), row.size()));
            // A row of one cell past the first (a pruning) sets no width.
            for (std::size_t i = 0; i < row.size() && (row.size() > 2 || i == 0); ++i) {
                widths[i] = std::max(widths[i], shownWidth(row[i]));
            }
        }
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) {
                // Pads to the column's width plus two spaces: in a column of width 10, a cell of 6
                // gets 4 + 2 = 6 spaces, and one of 13 gets 0 + 2. Without std::min the unsigned
                // subtraction would wrap round to a huge count for the longer cell.
                line += std::string(widths[i] - std::min(widths[i], shownWidth(row[i])) + 2, ' ');
            }
        }
        out << line << "\n";
    }
    // Clearing the rows but not the widths is what prints the header once and keeps later batches
    // in the same columns.
    rows.clear();
}

void HistoryWriter::finish()
{
    // These notes go to standard error, so the exported lines on standard output stay pure JSON.
    if (leftOut > 0) {
        std::string named;
        for (const std::string& gap : kantaraGaps) {
            named += (named.empty() ? "" : ", ") + gap;
        }
        std::cerr << "consentry-demo: " << leftOut
                  << " given consent(s) not exported: a Kantara receipt requires what they do not say (" << named
                  << "); a host names its controller, contact and jurisdiction in its host file\n";
    }
    // The gaps are read through dpv without a check, so incomplete() may be true only when the
    // form is Dpv.
    if (incomplete()) {
        std::string named;
        for (const std::string& gap : dpv->gaps()) {
            named += (named.empty() ? "" : ", ") + gap;
        }
        std::cerr << "consentry-demo: the DPV records lack what a consent record requires and nothing recorded says ("
                  << named
                  << "): they are written without it; a host states them in its host file (what it processes"
                     " under \"processing\", who asks and where in its other members)\n";
    }
    if (form != Form::Table) {
        return;
    }
    if (!any) {
        out << (records == Records::Uses ? "(no uses recorded in " : "(no consent receipts in ") << storePath << ")\n";
        return;
    }
    // Prints what the last full batch left over; with nothing left it prints nothing.
    flushTable();
}

namespace {

// Starts with a space so that it can follow a word directly, and drops the language together with
// its comma when none was recorded.
std::string whenOf(const ConsentReceipt& receipt)
{
    return " (" + printable(receipt.method) + ", " +
           (receipt.language.empty() ? "" : printable(receipt.language) + ", ") + printable(receipt.time) + ")";
}

}  // namespace

// True only for a Backed finding. The extra lines on later answers and on the administrator's
// value do not change the result.
bool printHistoryFinding(std::ostream& out, const consentry::engine::ReceiptFinding& finding,
                         const std::set<std::string>& heldUnderAdministrator)
{
    using Kind = consentry::engine::ReceiptFinding::Kind;
    const std::string shown = printable(finding.policyName()) + ": " + printable(finding.value());
    const bool clean = finding.kind() == Kind::Backed;
    // Handled before the rest because no decision is stored, so the "policy: value" wording used
    // below would not fit.
    if (finding.kind() == Kind::GivenNotStored && finding.receipt()) {
        out << printable(finding.policyName()) << ": consent given (" << printable(finding.receipt()->answer)
            << whenOf(*finding.receipt()) << ") but no decision is stored: it never took effect\n";
        return clean;
    }
    // Also catches any other kind that comes without a receipt, which makes the dereference below
    // valid.
    if (finding.kind() == Kind::NoReceipt || !finding.receipt()) {
        out << shown << " has no consent receipt";
        if (finding.lastWithdrawal()) {
            out << " since it was withdrawn" << whenOf(*finding.lastWithdrawal());
        }
        out << "\n";
        return clean;
    }
    const ConsentReceipt& receipt = *finding.receipt();
    switch (finding.kind()) {
        case Kind::LatestAnsweredOther:
            out << shown << " has no consent receipt: the latest one answered " << printable(receipt.answer)
                << whenOf(receipt) << "\n";
            break;
        case Kind::TextUnreadable:
            out << shown << " was answered on a consent text that can no longer be read" << whenOf(receipt) << "\n";
            break;
        case Kind::TextChanged:
            out << shown << " was answered on a consent text that has changed since" << whenOf(receipt) << "\n";
            break;
        case Kind::LabelsChanged:
            out << shown << " was answered on choices whose labels read differently now" << whenOf(receipt) << "\n";
            break;
        // NoReceipt has already returned above, so only Backed gets here.
        case Kind::NoReceipt:
        case Kind::Backed:
            out << shown << ", receipt" << whenOf(receipt) << ", consent text unchanged\n";
            break;
        case Kind::GivenNotStored:
            break;  // said above
    }
    // Softer: answers given later that were not what got stored.
    for (const ConsentReceipt& later : finding.laterOtherAnswers()) {
        out << "  later answered " << printable(later.answer) << whenOf(later) << ", not stored\n";
    }
    if (heldUnderAdministrator.count(finding.policyName()) != 0) {
        out << "  (your own decision, held under your administrator's value: it applies again once that "
               "goes)\n";
    }
    return clean;
}

void printUseFinding(std::ostream& out, const consentry::engine::UseFinding& finding)
{
    const consentry::engine::ConsentUse& use = finding.use();
    // Built before the switch for the two kinds that speak of a withdrawal. When the withdrawal's
    // own receipt is gone, the text falls back on the receipt id that the use names.
    const std::string withdrawal =
        finding.withdrawal() ? printable(finding.withdrawal()->event) + " " + printable(finding.withdrawal()->time)
                             : "withdrawn (its receipt " + printable(use.receiptId) + " is not kept)";
    using Kind = consentry::engine::UseFinding::Kind;
    const std::string what = printable(use.policyName) + ": a use (" + printable(use.time) + ", " +
                             std::to_string(use.bytes) + " byte(s) to " + printable(use.destination) + ")";
    switch (finding.kind()) {
        case Kind::LostRace:
            out << what << " was recorded after its consent was " << withdrawal
                << ": it lost the race with that decision\n";
            break;
        // One finding stands for a whole run of uses: the count covers them all, and the use shown
        // is the last.
        case Kind::ContinuedAfterWithdrawal:
            out << printable(use.policyName) << ": " << finding.uses() << " use(s) dated after its consent was "
                << withdrawal << ", the last " << printable(use.time) << ": uses continue with no consent\n";
            break;
        case Kind::NoSuchReceipt:
            out << what << " names the receipt " << printable(use.receiptId)
                << ", which the store does not hold before it\n";
            break;
        case Kind::OtherPolicy:
            out << what << " names the receipt " << printable(use.receiptId) << " of another policy\n";
            break;
        case Kind::NotAConsent:
            out << what << " names the receipt " << printable(use.receiptId)
                << ", which gave no consent (refused, withdrawn, dismissed or expired)\n";
            break;
        case Kind::Superseded:
            // Tests withdrawal() itself instead of using the text built above, whose fallback says
            // "withdrawn", while here the consent may have been replaced or its decision removed.
            out << what << " names the consent " << printable(use.receiptId) << ", which was no longer in force: "
                << (finding.withdrawal() ? "the receipt " + printable(finding.withdrawal()->receiptId) + " (" +
                                               printable(finding.withdrawal()->event) + ") had taken its place"
                                         : std::string("the decision was gone"))
                << "\n";
            break;
        case Kind::NoReceipt:
            out << what << " was recorded under a decision with no receipt: nothing shows the person gave it\n";
            break;
    }
}

void printHistoryVerification(std::ostream& out, const consentry::engine::ReceiptVerification& verification)
{
    // From here the message gets as exact as the result allows: position 0 points at no record, a
    // position without a receipt id is called a record, and one with an id is named as a receipt.
    if (verification.intact()) {
        out << "intact: " << verification.receipts() << " receipt(s)"
            << (verification.uses() > 0 ? " and " + std::to_string(verification.uses()) + " use record(s)" : "")
            << " chained, " << verification.texts()
            << " kept text(s) (consent texts and labels) match their hashes; chain head " << verification.head()
            << "\n";
    } else if (verification.position() == 0) {
        out << "not intact: " << printable(verification.problem()) << "\n";
    } else if (verification.receiptId().empty()) {
        out << "not intact: record " << verification.position() << ": " << printable(verification.problem()) << "\n";
    } else {
        out << "not intact: receipt " << verification.position() << " (" << printable(verification.receiptId())
            << "): " << printable(verification.problem()) << "\n";
    }
    // Warnings follow either outcome, so an intact history can still carry some.
    for (const std::string& warning : verification.warnings()) {
        out << "warning: " << printable(warning) << "\n";
    }
}
