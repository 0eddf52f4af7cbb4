#pragma once
// A release's detached signature: ECDSA P-256 over SHA-256 of the file's bytes, the signature
// in DER as `openssl dgst -sha256 -sign` writes it, the key a PEM SubjectPublicKeyInfo
// ("-----BEGIN PUBLIC KEY-----"). Checked with the platform's own crypto: OpenSSL's libcrypto
// on Linux, CNG (crypt32 and bcrypt) on Windows.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmar {

enum class SignatureResult : uint8_t {
  Verified,             // the key's signature over exactly these bytes
  KeyUnreadable,        // no PEM SubjectPublicKeyInfo
  KeyNotP256,           // a public key, but not an ECDSA P-256 one
  SignatureUnreadable,  // no DER ECDSA signature, or one cut short or with bytes after it
  Mismatch,             // well-formed, but not this key's over these bytes
};

struct SignatureCheck {
  SignatureResult result = SignatureResult::KeyUnreadable;
  // SHA-256 of the key's DER SubjectPublicKeyInfo, 64 lower-case hex digits; empty when the
  // key could not be read.
  std::string keyFingerprint;
};

// `bytes` are the file's bytes as they were read for programming, `signature` the signature
// file's, `publicKeyPem` the key file's.
SignatureCheck VerifyFirmwareSignature(std::span<const uint8_t> bytes,
                                       std::span<const uint8_t> signature,
                                       std::string_view publicKeyPem);

// Why a check failed, in words a person acts on; empty for Verified.
std::string SignatureResultText(SignatureResult result);

// The key that applies to a --hex file and where it was named.
struct TrustedKey {
  std::string path;
  std::string origin;  // "--public-key", "VELMAR_PUBLIC_KEY" or the system file's path
};

// --public-key first; else the environment variable (when set and not empty); else the
// system file when it exists. Nothing when no key is configured.
std::optional<TrustedKey> KeyInForce(const std::string& option, const char* environment,
                                     const std::string& systemFile);

// A --hex file's signature checked against the key in force. Fills `signedBy` with the key's
// fingerprint and returns nothing when the file may be programmed: signed by the key, or no
// key and no signature. Otherwise the refusal's words, naming the files.
std::optional<std::string> CheckHexSignature(const std::string& hexPath,
                                             std::span<const uint8_t> bytes,
                                             const std::string& signaturePath,
                                             const std::optional<TrustedKey>& key,
                                             std::string& signedBy);

// Where a package or an administrator puts the site's key; empty where there is none.
const char* SystemKeyFile();

}  // namespace velmar
