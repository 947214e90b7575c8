/*
 * Writes a settings text into a temporary directory, loads it with load_at_start and checks a copy
 * of the settings that come out. The tests cover the three ways a load can go: a link id made up
 * for the run, stored values taken over field by field, and a file dropped whole. Loading is
 * checked as a pure read, so the text on disk must stay as it was put there.
 */
#include "phone_link/state.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace tessivar::phone_link {
namespace {

using testing::put;
using testing::slurp;
using testing::TempDir;

bool is_link_id(const std::string& id) { return std::regex_match(id, std::regex("link-[0-9a-f]{32}")); }

TEST(PhoneLinkLoad, EmptyOrMissingLinkIdGetsAFreshOneEachStartAndTheFileStays) {
  const char* files[] = {
      R"({"enabled": true, "linkId": ""})", R"({"enabled": true})",
      R"({})",  // unusable: enabled is required
  };
  for (const char* file : files) {
    SCOPED_TRACE(file);
    TempDir dir;
    put(dir / kSettingsFile, file);
    // Neither load saves the id it makes up, so the second finds the same file and has to make
    // another.
    std::string first = load_at_start(dir.path())->settings.copy().link_id;
    std::string second = load_at_start(dir.path())->settings.copy().link_id;
    EXPECT_TRUE(is_link_id(first)) << first;
    EXPECT_TRUE(is_link_id(second)) << second;
    EXPECT_NE(first, second);
    EXPECT_EQ(slurp(dir / kSettingsFile), file);
  }
}

TEST(PhoneLinkLoad, KeepsAStoredLinkIdAndThePairedPhones) {
  TempDir dir;
  // The unknown key "other" does not spoil the file, a null name reads as no name, and phone-one
  // without lastUsedAt loads with nullopt there.
  put(dir / kSettingsFile, R"({
    "enabled": true, "linkId": "link-kept", "name": null, "other": [1],
    "phones": {"sub-1": [{"id": "phone-one", "name": "Pixel", "approvedAt": 5},
                         {"id": "phone-two", "name": "Old", "approvedAt": 6, "lastUsedAt": 7}]},
    "denied": {"sub-1": ["bad-phone"]}
  })");
  auto loaded = load_at_start(dir.path());
  PhoneLinkStore& s = *loaded;
  const Settings settings = s.settings.copy();
  EXPECT_TRUE(settings.enabled);
  EXPECT_EQ(settings.link_id, "link-kept");
  EXPECT_FALSE(settings.name);
  ASSERT_EQ(settings.phones.at("sub-1").size(), 2u);
  EXPECT_EQ(settings.phones.at("sub-1")[0], (Phone{"phone-one", "Pixel", 5, std::nullopt}));
  EXPECT_EQ(settings.phones.at("sub-1")[1], (Phone{"phone-two", "Old", 6, 7}));
  EXPECT_EQ(settings.denied.at("sub-1"), std::vector<std::string>{"bad-phone"});
  EXPECT_TRUE(s.pending.copy().empty());
  EXPECT_FALSE(s.last_error.copy());
  EXPECT_FALSE(s.connected);
}

TEST(PhoneLinkLoad, OneBadPhoneDropsTheWholeFile) {
  // In order: a negative time, a fraction, a time as text, a key given twice, and no id.
  const char* phones[] = {
      R"({"id": "p", "name": "n", "approvedAt": -1})",
      R"({"id": "p", "name": "n", "approvedAt": 1.5})",
      R"({"id": "p", "name": "n", "approvedAt": "1"})",
      R"({"id": "p", "id": "q", "name": "n", "approvedAt": 1})",
      R"({"name": "n", "approvedAt": 1})",
  };
  for (const char* phone : phones) {
    SCOPED_TRACE(phone);
    TempDir dir;
    put(dir / kSettingsFile, std::string(R"({"enabled": true, "linkId": "link-x", "phones": {"s": [)") + phone + "]}}");
    Settings s = load_at_start(dir.path())->settings.copy();
    EXPECT_FALSE(s.enabled);
    EXPECT_TRUE(s.phones.empty());
    EXPECT_NE(s.link_id, "link-x");
    // The same text read alone fails too, which ties the dropped file to the phone and not to the
    // JSON around it.
    EXPECT_FALSE(read_phone(phone));
  }
}

}  // namespace
}  // namespace tessivar::phone_link
