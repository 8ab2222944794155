// The built libraries' exported interfaces, read from the files themselves:
// the service's exact operations, and for each library of the host SDK an
// exported set that is its installed API and nothing else.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gmock/gmock.h>

namespace {

// Runs nm over the library's dynamic table with demangling on and returns the bare names, without
// address, type letter or version. When the pipe cannot be opened the set comes back empty, so a
// caller that only checks for absence has to rule out an empty set first.
std::set<std::string> symbolsOf(const std::string& nmArguments, const std::string& library = CONSENTRY_LIBRARY_PATH)
{
    // The single quotes keep the shell from splitting a path that holds spaces; the arguments stay
    // unquoted because they are options for nm.
    const std::string command = "nm -DC " + nmArguments + " '" + library + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    std::set<std::string> symbols;
    if (pipe == nullptr) {
        return symbols;
    }
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::string line(buffer);
        // For a line of nothing but a newline the search returns npos, npos + 1 wraps to 0, and
        // the whole line is erased. The test for a blank line below then skips it.
        line.erase(line.find_last_not_of("\n") + 1);
        // "<address> <type> <name>" for defined symbols, "<spaces><type> <name>"
        // for undefined ones.
        std::string::size_type cursor = line.find_first_not_of(' ');
        if (cursor == std::string::npos) {
            continue;
        }
        const auto tokenEnd = line.find(' ', cursor);
        // In "0000000000001139 T name" the first token is 16 characters long, so the cursor moves
        // on to the T. In "    U name" the first token is the letter itself, length 1, and the
        // cursor stays where it is.
        if (tokenEnd - cursor > 1) {
            cursor = tokenEnd + 1;  // skip the address
        }
        if (line.compare(cursor, 2, "A ") == 0) {
            continue;  // the version node itself
        }
        // A local symbol the linker left in the dynamic table (one that a
        // library linked in defines as well) is no part of what is exported.
        if (std::string("bdrst").find(line[cursor]) != std::string::npos) {
            continue;
        }
        // The cursor stands on the type letter, so the name starts two characters on, past the
        // letter and its space. Demangled names hold spaces of their own, which is why the rest of
        // the line is taken whole.
        const std::string name = line.substr(cursor + 2);
        // A versioned symbol such as "f()@@V1" is stored as "f()", so the expectations need not
        // know the version node's name.
        const auto version = name.find('@');
        symbols.insert(version == std::string::npos ? name : name.substr(0, version));
    }
    // pclose waits for nm and gives its wait status, which is 0 only for a normal exit with status
    // 0. The check is not fatal, so the names read so far are still returned and compared.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return symbols;
}

// This is how the demangler spells std::string in libstdc++'s C++11 ABI. The expected signatures
// are compared as text, so they must be built from exactly this spelling.
const std::string text = "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";

// Equality of the two sets fails both ways: for an operation that is no longer exported, and for a
// helper such as createInstance() or onMessage() that became visible.
TEST(LibraryAbi, ExportsExactlyTheServiceOperations)
{
    std::set<std::string> serviceOperations;
    for (const std::string& symbol : symbolsOf("--defined-only")) {
        // rfind with position 0 tests only the start of the name. "typeinfo for Consentry" and
        // names in the lower-case consentry namespace therefore stay out of the comparison.
        if (symbol.rfind("Consentry::", 0) == 0) {
            serviceOperations.insert(symbol);
        }
    }
    const std::set<std::string> expected = {
        "Consentry::getInstance()",
        "Consentry::getPolicyValue(" + text + " const&, " + text + "&)",
        "Consentry::requestPolicyValue(" + text + " const&)",
        "Consentry::requestAndWaitPolicyValue(" + text + " const&, " + text + "&)",
        "Consentry::getPolicyFilename(" + text + " const&)",
        "Consentry::getPolicyMessage(" + text + " const&, QString&)",
        "Consentry::clearPendingConsents()",
    };
    EXPECT_EQ(serviceOperations, expected);
}

// The service recognises an answer by a dynamic cast to PolicyEntityPayload, so the class's
// typeinfo has to be visible to the libraries that create such payloads. The host's classes must
// be the opposite: used here, defined elsewhere.
TEST(LibraryAbi, ExportsThePayloadTypeTagAndLeavesTheHostUndefined)
{
    const auto defined = symbolsOf("--defined-only");
    EXPECT_EQ(defined.count("PolicyEntityPayload::getSerializableType[abi:cxx11]() const"), 1u);
    EXPECT_EQ(defined.count("typeinfo for PolicyEntityPayload"), 1u);
    EXPECT_EQ(defined.count("ConfigurationManager::getDefaultInstance()"), 0u);
    for (const std::string& symbol : defined) {
        // The search covers the whole demangled text, parameter lists included, so an exported
        // function that merely takes a boost::shared_ptr fails as well.
        EXPECT_EQ(symbol.find("boost::"), std::string::npos) << symbol;
    }

    // Each accessor must be listed as undefined, which shows that the library calls it and leaves
    // its definition to whatever the process loads beside it.
    const auto undefined = symbolsOf("--undefined-only");
    for (const char* host : {"ConfigurationManager::getDefaultInstance()", "Logger::getDefaultInstance()",
                             "MessageDispatcher::getInstance()"}) {
        EXPECT_EQ(undefined.count(host), 1u) << host;
    }
}

TEST(LibraryAbi, CarriesTheVersionMarker)
{
    std::ifstream file(CONSENTRY_LIBRARY_PATH, std::ios::binary);
    ASSERT_TRUE(file);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string marker = std::string("QELT_VERSION:") + CONSENTRY_EXPECTED_VERSION;
    const auto found = bytes.find(marker);
    // Fatal, because the next check uses the position as an index, and npos is none.
    ASSERT_NE(found, std::string::npos);
    // The four-part number, ended by the string's NUL.
    EXPECT_EQ(bytes[found + marker.size()], '\0');
}

// What a command prints on its standard output.
std::string outputOf(const std::string& command)
{
    std::FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        // fgets hands over a long line in pieces of at most 4095 characters; appending them in
        // order restores it.
        output += buffer;
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return output;
}

// The C++ name a symbol belongs to: a vtable's, typeinfo's or thunk's class.
std::string ownerOf(std::string symbol)
{
    // At most one prefix is removed: "vtable for consentry::engine::X" becomes
    // "consentry::engine::X". A kind not listed here, such as "VTT for ", keeps its prefix and
    // then fails the namespace check.
    for (const char* prefix : {"typeinfo name for ", "typeinfo for ", "vtable for ", "non-virtual thunk to "}) {
        if (symbol.rfind(prefix, 0) == 0) {
            return symbol.substr(std::string(prefix).size());
        }
    }
    return symbol;
}

// One library's expectations. Namespaces are compared with the start of a symbol's owner, required
// names with the entire symbol, and forbidden parts with any stretch of it.
struct LibraryCase {
    // Names the row in failure messages and also selects which library the row must depend on, so
    // renaming a label can change what is checked.
    const char* label;
    const char* path;
    std::vector<std::string> namespaces;  // every export belongs to one of these
    std::vector<std::string> required;    // and these are among them
    std::vector<std::string> forbidden;   // substrings no export may hold
    std::vector<std::string> notNeeded;   // libraries it must not load
};

TEST(LibraryAbi, EachSdkLibraryExportsItsInstalledApiAndNothingElse)
{
    // Members begin with "Logger::", but the owner of "typeinfo for Logger" is plain "Logger",
    // hence the second group without colons.
    const std::vector<std::string> hostSide = {"ConfigurationManager::",
                                               "Logger::",
                                               "MessageDispatcher::",
                                               "ComponentProxy::",
                                               "ISerializable::",
                                               "UUId::",
                                               "CommonMessageProperties::",
                                               "LocalMessage::",
                                               "PolicyEntityPayload::",
                                               "ConfigurationManager",
                                               "Logger",
                                               "MessageDispatcher",
                                               "ISerializable",
                                               "CommonMessageProperties",
                                               "LocalMessage"};
    // The host kit defines the host's global classes besides its own namespace, so its row accepts
    // both groups of names.
    std::vector<std::string> hostkitNamespaces = {"consentry::hostkit::"};
    hostkitNamespaces.insert(hostkitNamespaces.end(), hostSide.begin(), hostSide.end());
    const LibraryCase cases[] = {
        {"hostkit",
         CONSENTRY_HOSTKIT_PATH,
         hostkitNamespaces,
         {"consentry::hostkit::installConfigurationManager(ConfigurationManager*)",
          "consentry::hostkit::defaultDispatcher()", "ConfigurationManager::getDefaultInstance()",
          "Logger::getDefaultInstance()", "MessageDispatcher::getInstance()", "UUId::generate()",
          "typeinfo for ConfigurationManager"},
         {"setLoggerAccessorHook", "(anonymous namespace)", "for std::", "for boost::", "workerLoop", "writeLine"},
         {}},
        {"engine",
         CONSENTRY_ENGINE_PATH,
         {"consentry::engine::"},
         {"consentry::engine::ConsentReceipt::sha256Hex(" + text + " const&)",
          "consentry::engine::ConsentClient::staticMetaObject", "typeinfo for consentry::engine::ConsentStore",
          "typeinfo for consentry::engine::DecisionStore", "typeinfo for consentry::engine::ReceiptLedger",
          "consentry::engine::consentTextsIn(" + text + " const&)"},
         {"(anonymous namespace)", "for std::", "for boost::", "consentry::common::", "Private", "answerRequests",
          "sendRequest", "::told("},
         {"libconsentry-hostkit.so", "libsqlite3.so", "libQt6Gui.so", "libQt6Widgets.so"}},
        {"sqlitestore",
         CONSENTRY_SQLITESTORE_PATH,
         {"consentry::sqlitestore::"},
         {"typeinfo for consentry::sqlitestore::StoreError",
          "typeinfo for consentry::sqlitestore::SqliteConfigurationManager"},
         {"consentry::sqlitestore::support::", "consentry::sqlitestore::detail::", "StoreCore", "(anonymous namespace)",
          "for std::", "for boost::", "Locked(", "chainOlderReceipts", "consentry::common::"},
         {"libconsentry-hostkit.so", "libQt6Gui.so", "libQt6Widgets.so"}},
#ifdef CONSENTRY_WIDGETS_PATH
        {"widgets",
         CONSENTRY_WIDGETS_PATH,
         {"consentry::widgets::"},
         {"consentry::widgets::DialogUserInterface::staticMetaObject",
          "typeinfo for consentry::widgets::ConsentDialog"},
         {"(anonymous namespace)", "TextPane", "for std::", "for boost::", "arrangeButtons", "showNext", "Private"},
         {"libconsentry-hostkit.so", "libsqlite3.so", "libconsentry-sqlitestore.so"}},
#endif
#ifdef CONSENTRY_QUICK_PATH
        // The QML module's library: its types, and the registration its
        // plugin calls by Qt's name for it.
        {"quick",
         CONSENTRY_QUICK_PATH,
         {"consentry::quick::", "qml_register_types_Consentry()"},
         {"consentry::quick::ConsentPolicy::staticMetaObject", "typeinfo for consentry::quick::ConsentPolicy",
          "qml_register_types_Consentry()"},
         {"(anonymous namespace)", "for std::", "for boost::", "Private"},
         {"libconsentry-hostkit.so", "libsqlite3.so", "libconsentry-sqlitestore.so", "libQt6Widgets.so",
          "libconsentry-widgets.so"}},
#endif
    };
    for (const LibraryCase& row : cases) {
        SCOPED_TRACE(row.label);
        const auto exported = symbolsOf("--defined-only", row.path);
        // With no symbols the loop over exports would pass without checking anything. Being fatal,
        // this also ends the test for the rows that follow.
        ASSERT_FALSE(exported.empty());
        for (const std::string& symbol : exported) {
            const std::string owner = ownerOf(symbol);
            bool belongs = false;
            for (const std::string& name : row.namespaces) {
                belongs = belongs || owner.rfind(name, 0) == 0;
            }
            EXPECT_TRUE(belongs) << symbol;
            for (const std::string& part : row.forbidden) {
                // Tested on the full symbol rather than its owner, since ownerOf() would already
                // have cut off the "typeinfo " or "vtable " text that "for std::" relies on.
                EXPECT_EQ(symbol.find(part), std::string::npos) << symbol;
            }
        }
        for (const std::string& symbol : row.required) {
            EXPECT_EQ(exported.count(symbol), 1u) << symbol;
        }
        // The dynamic section lists only direct dependencies; what those libraries load in turn
        // does not show up here.
        const std::string dynamic = outputOf(std::string("readelf -d '") + row.path + "'");
        // On the seam: the service's library, or the engine that stands on it.
        const std::string label = row.label;
        // The two names cannot be mistaken for each other: in "libconsentry-engine.so.1" a dash
        // follows "libconsentry", so it does not contain "libconsentry.so.1".
        if (label == "hostkit" || label == "engine") {
            EXPECT_NE(dynamic.find("libconsentry.so.1"), std::string::npos);
        } else {
            EXPECT_NE(dynamic.find("libconsentry-engine.so.1"), std::string::npos);
        }
        for (const std::string& library : row.notNeeded) {
            // The names carry no version, so "libsqlite3.so" also catches an entry such as
            // "libsqlite3.so.0".
            EXPECT_EQ(dynamic.find(library), std::string::npos) << library;
        }
    }
}

}  // namespace
