// The start-up of tessivar-hub, in its order: the launch flags, the start
// screen, the shell services (single instance first, so a later launch
// ends before it opens a display), the context on a thread with an 8 MiB
// stack, the window and the setup hook, then the main loop.
#include "shell/shell.hpp"

#include "config/config.hpp"
#include "files/log.hpp"
#include "main/instance.hpp"
#include "main/main.hpp"
#include "platform/proc_fs.hpp"
#include "platform/spawn.hpp"
#include "runtime/runtime.hpp"
#include "shell/drops.hpp"
#include "shell/hub_app.hpp"
#include "shell/test_hook.hpp"

#include <libnotify/notify.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessivar::shell {

namespace {

constexpr int kStartFailed = 101;
constexpr std::size_t kContextStack = 8u << 20;

// What the shell is built from: the build-time context and the settings
// of its services.
struct Context {
  config::Context shell;
  main::UpdaterSettings updater;
};

Result<Context, std::string> create_context() {
  Context context{config::build_context(), main::updater_settings()};
  if (!context.updater.endpoint.starts_with("http://") && !context.updater.endpoint.starts_with("https://"))
    return Err("the updater endpoint " + context.updater.endpoint + " is no http(s) address");
  return context;
}

struct ContextJob {
  std::optional<Result<Context, std::string>> result;
};

void* create_context_thread(void* job) {
  static_cast<ContextJob*>(job)->result.emplace(create_context());
  return nullptr;
}

// The context, created on a thread of its own with an 8 MiB stack; the
// process ends here with status 101 when that fails.
Context context_on_large_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, kContextStack) == 0 &&
                 pthread_create(&thread, &attr, create_context_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::fflush(nullptr);
    ::_exit(kStartFailed);
  }
  pthread_join(thread, nullptr);
  if (!*job.result) {
    std::fprintf(stderr, "error: the generated context failed during creation: %s\n", job.result->error().c_str());
    std::fflush(nullptr);
    ::_exit(kStartFailed);
  }
  return std::move(**job.result);
}

[[noreturn]] void fail_start(const std::string& error) {
  std::fprintf(stderr, "error while running Tessivar Hub: %s\n", error.c_str());
  std::fflush(nullptr);
  ::_exit(kStartFailed);
}

// A fresh start with the same arguments, in a session of its own, once this
// one has let go of the single-instance lock; from the program's path, so
// an update that replaced the file starts the new one.
void relaunch(const std::vector<std::string>& args) {
  process::SpawnOptions options;
  options.program = main::relaunch_program(platform::read_proc_exe(::getpid()));
  options.args.assign(args.begin() + (args.empty() ? 0 : 1), args.end());
  options.grouping = process::Grouping::NewSession;
  if (auto child = process::spawn(options); !child)
    std::fprintf(stderr, "relaunch: %s\n", child.error().message.c_str());
}

}  // namespace

int run(int argc, char** argv) {
  // The hub keeps no log file: what the shared code logs goes to standard error.
  main::set_log_sink(main::log_to_standard_error);

  const std::vector<std::string> args = main::arguments_as_text(argc, argv);
  const main::LaunchFlags flags = main::launch_flags(args);
  main::set_start_screen(main::start_screen(args, flags));

  // Service 1, single instance: a later launch hands its arguments over and ends.
  std::unique_ptr<main::InstanceServer> instance;
  if (auto dir = main::instance_dir(); !dir) {
    std::fprintf(stderr, "single instance: %s\n", dir.error().c_str());
  } else if (auto claim = main::claim_instance(*dir, args); !claim) {
    std::fprintf(stderr, "single instance: %s\n", claim.error().c_str());
  } else if (std::holds_alternative<main::Forwarded>(*claim)) {
    return 0;
  } else if (auto* unanswered = std::get_if<main::Unanswered>(&*claim)) {
    std::fprintf(stderr, "%s\n", unanswered->why.c_str());
    return 1;
  } else {
    instance = std::move(std::get<main::Primary>(*claim).server);
  }
  // Service 6, notifications.
  notify_init("Tessivar Hub");

  Context context = context_on_large_stack();

  if (!gtk_init_check(&argc, &argv)) fail_start("the display could not be opened");
  runtime::Runtime runtime;
  runtime.start();
  HubApp app(runtime, std::getenv("TESSIVAR_HUB_TEST_SOCKET") != nullptr);
  app.build(context.shell);
  main::set_event_target(&app);
  if (instance) {
    instance->serve([&app](std::vector<std::string> later) {
      app.post([&app, later = std::move(later)] { main::on_second_instance(app, later, {}); });
    });
  }
  start_test_hook(app);
  chat::install_drop_handler(app);
  if (auto set_up = main::setup(app, flags); !set_up) fail_start(set_up.error());

  gtk_main();

  const int code = app.exit_code();
  if (app.restart_asked()) {
    instance.reset();
    relaunch(args);
  }
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace tessivar::shell
