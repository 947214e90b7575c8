#include "crypto/base64.hpp"
#include "crypto/digest.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/hex.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

namespace tessivar::crypto {
namespace {

std::string bytes_of(const std::string& hex_text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex_text.size(); i += 2)
    out += static_cast<char>(std::stoi(hex_text.substr(i, 2), nullptr, 16));
  return out;
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(hex(std::string_view()), "");
  EXPECT_EQ(hex(std::string("\x00\x01\x0f\x10\xab\xff", 6)), "00010f10abff");
}

TEST(Sha256, KnownVectors) {
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(sha256(c.input)), c.digest) << c.input.substr(0, 20);
}

// RFC 4231 test cases 1-4, 6 and 7 (5 is a truncated MAC).
TEST(HmacSha256, Rfc4231Vectors) {
  const std::string long_key(131, '\xaa');
  const struct {
    std::string key;
    std::string data;
    const char* mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {bytes_of("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {long_key, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {long_key,
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(hmac_sha256(c.key, c.data)), c.mac) << c.data;
}

TEST(HmacSha256, EmptyKeyAndMessage) {
  EXPECT_EQ(hex(hmac_sha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Base64, EncodesWithPadding) {
  const std::pair<std::string, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Base64, DecodeRefusesAnythingButCanonicalText) {
  const std::string refused[] = {
      "Zg",          // padding missing
      "Zg=",         // padding cut short
      "Zh==",        // stray bits in the last digit of a one-byte group
      "Zm9=",        // stray bits in the last digit of a two-byte group
      "Zm9v=",       // padding after a full group
      "Zm9v====",    // a group of padding only
      "Zg==Zg==",    // text after the padding
      "Zm9v\n",      // trailing line feed
      " Zm9v",       // leading space
      "Zm 9v",       // space inside
      "Zm9v!",       // not in the alphabet
      "Zm-_",        // URL-safe alphabet
      "Z===",        // one digit cannot make a byte
      std::string("Zm9v\0", 5),
  };
  for (const auto& text : refused) EXPECT_FALSE(base64_decode(text)) << text;
}

// Decoding into a buffer that held other bytes: a larger one is reused, not
// reallocated, and a refusal leaves it empty.
TEST(Base64, DecodesIntoABufferItReuses) {
  std::string buffer(4096, 'x');
  const char* before = buffer.data();
  ASSERT_TRUE(base64_decode_into("Zm9vYmE=", buffer));
  EXPECT_EQ(buffer, "fooba");
  EXPECT_EQ(buffer.data(), before);
  std::string small = "ab";
  ASSERT_TRUE(base64_decode_into(base64_encode(std::string(300, 'q')), small));
  EXPECT_EQ(small, std::string(300, 'q'));
  EXPECT_FALSE(base64_decode_into("Zm9v\n", buffer));
  EXPECT_TRUE(buffer.empty());
  std::string empty = "left over";
  ASSERT_TRUE(base64_decode_into("", empty));
  EXPECT_TRUE(empty.empty());
}

TEST(Base64Url, UsesTheUrlAlphabetWithoutPadding) {
  const std::pair<std::string, const char*> cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {std::string("\x00\xff\xfe", 3), "AP_-"},
      {std::string("\xfb\xef", 2), "--8"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64url_encode(bytes), text);
    auto back = base64url_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes);
  }
  for (const char* text : {"Zg==", "AP/+", "Zh", "Z", "Zm9v!"}) EXPECT_FALSE(base64url_decode(text)) << text;
}

class Ed25519 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message_.data()), message_.size(), sk);
    public_key_.assign(reinterpret_cast<char*>(pk), sizeof pk);
    signature_.assign(reinterpret_cast<char*>(sig), sizeof sig);
  }

  std::string message_ = "release 0.1.32 of tessivar-hub";
  std::string public_key_;
  std::string signature_;
};

TEST_F(Ed25519, AcceptsTheSignatureAndNothingFlipped) {
  EXPECT_TRUE(ed25519_verify(signature_, message_, public_key_));
  for (std::string* part : {&signature_, &message_, &public_key_}) {
    std::string saved = *part;
    (*part)[part->size() / 2] ^= 0x01;
    EXPECT_FALSE(ed25519_verify(signature_, message_, public_key_));
    *part = saved;
  }
  EXPECT_FALSE(ed25519_verify(signature_.substr(1), message_, public_key_));
  EXPECT_FALSE(ed25519_verify(signature_, message_, public_key_ + "x"));
}

// S + L verifies under a lax check of the group equation; a strict verifier
// refuses any S that is not reduced below the group order L.
TEST_F(Ed25519, RefusesANonCanonicalS) {
  const std::string order = bytes_of("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  std::string sig = signature_;
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned sum = static_cast<unsigned char>(sig[32 + i]) + static_cast<unsigned char>(order[i]) + carry;
    sig[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed25519_verify(sig, message_, public_key_));
}

// The identity point as key with R = identity and S = 0 satisfies the
// equation for every message; small-order keys must be refused.
TEST_F(Ed25519, RefusesASmallOrderKey) {
  std::string identity(32, '\0');
  identity[0] = 1;
  std::string sig = identity + std::string(32, '\0');
  EXPECT_FALSE(ed25519_verify(sig, message_, identity));
}

}  // namespace
}  // namespace tessivar::crypto
