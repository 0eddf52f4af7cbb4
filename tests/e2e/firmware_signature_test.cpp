// The release signature check, on the platform's own crypto (libcrypto here, CNG under wine).
// The fixed vectors were made with OpenSSL 3.0:
//   openssl ecparam -name prime256v1 -genkey -noout -out a.pem
//   openssl ec -in a.pem -pubout -out a.pub
//   openssl dgst -sha256 -sign a.pem -out msg.sig msg.txt
//   openssl pkey -pubin -in a.pub -outform DER | sha256sum      (the fingerprint)
// and checked with `openssl dgst -sha256 -verify a.pub -signature msg.sig msg.txt`.
#include "tools/upgrade/firmware_signature.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <openssl/evp.h>
#include <openssl/pem.h>
#endif

namespace velmar {
namespace {

constexpr char kKeyA[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEMINV7YBTCyTBzG80yPmCeXhyxoTm\n"
    "htI9DPByruPi5tkybkUUp3UsjoAOiL7T9MxJx2oDEngE4203hHJq8pM+PQ==\n"
    "-----END PUBLIC KEY-----\n";
constexpr char kFingerprintA[] = "08abeb0c827025652be917e0434b91766ad097d36dfab5d959f3b81cad712752";
constexpr char kKeyB[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE2+Fa4VX32GxTe7nEdnYq+A04q4v3\n"
    "WP7TEY5V0/nmA7aWOy8XPrSg383kALPaHhJ4ynwoejLtZRBfHJ8npTJKRA==\n"
    "-----END PUBLIC KEY-----\n";
constexpr char kFingerprintB[] = "bcfc4961a1cc56534893f95cf51edc91cb8c4ed2525f0a347ef88a7ac6c24e27";
constexpr char kKeyP384[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEtrIqeTPdB0KO1wRc8z7wk32NfDi4SHCy\n"
    "4ssbuOMJ0KVCHRdg/efolIDcftgS6Yd7pGL+6wcH7ObGi3q9gpakyghdsnRaIeOt\n"
    "u3OJNR0q/+Ko9H3DtoSuiuUFmHhjtlFI\n"
    "-----END PUBLIC KEY-----\n";
// The same base64 as key A under a private key's label: the wrong file of a key pair.
constexpr char kLabelledPrivate[] =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEMINV7YBTCyTBzG80yPmCeXhyxoTm\n"
    "htI9DPByruPi5tkybkUUp3UsjoAOiL7T9MxJx2oDEngE4203hHJq8pM+PQ==\n"
    "-----END EC PRIVATE KEY-----\n";
// Key A's base64 with one character changed in the point: no longer a point of the curve.
constexpr char kKeyOffCurve[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEMINV7YBTCyTBzG80yPmCeXhyxoTm\n"
    "htI9DPByruPi5tkybkUUp3UsjoAOiL7T9MxJx2oDEngE4203hHJq8pM+PA==\n"
    "-----END PUBLIC KEY-----\n";

constexpr char kMessage[] = ":020000041D00DD\n:00000001FF\n";
// Key A over kMessage: r of 31 bytes (no leading zero to strip, one to add for CNG) and s of
// 33 (a zero before a high bit).
constexpr char kSignatureShortR[] =
    "3044021f44a4c45f12c6aa9198ba32ae60e5d448210fe717d48d75692aa85f5d607885022100f5dc7faccde4be"
    "ee0d1e8c5d249148254d9f9ab89a43fbba3d4a3836f108b5dc";
// Key A over kMessage: r and s of 33 bytes each.
constexpr char kSignatureLong[] =
    "3046022100f0f80c60edc6ebf031ad5e9dbaa2d29b214cfb5dcbacecf739dbdb7af5c1605802210085475bbf01"
    "a97e1e3ece41e247f458481d03d4681e916fac072cc23f80a1fbef";
// Key A over "another file\n".
constexpr char kSignatureOther[] =
    "3045022100f327f314c7a9d4f78b7e11a79de01a309326c6501e4ef392f2398a4dbd57539002202ee59f8348ea"
    "b51b3bd39b70948dac8bcec6294dee2d7e5f5bb6219bb0474770";

std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

std::vector<uint8_t> Bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

struct Case {
  const char* name;
  std::string message;
  std::vector<uint8_t> signature;
  const char* key;
  SignatureResult result;
  const char* fingerprint;  // "" when the key cannot be read
};

std::vector<Case> Cases() {
  const auto shortR = FromHex(kSignatureShortR);
  const std::vector<uint8_t> truncated(shortR.begin(), shortR.end() - 1);
  auto trailing = shortR;
  trailing.push_back(0);
  auto flipped = FromHex(kSignatureLong);
  flipped[20] ^= 0x01;
  std::string tampered = kMessage;
  tampered[3] = '3';
  return {
      {"GoodWithShortR", kMessage, shortR, kKeyA, SignatureResult::Verified, kFingerprintA},
      {"GoodWithLongRAndS", kMessage, FromHex(kSignatureLong), kKeyA, SignatureResult::Verified,
       kFingerprintA},
      {"TamperedFile", tampered, shortR, kKeyA, SignatureResult::Mismatch, kFingerprintA},
      {"EmptyFile", "", shortR, kKeyA, SignatureResult::Mismatch, kFingerprintA},
      {"SignatureOfAnotherFile", kMessage, FromHex(kSignatureOther), kKeyA,
       SignatureResult::Mismatch, kFingerprintA},
      {"AlteredSignature", kMessage, flipped, kKeyA, SignatureResult::Mismatch, kFingerprintA},
      {"ZeroNumbers", kMessage, FromHex("3006020100020100"), kKeyA, SignatureResult::Mismatch,
       kFingerprintA},
      {"WrongKey", kMessage, shortR, kKeyB, SignatureResult::Mismatch, kFingerprintB},
      {"TruncatedSignature", kMessage, truncated, kKeyA, SignatureResult::SignatureUnreadable,
       kFingerprintA},
      {"SignatureWithBytesAfterIt", kMessage, trailing, kKeyA, SignatureResult::SignatureUnreadable,
       kFingerprintA},
      {"EmptySignature", kMessage, {}, kKeyA, SignatureResult::SignatureUnreadable, kFingerprintA},
      {"SignatureThatIsText", kMessage, Bytes("not a signature\n"), kKeyA,
       SignatureResult::SignatureUnreadable, kFingerprintA},
      {"NumberTooLargeForTheCurve", kMessage,
       FromHex("3027022201" + std::string(66, '0') + "020101"), kKeyA,
       SignatureResult::SignatureUnreadable, kFingerprintA},
      {"KeyOfAnotherCurve", kMessage, shortR, kKeyP384, SignatureResult::KeyNotP256, ""},
      {"KeyFileThatIsText", kMessage, shortR, "a key\n", SignatureResult::KeyUnreadable, ""},
      {"EmptyKeyFile", kMessage, shortR, "", SignatureResult::KeyUnreadable, ""},
      {"PrivateKeyLabel", kMessage, shortR, kLabelledPrivate, SignatureResult::KeyUnreadable, ""},
#ifndef _WIN32
      // libcrypto checks the point as it reads the key; wine's CNG imports it, and the
      // signature then fails to verify (below).
      {"PointOffTheCurve", kMessage, shortR, kKeyOffCurve, SignatureResult::KeyUnreadable, ""},
#endif
  };
}

class SignatureCase : public testing::TestWithParam<Case> {};

TEST_P(SignatureCase, GivesItsResultAndTheKeysFingerprint) {
  const Case& c = GetParam();
  const SignatureCheck check = VerifyFirmwareSignature(Bytes(c.message), c.signature, c.key);
  EXPECT_EQ(check.result, c.result) << SignatureResultText(check.result);
  // A key of another kind has a fingerprint too, but nothing is said with it.
  if (c.result != SignatureResult::KeyNotP256) {
    EXPECT_EQ(check.keyFingerprint, c.fingerprint);
  }
}

INSTANTIATE_TEST_SUITE_P(Vectors, SignatureCase, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& param) {
                           return param.param.name;
                         });

TEST(FirmwareSignature, NeverVerifiesWithAKeyWhosePointIsOffTheCurve) {
  for (const char* signature : {kSignatureShortR, kSignatureLong}) {
    EXPECT_NE(VerifyFirmwareSignature(Bytes(kMessage), FromHex(signature), kKeyOffCurve).result,
              SignatureResult::Verified);
  }
}

TEST(FirmwareSignature, FindsThePublicKeyAmongOtherTextOfItsFile) {
  const std::string pem = std::string("key A, made 2018\n") + kKeyA + "notes\n";
  const SignatureCheck check =
      VerifyFirmwareSignature(Bytes(kMessage), FromHex(kSignatureLong), pem);
  EXPECT_EQ(check.result, SignatureResult::Verified);
  EXPECT_EQ(check.keyFingerprint, kFingerprintA);
}

// A file whose path is made for the test and removed with it.
class TempFile {
 public:
  TempFile(const std::string& name, const std::string& contents)
      : path_((std::filesystem::temp_directory_path() / name).string()) {
    std::ofstream(path_, std::ios::binary) << contents;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

TEST(KeyInForce, TakesTheOptionThenTheEnvironmentThenTheSystemFile) {
  const TempFile system("velmar-signature-test-system.pem", kKeyA);
  const std::string missing = system.Path() + ".missing";
  struct KeyCase {
    std::string option;
    const char* environment;
    std::string systemFile;
    std::string path;  // "" for no key
    std::string origin;
  } cases[] = {
      {"given.pem", "env.pem", system.Path(), "given.pem", "--public-key"},
      {"", "env.pem", system.Path(), "env.pem", "VELMAR_PUBLIC_KEY"},
      {"", "", system.Path(), system.Path(), system.Path()},
      {"", nullptr, system.Path(), system.Path(), system.Path()},
      {"", nullptr, missing, "", ""},
      {"", nullptr, "", "", ""},
  };
  for (const KeyCase& c : cases) {
    const auto key = KeyInForce(c.option, c.environment, c.systemFile);
    ASSERT_EQ(key.has_value(), !c.path.empty()) << c.option << " " << c.systemFile;
    if (!key) continue;
    EXPECT_EQ(key->path, c.path);
    EXPECT_EQ(key->origin, c.origin);
  }
}

TEST(CheckHexSignature, NamesTheFilesInEveryRefusal) {
  const TempFile key("velmar-signature-test-a.pub", kKeyA);
  const TempFile good("velmar-signature-test-good.sig",
                      std::string(reinterpret_cast<const char*>(FromHex(kSignatureLong).data()),
                                  FromHex(kSignatureLong).size()));
  const TempFile text("velmar-signature-test-text.sig", "not a signature");
  const TrustedKey given{key.Path(), "--public-key"};
  const TrustedKey site{key.Path(), "VELMAR_PUBLIC_KEY"};
  const auto message = Bytes(kMessage);
  struct RefusalCase {
    std::string signature;
    std::optional<TrustedKey> key;
    std::vector<uint8_t> bytes;
    std::string said;  // "" when accepted
    std::string signedBy;
  } cases[] = {
      {good.Path(), given, message, "", kFingerprintA},
      {"", std::nullopt, message, "", ""},
      {"", given, message, "fw.hex: no signature: --public-key needs --signature FILE", ""},
      {"", site, message,
       "fw.hex: no signature: VELMAR_PUBLIC_KEY " + key.Path() +
           " accepts only firmware signed by its key",
       ""},
      {good.Path(), std::nullopt, message, "--signature " + good.Path() + ": no key to check it",
       ""},
      {good.Path() + ".missing", given, message,
       "--signature " + good.Path() + ".missing: cannot open file", ""},
      {good.Path(), TrustedKey{key.Path() + ".missing", "--public-key"}, message,
       "--public-key " + key.Path() + ".missing: cannot open file", ""},
      {text.Path(), given, message, "--signature " + text.Path() + ": not a DER ECDSA signature",
       ""},
      {good.Path(), given, Bytes("other"),
       "fw.hex: the signature " + good.Path() + " does not verify with the key " + key.Path() +
           " (sha256 " + kFingerprintA + ")",
       ""},
  };
  for (const RefusalCase& c : cases) {
    std::string signedBy = "left over";
    const auto refused = CheckHexSignature("fw.hex", c.bytes, c.signature, c.key, signedBy);
    if (c.said.empty()) {
      EXPECT_FALSE(refused) << *refused;
    } else {
      ASSERT_TRUE(refused) << c.said;
      EXPECT_EQ(refused->rfind(c.said, 0), 0u) << *refused;
    }
    EXPECT_EQ(signedBy, c.signedBy) << c.said;
  }
}

#ifndef _WIN32
// A key made here, signed here: nothing the vectors above could have been chosen for.
TEST(FirmwareSignature, VerifiesAKeyMadeByTheLibraryAndRefusesAnyChangedByte) {
  EVP_PKEY* made = EVP_EC_gen("P-256");
  ASSERT_NE(made, nullptr);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(made, &EVP_PKEY_free);
  std::unique_ptr<BIO, int (*)(BIO*)> pem(BIO_new(BIO_s_mem()), &BIO_free);
  ASSERT_EQ(PEM_write_bio_PUBKEY(pem.get(), key.get()), 1);
  char* text = nullptr;
  const long size = BIO_get_mem_data(pem.get(), &text);
  const std::string keyPem(text, static_cast<size_t>(size));

  std::vector<uint8_t> firmware(4096);
  for (size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<uint8_t>(i * 31 + 7);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
  size_t signatureSize = 0;
  ASSERT_EQ(
      EVP_DigestSign(context.get(), nullptr, &signatureSize, firmware.data(), firmware.size()), 1);
  std::vector<uint8_t> signature(signatureSize);
  ASSERT_EQ(EVP_DigestSign(context.get(), signature.data(), &signatureSize, firmware.data(),
                           firmware.size()),
            1);
  signature.resize(signatureSize);

  const SignatureCheck good = VerifyFirmwareSignature(firmware, signature, keyPem);
  EXPECT_EQ(good.result, SignatureResult::Verified);
  EXPECT_EQ(good.keyFingerprint.size(), 64u);
  for (size_t at : {size_t{0}, firmware.size() / 2, firmware.size() - 1}) {
    auto changed = firmware;
    changed[at] ^= 0x80;
    EXPECT_EQ(VerifyFirmwareSignature(changed, signature, keyPem).result, SignatureResult::Mismatch)
        << at;
  }
}
#endif

}  // namespace
}  // namespace velmar
