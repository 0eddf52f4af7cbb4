// The firmware file's digest: the standard's known answers, any split of the input, and
// sha256sum over the release itself.
#include "image/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "image/hex_file.h"
#include "image/record_table.h"

#ifndef _WIN32
#include "image_test_support.h"
#endif

namespace velmar {
namespace {

struct Known {
  std::string message;
  const char* digest;
};

// FIPS 180-2's examples and lengths around the padding's edges (55, 56, 63 and 64 bytes).
const Known kKnown[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
    {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, GivesTheKnownAnswers) {
  for (const Known& k : kKnown) {
    SCOPED_TRACE(k.message.size());
    EXPECT_EQ(Sha256HexOf(k.message), k.digest);
  }
}

TEST(Sha256, DependsOnlyOnTheBytesNotOnHowTheyAreHandedIn) {
  std::string message;
  for (int i = 0; i < 300; ++i) message += static_cast<char>(i * 37);
  const std::string whole = Sha256HexOf(message);
  for (size_t piece : {1u, 3u, 63u, 64u, 65u, 129u}) {
    CSha256 sha;
    for (size_t i = 0; i < message.size(); i += piece) sha.Update(message.substr(i, piece));
    EXPECT_EQ(Sha256Hex(sha.Final()), whole) << piece;
  }
}

#ifndef _WIN32
// sha256sum is the independent reference for the file as it lies on disk.
std::string Sha256Sum(const std::string& path) {
  const auto result = test::RunCommand("sha256sum " + test::Quoted(path));
  return result.exitCode == 0 ? result.output.substr(0, 64) : result.output;
}

TEST(Sha256, OfAHexFileAndOfTheEmbeddedReleaseAreSha256sumsOfTheReleaseFile) {
  CHexFile file;
  HexError error;
  ASSERT_TRUE(file.Read(VELMAR_RELEASE_HEX_PATH, error)) << error.reason;
  const std::string expected = Sha256Sum(VELMAR_RELEASE_HEX_PATH);
  EXPECT_EQ(file.Sha256(), expected);
  EXPECT_EQ(ReleaseSha256(), expected);
}
#endif

}  // namespace
}  // namespace velmar
