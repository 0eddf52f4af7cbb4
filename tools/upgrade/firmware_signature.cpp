#include "tools/upgrade/firmware_signature.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: these two rely on its types.
#include <bcrypt.h>
#include <wincrypt.h>
#else
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#endif

#ifndef VELMAR_SYSTEM_PUBLIC_KEY
#define VELMAR_SYSTEM_PUBLIC_KEY ""
#endif

namespace velmar {
namespace {

// A P-256 signature in DER is at most 72 bytes and a PEM key a few hundred: anything far
// larger is the wrong file, refused without reading it all.
constexpr size_t kMaxSignatureBytes = 4096;
constexpr size_t kMaxKeyBytes = 64 * 1024;
constexpr size_t kP256Bytes = 32;
constexpr std::string_view kPemPublicKey = "-----BEGIN PUBLIC KEY-----";

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

// The whole of a small file; nothing, with the system's reason, when it cannot be read or is
// larger than `limit`.
std::optional<std::string> ReadSmallFile(const std::string& path, size_t limit,
                                         std::string& reason) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) {
    reason = std::string("cannot open file: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::string bytes(limit + 1, '\0');
  const size_t n = std::fread(bytes.data(), 1, bytes.size(), file.get());
  if (std::ferror(file.get())) {
    reason = std::string("cannot read file: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (n > limit) {
    reason = "larger than " + std::to_string(limit) + " bytes: not this kind of file";
    return std::nullopt;
  }
  bytes.resize(n);
  return bytes;
}

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string Named(const TrustedKey& key) {
  return key.origin == key.path ? key.path : key.origin + " " + key.path;
}

#ifdef _WIN32

struct LocalFreer {
  void operator()(void* block) const { LocalFree(block); }
};
struct KeyCloser {
  void operator()(BCRYPT_KEY_HANDLE key) const { BCryptDestroyKey(key); }
};
struct AlgorithmCloser {
  void operator()(BCRYPT_ALG_HANDLE algorithm) const { BCryptCloseAlgorithmProvider(algorithm, 0); }
};
struct HashCloser {
  void operator()(BCRYPT_HASH_HANDLE hash) const { BCryptDestroyHash(hash); }
};

std::optional<std::vector<uint8_t>> Sha256(std::span<const uint8_t> bytes) {
  BCRYPT_ALG_HANDLE opened = nullptr;
  if (BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
    return std::nullopt;
  std::unique_ptr<void, AlgorithmCloser> algorithm(opened);
  BCRYPT_HASH_HANDLE made = nullptr;
  if (BCryptCreateHash(opened, &made, nullptr, 0, nullptr, 0, 0) != 0) return std::nullopt;
  std::unique_ptr<void, HashCloser> hash(made);
  // BCryptHashData takes a ULONG: a 16 MiB file is far within it.
  std::vector<uint8_t> digest(kP256Bytes);
  if (BCryptHashData(made, const_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(bytes.size()), 0) !=
          0 ||
      BCryptFinishHash(made, digest.data(), static_cast<ULONG>(digest.size()), 0) != 0)
    return std::nullopt;
  return digest;
}

// CNG takes r and s as two big-endian numbers of the curve's size, one after the other; crypt32
// decodes them from DER little-endian, without the leading zeros.
bool PutBigEndian(const CRYPT_UINT_BLOB& number, uint8_t* out) {
  DWORD size = number.cbData;
  while (size > 0 && number.pbData[size - 1] == 0) --size;
  if (size > kP256Bytes) return false;
  for (DWORD i = 0; i < size; ++i) out[kP256Bytes - 1 - i] = number.pbData[i];
  return true;
}

// The DER of the named curve P-256's object identifier, 1.2.840.10045.3.1.7.
constexpr uint8_t kP256Curve[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

bool IsP256(const CERT_PUBLIC_KEY_INFO& info) {
  return info.Algorithm.Parameters.cbData == sizeof kP256Curve &&
         std::memcmp(info.Algorithm.Parameters.pbData, kP256Curve, sizeof kP256Curve) == 0;
}

SignatureCheck Verify(std::span<const uint8_t> bytes, std::span<const uint8_t> signature,
                      std::string_view pem) {
  SignatureCheck check;
  const size_t begin = pem.find(kPemPublicKey);
  if (begin == std::string_view::npos) return check;
  pem.remove_prefix(begin);
  DWORD derSize = 0;
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &derSize, nullptr, nullptr))
    return check;
  std::vector<uint8_t> der(derSize);
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            der.data(), &derSize, nullptr, nullptr))
    return check;
  der.resize(derSize);
  CERT_PUBLIC_KEY_INFO* decoded = nullptr;
  DWORD decodedSize = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der.data(), derSize,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &decodedSize))
    return check;
  std::unique_ptr<CERT_PUBLIC_KEY_INFO, LocalFreer> info(decoded);
  const auto fingerprint = Sha256(der);
  if (!fingerprint) return check;
  check.keyFingerprint = Hex(*fingerprint);

  check.result = SignatureResult::KeyNotP256;
  if (info->Algorithm.pszObjId == nullptr ||
      std::strcmp(info->Algorithm.pszObjId, szOID_ECC_PUBLIC_KEY) != 0)
    return check;
  BCRYPT_KEY_HANDLE imported = nullptr;
  if (!CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, info.get(), 0, nullptr, &imported)) {
    // A P-256 key whose point is not on the curve: a damaged file, as OpenSSL reads it too.
    if (IsP256(*info)) check = {};
    return check;
  }
  std::unique_ptr<void, KeyCloser> key(imported);
  // The exported blob's magic names the curve; the key's algorithm property is not kept by
  // every implementation of CNG.
  uint8_t blob[sizeof(BCRYPT_ECCKEY_BLOB) + 2 * kP256Bytes];
  ULONG blobSize = 0;
  if (BCryptExportKey(imported, nullptr, BCRYPT_ECCPUBLIC_BLOB, blob, sizeof blob, &blobSize, 0) !=
          0 ||
      reinterpret_cast<const BCRYPT_ECCKEY_BLOB*>(blob)->dwMagic != BCRYPT_ECDSA_PUBLIC_P256_MAGIC)
    return check;

  // crypt32 decodes a signature with bytes after it as if they were not there; OpenSSL refuses
  // it, and so does this: the DER sequence (short form, as a P-256 signature's always is) must
  // span the whole file.
  check.result = SignatureResult::SignatureUnreadable;
  if (signature.size() < 2 || signature[0] != 0x30 || signature[1] >= 0x80 ||
      signature.size() != 2u + signature[1])
    return check;
  CERT_ECC_SIGNATURE* numbers = nullptr;
  DWORD numbersSize = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ECC_SIGNATURE, signature.data(),
                           static_cast<DWORD>(signature.size()), CRYPT_DECODE_ALLOC_FLAG, nullptr,
                           &numbers, &numbersSize))
    return check;
  std::unique_ptr<CERT_ECC_SIGNATURE, LocalFreer> held(numbers);
  uint8_t raw[2 * kP256Bytes] = {};
  if (!PutBigEndian(numbers->r, raw) || !PutBigEndian(numbers->s, raw + kP256Bytes)) return check;

  check.result = SignatureResult::Mismatch;
  const auto digest = Sha256(bytes);
  if (!digest) return check;
  if (BCryptVerifySignature(imported, nullptr, const_cast<PUCHAR>(digest->data()),
                            static_cast<ULONG>(digest->size()), raw, sizeof raw, 0) == 0)
    check.result = SignatureResult::Verified;
  return check;
}

#else

template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG, ECDSA_SIG_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;

SignatureCheck VerifyWithOpenSsl(std::span<const uint8_t> bytes, std::span<const uint8_t> signature,
                                 std::string_view pem) {
  SignatureCheck check;
  // OpenSSL 3 decodes a key under other labels too; the file must say what it holds, as CNG's
  // reading of it does.
  const size_t begin = pem.find(kPemPublicKey);
  if (begin == std::string_view::npos) return check;
  pem.remove_prefix(begin);
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return check;
  Key key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return check;
  unsigned char* der = nullptr;
  const int derSize = i2d_PUBKEY(key.get(), &der);
  if (derSize <= 0) return check;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  const bool hashed = EVP_Digest(der, static_cast<size_t>(derSize), digest, &digestSize,
                                 EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!hashed) return check;
  check.keyFingerprint = Hex({digest, digestSize});

  check.result = SignatureResult::KeyNotP256;
  char group[64] = {};
  size_t groupSize = 0;
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC ||
      EVP_PKEY_get_group_name(key.get(), group, sizeof group, &groupSize) != 1 ||
      std::string_view(group, groupSize) != "prime256v1")
    return check;

  // Strict DER, read to its last byte: a signature cut short or with bytes after it is not
  // the file the release tool wrote.
  check.result = SignatureResult::SignatureUnreadable;
  const unsigned char* cursor = signature.data();
  EcdsaSig numbers(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(signature.size())));
  if (!numbers || cursor != signature.data() + signature.size()) return check;
  unsigned char* again = nullptr;
  const int againSize = i2d_ECDSA_SIG(numbers.get(), &again);
  const bool canonical = againSize == static_cast<int>(signature.size()) &&
                         std::memcmp(again, signature.data(), signature.size()) == 0;
  OPENSSL_free(again);
  if (!canonical) return check;
  // A number wider than the curve's is no P-256 signature, as CNG has it too.
  if (BN_num_bytes(ECDSA_SIG_get0_r(numbers.get())) > static_cast<int>(kP256Bytes) ||
      BN_num_bytes(ECDSA_SIG_get0_s(numbers.get())) > static_cast<int>(kP256Bytes))
    return check;

  check.result = SignatureResult::Mismatch;
  DigestContext context(EVP_MD_CTX_new());
  if (context &&
      EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(context.get(), signature.data(), signature.size(), bytes.data(),
                       bytes.size()) == 1)
    check.result = SignatureResult::Verified;
  return check;
}

SignatureCheck Verify(std::span<const uint8_t> bytes, std::span<const uint8_t> signature,
                      std::string_view pem) {
  SignatureCheck check = VerifyWithOpenSsl(bytes, signature, pem);
  // What failed is in the result; the next check starts with an empty error queue.
  ERR_clear_error();
  return check;
}

#endif

}  // namespace

SignatureCheck VerifyFirmwareSignature(std::span<const uint8_t> bytes,
                                       std::span<const uint8_t> signature,
                                       std::string_view publicKeyPem) {
  return Verify(bytes, signature, publicKeyPem);
}

std::string SignatureResultText(SignatureResult result) {
  switch (result) {
    case SignatureResult::Verified:
      return {};
    case SignatureResult::KeyUnreadable:
      return "not a PEM public key (a SubjectPublicKeyInfo, \"-----BEGIN PUBLIC KEY-----\")";
    case SignatureResult::KeyNotP256:
      return "not an ECDSA P-256 public key";
    case SignatureResult::SignatureUnreadable:
      return "not a DER ECDSA signature (cut short, or not a signature file)";
    case SignatureResult::Mismatch:
      return "does not verify";
  }
  return "does not verify";
}

std::optional<TrustedKey> KeyInForce(const std::string& option, const char* environment,
                                     const std::string& systemFile) {
  if (!option.empty()) return TrustedKey{option, "--public-key"};
  if (environment != nullptr && *environment != '\0')
    return TrustedKey{environment, "VELMAR_PUBLIC_KEY"};
  if (systemFile.empty()) return std::nullopt;
  // Present at all, even unreadable: a key the site installed is never passed over silently.
  if (std::FILE* file = std::fopen(systemFile.c_str(), "rb")) {
    std::fclose(file);
    return TrustedKey{systemFile, systemFile};
  }
  if (errno == ENOENT) return std::nullopt;
  return TrustedKey{systemFile, systemFile};
}

std::optional<std::string> CheckHexSignature(const std::string& hexPath,
                                             std::span<const uint8_t> bytes,
                                             const std::string& signaturePath,
                                             const std::optional<TrustedKey>& key,
                                             std::string& signedBy) {
  signedBy.clear();
  if (!key) {
    if (signaturePath.empty()) return std::nullopt;
    return "--signature " + signaturePath +
           ": no key to check it with: give --public-key KEY.pem (or set VELMAR_PUBLIC_KEY)";
  }
  if (signaturePath.empty()) {
    if (key->origin == "--public-key")
      return hexPath + ": no signature: --public-key needs --signature FILE";
    return hexPath + ": no signature: " + Named(*key) +
           " accepts only firmware signed by its key; give --signature FILE";
  }
  std::string reason;
  const auto pem = ReadSmallFile(key->path, kMaxKeyBytes, reason);
  if (!pem) return Named(*key) + ": " + reason;
  const auto signature = ReadSmallFile(signaturePath, kMaxSignatureBytes, reason);
  if (!signature) return "--signature " + signaturePath + ": " + reason;
  const SignatureCheck check = VerifyFirmwareSignature(bytes, Bytes(*signature), *pem);
  switch (check.result) {
    case SignatureResult::Verified:
      signedBy = check.keyFingerprint;
      return std::nullopt;
    case SignatureResult::KeyUnreadable:
    case SignatureResult::KeyNotP256:
      return Named(*key) + ": " + SignatureResultText(check.result);
    case SignatureResult::SignatureUnreadable:
      return "--signature " + signaturePath + ": " + SignatureResultText(check.result);
    case SignatureResult::Mismatch:
      break;
  }
  return hexPath + ": the signature " + signaturePath + " does not verify with the key " +
         key->path + " (sha256 " + check.keyFingerprint +
         "): the file is not the one that was signed, or another key signed it";
}

const char* SystemKeyFile() {
  return VELMAR_SYSTEM_PUBLIC_KEY;
}

}  // namespace velmar
