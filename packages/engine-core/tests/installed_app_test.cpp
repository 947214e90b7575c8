/*
 * Checks how an installed program is found from a JSON entry in the user's data folder. Each test
 * builds a temporary home, writes entries and usually a program file into it, then asks
 * installed_app for the entry's name and the program's name. An answer needs an absolute install
 * location and a program there that is not a folder, while the version is optional. The fixture's
 * constructor and entries() agree on the default data folder, and the last test moves it.
 */
#include "library/installed_app.hpp"

#include "base/programs.hpp"
#include "platform/installed_apps.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tessivar::library {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::put;

// A temp HOME whose XDG data folder holds the entries a test writes.
struct Installed : ::testing::Test {
  testing::TempHome temp_home;
  fs::path home = temp_home.path();
  // A value from the surrounding environment would send the lookup away from entries(). It also
  // clears what the last test sets, as that stays in the process.
  Installed() { ::unsetenv("XDG_DATA_HOME"); }
  fs::path entries() const { return home / ".local" / "share" / "tessivar" / "installed"; }
  void entry(std::string_view name, std::string_view json) {
    put(entries() / (std::string(name) + ".json"), std::string(json));
  }
  // An install folder with the hub's program in it; its path holds a space.
  fs::path install_hub() {
    fs::path folder = home / "Apps" / "Tessivar Hub";
    put(folder / programs::kHub, "#!/bin/sh\n");
    return folder;
  }
};

// Adds quotes but escapes nothing, so it suits only paths without quotes or backslashes.
std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

TEST_F(Installed, TrimsSpaceThenQuotesAndJoinsTheProgram) {
  fs::path folder = install_hub();
  // The stored text is  "<folder>/"  with spaces around the quotes.
  entry(programs::kHubEntry,
        R"({"InstallLocation": "  \")" + folder.string() + R"(/\"  ", "DisplayVersion": "1.4.2", "Publisher": "x"})");
  auto app = installed_app(programs::kHubEntry, programs::kHub);
  ASSERT_TRUE(app);
  // The folder keeps the trailing slash it was stored with. Joining the program onto it adds no
  // second slash, so exe still equals the plain path.
  EXPECT_EQ(app->folder, folder.string() + "/");
  EXPECT_EQ(app->exe, folder / programs::kHub);
  EXPECT_EQ(app->version, "1.4.2");
}

TEST_F(Installed, VersionIsEmptyWhenMissingOrNotText) {
  fs::path folder = install_hub();
  // Each text is spliced in after the location: no version key, then a number, then null. None of
  // them may cost the whole entry.
  for (const char* version : {"", R"(, "DisplayVersion": 7)", R"(, "DisplayVersion": null)"}) {
    entry(programs::kHubEntry, R"({"InstallLocation": )" + quoted(folder) + version + "}");
    auto app = installed_app(programs::kHubEntry, programs::kHub);
    ASSERT_TRUE(app) << version;
    EXPECT_EQ(app->version, "") << version;
  }
  // Trailing NUL characters are cut from the version.
  entry(programs::kHubEntry, R"({"InstallLocation": )" + quoted(folder) + R"(, "DisplayVersion": "2.0\u0000\u0000"})");
  EXPECT_EQ(installed_app(programs::kHubEntry, programs::kHub)->version, "2.0");
}

TEST_F(Installed, NothingWithoutAUsableEntryOrProgram) {
  fs::path folder = install_hub();
  // The name exists at this location but is a directory, so a test for mere existence would
  // wrongly accept it.
  fs::create_directories(home / "Folder App" / programs::kHub);  // a folder named like the program
  struct Case {
    const char* what;
    std::string json;  // empty: no entry file
  };
  const Case cases[] = {
      {"no entry", ""},
      {"location not a text", R"({"InstallLocation": 12})"},
      {"no location", R"({"DisplayVersion": "1.0"})"},
      {"not an object", "[" + quoted(folder) + "]"},
      {"not JSON", "InstallLocation=" + folder.string()},
      {"program is a folder", R"({"InstallLocation": )" + quoted(home / "Folder App") + "}"},
      {"program deleted", R"({"InstallLocation": )" + quoted(home / "Gone") + "}"},
      {"relative location", R"({"InstallLocation": "Apps/Tessivar Hub"})"},
      {"blank location", R"({"InstallLocation": "  "})"},
  };
  for (const auto& c : cases) {
    // Clears the entry of the previous case, or "no entry" would depend on what ran before it.
    fs::remove(entries() / "Tessivar Hub.json");
    if (!c.json.empty()) entry(programs::kHubEntry, c.json);
    EXPECT_FALSE(installed_app(programs::kHubEntry, programs::kHub)) << c.what;
  }
}

TEST_F(Installed, EntryNamesStayInsideTheEntriesFolder) {
  fs::path folder = install_hub();
  // This entry is valid and sits exactly where "../escape" would lead, so only the check of the
  // name can refuse it.
  put(home / ".local" / "share" / "tessivar" / "escape.json", R"({"InstallLocation": )" + quoted(folder) + "}");
  entry("ok", R"({"InstallLocation": )" + quoted(folder) + "}");
  EXPECT_TRUE(installed_app("ok", programs::kHub));
  for (const char* name : {"../escape", "..", ".", "", "sub/ok"})
    EXPECT_FALSE(installed_app(name, programs::kHub)) << name;
}

TEST_F(Installed, XdgDataHomeMovesTheEntries) {
  fs::path folder = install_hub();
  TempDir data;
  put(data / "tessivar" / "installed" / "Tessivar Hub.json", R"({"InstallLocation": )" + quoted(folder) + "}");
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  EXPECT_TRUE(installed_app(programs::kHubEntry, programs::kHub));
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);  // not absolute: the default applies
  EXPECT_EQ(platform::installed_entries_dir(), entries());
}

}  // namespace
}  // namespace tessivar::library
