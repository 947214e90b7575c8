// The dialog, system and notification commands, without a display: the
// dialogs through the rig's fake dialog port, the openers through fake
// programs first on PATH that record their arguments, the start with the
// system in a temp config folder, and the notification switches from a
// compiled test schema in a child process.
#include "connect_rig.hpp"
#include "files/state_file.hpp"
#include "main/main.hpp"
#include "main_rig.hpp"
#include "paths/paths.hpp"
#include "platform/gio_calls.hpp"
#include "support/virtual_display.hpp"

#include <dlfcn.h>

#include <fstream>

namespace tessivar::testing {
namespace {

class MainSystemCommandsTest : public ConnectTest {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    for (const char* program : {"xdg-open", "gnome-control-center"}) {
      std::ofstream(bin() / program) << "#!/bin/sh\nprintf '%s\\n' \"" << program << "\" \"$@\" >> '"
                                     << record().string() << "'\n";
      fs::permissions(bin() / program, fs::perms::owner_all);
    }
  }
  fs::path bin() const { return home.path() / "bin"; }
  fs::path record() const { return home.path() / "opened"; }
  // The lines the fake programs recorded, once `count` are there.
  std::vector<std::string> opened(std::size_t count) {
    std::vector<std::string> lines;
    eventually(
        [&] {
          lines.clear();
          std::ifstream in(record());
          for (std::string line; std::getline(in, line);) lines.push_back(line);
          return lines.size() >= count;
        },
        10s);
    return lines;
  }
  std::optional<main::Answer> call(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    return call_page(app, command(name, args));
  }

  RecordingApp app;
  ScopedEnv path{"PATH", bin().string() + ":/usr/bin:/bin"};
  ScopedEnv config{"XDG_CONFIG_HOME", (home.path() / "config").string()};
};

TEST_F(MainSystemCommandsTest, OpenUrlTakesHttpsAndLoopbackWithAPortOnly) {
  const struct {
    std::string url;
    bool opens;
  } cases[] = {
      {"https://tessivar.com/help", true},
      {"https://", true},
      {"http://127.0.0.1:48486/engine/v1/status", true},
      {"http://127.0.0.1:", true},
      {"HTTPS://tessivar.com/", false},
      {"Https://tessivar.com/", false},
      {"http://localhost:48486/", false},
      {"http://127.0.0.1/", false},
      {"http://127.0.0.1", false},
      {"http://127.0.0.10:80/", false},
      {"http://tessivar.com/", false},
      {" https://tessivar.com/", false},
      {"file:///etc/passwd", false},
      {"-https://x", false},
      {"", false},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(call("open_url", {{"url", c.url}}), c.opens ? value("null") : rejected("Only https links can be opened."))
        << c.url;
    if (!c.opens) continue;
    expected.insert(expected.end(), {"xdg-open", c.url});
    // One at a time, so the record keeps the calls' order.
    EXPECT_EQ(opened(expected.size()), expected);
  }
  ScopedEnv no_opener("PATH", (home.path() / "empty").string());
  EXPECT_EQ(call("open_url", {{"url", "https://tessivar.com/"}}),
            rejected("Could not open the browser: No such file or directory (os error 2)"));
}

TEST_F(MainSystemCommandsTest, OpenLogsNoticesAndNotificationSettings) {
  // The log folder, never made before, is made and opened as a file address
  // (a folder name with a blank and a leading "-" stays one address).
  ScopedEnv odd_home("HOME", (home.path() / "-my home").string());
  const fs::path logs = paths::logs_dir();
  ASSERT_FALSE(fs::exists(logs));
  EXPECT_EQ(call("open_logs"), value("null"));
  EXPECT_TRUE(fs::is_directory(logs));
  const std::string uri = "file://" + home.path().string() + "/-my%20home/.tessivar/engine/logs";
  EXPECT_EQ(opened(2), (std::vector<std::string>{"xdg-open", uri}));

  // The page offers the button only where the settings program is found.
  EXPECT_EQ(call("notification_settings_known"), value("true"));
  EXPECT_EQ(call("open_notification_settings"), value("null"));
  EXPECT_EQ(opened(4), (std::vector<std::string>{"xdg-open", uri, "gnome-control-center", "notifications"}));

  // Run from the build tree, the notices lie beside the program as an
  // install lays them out (a copy elsewhere finds none: the desktop entry's test).
  auto resources = main::resource_dir();
  ASSERT_TRUE(resources);
  const fs::path notices = *resources / "THIRD_PARTY_NOTICES.txt";
  EXPECT_TRUE(fs::is_regular_file(notices)) << notices;
  EXPECT_EQ(call("open_notices"), value("null"));
  EXPECT_EQ(opened(6), (std::vector<std::string>{"xdg-open", uri, "gnome-control-center", "notifications", "xdg-open",
                                                 main::file_uri(notices)}));

  ScopedEnv no_programs("PATH", (home.path() / "empty").string());
  EXPECT_EQ(call("notification_settings_known"), value("false"));
  EXPECT_EQ(call("open_notification_settings"), rejected("No such file or directory (os error 2)"));
  EXPECT_EQ(call("open_logs"), rejected("No such file or directory (os error 2)"));
  // A log folder that cannot be made: the system's text alone.
  fs::remove_all(home.path() / "-my home");
  std::ofstream(home.path() / "-my home") << "a file";
  EXPECT_EQ(call("open_logs"), rejected("Not a directory (os error 20)"));
}

TEST_F(MainSystemCommandsTest, StartWithTheSystem) {
  const fs::path entry = home.path() / "config" / "autostart" / "com.tessivar.hub.desktop";
  EXPECT_EQ(call("autostart_get"), value("false"));
  EXPECT_EQ(call("autostart_set", {{"enabled", true}}), value("null"));
  EXPECT_EQ(call("autostart_get"), value("true"));
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(files::read(entry).value_or(""),
            "[Desktop Entry]\nType=Application\nName=Tessivar Hub\nExec=\"" + self + "\" --hidden\n");
  // The desktop may switch it off in the file itself.
  std::ofstream(entry, std::ios::app) << "Hidden = true\n";
  EXPECT_EQ(call("autostart_get"), value("false"));
  EXPECT_EQ(call("autostart_set", {{"enabled", false}}), value("null"));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(call("autostart_get"), value("false"));
  EXPECT_EQ(call("autostart_set", {{"enabled", false}}), value("null")) << "nothing to remove";
  EXPECT_EQ(
      call("autostart_set", {{"enabled", "yes"}}),
      rejected("invalid args `enabled` for command `autostart_set`: invalid type: string \"yes\", expected a boolean"));

  // Without XDG_CONFIG_HOME (or with a relative one), under HOME.
  for (std::optional<std::string> config : {std::optional<std::string>(), std::optional<std::string>("rel")}) {
    ScopedEnv set("XDG_CONFIG_HOME", config ? config->c_str() : nullptr);
    EXPECT_EQ(call("autostart_set", {{"enabled", true}}), value("null"));
    EXPECT_TRUE(fs::exists(home.path() / ".config" / "autostart" / "com.tessivar.hub.desktop"));
    EXPECT_EQ(call("autostart_set", {{"enabled", false}}), value("null"));
  }

  // A folder where the entry would lie: the system's texts.
  fs::create_directories(entry / "x");
  EXPECT_EQ(call("autostart_get"), rejected("Is a directory (os error 21)"));
  EXPECT_EQ(call("autostart_set", {{"enabled", false}}), rejected("Directory not empty (os error 39)"));
}

// A copy of this test program at `program` writes the entry as its own
// once `go` exists (made by `meanwhile`, which may replace the program
// first); the entry it wrote.
std::optional<std::string> entry_of_copy(const fs::path& home, const fs::path& program,
                                         const std::function<void()>& meanwhile) {
  // A link where the folders allow one: the test program is large.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::error_code ec;
  fs::create_hard_link(self, program, ec);
  if (ec) fs::copy_file(self, program);
  const fs::path go = home / "go";
  process::SpawnOptions o;
  o.program = program;
  o.args = {"--gtest_filter=MainDesktopEntry.WriteOwnEntry"};
  o.env = {{"TESSIVAR_WRITE_OWN_ENTRY", go.string()}};
  Started child = start(o);
  meanwhile();
  std::ofstream(go) << "go";
  auto status = child.child.wait_for(60s);
  EXPECT_TRUE(status && status->success());
  auto entry = files::read(home / "c" / "autostart" / "com.tessivar.hub.desktop");
  if (!entry) return std::nullopt;
  return *entry;
}

TEST(MainDesktopEntry, TheProgramPathIsQuotedForExec) {
  // The quoting rules of Exec, then the escapes of a string value; a
  // program replaced while it runs (as a package upgrade does) is named by
  // its path, without the kernel's " (deleted)".
  const struct {
    std::string what;
    bool replaced;
  } cases[] = {{"as started", false}, {"replaced while it runs", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    ScopedEnv config("XDG_CONFIG_HOME", (home.path() / "c").string());
    const fs::path odd = home.path() / "a \"b\" $c `d` \\e 100%";
    fs::create_directories(odd);
    auto entry = entry_of_copy(home.path(), odd / "hub", [&] {
      if (!c.replaced) return;
      // The child has started from the file: it runs on while the path
      // gets a new file.
      ASSERT_TRUE(eventually([&] { return fs::exists(home.path() / "ready"); }, 60s));
      fs::remove(odd / "hub");
      std::ofstream(odd / "hub") << "the new build";
    });
    ASSERT_TRUE(entry);
    const std::string quoted = home.path().string() + "/a \\\\\"b\\\\\" \\\\$c \\\\`d\\\\` \\\\\\\\e 100%%/hub";
    EXPECT_NE(entry->find("Exec=\"" + quoted + "\" --hidden\n"), std::string::npos) << *entry;
    EXPECT_EQ(entry->find("deleted"), std::string::npos) << *entry;
  }
}

TEST(MainDesktopEntry, WriteOwnEntry) {
  const char* go = std::getenv("TESSIVAR_WRITE_OWN_ENTRY");
  if (go == nullptr) GTEST_SKIP() << "run by TheProgramPathIsQuotedForExec";
  const fs::path home = fs::path(go).parent_path();
  std::ofstream(home / "ready") << "ready";
  ASSERT_TRUE(eventually([&] { return fs::exists(go); }, 60s));
  RecordingApp app;
  EXPECT_EQ(call_page(app, command("autostart_set", {{"enabled", true}})), value("null"));
  // A copy outside the build tree has no notices beside it.
  EXPECT_EQ(call_page(app, command("open_notices")), rejected("The license file is missing from this installation."));
}

TEST_F(MainSystemCommandsTest, DialogsThroughTheDialogPort) {
  EXPECT_EQ(call("pick_folder"), value("null")) << "cancelled";
  app.dialog_choice = home.path() / "chosen \xff";
  EXPECT_EQ(call("pick_folder", {{"title", nullptr}}),
            value(json::string_text(home.path().string() + "/chosen \xEF\xBF\xBD")));
  EXPECT_EQ(call("pick_folder", {{"title", ""}}),
            value(json::string_text(home.path().string() + "/chosen \xEF\xBF\xBD")));
  EXPECT_EQ(call("pick_file", {{"title", "Import"}, {"filterName", "Chats"}, {"extensions", {"json", "TXT", ""}}}),
            value(json::string_text(home.path().string() + "/chosen \xEF\xBF\xBD")));
  EXPECT_EQ(call("pick_file", {{"filterName", "Chats"}, {"extensions", nlohmann::json::array()}}),
            rejected("invalid args `title` for command `pick_file`: command pick_file missing required key title"));
  auto dialogs = app.dialogs();
  ASSERT_EQ(dialogs.size(), 4u);
  const std::string kDefault = "Where should Tessivar keep its files?";
  EXPECT_EQ(dialogs[0].title, kDefault);
  EXPECT_EQ(dialogs[1].title, kDefault);
  EXPECT_EQ(dialogs[2].title, "") << "only a missing or null title takes the default";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(dialogs[i].kind, app::DialogKind::PickFolder);
    EXPECT_FALSE(dialogs[i].filter);
  }
  EXPECT_EQ(dialogs[3].kind, app::DialogKind::PickFile);
  EXPECT_EQ(dialogs[3].title, "Import");
  ASSERT_TRUE(dialogs[3].filter);
  EXPECT_EQ(dialogs[3].filter->name, "Chats");
  EXPECT_EQ(dialogs[3].filter->patterns, (std::vector<std::string>{"*.json", "*.TXT", "*."}));
}

TEST_F(MainSystemCommandsTest, SaveTextFile) {
  const nlohmann::json args = {{"title", "Export"}, {"defaultName", "chat.txt"}, {"contents", "{\"a\":\"\xC3\xA9\"}"}};
  EXPECT_EQ(call("save_text_file", args), value("null")) << "cancelled";
  const fs::path target = home.path() / "out.json";
  app.dialog_choice = target;
  EXPECT_EQ(call("save_text_file", args), value(json::string_text(target.string())));
  EXPECT_EQ(files::read(target).value_or(""), "{\"a\":\"\xC3\xA9\"}");
  std::ofstream(target) << "a longer old content than the new one";
  EXPECT_EQ(call("save_text_file", {{"title", ""}, {"defaultName", ""}, {"contents", "new"}}),
            value(json::string_text(target.string())));
  EXPECT_EQ(files::read(target).value_or(""), "new") << "replaced, not overlaid";

  // Its parent is a file: no write succeeds, even as root.
  std::ofstream(home.path() / "plain") << "x";
  app.dialog_choice = home.path() / "plain" / "out.json";
  EXPECT_EQ(call("save_text_file", args),
            rejected("Could not save " + app.dialog_choice->string() + ": Not a directory (os error 20)"));
  EXPECT_EQ(files::read(home.path() / "plain").value_or(""), "x");

  for (const auto& dialog : app.dialogs()) {
    EXPECT_EQ(dialog.kind, app::DialogKind::SaveFile);
    ASSERT_TRUE(dialog.filter);
    EXPECT_EQ(dialog.filter->name, "JSON") << "the JSON filter whatever the name";
    EXPECT_EQ(dialog.filter->patterns, std::vector<std::string>{"*.json"});
  }
  EXPECT_EQ(app.dialogs()[0].proposed_name, "chat.txt");
  EXPECT_EQ(app.dialogs()[0].title, "Export");
}

TEST_F(MainSystemCommandsTest, TheWindowTheScreenAndThePlatform) {
  main::set_start_screen("settings");
  EXPECT_EQ(call("initial_screen"), value("\"settings\""));
  EXPECT_EQ(call("initial_screen"), value("null"));
  EXPECT_EQ(call("chat_env_info"), value("{\"platform\":\"linux\"}"));
  EXPECT_EQ(call("show_window"), value("null"));
  EXPECT_EQ(app.log(), (std::vector<std::string>{"show", "unminimize", "focus", "event hub:visible true"}));
  app.has_window = false;
  EXPECT_EQ(call("show_window"), value("null"));
  EXPECT_EQ(app.log().size(), 4u);
}

// The notification switches in a child process (GSettings keeps its schema
// list for the life of a process) on the session bus at `bus`: the answer,
// or "" when a step failed.
std::string notifications_in_child(const std::string& bus, const fs::path& schemas,
                                   const std::vector<std::string>& off) {
  return in_child([&] {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    ::setenv("GSETTINGS_SCHEMA_DIR", schemas.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", schemas.c_str(), 1);
    ::setenv("XDG_DATA_HOME", schemas.c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    if (!off.empty()) {
      // The apps' switches, set in the memory backend this process reads.
      namespace gio = platform::gio;
      auto calls = gio::gio_calls();
      void* lib = ::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_NOLOAD);
      auto set =
          lib ? reinterpret_cast<int (*)(gio::Settings*, const char*, int)>(::dlsym(lib, "g_settings_set_boolean"))
              : nullptr;
      if (!calls || set == nullptr) _exit(2);
      const gio::GioCalls& g = **calls;
      gio::SettingsSchema* schema = g.settings_schema_source_lookup(g.settings_schema_source_get_default(),
                                                                    "org.gnome.desktop.notifications.application", 1);
      if (schema == nullptr) _exit(3);
      for (const auto& id : off) {
        std::string path = "/org/gnome/desktop/notifications/application/" + id + "/";
        gio::Settings* settings = g.settings_new_full(schema, nullptr, path.c_str());
        set(settings, "enable", 0);
        g.object_unref(settings);
      }
    }
    auto answer = [] {
      RecordingApp app;
      return call_page(app, command("windows_notifications"));
    }();
    return answer && answer->ok ? answer->json : std::string();
  });
}

TEST(MainNotifications, TheSwitchesWithAndWithoutTheDesktopsSchemaAndItsNotificationService) {
  TempDir bus_folder;
  Started bus;
  std::string address, why;
  if (!start_session_bus(bus, bus_folder.path(), address, why)) GTEST_SKIP() << why;
  TempDir empty;
  // Nobody shows notifications on this bus, or there is no bus at all:
  // switched off, whatever the settings say.
  EXPECT_EQ(notifications_in_child(address, empty.path(), {}), R"({"system":false,"appsOff":[]})");
  EXPECT_EQ(notifications_in_child("unix:path=" + (bus_folder.path() / "none").string(), empty.path(), {}),
            R"({"system":false,"appsOff":[]})");

  process::SpawnOptions o;
  o.program = TESSIVAR_FAKE_NOTIFICATIONS_BIN;
  o.args = {(bus_folder.path() / "shown").string()};
  o.env = {{"DBUS_SESSION_BUS_ADDRESS", address}};
  o.out = process::Stdio::pipe();
  Started service = start(o);
  ASSERT_EQ(first_line(service, 30s), "ready");
  EXPECT_EQ(notifications_in_child(address, empty.path(), {}), R"({"system":true,"appsOff":[]})");

  TempDir dir;
  std::ofstream(dir.path() / "test.gschema.xml") << R"(<schemalist>
  <schema id="org.gnome.desktop.notifications" path="/org/gnome/desktop/notifications/">
    <key name="show-banners" type="b"><default>false</default></key>
  </schema>
  <schema id="org.gnome.desktop.notifications.application">
    <key name="enable" type="b"><default>true</default></key>
  </schema>
</schemalist>)";
  ASSERT_EQ(std::system(("glib-compile-schemas " + dir.path().string()).c_str()), 0);
  EXPECT_EQ(notifications_in_child(address, dir.path(), {}), R"({"system":false,"appsOff":[]})");
  // Switched off in the other order: the answer keeps the table's.
  EXPECT_EQ(notifications_in_child(address, dir.path(), {"com-tessivar-darovo", "dev-tessivar-quodex"}),
            R"({"system":false,"appsOff":["Tessivar Quodex","Tessivar Darovo"]})");
}

}  // namespace
}  // namespace tessivar::testing
