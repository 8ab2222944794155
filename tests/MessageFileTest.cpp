// Finding and reading consent message files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include <gmock/gmock.h>

#include "ServiceFixture.h"
#include "consentry/engine/ReceiptCheck.h"

namespace testing_host {
namespace {

// Checks that ConsentryPrivateAccess builds the right path for a policy's message file and returns
// its bytes, judging the return code, the text and the exact log lines together. Most tests run a
// table of rows in one loop, so the logger is cleared where a row must be judged by its own lines.
// The placement and odd-file tests put the same files to the reader from consentTextsIn, rooted at
// the same directory, and send refused names through requestPolicyValue to see that nothing is
// posted. Files, store and dispatcher belong to the fixture, so what one row leaves there is still
// present for the next.
class MessageFileTest : public testing_host::ServiceTest {};

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The matchers compare whole lines in order, so new wording in the service has to be repeated
// here.
const char* const dataPathLine = "CONSENTRY: Error retrieving DataPath. Using hardcoded default (./)";
const char* const languageLine = "CONSENTRY: Error retrieving agent language.";
const char* const refusedLine = "CONSENTRY: Refusing to read a message file outside the message directory.";
const char* const unreadableLine = "CONSENTRY: Policy message could not be read";

// A null member leaves its key out of the row's store, which is what makes the read fail. An empty
// string is a value that was read: "" as data path gives "locale/de/X.msg" and no log line, while
// null gives "./locale/en/X.msg" and one line.
struct FilenameCase {
    const char* label;
    const char* dataPath;  // null: the read is refused
    const char* language;  // null: the read is refused
    std::string name;
    std::string expected;
    std::vector<std::string> lines;
};

TEST_F(MessageFileTest, FilenameJoinsDataPathLanguageAndNameWithItsFallbacks)
{
    const FilenameCase cases[] = {
        {"plain", "/data/", "en", "UsageStatistics", "/data/locale/en/UsageStatistics.msg", {}},
        {"no separator after data path", "/data", "en", "X", "/datalocale/en/X.msg", {}},
        {"empty data path", "", "de", "X", "locale/de/X.msg", {}},
        {"backslashes kept", "C:\\data\\", "en", "X", "C:\\data\\locale/en/X.msg", {}},
        {"name with slashes", "/d/", "en", "Network/Proxy", "/d/locale/en/Network/Proxy.msg", {}},
        {"data path unreadable", nullptr, "en", "X", "./locale/en/X.msg", {dataPathLine}},
        {"language unreadable", "/d/", nullptr, "X", "/d/locale//X.msg", {languageLine}},
        {"both unreadable, data path first", nullptr, nullptr, "X", "./locale//X.msg", {dataPathLine, languageLine}},
    };
    for (const FilenameCase& row : cases) {
        SCOPED_TRACE(row.label);
        FakeStore rowStore;
        consentry::hostkit::ScopedConfigurationManager install(&rowStore);
        if (row.dataPath != nullptr) {
            rowStore.put("Directories/DataPath", row.dataPath);
        }
        if (row.language != nullptr) {
            rowStore.put("Locale/Language", row.language);
        }
        serviceLogger().clear();
        EXPECT_EQ(ConsentryPrivateAccess::getPolicyFilename(row.name), row.expected);
        EXPECT_THAT(logged(), ElementsAreArray(row.lines));
    }
}

struct BytesCase {
    const char* label;
    std::string fileBytes;
    std::string consentText;
};

TEST_F(MessageFileTest, ConsentTextIsTheFileBytesBeforeTheFirstNul)
{
    const BytesCase cases[] = {
        {"plain text", "Share anonymous usage statistics?", "Share anonymous usage statistics?"},
        {"empty file", "", ""},
        {"CR LF kept", "first\r\nsecond\r\n", "first\r\nsecond\r\n"},
        {"cut at NUL", std::string("before\0after", 12), "before"},
        {"NUL first", std::string("\0rest", 5), ""},
        {"UTF-8 kept", "Nutzungsstatistik \xc3\xbc\xc3\x9f \xe2\x82\xac",
         "Nutzungsstatistik \xc3\xbc\xc3\x9f \xe2\x82\xac"},
        {"invalid UTF-8 kept", "\xff\xfe\x80\x81 \xe9t\xe9 \xc3", "\xff\xfe\x80\x81 \xe9t\xe9 \xc3"},
        {"byte order mark kept", "\xef\xbb\xbfText", "\xef\xbb\xbfText"},
    };
    for (const BytesCase& row : cases) {
        SCOPED_TRACE(row.label);
        writeMessage("UsageStatistics", row.fileBytes);
        QString text = QStringLiteral("previous content");
        ASSERT_EQ(ConsentryPrivateAccess::getPolicyMessage("UsageStatistics", text), 0);
        const QByteArray bytes = text.toLatin1();
        EXPECT_EQ(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())), row.consentText);
        EXPECT_EQ(static_cast<std::size_t>(text.size()), row.consentText.size());

        // And the request carries the same bytes.
        RecordingDispatcher rowDispatcher;
        consentry::hostkit::ScopedDispatcher install(&rowDispatcher);
        ConsentryPrivateAccess::clearPendingConsents();
        ASSERT_EQ(service->requestPolicyValue("UsageStatistics"), 0);
        ASSERT_EQ(rowDispatcher.posts().size(), 1u);
        const auto payload = boost::dynamic_pointer_cast<PolicyEntityPayload>(rowDispatcher.posts()[0]->getPayload());
        ASSERT_TRUE(payload);
        EXPECT_EQ(payload->getMessageText(), row.consentText);
        EXPECT_THAT(logged(), IsEmpty());
    }
}

TEST_F(MessageFileTest, MissingFileIsReportedWithItsPathAndNotLookedUpElsewhere)
{
    // Only a German text exists while the language in force is English, so an error here also
    // shows that no other language is tried. The old text is emptied too, so a caller can't go on
    // showing it.
    writeMessage("UsageStatistics", "Deutscher Text", "de");
    QString text = QStringLiteral("previous content");
    EXPECT_EQ(ConsentryPrivateAccess::getPolicyMessage("UsageStatistics", text), 1);
    EXPECT_TRUE(text.isEmpty());
    EXPECT_THAT(logged(), ElementsAre("CONSENTRY: Could not open message file [" + data.path() +
                                      "locale/en/UsageStatistics.msg] for reading."));
}

TEST_F(MessageFileTest, APathsBytesThatWouldActOnATerminalAreEscapedInTheLogLineOnly)
{
    // A name that paints the terminal, one that reverses what follows, a
    // byte that is not UTF-8, and a backslash: the line says each as an
    // escape; the file looked for is the one of those very bytes.
    const std::string name = std::string("Usage\x1b[31m\xe2\x80\xaeStats\xff\\x");
    QString text;
    EXPECT_EQ(ConsentryPrivateAccess::getPolicyMessage(name, text), 1);
    EXPECT_THAT(logged(), ElementsAre("CONSENTRY: Could not open message file [" + data.path() +
                                      "locale/en/Usage\\x1b[31m\\u{202E}Stats\\xff\\\\x.msg] for reading."));
    writeMessage(name, "found by its bytes");
    EXPECT_EQ(ConsentryPrivateAccess::getPolicyMessage(name, text), 0);
    EXPECT_EQ(text, QStringLiteral("found by its bytes"));
}

TEST_F(MessageFileTest, MessageFileIsReadAfreshEachTime)
{
    QString text;
    writeMessage("CrashReports", "first wording");
    ASSERT_EQ(ConsentryPrivateAccess::getPolicyMessage("CrashReports", text), 0);
    EXPECT_EQ(text, QStringLiteral("first wording"));
    writeMessage("CrashReports", "second wording");
    // The English "second wording" stays on disk, so getting the German text shows that the
    // language, like the file, is looked up again at each call.
    store.put("Locale/Language", "de");
    writeMessage("CrashReports", "zweite Fassung", "de");
    ASSERT_EQ(ConsentryPrivateAccess::getPolicyMessage("CrashReports", text), 0);
    EXPECT_EQ(text, QStringLiteral("zweite Fassung"));
}

struct PlacementCase {
    const char* label;
    std::string language;
    std::string name;
    bool read;  // false: refused as outside the message directory
};

// One rule decides which file holds a policy's consent text: the service's
// when it sends the text, and the receipt check's when it compares the text
// a person saw with today's. Both read the same table the same way.
TEST_F(MessageFileTest, TheServiceAndTheReceiptCheckReadTheSameFilesAndRefuseTheSameNames)
{
    // Files where an escaping path would land, so that reading one would show.
    data.write("locale/secret.msg", "outside the language folder");
    // From locale/en/, "../secret" lands on locale/secret.msg and "../../secret" on this file. The
    // language ".." with the name "secret" lands here as well.
    data.write("secret.msg", "outside the message directory");
    writeMessage("legit", "inside");

    // What counts is a whole path component of two dots. As a language ".." is one and is refused;
    // as a name it gains the suffix and becomes the ordinary file "...msg", which is read. The
    // lengths 19 and 6 keep the bytes behind the NUL in the string.
    const PlacementCase cases[] = {
        {"parent in name", "en", "../secret", false},
        {"two parents in name", "en", "../../secret", false},
        {"parent deeper in name", "en", "Network/../../secret", false},
        {"parent as language", "..", "secret", false},
        {"parents in language", "en/../..", "secret", false},
        {"NUL in name", "en", std::string("legit\0/../../secret", 19), false},
        {"NUL in language", std::string("en\0/..", 6), "legit", false},
        {"subfolder", "en", "Network/Proxy", true},
        {"dots inside a name", "en", "a..b", true},
        {"leading dots", "en", "..hidden", true},
        {"name of two dots", "en", "..", true},
        {"subfolder then dots", "en", "Network/..", true},
        {"dotted language", "en.UTF-8", "legit", true},
        // Opened by the bytes of its path, not through a QString.
        {"name not UTF-8", "en", "\xff\xfe", true},
        {"language not UTF-8", "\xe9n", "legit", true},
    };
    // This reader is handed the language with each call, while the service takes it from the
    // store, so each row goes in by both routes.
    const consentry::engine::CurrentText checkReads = consentry::engine::consentTextsIn(data.path());
    for (const PlacementCase& row : cases) {
        SCOPED_TRACE(row.label);
        store.put("Locale/Language", row.language);
        // The text carries the row's name, so reading one of the planted files instead would show.
        const std::string expected = "text of " + row.name;
        if (row.read) {
            writeMessage(row.name, expected, row.language);
        }
        serviceLogger().clear();
        QString text = QStringLiteral("previous content");
        EXPECT_EQ(ConsentryPrivateAccess::getPolicyMessage(row.name, text), row.read ? 0 : 1);
        // One QChar per byte: Latin-1 gives the bytes back.
        EXPECT_EQ(text.toLatin1().toStdString(), row.read ? expected : "");
        std::string checked;
        EXPECT_EQ(checkReads(row.name, row.language, checked), row.read);
        EXPECT_EQ(checked, row.read ? expected : "");

        if (row.read) {
            EXPECT_THAT(logged(), IsEmpty());
            continue;
        }
        EXPECT_THAT(logged(), ElementsAre(refusedLine));
        serviceLogger().clear();
        // The request still returns 0 when the text is refused; only the two log lines and the
        // missing post tell of it.
        EXPECT_EQ(service->requestPolicyValue(row.name), 0);
        EXPECT_THAT(logged(), ElementsAre(refusedLine, unreadableLine));
        EXPECT_TRUE(dispatcher.posts().empty());
    }
}

// Reads a policy's consent text as the service does, giving up (and
// unblocking the reader) when it has not returned within seconds.
struct TimedRead {
    bool returned = false;
    // Neither 0 nor 1, the two results these tests expect of a finished read.
    int result = -1;
    QString text;
};

// The path must be that of the file the policy name leads to, as it is used only to free a reader
// that is stuck on it.
TimedRead readWithin(const std::string& policyName, const std::string& path)
{
    TimedRead read;
    // With launch::async the read starts on its own thread at once. A deferred task would start
    // only at get(), and wait_for would never report it ready.
    auto done =
        std::async(std::launch::async, [&] { return ConsentryPrivateAccess::getPolicyMessage(policyName, read.text); });
    read.returned = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!read.returned) {
        // A reader stuck on a FIFO: a writer that comes and goes ends it.
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        // Opening a FIFO for writing without blocking fails when nobody is reading it, so this
        // side can't hang and there may be nothing to close.
        if (writer >= 0) {
            ::close(writer);
        }
    }
    // Waits for the reader to end, since its lambda writes to the local read.text, which must not
    // go away before that.
    read.result = done.get();
    return read;
}

struct OddFileCase {
    const char* label;
    std::function<void(const std::string& path)> make;
    const char* refusal;  // the reason logged; null when the text is read
};

// A consent text is a small regular file: a FIFO would hang the caller for
// ever, a huge file would be kept whole under its receipt. Refused with the
// reason, nothing sent; a megabyte text is still read.
TEST_F(MessageFileTest, OnlyASmallRegularFileIsAConsentText)
{
    // The size is captured by value because the maker runs later, in the loop, when ofSize has
    // long returned.
    const auto ofSize = [](std::size_t size) {
        return [size](const std::string& path) {
            std::ofstream(path, std::ios::binary) << std::string(size, 'x');
        };
    };
    // The limit itself is allowed: 4u << 20 is 4194304 bytes and is read, 5u << 20 is 5242880 and
    // is refused.
    const OddFileCase cases[] = {
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
         "a FIFO, not a regular file"},
        {"5 MiB", ofSize(5u << 20), "larger than 4 MiB"},
        {"1 MiB", ofSize(1u << 20), nullptr},
        {"4 MiB exactly", ofSize(4u << 20), nullptr},
    };
    const consentry::engine::CurrentText checkReads = consentry::engine::consentTextsIn(data.path());
    // Creates the language folder, which neither mkfifo nor ofstream would do, and gives the first
    // row a file to unlink.
    writeMessage("Odd", "");
    const std::string path = data.path() + "locale/en/Odd.msg";
    for (const OddFileCase& row : cases) {
        SCOPED_TRACE(row.label);
        // Each maker needs the name to be free: mkfifo fails on an existing file, and an ofstream
        // opened on the FIFO of an earlier row would wait for a reader.
        ASSERT_EQ(::unlink(path.c_str()), 0);
        row.make(path);
        serviceLogger().clear();
        const TimedRead read = readWithin("Odd", path);
        EXPECT_TRUE(read.returned) << "the read blocked";
        std::string checked;
        if (row.refusal == nullptr) {
            EXPECT_EQ(read.result, 0);
            EXPECT_THAT(logged(), IsEmpty());
            EXPECT_TRUE(checkReads("Odd", "en", checked));
            continue;
        }
        EXPECT_EQ(read.result, 1);
        EXPECT_TRUE(read.text.isEmpty());
        EXPECT_THAT(logged(), ElementsAre("CONSENTRY: Refusing message file [" + path + "]: " + row.refusal + "."));
        EXPECT_FALSE(checkReads("Odd", "en", checked));
        serviceLogger().clear();
        EXPECT_EQ(service->requestPolicyValue("Odd"), 0);
        EXPECT_TRUE(dispatcher.posts().empty());
    }
}

// A link to a device that never ends is refused at once, not read until the
// memory is gone.
TEST_F(MessageFileTest, ALinkToADeviceIsNoConsentText)
{
    writeMessage("Endless", "");
    const std::string path = data.path() + "locale/en/Endless.msg";
    // symlink fails if the name is taken, so the placeholder, written to have the folder made,
    // goes first.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
    QString text;
    EXPECT_EQ(ConsentryPrivateAccess::getPolicyMessage("Endless", text), 1);
    // The reason names a device, so it is the link's target that is judged and not the link.
    EXPECT_THAT(logged(),
                ElementsAre("CONSENTRY: Refusing message file [" + path + "]: a device, not a regular file."));
}

}  // namespace
}  // namespace testing_host
