/*
 * Writes compact JSON by appending straight to a caller's string, and holds the text checks the
 * exports need first. Writer puts every comma through separate(), which open(), key() and the
 * value methods call before they append; close() does not need it. The state behind that is one
 * flag per open container and a mark that a key has just been written, so each key must be
 * followed by exactly one value.
 */
#include "JsonText.h"

#include <QByteArray>

#include "Note.h"

namespace consentry::json {

bool isUtf8(std::string_view bytes)
{
    if (bytes.substr(0, 3) == "\xef\xbb\xbf") {
        return false;
    }
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = at + bytes.size();
    while (at < end) {
        const unsigned char lead = *at++;
        if (lead < 0x80) {
            continue;
        }
        // The first byte after the lead has its own range, which shuts out overlong forms,
        // surrogates and values past U+10FFFF. After e0 it must be at least a0, so e0 80 80 is
        // refused; after ed it may not pass 9f, so ed a0 80 is.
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
        // The length test stands first so that *at is not read past the end when a sequence is cut
        // short.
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

void appendString(std::string& out, std::string_view utf8)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // the start of the run copied as it stands
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            continue;
        }
        // Copies the run of unescaped bytes [plain, i) in one append; the run then restarts after
        // the escaped byte.
        out.append(utf8.data() + plain, i - plain);
        plain = i + 1;
        switch (byte) {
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
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0xf];
        }
    }
    out.append(utf8.data() + plain, utf8.size() - plain);
    out += '"';
}

void appendBase64(std::string& out, std::string_view bytes)
{
    out += tlog::base64Encode(std::string(bytes));
}

// The text's SHA-256 (hex) as RFC 6920 names a resource by its hash.
std::string niOfSha256(const std::string& hex)
{
    // fromHex skips characters that are not hex digits, so check with isHexSha256 first. 64 digits
    // give 32 bytes, which come out as 43 base64url characters.
    const QByteArray digest = QByteArray::fromHex(QByteArray::fromStdString(hex));
    return "ni:///sha-256;" +
           digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

bool isHexSha256(const std::string& text)
{
    return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

void Writer::separate()
{
    if (afterKey) {
        afterKey = false;
        return;
    }
    if (depth > 0) {
        if (!empty[depth - 1]) {
            out += ',';
        }
        empty[depth - 1] = false;
    }
}

Writer& Writer::open(char bracket)
{
    // The comma belongs to the enclosing container, so this runs before depth moves to the new
    // one.
    separate();
    out += bracket;
    empty[depth++] = true;
    return *this;
}

Writer& Writer::close(char bracket)
{
    out += bracket;
    --depth;
    return *this;
}

Writer& Writer::key(std::string_view name)
{
    separate();
    appendString(out, name);
    out += ':';
    afterKey = true;
    return *this;
}

Writer& Writer::string(std::string_view utf8)
{
    separate();
    appendString(out, utf8);
    return *this;
}

Writer& Writer::number(std::int64_t value)
{
    separate();
    out += std::to_string(value);
    return *this;
}

Writer& Writer::boolean(bool value)
{
    separate();
    out += value ? "true" : "false";
    return *this;
}

Writer& Writer::raw(std::string_view json)
{
    separate();
    out += json;
    return *this;
}

Writer& Writer::reference(std::string_view name, std::string_view iri)
{
    return key(name).beginObject().member("@id", iri).endObject();
}

}  // namespace consentry::json
