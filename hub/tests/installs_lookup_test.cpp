// The family-app table and its lookups: installed where, development
// copies, running or not, which folder the installer gets.
#include "installs_rig.hpp"

namespace tessivar::testing {
namespace {

using installs::AppEntry;
using installs::InstalledApp;

// Each row is flattened to "id|name|program", so a single comparison checks the content, the count
// and the order of the table, and a failure prints readable rows.
TEST(InstallsTable, IdsAndOrder) {
  std::vector<std::string> rows;
  for (const auto& app : installs::apps())
    rows.push_back(std::string(app.id) + "|" + std::string(app.display_name) + "|" + std::string(app.program));
  // The program cannot be derived from the id: "shellet" runs plain "tessivar", while the other
  // ids get the prefix "tessivar-".
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "quodex|Tessivar Quodex|tessivar-quodex", "nimbrel|Tessivar Nimbrel|tessivar-nimbrel",
                      "pallex|Tessivar Pallex|tessivar-pallex", "tinduro|Tessivar Tinduro|tessivar-tinduro",
                      "darovo|Tessivar Darovo|tessivar-darovo", "shellet|Tessivar Shellet|tessivar",
                      "shellet-plus|Tessivar Shellet Plus|tessivar-shellet-plus"}));
  // Ids match exactly. Another case, a trailing blank, an empty text or an underscore in place of
  // the hyphen finds no entry.
  for (const char* id : {"Quodex", "quodex ", "", "hub", "shellet_plus"}) EXPECT_FALSE(installs::app_by_id(id)) << id;
  EXPECT_EQ(installs::app_by_id("shellet-plus")->program, "tessivar-shellet-plus");
}

// Both values are looked up in the same process, so this fails if the table keeps the key from its
// first use.
TEST(InstallsTable, ReleaseKeyFromTheBuild) {
  {
    ScopedEnv key{"TESSIVAR_TEST_RELEASE_KEY", ""};
    EXPECT_FALSE(installs::app_by_id("quodex")->release_key) << "an empty key is none";
  }
  ScopedEnv key{"TESSIVAR_TEST_RELEASE_KEY", "a-key"};
  for (const auto& app : installs::apps()) EXPECT_EQ(app.release_key, "a-key") << app.id;
}

TEST_F(AppInstallTest, InstalledLookups) {
  const AppEntry quodex = *installs::app_by_id("quodex");
  const fs::path own = home.path() / "own";
  fs::create_directories(own);
  const fs::path entries = home.path() / ".local/share/tessivar/installed";
  const fs::path apps = home.path() / "apps" / "Tessivar Quodex";
  // `registered` is what the uninstall entry alone yields; `found` is the result of the full
  // lookup, which may fall back to the folder `own`.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::optional<InstalledApp> registered, found;
  };
  const Case cases[] = {
      {"nothing anywhere", [] {}, std::nullopt, std::nullopt},
      {"registered, the location trimmed and unquoted",
       [&] {
         // This creates the program and a plain entry; the put after it overwrites that entry with
         // a location wrapped in quotes and blanks, which must come back as the bare path.
         register_app(apps, "1.4");
         put(entries / "Tessivar Quodex.json",
             json::write_compact({{"InstallLocation", " \"" + apps.string() + "\" "}, {"DisplayVersion", "1.4"}}));
       },
       InstalledApp{apps, "1.4", apps / "tessivar-quodex"}, InstalledApp{apps, "1.4", apps / "tessivar-quodex"}},
      {"registered without a version: a development copy", [&] { register_app(apps, ""); },
       InstalledApp{apps, "", apps / "tessivar-quodex"}, InstalledApp{apps, "", apps / "tessivar-quodex"}},
      {"registered, program gone: the copy beside the hub",
       [&] {
         // The entry stays on disk while its program is deleted, so an entry counts only if the
         // program is there. The fallback copy carries no version.
         register_app(apps, "1.4");
         fs::remove(apps / "tessivar-quodex");
         put(own / "tessivar-quodex", "#!/bin/sh\n");
       },
       std::nullopt, InstalledApp{own, "", own / "tessivar-quodex"}},
      {"a folder under the program's name is no copy", [&] { fs::create_directories(own / "tessivar-quodex"); },
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases share these paths, so each starts by clearing them. The last one may be a file or a
    // folder, and remove_all handles both, as well as a missing path.
    fs::remove_all(entries);
    fs::remove_all(apps);
    fs::remove_all(own / "tessivar-quodex");
    c.arrange();
    EXPECT_EQ(installs::uninstall_entry(quodex.display_name, quodex.program), c.registered);
    EXPECT_EQ(installs::find_installed(quodex, own), c.found);
  }
}

TEST(InstallsRunning, ProcessKeys) {
  struct Case {
    const char* path;
    // The key is the parent folder and the file name, lower-cased beyond ASCII too; a byte that is
    // not UTF-8 becomes U+FFFD. A path lacking either part has no key.
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"/home/me/.local/share/Tessivar Quodex/tessivar-quodex", "tessivar quodex/tessivar-quodex"},
      {"/E/Old/TESSIVAR QUODEX/Tessivar-Quodex", "tessivar quodex/tessivar-quodex"},
      {"/Ä/ÀPPS/PRÖGRAM", "àpps/prögram"},
      {"/opt/\xff/app", "\xef\xbf\xbd/app"},
      {"/tessivar-quodex", std::nullopt},
      {"/opt/apps/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(installs::process_key(c.path), c.key) << c.path;
}

TEST_F(AppInstallTest, RunningByFolderAndFileName) {
  // A copy of a small program under another case and another parent.
  fs::path copy = home.path() / "E" / "Old" / "TESSIVAR QUODEX" / "Tessivar-Quodex";
  fs::create_directories(copy.parent_path());
  // A real binary is needed: a script's process would run under its interpreter's path.
  fs::copy_file("/bin/sleep", copy);
  // Nothing is ever created at this path, so a match can only come from the folder and file names.
  const fs::path installed = home.path() / "apps" / "Tessivar Quodex" / "tessivar-quodex";
  EXPECT_FALSE(installs::is_running(installed));
  process::SpawnOptions o;
  o.program = copy;
  // Thirty seconds outlasts the ten-second wait below, so the program is still there for the last
  // two checks.
  o.args = {"30"};
  Started running = start(o);
  EXPECT_TRUE(eventually([&] { return installs::is_running(installed); }, 10s));
  // Half a match is not enough: first the folder differs, then the file name.
  EXPECT_FALSE(installs::is_running(home.path() / "apps" / "Other" / "tessivar-quodex"));
  EXPECT_FALSE(installs::is_running(home.path() / "apps" / "Tessivar Quodex" / "tessivar-pallex"));
}

TEST_F(AppInstallTest, InstallDir) {
  const fs::path registered = home.path() / "apps" / "Tessivar Quodex";
  paths::reset_location_cache_for_tests();
  EXPECT_EQ(installs::install_dir("Tessivar Quodex", std::nullopt), std::nullopt);
  // A registered folder wins with or without a configured root; the root only decides for an app
  // not yet registered.
  EXPECT_EQ(installs::install_dir("Tessivar Quodex", registered), registered);
  const fs::path root = home.path() / "D" / "Tessivar";
  put(home.path() / ".tessivar" / "location.json", json::write_compact({{"root", root.string()}}));
  // The root is cached, so the new location.json counts only after a reset. The reset at the end
  // keeps this temporary root from later tests in the process.
  paths::reset_location_cache_for_tests();
  EXPECT_EQ(installs::install_dir("Tessivar Quodex", std::nullopt), root / "Apps" / "Tessivar Quodex");
  EXPECT_EQ(installs::install_dir("Tessivar Quodex", registered), registered);
  paths::reset_location_cache_for_tests();
}

}  // namespace
}  // namespace tessivar::testing
