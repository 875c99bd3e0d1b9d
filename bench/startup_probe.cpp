// Start-up to the first paint: runs a program on an X display and reports
// the milliseconds from its start until the X server maps its first
// top-level window, and until something is drawn in it, then ends it.
// Without a window manager Qt's top-level windows are children of the root
// window, so the root's MapNotify events show them. A window is painted
// when a row through its middle is no longer all black: run the display
// with a black root (Xvfb -br), which a new window shows until its owner
// draws.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;

template <typename T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

struct XcbConnection {
  xcb_connection_t* Connection = xcb_connect(nullptr, nullptr);
  ~XcbConnection() { xcb_disconnect(Connection); }
};

// Whether the middle row of `window` has a pixel that is not black.
bool Painted(xcb_connection_t* x, xcb_window_t window) {
  const XcbReply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(x, xcb_get_geometry(x, window), nullptr), &std::free);
  if (!geometry || geometry->width == 0 || geometry->height == 0) return false;
  const auto middle = static_cast<int16_t>(geometry->height / 2);
  const XcbReply<xcb_get_image_reply_t> image(
      xcb_get_image_reply(
          x, xcb_get_image(x, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, middle, geometry->width, 1, ~0u),
          nullptr),
      &std::free);
  if (!image) return false;
  const uint8_t* data = xcb_get_image_data(image.get());
  const int length = xcb_get_image_data_length(image.get());
  for (int i = 0; i < length; ++i) {
    if (data[i] != 0) return true;
  }
  return false;
}

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: startup_probe PROGRAM [ARGUMENT...] (prints MAPPED_MS PAINTED_MS)\n");
    return 2;
  }
  const XcbConnection x;
  if (xcb_connection_has_error(x.Connection)) {
    std::fprintf(stderr, "startup_probe: no X display\n");
    return 1;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x.Connection)).data;
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  const xcb_void_cookie_t cookie =
      xcb_change_window_attributes_checked(x.Connection, screen->root, XCB_CW_EVENT_MASK, &mask);
  if (const XcbReply<xcb_generic_error_t> error(xcb_request_check(x.Connection, cookie), &std::free); error) {
    std::fprintf(stderr, "startup_probe: cannot watch the root window\n");
    return 1;
  }

  const Clock::time_point start = Clock::now();
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  // Woken by the X server's events until the window is mapped, then looking
  // at it every half millisecond; a program that ends, or shows nothing
  // within half a minute, is a failed run.
  std::optional<xcb_window_t> window;
  double mapped = 0;
  pollfd watched{xcb_get_file_descriptor(x.Connection), POLLIN, 0};
  int status = 1;
  while (MillisecondsSince(start) < 30000) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(x.Connection)) {
      if (!window && (event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
        window = reinterpret_cast<xcb_map_notify_event_t*>(event)->window;
        mapped = MillisecondsSince(start);
      }
      std::free(event);
    }
    if (window && Painted(x.Connection, *window)) {
      std::printf("%.1f %.1f\n", mapped, MillisecondsSince(start));
      status = 0;
      break;
    }
    if (xcb_connection_has_error(x.Connection)) break;
    if (waitpid(child, nullptr, WNOHANG) == child) {
      std::fprintf(stderr, "startup_probe: %s ended without a painted window\n", argv[1]);
      return 1;
    }
    if (window) {
      usleep(500);
    } else {
      poll(&watched, 1, 100);
    }
  }
  if (status != 0) std::fprintf(stderr, "startup_probe: no painted window appeared\n");
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return status;
}
