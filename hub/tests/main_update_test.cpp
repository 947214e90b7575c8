// The hub's own update through the page's operations, against a loopback
// release host and a key pair made for the test: what the check offers,
// the progress the page hears, the signature gate before anything runs, a
// failing installer, and the program a restart starts once the file was
// replaced.
#include "main_rig.hpp"

#include "config/config.hpp"
#include "doubles/http_double.hpp"
#include "doubles/release_signer.hpp"
#include "main/main.hpp"
#include "platform/proc_fs.hpp"
#include "release/signature.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"

#include <map>
#include <sstream>
#include <thread>

namespace tessivar::testing {
namespace {

namespace fs = std::filesystem;
using UpdateJson = nlohmann::json;

// Each test plays the page: it puts answers on the loopback host with serve() or publish(), sends
// updater commands through call_page(), and reads the result from the answer, the app's log and
// the file the installer double writes. Environment overrides point the hub at the host, the
// test's public key and a private runtime folder. The member order matters, because signer and the
// folder paths need home, and the overrides need host and signer.
class HubUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp makes googletest skip the test body, so no test goes on without a
    // key.
    ASSERT_TRUE(signer.ok()) << "minisign could not make a key pair";
    fs::create_directories(home.path() / "run");
  }

  // What a path of the release host answers.
  void serve(const std::string& path, int status, std::string body) {
    // The host's handler looks up the same map under this lock.
    std::lock_guard lock(mu_);
    served_[path] = {status, std::move(body)};
  }
  // Counts over the whole life of the fixture, so a caller interested in one step has to take the
  // difference of two calls.
  int requests(const std::string& path) {
    int n = 0;
    for (const auto& r : host.received()) n += r.target == path;
    return n;
  }

  // The update document for `version`, its installer at /setup.
  void publish(const std::string& version, const std::string& signature, std::string_view notes = "Faster start.") {
    // The signature is taken as given and not computed here, which lets a test publish one that
    // does not fit the served bytes.
    UpdateJson doc = {{"version", version},
                      {"notes", notes},
                      {"pub_date", "2026-11-06T10:00:00Z"},
                      {"platforms", {{"linux-x86_64", {{"url", host.url("/setup")}, {"signature", signature}}}}}};
    serve(kLatest, 200, json::write_compact(doc));
  }

  // An installer double: records its own path and arguments, one a line.
  std::string installer(int exit_code = 0) const {
    // "$0" and the quoted "$@" print the path and each argument on a line of its own. The file
    // appears only if the script ran, so its absence shows that nothing was started. The exit code
    // is part of the text, so installer(3) has other bytes than installer() and needs its own
    // signature.
    return "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + ran_file().string() + "'\nexit " +
           std::to_string(exit_code) + "\n";
  }
  fs::path ran_file() const { return home.path() / "installer.ran"; }

  std::optional<main::Answer> check() { return call_page(app, command("plugin:updater|check")); }
  // Takes rid as JSON, so a test can also send one that no check has returned.
  std::optional<main::Answer> install(const UpdateJson& rid) {
    return call_page(app,
                     command("plugin:updater|download_and_install", {{"onEvent", "updater:progress"}, {"rid", rid}}));
  }
  // The rid of an offered update.
  UpdateJson offered_rid() {
    auto answered = check();
    // Becomes a JSON null, which a caller can test with is_null() before it installs.
    if (!answered || !answered->ok) return nullptr;
    return json::parse(answered->json)->at("rid");
  }
  std::vector<UpdateJson> progress_events() {
    std::vector<UpdateJson> out;
    const std::string prefix = "event updater:progress ";
    for (const auto& line : app.log())
      if (line.starts_with(prefix)) out.push_back(*json::parse(line.substr(prefix.size())));
    return out;
  }

  static constexpr const char* kLatest = "/apps/hub/stable/latest.json";

  TempHome home;
  doubles::ReleaseSigner signer{home.path() / "keys"};
  doubles::HttpDouble host{[this](const doubles::ReceivedRequest& req, doubles::Connection& c) {
    // The answer for a path nobody served. A test without a published document therefore meets a
    // 404, not a refused connection.
    std::pair<int, std::string> answer{404, "missing"};
    {
      std::lock_guard lock(mu_);
      // Copies the answer while the lock is held, and the reply goes out after it is released, so
      // a slow client does not block serve().
      if (auto it = served_.find(req.target); it != served_.end()) answer = it->second;
    }
    c.reply(answer.first, answer.second, {{"Content-Type", "application/octet-stream"}});
  }};
  ScopedEnv release_url{"TESSIVAR_TEST_URL_HUB_RELEASE", "http://127.0.0.1:" + std::to_string(host.port())};
  ScopedEnv key_env{"TESSIVAR_TEST_RELEASE_KEY", signer.public_key()};
  ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", (home.path() / "run").string()};
  RecordingApp app;

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> served_;
};

TEST_F(HubUpdateTest, CheckAnswers) {
  const std::string sig = *signer.sign(installer());
  struct Case {
    const char* what;
    std::function<void()> arrange;
    main::Answer answer;
    // How many times the document must be requested. Only the case without a key overrides it,
    // with 0.
    int asked = 1;
  };
  // A 404 for the document means there is no update and answers null, while a 503 is an error the
  // page hears about. Equal and older versions answer null as well, so the page cannot tell these
  // from a missing document.
  std::vector<Case> cases = {
      {"no document: none", [] {}, value("null")},
      {"the same version: none", [&] { publish(std::string(config::kVersion), sig); }, value("null")},
      {"an older version: none", [&] { publish("0.1.9", sig); }, value("null")},
      {"a build without a key cannot check, and asks nothing",
       [&] {
         publish("99.0.0", sig);
         ::setenv("TESSIVAR_TEST_RELEASE_KEY", "", 1);
       },
       rejected("This build cannot check for updates."), 0},
      {"an outage of the host is a failure, not the latest", [&] { serve(kLatest, 503, "busy"); },
       rejected("The release host answered 503.")},
      {"no build for this computer",
       [&] {
         serve(kLatest, 200, R"({"version":"99.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})");
       },
       rejected("The update document has no build for this computer.")},
      {"not JSON", [&] { serve(kLatest, 200, "<html>"); }, rejected("The update document is not valid.")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts again from a missing document and a valid key. Without this reset the case
    // that empties the key would make all later ones fail.
    serve(kLatest, 404, "missing");
    ::setenv("TESSIVAR_TEST_RELEASE_KEY", signer.public_key().c_str(), 1);
    c.arrange();
    // The host's record grows across the cases, so only the difference belongs to this one.
    const int before = requests(kLatest);
    EXPECT_EQ(check(), c.answer);
    EXPECT_EQ(requests(kLatest) - before, c.asked);
  }

  // A leading "v" and a pre-release suffix are accepted as a newer version, and the version is
  // handed to the page as published, not normalised. The notes arrive as "body" with their line
  // break intact.
  publish("v99.1.0-rc1", sig, "- One\n- Two");
  auto offered = check();
  ASSERT_TRUE(offered && offered->ok) << (offered ? offered->json : "no answer");
  auto record = *json::parse(offered->json);
  EXPECT_EQ(record["version"], "v99.1.0-rc1");
  EXPECT_EQ(record["body"], "- One\n- Two");
  EXPECT_TRUE(record["rid"].is_number_unsigned());
}

TEST_F(HubUpdateTest, InstallsWithProgressThenRestarts) {
  const std::string bytes = installer();
  serve("/setup", 200, bytes);
  publish("99.0.0", *signer.sign(bytes));
  auto rid = offered_rid();
  ASSERT_FALSE(rid.is_null());

  EXPECT_EQ(install(rid), value("null"));
  auto events = progress_events();
  // Guards the index below: there must be the start event and at least one chunk.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], UpdateJson({{"event", "Started"}, {"data", {{"contentLength", bytes.size()}}}}));
  // The number of chunks is left open. chunkLength is the size of one chunk and not a running
  // total, so the sum must reach the size announced at the start.
  std::uint64_t counted = 0;
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    counted += events[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(counted, bytes.size());

  // Run silently from the private setup folder, waited for, then removed.
  std::istringstream lines(slurp(ran_file()));
  std::string program, flag, extra;
  std::getline(lines, program);
  std::getline(lines, flag);
  EXPECT_EQ(fs::path(program).parent_path(), home.path() / "run" / "tessivar-setup");
  EXPECT_EQ(flag, "/S");
  EXPECT_FALSE(std::getline(lines, extra)) << extra;
  EXPECT_FALSE(fs::exists(program));

  // The app double only logs the restart, so the test process goes on and can look for the entry.
  EXPECT_EQ(call_page(app, command("plugin:process|restart")), value("null"));
  auto log = app.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "restart"), log.end());
}

TEST_F(HubUpdateTest, RefusesWhatItCannotTrust) {
  const std::string bytes = installer();
  const std::string sig = *signer.sign(bytes);

  // One changed byte: refused after the download, and nothing ran.
  std::string changed = bytes;
  // The script ends in "exit 0" and a newline, so the second last byte is the digit and becomes 7.
  // The result is still a working script that would write ran_file, which is why the missing file
  // proves it was never started.
  changed[changed.size() - 2] = '7';
  serve("/setup", 200, changed);
  publish("99.0.0", sig);
  // The check still offers this update, since the mismatch only comes to light once the file has
  // been downloaded.
  EXPECT_EQ(install(offered_rid()), rejected(release::kSignatureMismatch));
  EXPECT_FALSE(fs::exists(ran_file()));

  // A failing installer.
  const std::string failing = installer(3);
  serve("/setup", 200, failing);
  // Signed over its own bytes, so it passes the signature check and the refusal can only come from
  // its exit code. ran_file then shows that it did run.
  publish("99.0.0", *signer.sign(failing));
  EXPECT_EQ(install(offered_rid()), rejected("The installer stopped with code 3."));
  EXPECT_TRUE(fs::exists(ran_file()));

  // An update the hub never offered, and a page without a channel.
  EXPECT_EQ(install(12345), rejected("The update is no longer known. Check for updates again."));
  // The rid is present, yet the answer names the missing channel, so the arguments are checked
  // before the update is looked up.
  EXPECT_EQ(call_page(app, command("plugin:updater|download_and_install", {{"rid", 1}})),
            rejected("invalid args `onEvent` for command `download_and_install`: expected a channel"));
}

TEST(HubRelaunch, StartsTheProgramThatReplacedTheRunningOne) {
  TempDir dir;
  const fs::path program = dir.path() / "tessivar-hub";
  // A copy in the test's own folder can be replaced while it runs, without touching the system's
  // program.
  fs::copy_file("/bin/sleep", program);
  process::SpawnOptions options;
  options.program = program;
  // Sleeps for 30 seconds, so the process outlives the checks; its /proc link exists only as long
  // as it does.
  options.args = {"30"};
  Started running = start(options);
  const auto pid = static_cast<pid_t>(running.child.pid());
  // Polls up to 200 times, 10 ms apart, so about two seconds. Right after the start the link can
  // still name the test's own program, until the child has executed the new one.
  auto link_is = [&](const std::string& want) {
    for (int i = 0; i < 200; ++i) {
      if (auto link = platform::read_proc_exe(pid); link && link->string() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(link_is(program.string()));
  // The update writes the new file beside and renames it over the old one.
  fs::copy_file("/bin/sleep", dir.path() / "tessivar-hub.new");
  // The rename puts the new file at the old path in one step, while the running process keeps the
  // old file. Linux then shows that process's link with " (deleted)" at the end.
  fs::rename(dir.path() / "tessivar-hub.new", program);

  ASSERT_TRUE(link_is(program.string() + " (deleted)"));
  auto link = platform::read_proc_exe(pid);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->string(), program.string() + " (deleted)");
  // The suffix is taken off, and the remaining path now names the new file. Starting the link's
  // text as it stands would look for a file that does not exist.
  EXPECT_EQ(main::relaunch_program(link), program);
  // With no link to go by, the fallback is the kernel's own link to the running program.
  EXPECT_EQ(main::relaunch_program(std::nullopt), fs::path("/proc/self/exe"));
}

}  // namespace
}  // namespace tessivar::testing
