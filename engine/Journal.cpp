/*
 * Writes entries to the systemd journal, one for each receipt passed to sendReceipt(), which
 * builds a readable message and a set of named fields and hands both to send(). Entries go out
 * unless the program has switched them off with setEnabled() or the environment has. The functions
 * return false rather than throw when the journal is off or does not take an entry, so a caller
 * can carry on without it.
 */
#include "consentry/engine/Journal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include "consentry/engine/TerminalText.h"

namespace consentry::engine::journal {

namespace {

// Relaxed order is enough for this flag, since no other data is published through it.
std::atomic<bool> turnedOn{true};

bool offInTheEnvironment()
{
    // Read once, at the first call that gets here, and kept: a later change of the variable has no
    // effect. Just the exact text "off" counts, so "OFF" or "0" leave the journal on.
    static const bool off = [] {
        const char* said = std::getenv("CONSENTRY_JOURNAL");
        return said != nullptr && std::strcmp(said, "off") == 0;
    }();
    return off;
}

// The journal's rule for a field's name.
bool isFieldName(const std::string& name)
{
    // At most 64 bytes, with no leading underscore or digit. The journal keeps names with a
    // leading underscore for fields it adds itself.
    if (name.empty() || name.size() > 64 || name[0] == '_' || (name[0] >= '0' && name[0] <= '9')) {
        return false;
    }
    for (const char c : name) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
            return false;
        }
    }
    return true;
}

}  // namespace

const char* messageIdFor(const std::string& event)
{
    if (event == events::given) {
        return messageIds::given;
    }
    if (event == events::refused) {
        return messageIds::refused;
    }
    if (event == events::dismissed) {
        return messageIds::dismissed;
    }
    if (event == events::withdrawn) {
        return messageIds::withdrawn;
    }
    if (event == events::expired) {
        return messageIds::expired;
    }
    if (event == events::notApplied) {
        return messageIds::notApplied;
    }
    // An event that matches none of the above still gets an identifier.
    return messageIds::answered;
}

void setEnabled(bool enabled)
{
    turnedOn.store(enabled, std::memory_order_relaxed);
}

bool enabled()
{
    // Both must allow it: setEnabled(true) does not override the environment.
    return turnedOn.load(std::memory_order_relaxed) && !offInTheEnvironment();
}

bool send(const std::string& messageId, int priority, const std::string& message, const std::vector<Field>& fields)
{
    if (!enabled()) {
        return false;
    }
    // Each field as NAME=bytes, whatever the bytes hold: the native
    // protocol carries newlines and NULs in a value.
    std::vector<std::string> lines;
    lines.reserve(fields.size() + 3);
    lines.push_back("MESSAGE=" + message);
    lines.push_back("MESSAGE_ID=" + messageId);
    lines.push_back("PRIORITY=" + std::to_string(priority));
    for (const Field& field : fields) {
        // One bad name drops the whole entry, so that it is not stored with a field missing.
        if (!isFieldName(field.name)) {
            return false;
        }
        lines.push_back(field.name + "=" + field.value);
    }
    std::vector<iovec> parts(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Points into the strings without copying them, so lines must stay unchanged until the
        // call below is done.
        parts[i].iov_base = lines[i].data();
        parts[i].iov_len = lines[i].size();
    }
    return sd_journal_sendv(parts.data(), static_cast<int>(parts.size())) >= 0;
}

bool sendReceipt(const ConsentReceipt& receipt)
{
    // The message is meant for display and gets the escaped text; the fields further down carry
    // the receipt's bytes as they are, so that they can be matched exactly.
    const auto shown = [](const std::string& bytes) {
        return terminalSafe(bytes, TerminalText::Field);
    };
    std::string message =
        "consentry: " + shown(receipt.application) + ": " + shown(receipt.policyName) + ": " + receipt.event;
    if (!receipt.answer.empty()) {
        message += " (" + shown(receipt.answer) + ")";
    }
    return send(messageIdFor(receipt.event), LOG_INFO, message,
                {{"CONSENTRY_APPLICATION", receipt.application},
                 {"CONSENTRY_POLICY", receipt.policyName},
                 {"CONSENTRY_EVENT", receipt.event},
                 {"CONSENTRY_ANSWER", receipt.answer},
                 {"CONSENTRY_RECEIPT_ID", receipt.receiptId},
                 {"CONSENTRY_TEXT_SHA256", receipt.textSha256},
                 {"CONSENTRY_RECORD_HASH", receipt.recordHash}});
}

}  // namespace consentry::engine::journal
