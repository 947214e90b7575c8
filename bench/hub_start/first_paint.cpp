// bench_first_paint: the time from a program's start to the first moment
// its page shows on the X screen, seen from outside the program, so the
// same measure serves the hub's release build (no test hook) and a bare
// window.
//
//   bench_first_paint [--blank RRGGBB]... [--pixels N] [--limit-ms N] [--frames DIR] -- program [args...]
//
// The root window is painted magenta (a colour neither window draws), then
// the program is started. Every change to the screen arrives as a damage
// event; the damaged box is read back through shared memory into a copy of
// the screen, and the pixels that are neither the root's colour nor one of
// the blank colours (what a window shows before its page draws: the window's
// and the web view's background) are counted over the whole screen. The page
// has painted once at least N such pixels show (default 50). Prints
//   first_paint_ms=<from the fork> start_us=<realtime> paint_us=<realtime>
// then ends the program with SIGTERM and reaps it. Exit status 1 when the
// page did not show within the limit (default 60 s). --frames writes the
// screen after each damage event as DIR/<ms from the fork>.ppm, to check by
// eye what the count took for the page (it slows the observer down).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned long kRootColour = 0xff00ff;
constexpr int kTolerance = 4;  // per channel: what dithering and rounding move a flat colour

std::int64_t now_us(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

struct Options {
  std::vector<std::uint32_t> blank;
  long pixels = 50;
  long limit_ms = 60000;
  const char* frames = nullptr;
  char** program = nullptr;
};

[[noreturn]] void usage() {
  std::fputs(
      "usage: bench_first_paint [--blank RRGGBB]... [--pixels N] [--limit-ms N] [--frames DIR] -- program [args...]\n",
      stderr);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (i + 1 >= argc) usage();
    if (std::strcmp(argv[i], "--blank") == 0) {
      o.blank.push_back(static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 16)));
    } else if (std::strcmp(argv[i], "--pixels") == 0) {
      o.pixels = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--limit-ms") == 0) {
      o.limit_ms = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--frames") == 0) {
      o.frames = argv[++i];
    } else {
      usage();
    }
  }
  if (i + 1 >= argc) usage();
  o.program = argv + i + 1;
  return o;
}

bool near(std::uint32_t a, std::uint32_t b) {
  for (int shift = 0; shift < 24; shift += 8) {
    const int d = static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff);
    if (d > kTolerance || d < -kTolerance) return false;
  }
  return true;
}

// The screen as last read, and how many of its pixels are the page's. The
// reads go through one shared memory segment the size of the screen.
class ScreenCopy {
 public:
  ScreenCopy(Display* display, const Options& options) : display_(display), options_(options) {
    const int screen = DefaultScreen(display);
    root_ = RootWindow(display, screen);
    width_ = DisplayWidth(display, screen);
    height_ = DisplayHeight(display, screen);
    image_ =
        XShmCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                        ZPixmap, nullptr, &shm_, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
    shm_.shmid =
        shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * static_cast<std::size_t>(height_),
               IPC_CREAT | 0600);
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    XShmAttach(display, &shm_);
    XSync(display, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);  // gone once both sides detach
    pixels_.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_), kRootColour);
  }
  ~ScreenCopy() {
    XShmDetach(display_, &shm_);
    image_->data = nullptr;
    XDestroyImage(image_);
    shmdt(shm_.shmaddr);
  }
  ScreenCopy(const ScreenCopy&) = delete;
  ScreenCopy& operator=(const ScreenCopy&) = delete;

  // Reads the box back and recounts the page's pixels in it.
  void update(int x, int y, int w, int h) {
    if (x < 0) w += x, x = 0;
    if (y < 0) h += y, y = 0;
    if (x + w > width_) w = width_ - x;
    if (y + h > height_) h = height_ - y;
    if (w <= 0 || h <= 0) return;
    // A sub-image over the same segment reads just the box.
    XImage* box = XShmCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)), image_->depth, ZPixmap,
                                  shm_.shmaddr, &shm_, static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (box == nullptr) return;
    XShmGetImage(display_, root_, box, x, y, AllPlanes);
    for (int row = 0; row < h; ++row) {
      for (int col = 0; col < w; ++col) {
        const auto colour = static_cast<std::uint32_t>(XGetPixel(box, col, row) & 0xffffff);
        const std::size_t at =
            static_cast<std::size_t>(y + row) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x + col);
        const bool was_page = is_page_colour(pixels_[at]);
        const bool is_page = is_page_colour(colour);
        count_ += static_cast<long>(is_page) - static_cast<long>(was_page);
        pixels_[at] = colour;
      }
    }
    box->data = nullptr;  // the segment is the image's
    XDestroyImage(box);
  }

  // The whole screen as a binary PPM, from the last reads.
  void write_ppm(const std::string& file) const {
    FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) return;
    std::fprintf(out, "P6\n%d %d\n255\n", width_, height_);
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        const std::uint32_t p =
            pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)];
        const unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                      static_cast<unsigned char>(p)};
        std::fwrite(rgb, 1, 3, out);
      }
    }
    std::fclose(out);
  }

  long count() const { return count_; }
  int width() const { return width_; }
  int height() const { return height_; }
  Window root() const { return root_; }

 private:
  bool is_page_colour(std::uint32_t colour) const {
    if (colour == kRootColour) return false;
    for (std::uint32_t b : options_.blank)
      if (near(colour, b)) return false;
    return true;
  }

  Display* display_;
  const Options& options_;
  Window root_{};
  int width_ = 0, height_ = 0;
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
  std::vector<std::uint32_t> pixels_;  // the screen as last read
  long count_ = 0;
};

pid_t start(char** program) {
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(program[0], program);
    std::perror(program[0]);
    _exit(127);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("bench_first_paint: no display\n", stderr);
    return 2;
  }
  int damage_event = 0, damage_error = 0;
  if (!XDamageQueryExtension(display, &damage_event, &damage_error) || !XShmQueryExtension(display)) {
    std::fputs("bench_first_paint: the display has no DAMAGE or MIT-SHM\n", stderr);
    return 2;
  }
  ScreenCopy screen(display, options);
  XSetWindowBackground(display, screen.root(), kRootColour);
  XClearWindow(display, screen.root());
  XSync(display, False);
  screen.update(0, 0, screen.width(), screen.height());
  if (screen.count() != 0) {
    std::fprintf(stderr, "bench_first_paint: %ld pixels already show (another window on the display?)\n",
                 screen.count());
    return 2;
  }
  Damage damage = XDamageCreate(display, screen.root(), XDamageReportBoundingBox);
  XSync(display, False);

  const std::int64_t start_real = now_us(CLOCK_REALTIME);
  const std::int64_t start_mono = now_us(CLOCK_MONOTONIC);
  const pid_t child = start(options.program);
  if (child < 0) {
    std::perror("fork");
    return 2;
  }

  const std::int64_t deadline = start_mono + options.limit_ms * 1000;
  bool painted = false;
  pollfd fd{ConnectionNumber(display), POLLIN, 0};
  while (!painted && now_us(CLOCK_MONOTONIC) < deadline) {
    if (XPending(display) == 0) {
      poll(&fd, 1, 100);
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != damage_event + XDamageNotify) continue;
    // The region so far, taken in one piece: the box of this event can be
    // older than what has been drawn since.
    XserverRegion parts = XFixesCreateRegion(display, nullptr, 0);
    XDamageSubtract(display, damage, None, parts);
    int n = 0;
    XRectangle bounds{};
    XRectangle* boxes = XFixesFetchRegionAndBounds(display, parts, &n, &bounds);
    if (boxes != nullptr) XFree(boxes);
    XFixesDestroyRegion(display, parts);
    if (n > 0) screen.update(bounds.x, bounds.y, bounds.width, bounds.height);
    painted = screen.count() >= options.pixels;
    if (options.frames != nullptr && n > 0) {
      char name[64];
      std::snprintf(name, sizeof name, "/%08.1f.ppm",
                    static_cast<double>(now_us(CLOCK_MONOTONIC) - start_mono) / 1000.0);
      screen.write_ppm(std::string(options.frames) + name);
    }
  }
  const std::int64_t paint_mono = now_us(CLOCK_MONOTONIC);
  const std::int64_t paint_real = now_us(CLOCK_REALTIME);

  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  XDamageDestroy(display, damage);
  if (!painted) {
    std::fprintf(stderr, "bench_first_paint: the page did not show within %ld ms\n", options.limit_ms);
    return 1;
  }
  std::printf("first_paint_ms=%.1f start_us=%lld paint_us=%lld\n",
              static_cast<double>(paint_mono - start_mono) / 1000.0, static_cast<long long>(start_real),
              static_cast<long long>(paint_real));
  return 0;
}
