/*
 * Tests how a signed model catalog is checked, installed, saved and loaded again, starting from
 * the table built into the engine. The verify() tests alter a sample catalog or its envelope, sign
 * it with a CatalogSigner and compare whole error texts, so both the wording and the order of the
 * checks are fixed here. The install tests share a fixture that ties one signing key to one cache
 * file: load() makes a store from them, install() or install_bytes() changes it, and status(),
 * snapshot() and the bytes on disk are compared afterwards. A second load() in the same test plays
 * the part of a restart.
 */
#include "catalog/catalog.hpp"

#include "doubles/signer.hpp"
#include "json/record.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace tessivar::catalog {
namespace {

using testing::CatalogSigner;
using testing::sample_catalog;
using testing::slurp;
using testing::TempDir;

// Expected from a store that was loaded with a blank key. Compared as a whole, so a change of
// wording in the engine has to be made here too.
constexpr const char* kNoKey = "This build cannot check catalog signatures, so it keeps the catalog it came with.";

// Fixes the shipped table: 6 + 4 + 5 + 2 = 17 models in a set order. Whoever edits the table has
// to edit these numbers as well.
TEST(BuiltinCatalog, FamiliesAndModelsAsShipped) {
  Catalog c = builtin();
  EXPECT_EQ(c.format, 2u);
  EXPECT_EQ(c.version, 1u);
  EXPECT_FALSE(c.published_at);
  // An ASSERT because the loop below indexes four families; with fewer, it would read past the end
  // of the vector.
  ASSERT_EQ(c.families.size(), 4u);
  const struct {
    const char* id;
    const char* name;
    std::size_t models;
  } families[] = {{"qwen3.5", "Qwen 3.5", 6},
                  {"qwen3-vl", "Qwen3 Vision", 4},
                  {"gemma4", "Gemma 4", 5},
                  {"liquid", "Liquid AI", 2}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(c.families[i].id, families[i].id);
    EXPECT_EQ(c.families[i].name, families[i].name);
    EXPECT_EQ(c.families[i].models.size(), families[i].models);
  }
  // Compares the whole entry at a fixed index, so moving a model within its family fails here just
  // as a changed size or link does.
  EXPECT_EQ(c.families[0].models[2],
            (CatalogModel{"qwen3.5-4b", "Qwen3.5 4B", "qwen3.5:4b-q4_K_M", 3.3, true, 262144,
                          "https://ollama.com/library/qwen3.5", "Good balance of speed and quality for 6–8 GB GPUs."}));
  EXPECT_EQ(c.families[3].models[1],
            (CatalogModel{"lfm2-24b-a2b", "LFM2 24B A2B", "lfm2:24b-q4_K_M", 14.0, false, 32768,
                          "https://ollama.com/library/lfm2", "24B MoE with 2B active parameters."}));
  EXPECT_EQ(c.families[2].models[0].max_context, 131072u);

  // The shipped table would also pass the checks a published catalog gets.
  CatalogSigner signer;
  // Envelope and key come from the same signer, so the signature holds and a failure points at the
  // content of the table, such as a repeated id or a tag without a colon.
  auto verified = verify(signer.envelope(c), *parse_key(signer.key_text()));
  ASSERT_TRUE(verified) << verified.error().message;
  // Equality after signing and reading back shows that no field is lost or rounded on the way
  // through the payload.
  EXPECT_EQ(*verified, c);
}

// When tags are compared, one ':latest' at the end doesn't count; the rest has to match exactly,
// case and spaces included. So 'qwen3.5:0.8b:latest' finds qwen3.5-0.8b, while 'qwen3.5:latest'
// comes down to a bare 'qwen3.5', which is no model's tag.
TEST(CatalogLookup, TagRule) {
  Catalog c = builtin();
  const struct {
    const char* query;
    const char* id;  // nullptr: not found
  } cases[] = {
      {"qwen3.5:0.8b", "qwen3.5-0.8b"},
      {"qwen3.5:0.8b:latest", "qwen3.5-0.8b"},
      {"gemma4:e4b-it-q4_K_M", "gemma4-e4b"},
      {"qwen3.5", nullptr},
      {"qwen3.5:latest", nullptr},
      {"QWEN3.5:0.8b", nullptr},
      {" qwen3.5:0.8b", nullptr},
      {"", nullptr},
  };
  for (const auto& k : cases) {
    const CatalogModel* m = find_model(c, k.query);
    if (k.id == nullptr) {
      EXPECT_EQ(m, nullptr) << k.query;
    } else {
      // Ends the test on a miss, since the next line dereferences m.
      ASSERT_NE(m, nullptr) << k.query;
      EXPECT_EQ(m->id, k.id);
    }
  }
  EXPECT_TRUE(same_tag("m:latest", "m"));
  // The suffix is dropped once and the rule isn't applied again: 'm:latest:latest' leaves
  // 'm:latest', which is not 'm'.
  EXPECT_FALSE(same_tag("m:latest:latest", "m"));

  TempDir dir;
  auto state = load_from("", dir / "catalog.json");
  // The same tag rule, now asked through a loaded store instead of a bare Catalog.
  EXPECT_TRUE(contains(*state, "lfm2:24b-q4_K_M:latest"));
  EXPECT_FALSE(contains(*state, "lfm2"));
  EXPECT_EQ(model_entry(*state, "qwen3-vl:8b-instruct-q4_K_M")->name, "Qwen3 Vision 8B Instruct");
  EXPECT_FALSE(model_entry(*state, "nope:1"));
}

// A usable key is canonical Base64 of 32 bytes, with white space around it ignored, and those
// bytes must be a point on the curve that is not of small order.
TEST(CatalogKey, OnlyAValidPointIsUsable) {
  CatalogSigner signer;
  std::string good = signer.key_text();
  // Read as a little-endian y coordinate, these 32 bytes are y = 1, the neutral point. Length and
  // encoding are right, so it takes a check of the point itself to turn it down.
  std::string small_order = crypto::base64_encode(std::string("\x01") + std::string(31, '\0'));
  // 32 bytes take 44 Base64 characters, the last of them '=' padding. Cutting the text to 43 drops
  // just that padding: the bytes could still be worked out, but the form is no longer canonical.
  const struct {
    std::string text;
    bool usable;
  } cases[] = {
      {good, true},
      {" \n" + good + "\t", true},
      {"", false},
      {"   ", false},
      {good.substr(0, 43), false},                                       // not canonical Base64
      {crypto::base64_encode(std::string(31, 'k')), false},              // 31 bytes
      {small_order, false},                                              // the neutral point
      {crypto::base64_encode(std::string(32, '\xff')), false},           // not on the curve
  };
  for (const auto& c : cases) EXPECT_EQ(parse_key(c.text).has_value(), c.usable) << c.text;
}

// The checks run from the outside in: the envelope's format, then the form of sig, then the
// signature over the payload. The message tells which of them stopped the file.
TEST(CatalogVerify, EnvelopeAndSignatureInOrder) {
  // other holds a different key, so its signature has the right form and fails at the last step,
  // not at the form check.
  CatalogSigner signer, other;
  PublicKey key = *parse_key(signer.key_text());
  SignedCatalog good = signer.envelope(sample_catalog(2));

  // White space around sig is trimmed, but a break inside it, here after 40 characters, is
  // refused. 63 bytes encode to 84 proper Base64 characters, so that case fails for its length
  // alone. The changed payload differs in a single character, which is enough because the
  // signature covers the exact bytes.
  const struct {
    const char* what;
    std::function<void(SignedCatalog&)> change;
    const char* message;  // nullptr: verifies
  } cases[] = {
      {"as signed", [](SignedCatalog&) {}, nullptr},
      {"sig with white space",
       [](SignedCatalog& s) { s.sig = "\n  " + s.sig.substr(0, 40) + "\r\n" + s.sig.substr(40) + " \n"; },
       "The catalog file is not signed."},
      {"sig padded by white space", [](SignedCatalog& s) { s.sig = "\n  " + s.sig + " \r\n"; }, nullptr},
      {"envelope format 3",
       [](SignedCatalog& s) {
         // sig is spoiled as well, so the message proves that the format is looked at first. A
         // newer format might sign differently, and the user should be told to update rather than
         // that the file is unsigned.
         s.format = 3;
         s.sig = "x";
       },
       "This catalog format is not supported. Update Tessivar."},
      {"63-byte sig", [](SignedCatalog& s) { s.sig = crypto::base64_encode(std::string(63, 'a')); },
       "The catalog file is not signed."},
      {"sig not Base64", [](SignedCatalog& s) { s.sig = "not base64!"; }, "The catalog file is not signed."},
      {"empty sig", [](SignedCatalog& s) { s.sig = ""; }, "The catalog file is not signed."},
      {"payload changed", [](SignedCatalog& s) { s.payload[s.payload.size() - 2] = ' '; },
       "The catalog signature is not valid. The file was not used."},
      {"another key", [&](SignedCatalog& s) { s.sig = other.sig(s.payload); },
       "The catalog signature is not valid. The file was not used."},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, so good stays as it was signed.
    SignedCatalog s = good;
    c.change(s);
    auto got = verify(s, key);
    if (c.message == nullptr) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message;
      EXPECT_EQ(*got, sample_catalog(2));
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().message, c.message) << c.what;
    }
  }
}

TEST(CatalogVerify, PayloadThatDoesNotRead) {
  CatalogSigner signer;
  PublicKey key = *parse_key(signer.key_text());
  const struct {
    std::string payload;
    std::string message;
  } cases[] = {
      {R"({"format":2,"version":2})", "The catalog could not be read: missing field `families` at line 1 column 24"},
      {R"({"format":2,"format":2,"families":[]})",
       "The catalog could not be read: duplicate field `format` at line 1 column 20"},
      {"{\"format\":2,\n\"version\":-1,\"families\":[]}",
       "The catalog could not be read: invalid value: integer `-1`, expected u32 at line 2 column 12"},
      {"", "The catalog could not be read: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    // Given text, envelope() signs it as it stands, so the signature holds and it is the reader
    // that has to refuse the payload.
    auto got = verify(signer.envelope(c.payload), key);
    ASSERT_FALSE(got) << c.payload;
    EXPECT_EQ(got.error().message, c.message);
  }
}

// The sample's first family is alpha with models a1 and a2; the second is beta, starting with b1.
// Ids and tags must be unique across families, not just within one. A tag must be a fixed one: it
// needs a colon, may hold no white space and must not end in ':latest'.
TEST(CatalogVerify, ContentChecks) {
  CatalogSigner signer;
  PublicKey key = *parse_key(signer.key_text());
  using Edit = std::function<void(Catalog&)>;
  // The return type is spelled out because a lambda would otherwise return a copy, and the edits
  // below would not reach the catalog.
  auto model = [](Catalog& c, std::size_t f, std::size_t m) -> CatalogModel& { return c.families[f].models[m]; };
  // Builds a catalog of n models in all: the first family keeps its two, so the second gets n - 2.
  // many(500) gives 2 + 498 and passes; many(501) is one too many. n is unsigned and must be at
  // least 2, or the loop bound wraps around.
  auto many = [](std::size_t n) {
    return [n](Catalog& c) {
      c.families[1].models.clear();
      for (std::size_t i = 0; i < n - 2; ++i) {
        // Numbered ids and tags, since a repeat would be refused too; the other values pass their
        // checks, which leaves the count as the one thing to fail.
        c.families[1].models.push_back(
            {"m" + std::to_string(i), "M", "m:" + std::to_string(i), 1.0, false, 4096, "https://m.test", "d"});
      }
    };
  };
  const struct {
    const char* what;
    Edit edit;
    // Just the part of the message that varies; the loop puts the fixed opening before it and the
    // full stop after it.
    const char* reason;  // nullptr: passes
  } cases[] = {
      {"format 3", [](Catalog& c) { c.format = 3; }, "format 3"},
      {"format 0", [](Catalog& c) { c.format = 0; }, "format 0"},
      {"no version", [](Catalog& c) { c.version = 0; }, "no version"},
      {"no families", [](Catalog& c) { c.families.clear(); }, "no model families"},
      {"blank family id", [](Catalog& c) { c.families[1].id = "  "; }, "family '  '"},
      {"blank family name", [](Catalog& c) { c.families[1].name = "\u3000"; }, "family 'beta'"},
      {"repeated family id", [](Catalog& c) { c.families[1].id = "alpha"; }, "family 'alpha'"},
      {"family ids differ by space", [](Catalog& c) { c.families[1].id = "alpha "; }, nullptr},
      {"empty family", [](Catalog& c) { c.families[1].models.clear(); }, "family 'beta' has no models"},
      {"blank model id", [&](Catalog& c) { model(c, 0, 1).id = ""; }, "model ''"},
      {"blank model name", [&](Catalog& c) { model(c, 0, 1).name = "\t"; }, "model 'a2'"},
      {"model id in two families", [&](Catalog& c) { model(c, 1, 0).id = "a1"; }, "model 'a1'"},
      {"tag without colon", [&](Catalog& c) { model(c, 0, 1).tag = "alpha"; }, "tag 'alpha' is not a fixed tag"},
      {"empty tag", [&](Catalog& c) { model(c, 0, 1).tag = ""; }, "tag '' is not a fixed tag"},
      {":latest tag", [&](Catalog& c) { model(c, 0, 1).tag = "alpha:latest"; },
       "tag 'alpha:latest' is not a fixed tag"},
      {"tag with a space", [&](Catalog& c) { model(c, 0, 1).tag = "alpha: 9b"; }, "tag 'alpha: 9b' is not a fixed tag"},
      {"tag with NBSP", [&](Catalog& c) { model(c, 0, 1).tag = "alpha:9\u00a0b"; },
       "tag 'alpha:9\u00a0b' is not a fixed tag"},
      {"tag in two families", [&](Catalog& c) { model(c, 1, 0).tag = "alpha:1b"; }, "tag 'alpha:1b' is listed twice"},
      {"size 0", [&](Catalog& c) { model(c, 1, 0).size_gb = 0; }, "model 'b1'"},
      {"negative size", [&](Catalog& c) { model(c, 1, 0).size_gb = -1.5; }, "model 'b1'"},
      {"context 2047", [&](Catalog& c) { model(c, 1, 0).max_context = 2047; }, "model 'b1'"},
      {"context 2048", [&](Catalog& c) { model(c, 1, 0).max_context = 2048; }, nullptr},
      {"http link", [&](Catalog& c) { model(c, 1, 0).link = "http://models.test/b1"; }, "model 'b1'"},
      {"upper-case link", [&](Catalog& c) { model(c, 1, 0).link = "HTTPS://models.test/b1"; }, "model 'b1'"},
      {"first failure wins",
       [&](Catalog& c) {
         // A link in the first model and a tag in a later family are both bad, and the first model
         // is the one to be reported.
         model(c, 0, 0).link = "x";
         model(c, 1, 0).tag = "y";
       },
       "model 'a1'"},
      {"500 models", many(500), nullptr},
      {"501 models", many(501), "too many models"},
  };
  for (const auto& c : cases) {
    Catalog catalog = sample_catalog(2);
    c.edit(catalog);
    // Signed after the edit, so the signature matches and the content checks are reached.
    auto got = verify(signer.envelope(catalog), key);
    if (c.reason == nullptr) {
      EXPECT_TRUE(got) << c.what << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().message, std::string("The catalog is not valid: ") + c.reason + ".") << c.what;
    }
  }
}

// GoogleTest builds a new fixture for each test, so key and folder are shared by the stores within
// one test but not between tests.
class CatalogInstall : public ::testing::Test {
 protected:
  // The engine folder does not exist at first, so the first save has to create it.
  std::filesystem::path file() const { return dir_ / "engine" / "catalog.json"; }
  std::shared_ptr<CatalogStore> load() const { return load_from(signer_.key_text(), file()); }

  TempDir dir_;
  CatalogSigner signer_;
};

TEST_F(CatalogInstall, NewerReplacesAndIsSavedCompactly) {
  auto state = load();
  // The fields are given by position: version, source, published_at, checked_at, error, updatable.
  EXPECT_EQ(status(*state),
            (CatalogStatus{1, CatalogSource::Embedded, std::nullopt, std::nullopt, std::nullopt, true}));

  SignedCatalog signed_catalog = signer_.envelope(sample_catalog(2, "2026-11-01"));
  signed_catalog.sig = " " + signed_catalog.sig + "\n";  // kept as received
  // Has to be taken before install(), so that the check further down looks at the catalog that was
  // replaced and not at its successor.
  auto held = snapshot(*state);
  auto outcome = install(*state, signed_catalog, CatalogSource::Remote, true);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->kind, InstallOutcome::Kind::Replaced);
  EXPECT_EQ(outcome->version, 2u);
  EXPECT_EQ(status(*state), (CatalogStatus{2, CatalogSource::Remote, "2026-11-01", std::nullopt, std::nullopt, true}));
  EXPECT_EQ(*snapshot(*state), sample_catalog(2, "2026-11-01"));
  EXPECT_EQ(held->version, 1u);  // a reader's snapshot stays whole
  // The payload is saved as a JSON string, not as a nested object: the signature covers its exact
  // bytes, and writing the object anew could change them.
  EXPECT_EQ(slurp(file()), R"({"source":"remote","file":{"format":2,"payload":)" +
                               json::write_compact(signed_catalog.payload) + R"(,"sig":)" +
                               json::write_compact(signed_catalog.sig) + "}}");
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));

  // The next start picks it up again, with the source it was saved with.
  auto again = load();
  // The saved sig still has its outer white space, which is trimmed when the file is verified
  // again on load.
  EXPECT_EQ(status(*again).version, 2u);
  EXPECT_EQ(status(*again).source, CatalogSource::Remote);
  EXPECT_TRUE(contains(*again, "beta:7b-q4"));
  // The cached catalog takes the place of the built-in one; the two are not merged.
  EXPECT_FALSE(contains(*again, "qwen3.5:0.8b"));
}

// Keeping the current catalog is a success, not an error, and the outcome then gives the version
// that stays in use. An equal version is kept too: 1 against the built-in 1 writes no file.
TEST_F(CatalogInstall, SameOrOlderVersionIsKept) {
  auto state = load();
  auto same = install(*state, signer_.envelope(sample_catalog(1)), CatalogSource::Remote, true);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->kind, InstallOutcome::Kind::Kept);
  EXPECT_EQ(same->version, 1u);
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(status(*state).source, CatalogSource::Embedded);

  ASSERT_TRUE(install(*state, signer_.envelope(sample_catalog(5)), CatalogSource::Remote, true));
  // Version 4 carries a published_at and version 5 has none, so the last line of this test would
  // show a field taken over from the catalog that lost.
  auto older = install(*state, signer_.envelope(sample_catalog(4, "later")), CatalogSource::Remote, true);
  ASSERT_TRUE(older);
  EXPECT_EQ(older->kind, InstallOutcome::Kind::Kept);
  EXPECT_EQ(older->version, 5u);
  EXPECT_EQ(status(*state).version, 5u);
  EXPECT_FALSE(status(*state).published_at);
}

TEST_F(CatalogInstall, FailuresChangeNothing) {
  auto state = load();
  SignedCatalog bad = signer_.envelope(sample_catalog(2));
  // A trailing space means nothing to JSON but changes the signed bytes.
  bad.payload += " ";
  auto got = install(*state, bad, CatalogSource::Remote, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "The catalog signature is not valid. The file was not used.");
  EXPECT_EQ(got.error().kind, FailureKind::refused);
  EXPECT_EQ(got.error().code, "catalog_check_failed");
  EXPECT_EQ(status(*state).version, 1u);
  EXPECT_FALSE(std::filesystem::exists(file()));

  // A save that cannot happen: the engine folder is a file.
  testing::put(dir_ / "engine", "in the way");
  got = install(*state, signer_.envelope(sample_catalog(2)), CatalogSource::Remote, true);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("Could not save the model catalog: ")) << got.error().message;
  EXPECT_EQ(got.error().kind, FailureKind::io);
  // Memory must not run ahead of the disk: with version 2 in use but unsaved, the next start would
  // fall back to version 1.
  EXPECT_EQ(status(*state).version, 1u);
  EXPECT_EQ(snapshot(*state)->version, 1u);
}

TEST_F(CatalogInstall, WithoutAKeyNothingInstalls) {
  // A key of white space alone counts as no key. Loading still gives a store to read from, just
  // not one that can be updated.
  auto state = load_from(" ", file());
  EXPECT_FALSE(state->key());
  EXPECT_FALSE(status(*state).updatable);
  auto got = install(*state, signer_.envelope(sample_catalog(9)), CatalogSource::Remote, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kNoKey);
  // The envelope is read before the key is asked for, so bytes that are no catalog get their own
  // message even in this build.
  got = install_bytes(*state, "garbage", CatalogSource::Remote);
  EXPECT_EQ(got.error().message, "This is not a Tessivar model catalog file.");
}

TEST_F(CatalogInstall, FromBytes) {
  auto state = load();
  std::string file_bytes = signer_.file(sample_catalog(3));

  // The first input is filled up with spaces to one byte over the limit; white space is otherwise
  // allowed there, so size alone refuses it. JSON knows four white space characters, and form feed
  // is not among them. The last input is properly signed and shows that content errors come
  // through unchanged.
  const struct {
    std::string bytes;
    const char* message;
  } refusals[] = {
      {file_bytes + std::string(kMaxCatalogBytes + 1 - file_bytes.size(), ' '), "The catalog file is too large."},
      {"", "This is not a Tessivar model catalog file."},
      {file_bytes + " x", "This is not a Tessivar model catalog file."},
      {file_bytes + "\f", "This is not a Tessivar model catalog file."},
      {R"({"format":2,"payload":"{}"})", "This is not a Tessivar model catalog file."},
      {signer_.file(sample_catalog(0)), "The catalog is not valid: no version."},
  };
  for (const auto& r : refusals) {
    auto got = install_bytes(*state, r.bytes, CatalogSource::Remote);
    // Cut to 40 characters, or a failure would print more than 1 MiB.
    ASSERT_FALSE(got) << r.bytes.substr(0, 40);
    EXPECT_EQ(got.error().message, r.message);
  }
  EXPECT_FALSE(std::filesystem::exists(file()));

  // Exactly 1 MiB, white space after the value included, is accepted.
  std::string padded = file_bytes + " \t\r\n" + std::string(kMaxCatalogBytes - file_bytes.size() - 4, ' ');
  // Guards the sum above: the file, 4 mixed white space characters and the remaining spaces must
  // hit the limit exactly, or the edge isn't tested.
  ASSERT_EQ(padded.size(), kMaxCatalogBytes);
  auto got = install_bytes(*state, padded, CatalogSource::Remote);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->version, 3u);
  // The wrapper adds 27 bytes and the padding none, so what is saved is the envelope that was
  // read, not the bytes that came in.
  EXPECT_EQ(slurp(file()).size(), file_bytes.size() + std::string(R"({"source":"remote","file":})").size());
}

// At start the cached file is used if it reads, names a known source, verifies and is newer than
// the built-in catalog. Otherwise version 1 stays in use without an error in the status.
TEST_F(CatalogInstall, CachedFileAtStart) {
  CatalogSigner stranger;
  // Catalog{2, 4, {}, {}} is format 2, version 4 without families: newer and properly signed, yet
  // refused for its content.
  const struct {
    const char* what;
    std::string bytes;
    std::uint32_t version;
    CatalogSource source;
  } cases[] = {
      {"newer remote", R"({"source":"remote","file":)" + signer_.file(sample_catalog(4, "p")) + "}\n", 4,
       CatalogSource::Remote},
      {"newer imported", R"({"source":"imported","file":)" + signer_.file(sample_catalog(2)) + "}", 2,
       CatalogSource::Imported},
      {"not newer", R"({"source":"remote","file":)" + signer_.file(sample_catalog(1)) + "}", 1,
       CatalogSource::Embedded},
      {"signed by another key", R"({"source":"remote","file":)" + stranger.file(sample_catalog(4)) + "}", 1,
       CatalogSource::Embedded},
      {"fails a content check", R"({"source":"remote","file":)" + signer_.file(Catalog{2, 4, {}, {}}) + "}", 1,
       CatalogSource::Embedded},
      {"unknown source", R"({"source":"usb","file":)" + signer_.file(sample_catalog(4)) + "}", 1,
       CatalogSource::Embedded},
      {"trailing value", R"({"source":"remote","file":)" + signer_.file(sample_catalog(4)) + "} {}", 1,
       CatalogSource::Embedded},
      {"not JSON", "catalog", 1, CatalogSource::Embedded},
  };
  for (const auto& c : cases) {
    testing::put(file(), c.bytes);
    auto state = load();
    CatalogStatus s = status(*state);
    EXPECT_EQ(s.version, c.version) << c.what;
    EXPECT_EQ(s.source, c.source) << c.what;
    // The one case that ends at version 4 was signed with published_at "p"; version 2 and the
    // built-in catalog have none.
    EXPECT_EQ(s.published_at, c.version == 4 ? std::optional<std::string>("p") : std::nullopt) << c.what;
    EXPECT_FALSE(s.error) << c.what;
    EXPECT_FALSE(s.checked_at) << c.what;
    EXPECT_EQ(slurp(file()), c.bytes) << c.what;  // left untouched
  }

  // A build without a key ignores even a good file.
  testing::put(file(), R"({"source":"remote","file":)" + signer_.file(sample_catalog(4)) + "}");
  EXPECT_EQ(status(*load_from("", file())).version, 1u);
}

// The time and error of the last check are kept apart from the catalog: installing does not clear
// them, and recording a check does not touch version, source or published_at.
TEST_F(CatalogInstall, CheckRecordLeavesTheCatalogFieldsAlone) {
  auto state = load();
  record_check(*state, 1234, "down");
  EXPECT_EQ(status(*state), (CatalogStatus{1, CatalogSource::Embedded, std::nullopt, 1234, "down", true}));
  ASSERT_TRUE(install(*state, signer_.envelope(sample_catalog(2)), CatalogSource::Remote, true));
  EXPECT_EQ(status(*state).error, "down");
  // A check without an error is what clears the old one.
  record_check(*state, 5678, std::nullopt);
  EXPECT_EQ(status(*state), (CatalogStatus{2, CatalogSource::Remote, std::nullopt, 5678, std::nullopt, true}));
}

}  // namespace
}  // namespace tessivar::catalog
