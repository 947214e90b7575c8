// The install run end to end against the doubles: what it refuses, how it
// fails, the reports it sends and what it leaves in the setup folder.
#include "installs_rig.hpp"

#include "account/config.hpp"
#include "release/signature.hpp"
#include "support/test_engine.hpp"

#include <boost/asio/co_spawn.hpp>

#include <future>

namespace tessivar::testing {
namespace {

using installs::install_app;

// Rows share one home folder, engine and backend, so the loop clears what the row before left and
// publishes the release before a row's own arrange runs. The report lists are compared whole: an
// extra, missing or reordered report fails the row.
TEST_F(AppInstallTest, RunsTable) {
  auto engine = serve(fake_engine());
  ASSERT_TRUE(listens(engine));
  token_for_backend();
  const std::string good = installer_script("9.9.9-installed");
  const std::string good_sig = *signer.sign(good);
  const std::string other_sig = *signer.sign("some other bytes");
  const auto n = good.size();

  struct Case {
    const char* what;
    std::string id = "quodex";
    // Runs last in the row's setup, so it can override what the loop has just put in place, such
    // as the key or the backend's answer.
    std::function<void()> arrange = [] {};
    Served served;  // at /setup
    // Rows that leave this empty are expected to end before a download starts, so the signature is
    // not what stops them.
    std::string signature;
    Result<std::string, std::string> answer = Err(std::string());
    std::vector<std::string> reports;
  };
  // The first report goes out before the release is known, hence no version and no total. The next
  // carries the released 1.2/3 with 0 bytes received, and the done report switches to the version
  // the installer registered.
  std::vector<Case> cases = {
      {.what = "success: done carries the version the entry reports",
       .served = {.body = good},
       .signature = good_sig,
       .answer = std::string("9.9.9-installed"),
       .reports = {downloading("", 0, {}), downloading("1.2/3", 0, n), downloading("1.2/3", n, n),
                   stage("verifying", "1.2/3"), stage("installing", "1.2/3"), stage("done", "9.9.9-installed")}},
      {.what = "without a length: total null until the last report",
       .served = {.body = good, .length = false, .chunks = {good.substr(0, 10), good.substr(10)}},
       .signature = good_sig,
       .answer = std::string("9.9.9-installed"),
       .reports = {downloading("", 0, {}), downloading("1.2/3", 0, {}), downloading("1.2/3", n, n),
                   stage("verifying", "1.2/3"), stage("installing", "1.2/3"), stage("done", "9.9.9-installed")}},
      {.what = "after a redirect",
       .arrange = [&] { serve_installer("/moved", {.body = good}); },
       .served = {.redirect = installer_server.url("/moved")},
       .signature = good_sig,
       .answer = std::string("9.9.9-installed"),
       .reports = {downloading("", 0, {}), downloading("1.2/3", 0, n), downloading("1.2/3", n, n),
                   stage("verifying", "1.2/3"), stage("installing", "1.2/3"), stage("done", "9.9.9-installed")}},
      {.what = "unknown app: no report", .id = "Quodex", .answer = Err(std::string("Unknown app.")), .reports = {}},
      {.what = "a build without a key",
       .arrange = [] { ::setenv("TESSIVAR_TEST_RELEASE_KEY", "", 1); },
       .answer = Err(std::string("Tessivar Quodex is not released yet.")),
       .reports = {downloading("", 0, {}), failed("Tessivar Quodex is not released yet.")}},
      {.what = "a development copy",
       .arrange = [&] { register_app(home.path() / "dev" / "Tessivar Quodex", ""); },
       .answer = Err(std::string("This is a development copy. Rebuild it instead.")),
       .reports = {downloading("", 0, {}), failed("This is a development copy. Rebuild it instead.")}},
      {.what = "no release",
       .arrange =
           [&] {
             // A 404 for the release itself means there is no release yet; a 404 for the installer
             // file, in the next row, is a failed download.
             backend.set_answer("GET", latest_path(), {404, R"({"error":"none"})"});
           },
       .answer = Err(std::string("Tessivar Quodex has no release yet.")),
       .reports = {downloading("", 0, {}), failed("Tessivar Quodex has no release yet.")}},
      {.what = "the download answers 404",
       .served = {.status = 404, .body = "gone"},
       .signature = good_sig,
       .answer = Err(std::string("Download failed (404 Not Found).")),
       .reports = {downloading("", 0, {}), failed("Download failed (404 Not Found).")}},
      {.what = "a signature of other bytes: nothing runs, no file stays",
       .served = {.body = good},
       .signature = other_sig,
       .answer = Err(std::string(release::kSignatureMismatch)),
       .reports = {downloading("", 0, {}), downloading("1.2/3", 0, n), downloading("1.2/3", n, n),
                   stage("verifying", "1.2/3"), failed(release::kSignatureMismatch)}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set again for each row, so the empty key that one row puts here does not reach the row after
    // it.
    ScopedEnv key{"TESSIVAR_TEST_RELEASE_KEY", signer.public_key()};
    // An entry without a version marks a development copy. Left in place, it would make the row
    // after that one fail with the development copy message too.
    fs::remove_all(home.path() / ".local/share/tessivar/installed");
    // A record left by an earlier successful row would make a failed row look as if its installer
    // had run.
    fs::remove(installer_record());
    release("quodex", "1.2/3", "/setup", c.signature);
    serve_installer("/setup", c.served);
    c.arrange();
    Recorder recorder;
    auto answer = must(install_app(context(recorder), c.id));
    EXPECT_EQ(answer.ok(), c.answer.ok());
    // Compares the version on success and the message on failure. The check above does not stop
    // the row, so a wrong outcome still shows its text here.
    EXPECT_EQ(answer.ok() ? *answer : answer.error(), c.answer.ok() ? *c.answer : c.answer.error());
    EXPECT_EQ(recorder.payloads(), c.reports);
    EXPECT_EQ(installs::installs_active(), "[]");
    EXPECT_EQ(fs::exists(installer_record()), answer.ok()) << "the installer ran only after a matching check";
    EXPECT_EQ(setup_files(), std::vector<std::string>()) << "the installer's file is gone";
  }
}

// These scripts are correctly signed, so the run gets past verification and fails only by what the
// installer does. The released version is 2.0 throughout, and the installing report must name it
// whatever the script would register.
TEST_F(AppInstallTest, InstallerOutcomes) {
  auto engine = serve(fake_engine());
  ASSERT_TRUE(listens(engine));
  token_for_backend();
  struct Case {
    const char* what;
    std::string script;
    std::string message;
  };
  // The last script kills its own shell with signal 9, and 128 + 9 gives the 137 in the message.
  // The middle one shows that a clean exit is not enough: the app must also be found registered.
  const Case cases[] = {
      {"exit 2", installer_script("9.9.9", 2), "The installer stopped with code 2."},
      {"nothing registered", installer_script(std::nullopt), "The installer finished, but the app was not found."},
      {"a shell's 128 plus the signal", "#!/bin/sh\nkill -9 $$\n", "The installer stopped with code 137."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An entry from an earlier row could let the "nothing registered" row find the app.
    fs::remove_all(home.path() / ".local/share/tessivar/installed");
    release("quodex", "2.0", "/setup", *signer.sign(c.script));
    serve_installer("/setup", {.body = c.script});
    Recorder recorder;
    auto answer = must(install_app(context(recorder), "quodex"));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.message);
    auto reports = recorder.payloads();
    // Start, head, full download, verifying, installing and failed make six. It is an ASSERT
    // because the next two checks index into the list.
    ASSERT_EQ(reports.size(), 6u);
    EXPECT_EQ(reports[4], stage("installing", "2.0"));
    EXPECT_EQ(reports[5], failed(c.message));
    EXPECT_EQ(setup_files(), std::vector<std::string>()) << "deleted after the installer ended";
  }
}

TEST_F(AppInstallTest, InstallerFolderAndName) {
  auto engine = serve(fake_engine());
  ASSERT_TRUE(listens(engine));
  token_for_backend();
  const std::string script = installer_script("3.0");
  // The only release here signed in the legacy form; the rows below expect success, so
  // verification has to accept that form as well as the default one.
  release("quodex", "1.2/3", "/setup", *signer.sign(script, doubles::ReleaseSigner::Form::kLegacy));
  serve_installer("/setup", {.body = script});
  // The slash in version 1.2/3 becomes an underscore. Kept as it is, it would split the name into
  // a folder and a file inside it.
  const fs::path setup = setup_dir() / "quodex-1.2_3-setup";
  const fs::path root = home.path() / "D" / "Tessivar";
  const fs::path registered = home.path() / "apps" / "Tessivar Quodex";

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> lines;
  };
  // The order of the rows matters. The first needs a home without a data root, and the
  // location.json written by the second is still there for the third, which proves that a
  // registered folder wins over the data root. The folder argument holds a space, yet must reach
  // the installer unquoted as one line, after /S.
  const Case cases[] = {
      {"no data root: the installer's own folder", [] {}, {setup.string(), "/S"}},
      {"a data root: its Apps folder, one raw argument",
       [&] {
         put(home.path() / ".tessivar" / "location.json", json::write_compact({{"root", root.string()}}));
       },
       {setup.string(), "/S", "/D=" + (root / "Apps" / "Tessivar Quodex").string()}},
      {"a registered app: its own folder, whatever the data root",
       [&] { register_app(registered, "2.9"); },
       {setup.string(), "/S", "/D=" + registered.string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home.path() / ".local/share/tessivar/installed");
    // The location is cached in the process, so without this the second row would still see the
    // first row's answer, no data root.
    paths::reset_location_cache_for_tests();
    c.arrange();
    Recorder recorder;
    auto answer = must(install_app(context(recorder), "quodex"));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, "3.0");
    EXPECT_EQ(installer_lines(), c.lines);
  }
  // Later tests in this process must not inherit the data root cached from this test's home.
  paths::reset_location_cache_for_tests();
}

// The refusal has to come before the release is looked up: only the opening report and the failure
// go out, and the backend sees no request under /downloads/.
TEST_F(AppInstallTest, RunningAppIsLeftAlone) {
  auto engine = serve(fake_engine());
  ASSERT_TRUE(listens(engine));
  token_for_backend();
  // The running check looks at every process on the machine, so this copy's folder has a name no other
  // test installs to: a parallel test's install would otherwise see it running.
  fs::path program = register_app(home.path() / "apps" / "Quodex left running", "1.0");
  process::SpawnOptions o;
  o.program = program;
  o.args = {"30"};
  Started running = start(o);
  // A child that was only just started may not show up as this program yet, and an install begun
  // too early would miss it.
  ASSERT_TRUE(eventually([&] { return installs::is_running(program); }, 10s));
  Recorder recorder;
  auto answer = must(install_app(context(recorder), "quodex"));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Close Tessivar Quodex first, then update.");
  EXPECT_EQ(recorder.payloads(),
            (std::vector<std::string>{downloading("", 0, {}), failed("Close Tessivar Quodex first, then update.")}));
  EXPECT_TRUE(backend.received_under("/downloads/").empty()) << "no release asked for";
}

TEST_F(AppInstallTest, ReportsWhileChunksArrive) {
  auto engine = serve(fake_engine());
  ASSERT_TRUE(listens(engine));
  token_for_backend();
  // The padding of # characters lifts the body above 3000 bytes, so cutting it every 1000 gives at
  // least four chunks. It is part of the signed script, so the signature still matches.
  const std::string script = installer_script("1.0") + std::string(3000, '#') + "\n";
  release("quodex", "1.0", "/setup", *signer.sign(script));
  std::vector<std::string> pieces;
  // substr stops at the end of the string, so the last piece is simply shorter and the pieces join
  // up to the exact script.
  for (std::size_t at = 0; at < script.size(); at += 1000) pieces.push_back(script.substr(at, 1000));
  serve_installer("/setup", {.body = script, .length = false, .chunks = pieces});
  // Each look at the clock is a second later: every chunk may report.
  auto now = std::chrono::steady_clock::time_point{};
  // On the real clock a local download could be over before another report is due. The lambda
  // holds now by reference, so now has to outlive the install.
  clock_ = [&now] { return now += 1s; };
  Recorder recorder;
  auto answer = must(install_app(context(recorder), "quodex"));
  ASSERT_TRUE(answer.ok()) << answer.error();
  std::vector<std::string> between;
  auto reports = recorder.payloads();
  // Skips the opening and head reports at the front and the last four: full download, verifying,
  // installing, done. With nine reports it keeps 2, 3 and 4. Adding 4 to i, rather than
  // subtracting it from the size, avoids unsigned wrap on a short list.
  for (std::size_t i = 2; i + 4 < reports.size(); ++i) between.push_back(reports[i]);
  ASSERT_FALSE(between.empty()) << "no report while the chunks arrived";
  for (const auto& r : between) EXPECT_NE(r.find(R"("stage":"downloading","total":null)"), std::string::npos) << r;
  EXPECT_EQ(between.front().find(R"("received":)" + std::to_string(script.size())), std::string::npos)
      << "the first report came before the last chunk";
}

// Two installs at once: a second run of one app is refused without a
// report, and the list of installs under way keeps report order.
TEST_F(AppInstallTest, ConcurrentInstalls) {
  auto engine = serve(fake_engine());
  ASSERT_TRUE(listens(engine));
  token_for_backend();
  const std::string quodex = installer_script("1.0");
  const std::string pallex = installer_script("2.0", 0, "Tessivar Pallex", "tessivar-pallex");
  release("quodex", "1.0", "/quodex", *signer.sign(quodex));
  release("pallex", "2.0", "/pallex", *signer.sign(pallex));
  // While its promise is unset, a download stays at its head with 0 bytes received, which keeps
  // the list of active installs still enough to compare.
  std::promise<void> open_quodex, open_pallex;
  auto quodex_gate = open_quodex.get_future().share();
  auto pallex_gate = open_pallex.get_future().share();
  // Heads at once, bodies once the gate opens.
  doubles::HttpDouble gated([&](const doubles::ReceivedRequest& req, doubles::Connection& c) {
    bool is_quodex = req.target == "/quodex";
    if (!c.start_chunked(200)) return;
    (is_quodex ? quodex_gate : pallex_gate).wait_for(30s);
    // Also reached after 30 s with the gate still shut, since the wait's result is ignored; a test
    // that fails early does not block this handler for good.
    c.chunk(is_quodex ? quodex : pallex);
    c.end_chunked();
  });
  // Points the two downloads at the gated server, with the same versions and signatures as
  // released above.
  backend.set_answer(
      "GET", latest_path("quodex"),
      {200,
       json::write_compact({{"version", "1.0"}, {"url", gated.url("/quodex")}, {"signature", *signer.sign(quodex)}})});
  backend.set_answer(
      "GET", latest_path("pallex"),
      {200,
       json::write_compact({{"version", "2.0"}, {"url", gated.url("/pallex")}, {"signature", *signer.sign(pallex)}})});

  Recorder recorder;
  boost::asio::io_context io2;
  // Keeps run() from returning while there is no coroutine on io2 yet.
  auto guard = boost::asio::make_work_guard(io2);
  std::thread runner([&] { io2.run(); });
  using Answer = Result<std::string, std::string>;
  // Starts an install on io2's thread and returns at once. The promise is shared because the
  // coroutine and its completion handler both use it after spawn has returned.
  auto spawn = [&](std::string id) {
    auto done = std::make_shared<std::promise<Answer>>();
    auto future = done->get_future();
    // Takes what it needs as parameters, which are kept in the coroutine frame. Captures would
    // live in the lambda object, which is gone once spawn returns.
    auto deliver = [](std::shared_ptr<std::promise<Answer>> to,
                      boost::asio::awaitable<Answer> task) -> boost::asio::awaitable<void> {
      to->set_value(co_await std::move(task));
    };
    boost::asio::co_spawn(io2, deliver(done, install_app(context(recorder), id)), [done](std::exception_ptr e) {
      // An exception thrown by the install reaches the test through the future's get() instead of
      // leaving it to time out.
      if (e) done->set_exception(e);
    });
    return future;
  };
  auto reported = [&](const std::string& payload) {
    return eventually(
        [&] {
          auto all = recorder.payloads();
          return std::find(all.begin(), all.end(), payload) != all.end();
        },
        30s);
  };
  auto pallex_head = R"({"id":"pallex","received":0,"stage":"downloading","total":null,"version":"2.0"})";

  auto first = spawn("quodex");
  // Only when this report is out is the first install surely under way; a second try before that
  // could be the one that gets in.
  ASSERT_TRUE(reported(downloading("1.0", 0, {})));
  auto events = recorder.payloads().size();
  auto again = must(install_app(context(recorder), "quodex"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "This app is already being installed.");
  EXPECT_EQ(recorder.payloads().size(), events) << "the refusal reports nothing";

  auto second = spawn("pallex");
  ASSERT_TRUE(reported(pallex_head));
  EXPECT_EQ(installs::installs_active(), "[" + downloading("1.0", 0, {}) + "," + pallex_head + "]");
  open_quodex.set_value();
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(first.get().value_or(""), "1.0");
  open_pallex.set_value();
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(second.get().value_or(""), "2.0");

  // What the list held as each of Quodex's later reports went out: Pallex,
  // which reported last before them, comes first; done drops Quodex.
  auto payloads = recorder.payloads();
  auto active = recorder.active();
  // Before the gate opened the list read Quodex, Pallex. A new report moves its app to the end, so
  // at verifying it reads Pallex, Quodex.
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    if (payloads[i] == stage("verifying", "1.0"))
      EXPECT_EQ(active[i], "[" + std::string(pallex_head) + "," + payloads[i] + "]");
    if (payloads[i] == stage("done", "1.0")) EXPECT_EQ(active[i], "[" + std::string(pallex_head) + "]");
  }
  EXPECT_EQ(installs::installs_active(), "[]");
  // The futures are set before the two coroutines have wound down: work
  // they left with the pool still hands its result back to io2, so io2 runs
  // until that is delivered instead of being stopped and destroyed under it.
  guard.reset();
  EXPECT_TRUE(eventually([&] { return io2.stopped(); }, 30s)) << "io2 still had work";
  // Matters when the wait above timed out: run() then returns anyway and join() cannot hang.
  io2.stop();
  runner.join();
}

// The whole way through the real engine: signed in at the identity double,
// the token from the engine's route, the release from the backend double.
TEST_F(AppInstallTest, EndToEndThroughTheEngine) {
  doubles::IdentityDouble identity{"test-client"};
  ASSERT_TRUE(identity.ok()) << "openssl could not make the test CA";
  // Set before the engine is made, so that the engine can accept the identity double's
  // certificate, which comes from a test CA.
  ScopedEnv ca{"CURL_CA_BUNDLE", identity.ca_file().string()};
  ScopedEnv hub_backend{"TESSIVAR_BACKEND_URL", backend.url()};
  TestEngineOptions options;
  options.auth = doubles::auth_config(identity, backend, "test-client");
  TestEngine engine(options);
  // The port is known only once the engine exists, so the hub is pointed at it afterwards.
  ScopedEnv engine_port{"TESSIVAR_ENGINE_PORT", std::to_string(engine.port())};
  ASSERT_TRUE(engine.sign_in(engine.add_client("hub")));

  const std::string script = installer_script("4.1");
  release("quodex", "4.1", "/setup", *signer.sign(script));
  serve_installer("/setup", {.body = script});
  Recorder recorder;
  auto answer = must(install_app(context(recorder), "quodex"));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "4.1");
  const auto n = script.size();
  EXPECT_EQ(recorder.payloads(),
            (std::vector<std::string>{downloading("", 0, {}), downloading("4.1", 0, n), downloading("4.1", n, n),
                                      stage("verifying", "4.1"), stage("installing", "4.1"), stage("done", "4.1")}));
  auto asked = backend.received(latest_path());
  ASSERT_EQ(asked.size(), 1u);
  // The newest token the identity double issued must be the one the backend receives, which ties
  // together sign-in, the engine's route and the hub's request.
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer " + identity.access_tokens().back());
  EXPECT_TRUE(fs::is_regular_file(engine.home() / "default-apps" / "Tessivar Quodex" / "tessivar-quodex"));
}

}  // namespace
}  // namespace tessivar::testing
