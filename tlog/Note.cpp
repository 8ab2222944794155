// Signed notes, checkpoints and cosignatures, as their public formats write
// them.
#include "Note.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <memory>

#include "Merkle.h"

namespace consentry::tlog {

namespace {

// The UTF-8 bytes of U+2014, which open each signature line that signatureLine writes and openNote
// accepts.
const std::string emDash = "\xE2\x80\x94";
// Verifiers must take at least 16; more than this many is no note of ours.
constexpr std::size_t mostSignatures = 64;
// 1,048,576 bytes, tested in splitNote before the text is scanned.
constexpr std::size_t mostNoteBytes = 1 << 20;

// These deleters let unique_ptr release OpenSSL's objects on each early return below.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

// Copies nothing: the pointer holds only while the string lives unchanged.
const unsigned char* bytesOf(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Eight digits and the terminating zero fill the nine characters. Leading zeros are kept, as
// parseHex8 wants exactly eight digits: 0x1f gives "0000001f".
std::string hex8(std::uint32_t id)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08x", id);
    return text;
}

// Uppercase digits are refused, so that an id has a single spelling.
std::optional<std::uint32_t> parseHex8(const std::string& text)
{
    if (text.size() != 8) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : text) {
        const int nibble = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (nibble < 0) {
            return std::nullopt;
        }
        value = value << 4 | static_cast<std::uint32_t>(nibble);
    }
    return value;
}

// The most significant byte comes first: 0x01020304 becomes the bytes 1, 2, 3, 4.
std::string bigEndian32(std::uint32_t value)
{
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
    }
    return out;
}

// The caller must have checked that from + count lies within bytes; count is at most 8, or the top
// bytes are shifted out.
std::uint64_t readBigEndian(const std::string& bytes, std::size_t from, int count)
{
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        // Without the unsigned cast a byte of 0x80 or more could be sign-extended and set all the
        // bits above it.
        value = value << 8 | static_cast<unsigned char>(bytes[from + static_cast<std::size_t>(i)]);
    }
    return value;
}

// At most `most` parts: the last keeps any separators (base64 holds '+').
std::vector<std::string> splitOn(const std::string& text, char separator,
                                 std::size_t most = std::string::npos)
{
    // Splitting "a+b+c+d" into at most 3 parts gives "a", "b" and "c+d". Empty text gives one
    // empty part, and a trailing separator adds an empty one.
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at; parts.size() + 1 < most && (at = text.find(separator, from)) != std::string::npos;
         from = at + 1) {
        parts.push_back(text.substr(from, at - from));
    }
    parts.push_back(text.substr(from));
    return parts;
}

// Valid UTF-8 with no control character but the line feed.
bool plainText(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\n') || c == 0x7f) {
                return false;
            }
            ++i;
            continue;
        }
        const int length = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
        if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) {
            return false;
        }
        // Drops the length marker and keeps the payload bits of the first byte. For E2 80 94 that
        // is 2, and the two following bytes bring it to 0x2014.
        std::uint32_t point = c & (0x7f >> length);
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            point = point << 6 | (next & 0x3f);
        }
        // The smallest code point that needs this many bytes. A longer spelling is refused: E0 80
        // 80 decodes to 0, below 0x800. Surrogates and values past 0x10ffff are refused with it.
        const std::uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (point < least || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
            return false;
        }
        i += static_cast<std::size_t>(length);
    }
    return true;
}

bool hasSpace(const std::string& name)
{
    // ASCII spaces, and the Unicode spaces a name could hide (no-break,
    // the U+2000 block, ideographic).
    for (const std::string& space : {std::string(" "), std::string("\t"), std::string("\xC2\xA0"),
                                     std::string("\xE3\x80\x80"), std::string("\xE2\x80\xAF"),
                                     std::string("\xE2\x81\x9F")}) {
        if (name.find(space) != std::string::npos) {
            return true;
        }
    }
    // A third byte from 0x80 to 0x8a means U+2000 to U+200A. The length test matters because
    // validKeyName calls this before plainText, so the name may still end in the middle of a
    // character.
    for (std::size_t at = name.find("\xE2\x80"); at != std::string::npos; at = name.find("\xE2\x80", at + 1)) {
        if (at + 2 < name.size() && static_cast<unsigned char>(name[at + 2]) >= 0x80 &&
            static_cast<unsigned char>(name[at + 2]) <= 0x8a) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string base64Encode(const std::string& bytes)
{
    // Four characters for each three bytes begun, plus one for the zero that EVP_EncodeBlock
    // appends and the resize drops: 32 bytes need 44 + 1.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytesOf(bytes),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// The casts keep bytes of 0x80 and above from becoming negative indexes into digits.
std::string hexEncode(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        hex += digits[static_cast<unsigned char>(c) >> 4];
        hex += digits[static_cast<unsigned char>(c) & 0x0f];
    }
    return hex;
}

// Strict: whitespace, missing padding and a second spelling of the same bytes all give nullopt, so
// an accepted text is exactly what base64Encode returns for the result.
std::optional<std::string> base64Decode(const std::string& text)
{
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock skips whitespace at the ends of its input, so the characters are checked
    // before it is called. An equals sign may stand only in the last two places, and in the first
    // of them only when another follows: "QQ==" passes, "QQ=A" does not.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                            c == '/';
        const bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
        if (!letter && !padding) {
            return std::nullopt;
        }
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytesOf(text),
                                        static_cast<int>(text.size()));
    if (written < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts padding as zero bytes: for "QQ==" it reports 3, and taking off 2
    // leaves the single byte "A".
    std::size_t pad = 0;
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) {
        ++pad;
    }
    out.resize(static_cast<std::size_t>(written) - pad);
    // Only the canonical encoding: bits past the end must be zero.
    if (base64Encode(out) != text) {
        // "QR==" also decodes to "A", but that encodes as "QQ==", so it is refused.
        return std::nullopt;
    }
    return out;
}

// A plus would shift the parts of a written key, and a space would end the name early in a
// signature line. The line feed is tested on its own because plainText lets it through.
bool validKeyName(const std::string& name)
{
    return !name.empty() && name.find('+') == std::string::npos && !hasSpace(name) && plainText(name) &&
           name.find('\n') == std::string::npos;
}

// The first four bytes of a SHA-256 over the name, a newline, the type byte and the public key.
// The id therefore changes when any of them does; at 32 bits it can still collide, so openNote
// compares the name too.
std::uint32_t keyIdOf(const std::string& name, unsigned char type, const std::string& publicKey)
{
    const std::string digest = sha256(name + "\n" + std::string(1, static_cast<char>(type)) + publicKey);
    return static_cast<std::uint32_t>(readBigEndian(digest, 0, 4));
}

std::optional<SigningKey> SigningKey::generate(const std::string& name, unsigned char type)
{
    std::string seed(32, '\0');
    // RAND_bytes returns 1 only on success; otherwise no key is made.
    if (!validKeyName(name) || RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), 32) != 1) {
        return std::nullopt;
    }
    // The id is written as zero because the real one depends on the public key, which parse
    // derives from the seed. An unknown type is also left for parse to refuse.
    const std::string text = "PRIVATE+KEY+" + name + "+" + hex8(0) + "+" +
                             base64Encode(std::string(1, static_cast<char>(type)) + seed);
    // Parsed back, so that the key id and public key are derived in one place.
    std::optional<SigningKey> key = parse(text);
    return key;
}

std::optional<SigningKey> SigningKey::parse(const std::string& text)
{
    // Five parts, because "PRIVATE+KEY" holds a separator itself. The limit keeps any plus inside
    // the base64 in the last part.
    const std::vector<std::string> parts = splitOn(text, '+', 5);
    if (parts.size() != 5 || parts[0] != "PRIVATE" || parts[1] != "KEY" || !validKeyName(parts[2])) {
        return std::nullopt;
    }
    const std::optional<std::string> material = base64Decode(parts[4]);
    // One type byte followed by the 32-byte Ed25519 seed.
    if (!material || material->size() != 33) {
        return std::nullopt;
    }
    SigningKey key;
    key.keyName = parts[2];
    key.signatureType = static_cast<unsigned char>((*material)[0]);
    if (key.signatureType != signatureTypes::ed25519 && key.signatureType != signatureTypes::cosignatureV1) {
        return std::nullopt;
    }
    key.seed = material->substr(1);
    const Key pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytesOf(key.seed), key.seed.size()));
    std::size_t length = 32;
    key.publicKey.assign(32, '\0');
    // The public key is not in the text: OpenSSL computes it from the seed, and keyId below needs
    // it filled in.
    if (!pkey ||
        EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(key.publicKey.data()), &length) != 1) {
        return std::nullopt;
    }
    // A written key id must be the one derived (0: generate()'s own).
    const std::optional<std::uint32_t> id = parseHex8(parts[3]);
    if (!id || (*id != 0 && *id != key.keyId())) {
        return std::nullopt;
    }
    return key;
}

// Computed from the fields at each call, so it cannot drift from the name, type and public key.
std::uint32_t SigningKey::keyId() const
{
    return keyIdOf(keyName, signatureType, publicKey);
}

// The public half, in the form VerifierKey::parse reads back.
std::string SigningKey::verifierKey() const
{
    return keyName + "+" + hex8(keyId()) + "+" + base64Encode(std::string(1, static_cast<char>(signatureType)) + publicKey);
}

// Holds the seed, so this text is the secret itself. The id written is the derived one, which
// parse then checks against the name and seed.
std::string SigningKey::privateText() const
{
    return "PRIVATE+KEY+" + keyName + "+" + hex8(keyId()) + "+" +
           base64Encode(std::string(1, static_cast<char>(signatureType)) + seed);
}

// Returns the 64-byte signature, or an empty string when OpenSSL fails.
std::string SigningKey::sign(const std::string& message) const
{
    const Key pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytesOf(seed), seed.size()));
    const Context context(EVP_MD_CTX_new());
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    // The digest is null because Ed25519 does its own hashing; it also needs the whole message in
    // one call, so there is no update step.
    if (!pkey || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytesOf(message),
                       message.size()) != 1) {
        return {};
    }
    signature.resize(length);
    return signature;
}

// The base64 covers the four-byte key id and then the signature. A plain Ed25519 line carries 68
// bytes and ignores timestamp; a cosignature carries 76, the extra eight being the time.
std::string SigningKey::signatureLine(const std::string& text, std::uint64_t timestamp) const
{
    std::string signed_;
    if (signatureType == signatureTypes::cosignatureV1) {
        std::string stamp(8, '\0');
        for (int i = 0; i < 8; ++i) {
            stamp[static_cast<std::size_t>(i)] = static_cast<char>((timestamp >> (56 - 8 * i)) & 0xff);
        }
        // The time is both signed and put before the signature, since a verifier must read it to
        // rebuild the signed message.
        signed_ = stamp + sign(cosignatureMessage(text, timestamp));
    } else {
        signed_ = sign(text);
    }
    return emDash + " " + keyName + " " + base64Encode(bigEndian32(keyId()) + signed_) + "\n";
}

std::optional<VerifierKey> VerifierKey::parse(const std::string& text, std::string* problem)
{
    // Each refusal goes through here, so a caller who passes no problem string still gets nullopt.
    const auto refuse = [&](const std::string& why) -> std::optional<VerifierKey> {
        if (problem != nullptr) {
            *problem = why;
        }
        return std::nullopt;
    };
    // The third part keeps any plus of its own, as base64 may hold some.
    const std::vector<std::string> parts = splitOn(text, '+', 3);
    if (parts.size() != 3) {
        return refuse("a verifier key is <name>+<key id>+<key>, three parts");
    }
    if (!validKeyName(parts[0])) {
        return refuse("the key's name is empty or holds a space or a plus");
    }
    const std::optional<std::uint32_t> id = parseHex8(parts[1]);
    if (!id) {
        return refuse("the key id is not eight lowercase hex digits");
    }
    const std::optional<std::string> material = base64Decode(parts[2]);
    if (!material || material->size() != 33) {
        return refuse("the key is not base64 of a type byte and a 32-byte Ed25519 key");
    }
    VerifierKey key;
    key.keyName = parts[0];
    key.signatureType = static_cast<unsigned char>((*material)[0]);
    key.key = material->substr(1);
    key.id = *id;
    if (key.signatureType != signatureTypes::ed25519 && key.signatureType != signatureTypes::cosignatureV1) {
        return refuse("the key is of a signature type this reader does not know");
    }
    // Ties name, type and key together: a verifier key with one of them altered no longer matches
    // its id. Unlike SigningKey::parse, no zero id is let through as a special case.
    if (keyIdOf(key.keyName, key.signatureType, key.key) != key.id) {
        return refuse("the key id is not the one the name and key give");
    }
    return key;
}

// Takes the signature without its four-byte key id, which openNote has cut off. For a cosignature
// it reads the time from the front and checks the signature over the message rebuilt with it.
bool VerifierKey::verifies(const std::string& text, const std::string& signature, std::uint64_t* timestamp) const
{
    std::string message = text;
    std::string ed25519 = signature;
    if (signatureType == signatureTypes::cosignatureV1) {
        if (signature.size() != 8 + 64) {
            return false;
        }
        const std::uint64_t stamp = readBigEndian(signature, 0, 8);
        // Times above 2^63 - 1 do not fit a signed 64-bit integer and are refused.
        if (stamp > (std::uint64_t{1} << 63) - 1) {
            return false;
        }
        // Written before the signature is checked, so the time counts only when the method returns
        // true. For a plain Ed25519 key it is left untouched.
        if (timestamp != nullptr) {
            *timestamp = stamp;
        }
        message = cosignatureMessage(text, stamp);
        ed25519 = signature.substr(8);
    }
    if (ed25519.size() != 64) {
        return false;
    }
    const Key pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(key), key.size()));
    const Context context(EVP_MD_CTX_new());
    // OpenSSL returns 0 for a wrong signature and may return other values for errors; only 1
    // counts as verified.
    return pkey && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
           EVP_DigestVerify(context.get(), bytesOf(ed25519), ed25519.size(), bytesOf(message), message.size()) == 1;
}

bool splitNote(const std::string& note, std::string& text, std::vector<std::string>& lines, std::string& problem)
{
    lines.clear();
    if (note.size() > mostNoteBytes) {
        problem = "the note is larger than any this reader takes";
        return false;
    }
    if (!plainText(note)) {
        problem = "the note is not UTF-8 text without control characters";
        return false;
    }
    // The last blank line is the divider, as the text may hold blank lines of its own.
    const std::size_t blank = note.rfind("\n\n");
    if (blank == std::string::npos || note.empty() || note.back() != '\n') {
        problem = "the note has no blank line before its signatures, or does not end in a newline";
        return false;
    }
    // The first of the two newlines belongs to the signed text and the second to neither side.
    // "a", newline, newline and a signature line give the text "a" with its newline; cutting
    // elsewhere would make the signatures fail.
    text = note.substr(0, blank + 1);
    const std::string rest = note.substr(blank + 2);
    for (std::size_t from = 0; from < rest.size();) {
        // A newline is found each time, because the note was checked above to end in one.
        const std::size_t end = rest.find('\n', from);
        lines.push_back(rest.substr(from, end - from));
        from = end + 1;
    }
    if (lines.empty()) {
        problem = "the note carries no signature";
        return false;
    }
    if (lines.size() > mostSignatures) {
        problem = "the note carries more signatures than this reader takes";
        return false;
    }
    return true;
}

// One verified signature of a trusted key is enough, but a trusted key's signature that fails
// refuses the whole note. Signatures of other keys are listed with known left unset. After false,
// opened may be partly filled and must not be used.
bool openNote(const std::string& note, const std::vector<VerifierKey>& trusted, OpenedNote& opened,
              std::string& problem)
{
    opened = OpenedNote();
    std::vector<std::string> lines;
    if (!splitNote(note, opened.text, lines, problem)) {
        return false;
    }
    bool anyVerified = false;
    for (const std::string& line : lines) {
        const std::string start = emDash + " ";
        // The search starts after the dash and its space. A key name holds no space, so the next
        // one ends it.
        const std::size_t space = line.find(' ', start.size());
        if (line.compare(0, start.size(), start) != 0 || space == std::string::npos) {
            problem = "a signature line is not \"— <key name> <signature>\"";
            return false;
        }
        OpenedNote::Signature signature;
        signature.keyName = line.substr(start.size(), space - start.size());
        const std::optional<std::string> bytes = base64Decode(line.substr(space + 1));
        // Four bytes of key id and at least one of signature; the exact length is left to
        // verifies, which knows the type.
        if (!validKeyName(signature.keyName) || !bytes || bytes->size() < 5) {
            problem = "a signature line's name or signature is malformed";
            return false;
        }
        signature.keyId = static_cast<std::uint32_t>(readBigEndian(*bytes, 0, 4));
        signature.bytes = bytes->substr(4);
        for (const VerifierKey& key : trusted) {
            // Name and id must both match, as either alone may be shared by different keys.
            if (key.name() == signature.keyName && key.keyId() == signature.keyId) {
                signature.known = true;
                signature.verified = key.verifies(opened.text, signature.bytes, &signature.timestamp);
                if (!signature.verified) {
                    problem = "the signature of " + key.name() + " does not verify: the note was changed";
                    return false;
                }
                anyVerified = true;
            }
        }
        opened.signatures.push_back(std::move(signature));
    }
    if (!anyVerified) {
        problem = "no signature of a trusted key is on the note";
        return false;
    }
    return true;
}

// The three lines parse reads, each ended by a newline.
std::string Checkpoint::text() const
{
    return origin + "\n" + std::to_string(size) + "\n" + base64Encode(root) + "\n";
}

// Lines after the third must not be empty but are otherwise accepted and not kept. The text of a
// parsed checkpoint can therefore be shorter than the one signed, so check signatures on the
// original text.
std::optional<Checkpoint> Checkpoint::parse(const std::string& text, std::string* problem)
{
    const auto refuse = [&](const std::string& why) -> std::optional<Checkpoint> {
        if (problem != nullptr) {
            *problem = why;
        }
        return std::nullopt;
    };
    if (text.empty() || text.back() != '\n') {
        return refuse("a checkpoint ends in a newline");
    }
    // The final newline is taken off first, or splitOn would add an empty last line and the check
    // below would refuse it.
    std::vector<std::string> lines = splitOn(text.substr(0, text.size() - 1), '\n');
    if (lines.size() < 3) {
        return refuse("a checkpoint has an origin, a size and a root hash, a line each");
    }
    for (const std::string& line : lines) {
        if (line.empty()) {
            return refuse("a checkpoint's lines are not empty");
        }
    }
    Checkpoint checkpoint;
    checkpoint.origin = lines[0];
    const std::string& size = lines[1];
    // The largest 64-bit value, 18446744073709551615, has 20 digits. Refusing leading zeros leaves
    // each size one spelling, so that "07" is not taken for 7.
    if (size.size() > 20 || size.find_first_not_of("0123456789") != std::string::npos ||
        (size.size() > 1 && size[0] == '0')) {
        return refuse("the tree size is not a decimal number without leading zeros");
    }
    try {
        // A number of 20 digits can still be too large, and then stoull throws.
        checkpoint.size = std::stoull(size);
    } catch (...) {
        return refuse("the tree size is out of range");
    }
    const std::optional<std::string> root = base64Decode(lines[2]);
    if (!root || root->size() != hashSize) {
        return refuse("the root hash is not base64 of 32 bytes");
    }
    checkpoint.root = *root;
    return checkpoint;
}

// Signing and verifying both build the message here, so the two cannot differ. For time 1700000000
// the second line is "time 1700000000", and the checkpoint's text follows unchanged.
std::string cosignatureMessage(const std::string& checkpointText, std::uint64_t timestamp)
{
    return "cosignature/v1\ntime " + std::to_string(timestamp) + "\n" + checkpointText;
}

}  // namespace consentry::tlog
