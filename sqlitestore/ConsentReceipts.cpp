#include "consentry/sqlitestore/ConsentReceipts.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include <QByteArray>
#include <QCryptographicHash>
#include <boost/shared_ptr.hpp>

#include "BusHelpers.h"
#include "LocalMessage.h"
#include "PolicyEntityPayload.h"
#include "consentry/sqlitestore/SqliteConfigurationManager.h"

namespace sqlitestore {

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

}  // namespace

ConsentReceipts::ConsentReceipts(SqliteConfigurationManager& theStore, std::string theApplication,
                                 std::string theApplicationVersion)
    : store(theStore), application(std::move(theApplication)), applicationVersion(std::move(theApplicationVersion))
{}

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
        std::lock_guard<std::mutex> lock(mutex);
        error = "not a consent request: no policy payload";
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
    return consentry::postConsentAnswer(request, answer) == 0 ? 0 : 2;
}

int ConsentReceipts::record(ConsentReceipt receipt)
{
    receipt.time = utcNow();
    receipt.application = application;
    receipt.applicationVersion = applicationVersion;
    const int result = store.appendReceipt(receipt);
    std::lock_guard<std::mutex> lock(mutex);
    error = result == 0 ? std::string() : store.lastError();
    return result;
}

int ConsentReceipts::history(const std::string& policyName, std::vector<ConsentReceipt>& receipts) const
{
    const int result = store.receipts(policyName, receipts);
    std::lock_guard<std::mutex> lock(mutex);
    error = result == 0 ? std::string() : store.lastError();
    return result;
}

std::string ConsentReceipts::lastError() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return error;
}

}  // namespace sqlitestore
