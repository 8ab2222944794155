#include "History.h"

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
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// Well-formed UTF-8 (no overlong form, no surrogate, nothing past
// U+10FFFF) that reads back as the same bytes: Qt drops a byte order mark
// at the start, so text that starts with one is given as bytes.
bool isUtf8(const std::string& bytes)
{
    if (bytes.compare(0, 3, "\xef\xbb\xbf") == 0) {
        return false;
    }
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = at + bytes.size();
    while (at < end) {
        const unsigned char lead = *at++;
        if (lead < 0x80) {
            continue;
        }
        int more = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xbf;  // the range of the byte after the lead
        if (lead >= 0xc2 && lead <= 0xdf) {
            more = 1;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            more = 2;
            low = lead == 0xe0 ? 0xa0 : 0x80;
            high = lead == 0xed ? 0x9f : 0xbf;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            more = 3;
            low = lead == 0xf0 ? 0x90 : 0x80;
            high = lead == 0xf4 ? 0x8f : 0xbf;
        } else {
            return false;
        }
        if (end - at < more || *at < low || *at > high) {
            return false;
        }
        for (++at, --more; more > 0; --more, ++at) {
            if ((*at & 0xc0) != 0x80) {
                return false;
            }
        }
    }
    return true;
}

// A name or value as a terminal may show it.
std::string printable(const std::string& bytes)
{
    return consentry::engine::terminalSafe(bytes, consentry::engine::TerminalText::Field);
}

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
    return static_cast<std::size_t>(QString::fromUtf8(bytesOf(cell)).size());
}

// The rows a table holds before it fixes its columns' widths.
constexpr std::size_t rowsBeforeWidths = 1000;

// JSON written straight into a line, exactly as Qt's compact form writes the
// same values (keys in byte order; quote, backslash and control characters
// escaped, the rest as UTF-8), without building a document: a history of a
// million receipts is written at the speed it is read.
void appendJsonString(std::string& out, const std::string& utf8)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += hex[byte >> 4];
                    out += hex[byte & 0xf];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// A field kept as bytes: a string when it is UTF-8, else {"base64": ...}.
void appendJsonText(std::string& out, const std::string& bytes)
{
    if (isUtf8(bytes)) {
        appendJsonString(out, bytes);
        return;
    }
    out += "{\"base64\":";
    appendJsonString(out, bytesOf(bytes).toBase64().toStdString());
    out += '}';
}

// A field the store writes itself (a time, a hash, a name of ours): as Qt
// reads it, bytes that are not UTF-8 replaced.
void appendJsonPlain(std::string& out, const std::string& text)
{
    appendJsonString(out, isUtf8(text) ? text : QString::fromStdString(text).toStdString());
}

void appendReceiptJson(std::string& out, const ConsentReceipt& receipt)
{
    const auto field = [&out](const char* name) {
        out += out.empty() ? "{\"" : ",\"";
        out += name;
        out += "\":";
    };
    out.clear();
    field("actor");
    appendJsonPlain(out, receipt.actor);
    field("answer");
    appendJsonText(out, receipt.answer);
    field("application");
    appendJsonText(out, receipt.application);
    field("applicationVersion");
    appendJsonText(out, receipt.applicationVersion);
    field("choices");
    out += '[';
    for (std::size_t i = 0; i < receipt.choices.size(); ++i) {
        out += i == 0 ? "" : ",";
        appendJsonText(out, receipt.choices[i]);
    }
    out += ']';
    field("controller");
    appendJsonText(out, receipt.controller);
    field("controllerContact");
    appendJsonText(out, receipt.controllerContact);
    field("event");
    appendJsonPlain(out, receipt.event);
    field("jurisdiction");
    appendJsonText(out, receipt.jurisdiction);
    field("labelsSha256");
    appendJsonPlain(out, receipt.labelsSha256);
    field("language");
    appendJsonText(out, receipt.language);
    field("lifetime");
    appendJsonText(out, receipt.lifetime);
    field("method");
    appendJsonPlain(out, receipt.method);
    field("policy");
    appendJsonText(out, receipt.policyName);
    field("previousHash");
    appendJsonPlain(out, receipt.previousHash);
    field("purpose");
    appendJsonText(out, receipt.purpose);
    field("receiptId");
    appendJsonPlain(out, receipt.receiptId);
    field("recordHash");
    appendJsonPlain(out, receipt.recordHash);
    field("schemaVersion");
    out += std::to_string(receipt.recordVersion);
    field("textSha256");
    appendJsonPlain(out, receipt.textSha256);
    field("time");
    appendJsonPlain(out, receipt.time);
    out += '}';
}

}  // namespace

HistoryWriter::HistoryWriter(std::ostream& theOut, Form theForm, std::string theStorePath)
    : out(theOut), form(theForm), storePath(std::move(theStorePath))
{
    if (form == Form::Table) {
        rows.push_back(
            {"TIME (UTC)", "POLICY", "ANSWER", "EVENT", "HOW", "LANG", "CHOICES", "TEXT SHA-256", "LABELS SHA-256"});
    }
}

void HistoryWriter::add(const ConsentReceipt& receipt)
{
    any = true;
    const auto line = [this](const QJsonObject& object) {
        out << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString() << "\n";
    };
    switch (form) {
        case Form::Json:
            appendReceiptJson(jsonLine, receipt);
            out << jsonLine << "\n";
            return;
        case Form::Kantara:
            if (consentry::engine::hasKantaraReceipt(receipt)) {
                line(consentry::engine::kantaraReceipt(receipt));
            }
            return;
        case Form::Dpv:
            line(consentry::engine::dpvConsentRecord(receipt));
            return;
        case Form::Table:
            break;
    }
    // A database is outside input: every field is shown safely.
    const auto orDash = [](const std::string& text) {
        return text.empty() ? std::string("-") : text;
    };
    rows.push_back(
        {printable(receipt.time), printable(receipt.policyName), orDash(printable(receipt.answer)),
         orDash(printable(receipt.event)) + (receipt.lifetime.empty() ? "" : " (" + printable(receipt.lifetime) + ")"),
         printable(receipt.method), orDash(printable(receipt.language)), orDash(joinedChoices(receipt.choices)),
         receipt.textSha256.empty() ? "-" : printable(receipt.textSha256.substr(0, 16)) + "…",
         receipt.labelsSha256.empty() ? "-" : printable(receipt.labelsSha256.substr(0, 16)) + "…"});
    if (rows.size() >= rowsBeforeWidths) {
        flushTable();
    }
}

void HistoryWriter::flushTable()
{
    if (widths.empty()) {
        for (const auto& row : rows) {
            widths.resize(std::max(widths.size(), row.size()));
            for (std::size_t i = 0; i < row.size(); ++i) {
                widths[i] = std::max(widths[i], shownWidth(row[i]));
            }
        }
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) {
                line += std::string(widths[i] - std::min(widths[i], shownWidth(row[i])) + 2, ' ');
            }
        }
        out << line << "\n";
    }
    rows.clear();
}

void HistoryWriter::finish()
{
    if (form != Form::Table) {
        return;
    }
    if (!any) {
        out << "(no consent receipts in " << storePath << ")\n";
        return;
    }
    flushTable();
}

namespace {

std::string whenOf(const ConsentReceipt& receipt)
{
    return " (" + printable(receipt.method) + ", " +
           (receipt.language.empty() ? "" : printable(receipt.language) + ", ") + printable(receipt.time) + ")";
}

}  // namespace

bool printHistoryFinding(std::ostream& out, const consentry::engine::ReceiptFinding& finding,
                         const std::set<std::string>& heldUnderAdministrator)
{
    using Kind = consentry::engine::ReceiptFinding::Kind;
    const std::string shown = printable(finding.policyName()) + ": " + printable(finding.value());
    const bool clean = finding.kind() == Kind::Backed;
    if (finding.kind() == Kind::GivenNotStored && finding.receipt()) {
        out << printable(finding.policyName()) << ": consent given (" << printable(finding.receipt()->answer)
            << whenOf(*finding.receipt()) << ") but no decision is stored: it never took effect\n";
        return clean;
    }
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

void printHistoryVerification(std::ostream& out, const consentry::engine::ReceiptVerification& verification)
{
    if (verification.intact()) {
        out << "intact: " << verification.receipts() << " receipt(s) chained, " << verification.texts()
            << " kept text(s) (consent texts and labels) match their hashes; chain head " << verification.head()
            << "\n";
    } else if (verification.position() == 0) {
        out << "not intact: " << printable(verification.problem()) << "\n";
    } else {
        out << "not intact: receipt " << verification.position() << " (" << printable(verification.receiptId())
            << "): " << printable(verification.problem()) << "\n";
    }
    for (const std::string& warning : verification.warnings()) {
        out << "warning: " << printable(warning) << "\n";
    }
}
