// The built library's exported interface, read from the file itself.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gmock/gmock.h>

namespace {

std::set<std::string> symbolsOf(const std::string& nmArguments)
{
    const std::string command = "nm -DC " + nmArguments + " '" CONSENTRY_LIBRARY_PATH "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    std::set<std::string> symbols;
    if (pipe == nullptr) {
        return symbols;
    }
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::string line(buffer);
        line.erase(line.find_last_not_of("\n") + 1);
        // "<address> <type> <name>" for defined symbols, "<spaces><type> <name>"
        // for undefined ones.
        std::string::size_type cursor = line.find_first_not_of(' ');
        if (cursor == std::string::npos) {
            continue;
        }
        const auto tokenEnd = line.find(' ', cursor);
        if (tokenEnd - cursor > 1) {
            cursor = tokenEnd + 1;  // skip the address
        }
        const std::string name = line.substr(cursor + 2);
        const auto version = name.find('@');
        symbols.insert(version == std::string::npos ? name : name.substr(0, version));
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return symbols;
}

const std::string text = "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";

TEST(LibraryAbi, ExportsExactlyTheServiceOperations)
{
    std::set<std::string> serviceOperations;
    for (const std::string& symbol : symbolsOf("--defined-only")) {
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

TEST(LibraryAbi, ExportsThePayloadTypeTagAndLeavesTheHostUndefined)
{
    const auto defined = symbolsOf("--defined-only");
    EXPECT_EQ(defined.count("PolicyEntityPayload::getSerializableType[abi:cxx11]() const"), 1u);
    EXPECT_EQ(defined.count("typeinfo for PolicyEntityPayload"), 1u);
    EXPECT_EQ(defined.count("ConfigurationManager::getDefaultInstance()"), 0u);
    for (const std::string& symbol : defined) {
        EXPECT_EQ(symbol.find("boost::"), std::string::npos) << symbol;
    }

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
    ASSERT_NE(found, std::string::npos);
    // The four-part number, ended by the string's NUL.
    EXPECT_EQ(bytes[found + marker.size()], '\0');
}

}  // namespace
