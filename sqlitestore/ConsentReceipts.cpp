#include "ConsentReceipts.h"

#include <chrono>
#include <ctime>
#include <initializer_list>

#include <QByteArray>
#include <QCryptographicHash>
#include <boost/shared_ptr.hpp>

#include "HostKit.h"
#include "LocalMessage.h"
#include "PolicyEntityPayload.h"
#include "SqliteConfigurationManager.h"
#include "SqliteSupport.h"

namespace hostkit {

using namespace sqlite_support;

namespace {

std::string utcNow()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(milliseconds));
    return text;
}

// Choices are kept NUL-separated: the offered values, in order.
std::string joined(const std::vector<std::string>& choices)
{
    std::string bytes;
    for (std::size_t i = 0; i < choices.size(); ++i) {
        bytes += (i == 0 ? "" : std::string(1, '\0')) + choices[i];
    }
    return bytes;
}

std::vector<std::string> split(const std::string& bytes)
{
    std::vector<std::string> choices;
    if (bytes.empty()) {
        return choices;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t end = bytes.find('\0', start);
        choices.push_back(bytes.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            return choices;
        }
        start = end + 1;
    }
}

}  // namespace

ConsentReceipts::ConsentReceipts(SqliteConfigurationManager& theStore, std::string theApplication,
                                 std::string theApplicationVersion)
    : store(theStore), application(std::move(theApplication)), applicationVersion(std::move(theApplicationVersion))
{
}

std::string ConsentReceipts::sha256Hex(const std::string& bytes)
{
    return QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                    QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

int ConsentReceipts::answer(const LocalMessage& request, const std::string& answer,
                            const std::vector<std::string>& choices, const std::string& method,
                            const std::string& language)
{
    const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(request.getPayload());
    if (!payload) {
        std::lock_guard<std::mutex> lock(store.mutex);
        store.error = "not a consent request: no policy payload";
        return 1;
    }
    ConsentReceipt receipt;
    receipt.policyName = payload->getPolicyName();
    receipt.language = language;
    receipt.textSha256 = sha256Hex(payload->getMessageText());
    receipt.choices = choices;
    receipt.answer = answer;
    receipt.method = method;
    if (record(std::move(receipt)) != 0) {
        return 1;
    }
    return postConsentAnswer(request, answer) == 0 ? 0 : 2;
}

int ConsentReceipts::record(ConsentReceipt receipt)
{
    receipt.time = utcNow();
    receipt.application = application;
    receipt.applicationVersion = applicationVersion;
    std::lock_guard<std::mutex> lock(store.mutex);
    if (!store.database) {
        store.error = "cannot write " + store.filePath + ": opened read-only";
        return 1;
    }
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(store.database,
                           "INSERT INTO receipts (time, policy, language, text_sha256, choices, answer, method, "
                           "application, application_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                           -1, &insert, nullptr) != SQLITE_OK) {
        store.noteError("cannot write a receipt to");
        return 1;
    }
    const std::string choices = joined(receipt.choices);
    int index = 0;
    for (const std::string* field : std::initializer_list<const std::string*>{&receipt.time, &receipt.policyName, &receipt.language, &receipt.textSha256,
                                     &choices, &receipt.answer, &receipt.method, &receipt.application,
                                     &receipt.applicationVersion}) {
        bindBytes(insert, ++index, *field);
    }
    const bool done = sqlite3_step(insert) == SQLITE_DONE;
    if (!done) {
        store.noteError("cannot write a receipt to");
    }
    sqlite3_finalize(insert);
    return done ? 0 : 1;
}

int ConsentReceipts::history(const std::string& policyName, std::vector<ConsentReceipt>& receipts) const
{
    receipts.clear();
    std::lock_guard<std::mutex> lock(store.mutex);
    if (!store.database) {
        return 0;
    }
    long long tables = 0;
    std::string message;
    if (!queryInteger(store.database, "SELECT count(*) FROM sqlite_schema WHERE name = 'receipts'", tables,
                      message)) {
        store.error = "cannot read " + store.filePath + ": " + message;
        return 2;
    }
    if (tables == 0) {
        return 0;
    }
    sqlite3_stmt* select = nullptr;
    const char* sql = policyName.empty()
                          ? "SELECT time, policy, language, text_sha256, choices, answer, method, application, "
                            "application_version FROM receipts ORDER BY id"
                          : "SELECT time, policy, language, text_sha256, choices, answer, method, application, "
                            "application_version FROM receipts WHERE policy = ?1 ORDER BY id";
    if (sqlite3_prepare_v2(store.database, sql, -1, &select, nullptr) != SQLITE_OK) {
        store.noteError("cannot read");
        return 2;
    }
    if (!policyName.empty()) {
        bindBytes(select, 1, policyName);
    }
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(select)) == SQLITE_ROW) {
        ConsentReceipt receipt;
        receipt.time = columnBytes(select, 0);
        receipt.policyName = columnBytes(select, 1);
        receipt.language = columnBytes(select, 2);
        receipt.textSha256 = columnBytes(select, 3);
        receipt.choices = split(columnBytes(select, 4));
        receipt.answer = columnBytes(select, 5);
        receipt.method = columnBytes(select, 6);
        receipt.application = columnBytes(select, 7);
        receipt.applicationVersion = columnBytes(select, 8);
        receipts.push_back(std::move(receipt));
    }
    if (result != SQLITE_DONE) {
        store.noteError("cannot read");
        receipts.clear();
    }
    sqlite3_finalize(select);
    return result == SQLITE_DONE ? 0 : 2;
}

std::string ConsentReceipts::lastError() const
{
    return store.lastError();
}

}  // namespace hostkit
