// The desktop's notification switches, read from a schema compiled into a
// temp folder with the in-memory settings backend. GSettings keeps its
// schema list for the life of a process, so each case runs in a child.
#include "platform/notification_switches.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

namespace tessivar::platform {
namespace {

// Runs `check` in a child process; true when it returned true.
bool in_child(const std::function<bool()>& check) {
  pid_t pid = ::fork();
  if (pid == 0) _exit(check() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const std::vector<NotificationApp> kApps = {{"com-tessivar-hub", "Tessivar Hub"}, {"quodex", "Quodex"}};

TEST(NotificationSwitches, WithoutTheSchemaAllIsOn) {
  testing::TempDir empty;
  EXPECT_TRUE(in_child([&] {
    ::setenv("GSETTINGS_SCHEMA_DIR", empty.path().c_str(), 1);
    ::setenv("XDG_DATA_DIRS", empty.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", empty.path().c_str(), 1);
    auto s = notification_switches(kApps);
    return s.system && s.apps_off.empty();
  }));
}

TEST(NotificationSwitches, ReadsTheDesktopsSwitches) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "test.gschema.xml") << R"(<schemalist>
  <schema id="org.gnome.desktop.notifications" path="/org/gnome/desktop/notifications/">
    <key name="show-banners" type="b"><default>false</default></key>
  </schema>
  <schema id="org.gnome.desktop.notifications.application">
    <key name="enable" type="b"><default>false</default></key>
  </schema>
</schemalist>)";
  std::string cmd = "glib-compile-schemas " + dir.path().string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_TRUE(in_child([&] {
    ::setenv("GSETTINGS_SCHEMA_DIR", dir.path().c_str(), 1);
    ::setenv("XDG_DATA_DIRS", dir.path().c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    auto s = notification_switches(kApps);
    return !s.system && s.apps_off == std::vector<std::string>{"Tessivar Hub", "Quodex"};
  }));
}

}  // namespace
}  // namespace tessivar::platform
