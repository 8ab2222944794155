// JSON written straight into a line, for the exports and --json: a history
// of a million records is written at the speed it is read, without building
// a document. Not installed.
#ifndef CONSENTRY_ENGINE_JSONTEXT_H
#define CONSENTRY_ENGINE_JSONTEXT_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace consentry::json {

// Well-formed UTF-8 (no overlong form, no surrogate, nothing past
// U+10FFFF) that reads back as the same bytes: a JSON reader drops a byte
// order mark at the start, so text that starts with one is not.
bool isUtf8(std::string_view bytes);

// `utf8` as a JSON string: quote, backslash and control characters escaped
// as Qt's compact writer escapes them, the rest as it stands.
void appendString(std::string& out, std::string_view utf8);

// Standard base64, with padding.
void appendBase64(std::string& out, std::string_view bytes);

// A text's hex SHA-256 as RFC 6920 names a resource by its hash
// (ni:///sha-256;<base64url>), for the exports' notices; and whether a
// hash is one.
std::string niOfSha256(const std::string& hex);
bool isHexSha256(const std::string& text);

// Writes one value (objects and arrays nested to a fixed depth) with the
// commas in their places; keys are written in the order they are given.
class Writer {
public:
    explicit Writer(std::string& line) : out(line) {}

    Writer& beginObject() { return open('{'); }
    Writer& endObject() { return close('}'); }
    Writer& beginArray() { return open('['); }
    Writer& endArray() { return close(']'); }
    Writer& key(std::string_view name);
    Writer& string(std::string_view utf8);
    Writer& number(std::int64_t value);
    Writer& boolean(bool value);
    // A value that is JSON text already.
    Writer& raw(std::string_view json);
    // Shorthands: a member whose value is a string, and one that is an
    // object {"@id": iri}.
    Writer& member(std::string_view name, std::string_view utf8) { return key(name).string(utf8); }
    Writer& reference(std::string_view name, std::string_view iri);

private:
    Writer& open(char bracket);
    Writer& close(char bracket);
    void separate();

    std::string& out;
    std::array<bool, 16> empty{};
    std::size_t depth = 0;
    bool afterKey = false;
};

}  // namespace consentry::json

#endif
