// Note: signed notes, the checkpoints a log signs with them, and the
// cosignatures witnesses add, in the public text formats (c2sp.org's
// signed-note, tlog-checkpoint and tlog-cosignature), with Ed25519 keys
// through OpenSSL. A note's text means nothing until a signature of a key
// the reader trusts is verified over it: open() is the only way in.
#ifndef CONSENTRY_TLOG_NOTE_H
#define CONSENTRY_TLOG_NOTE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace consentry::tlog {

// Standard base64 (RFC 4648 section 4), padded. decode refuses anything but
// the one canonical encoding of some bytes.
std::string base64Encode(const std::string& bytes);
// Lowercase hex, as hashes are named in records and URLs.
std::string hexEncode(const std::string& bytes);
std::optional<std::string> base64Decode(const std::string& text);

// Signature types of the note format.
namespace signatureTypes {
constexpr unsigned char ed25519 = 0x01;
constexpr unsigned char cosignatureV1 = 0x04;  // a witness's timestamped Ed25519 cosignature
}  // namespace signatureTypes

// Whether `name` may name a key: not empty, no spaces, no '+'.
bool validKeyName(const std::string& name);

// An Ed25519 key pair with the name it signs under.
class SigningKey {
public:
    // A new random key.
    static std::optional<SigningKey> generate(const std::string& name, unsigned char type = signatureTypes::ed25519);
    // From the text private() wrote; nullopt when it is not one.
    static std::optional<SigningKey> parse(const std::string& text);

    const std::string& name() const { return keyName; }
    unsigned char type() const { return signatureType; }
    std::uint32_t keyId() const;
    // The verifier key: <name>+<hex key id>+<base64(type || public key)>.
    std::string verifierKey() const;
    // The private key as a line of text, for a file only its owner reads:
    // "PRIVATE+KEY+<name>+<hex key id>+<base64(type || seed)>".
    std::string privateText() const;
    // Ed25519 over `message`: 64 bytes.
    std::string sign(const std::string& message) const;
    // A signature line of the note format over `text` (a checkpoint's body):
    // "— <name> <base64(key id || signature)>\n". A cosigner's signs the
    // cosignature message at `timestamp` (seconds since the epoch).
    std::string signatureLine(const std::string& text, std::uint64_t timestamp = 0) const;

private:
    std::string keyName;
    unsigned char signatureType = signatureTypes::ed25519;
    std::string seed;       // 32 bytes
    std::string publicKey;  // 32 bytes
};

// A key a reader trusts, from its verifier key text.
class VerifierKey {
public:
    static std::optional<VerifierKey> parse(const std::string& text, std::string* problem = nullptr);
    const std::string& name() const { return keyName; }
    std::uint32_t keyId() const { return id; }
    unsigned char type() const { return signatureType; }
    const std::string& publicKey() const { return key; }
    // Whether `signature` (the bytes after the key id) is this key's over
    // note text `text`; for a cosigner, over the cosignature message, its
    // timestamp read from the signature.
    bool verifies(const std::string& text, const std::string& signature, std::uint64_t* timestamp = nullptr) const;

private:
    std::string keyName;
    std::uint32_t id = 0;
    unsigned char signatureType = 0;
    std::string key;
};

// The key id the note format derives: SHA-256(name || "\n" || type || key)[:4].
std::uint32_t keyIdOf(const std::string& name, unsigned char type, const std::string& publicKey);

// A note split into its text and its signature lines, checked against
// trusted keys.
struct OpenedNote {
    std::string text;  // with its final newline
    struct Signature {
        std::string keyName;
        std::uint32_t keyId = 0;
        std::string bytes;        // after the key id
        bool known = false;       // name and id match a trusted key
        bool verified = false;    // and the signature checks
        std::uint64_t timestamp = 0;  // a cosignature's
    };
    std::vector<Signature> signatures;
};
// Opens `note`: ok when at least one trusted key's signature verifies and
// none that a trusted key claims fails. `problem` says why not.
bool openNote(const std::string& note, const std::vector<VerifierKey>& trusted, OpenedNote& opened,
              std::string& problem);
// Splits a note into its text and signature lines, verifying nothing.
bool splitNote(const std::string& note, std::string& text, std::vector<std::string>& signatureLines,
               std::string& problem);

// A checkpoint's body: origin, tree size, root hash.
struct Checkpoint {
    std::string origin;
    std::uint64_t size = 0;
    std::string root;  // 32 bytes
    std::string text() const;
    static std::optional<Checkpoint> parse(const std::string& text, std::string* problem = nullptr);
};

// The message a cosignature signs: "cosignature/v1\ntime <t>\n" and the
// checkpoint's body.
std::string cosignatureMessage(const std::string& checkpointText, std::uint64_t timestamp);

}  // namespace consentry::tlog

#endif
