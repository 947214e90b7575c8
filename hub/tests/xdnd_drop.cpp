/*
 * Plays the source side of one XDND drag over a display connection of its own. `run` checks that
 * the target takes drops, sends enter and position, waits for an accepting status, then takes the
 * selection and sends the drop. While it waits for the finish it answers the target's requests for
 * the data. The connection is closed whichever way `run` ends, and the source window goes with it.
 */
#include "xdnd_drop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>

namespace tessivar::testing {

namespace {

constexpr long kVersion = 5;

struct Atoms {
  Atom aware, enter, position, status, drop, finished, selection, copy, uri_list;
};

// With NoEventMask the event goes to the client that created the window, whatever events that
// client has selected.
void send(::Display* d, ::Window target, Atom type, long l0, long l1, long l2, long l3, long l4) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = target;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  event.xclient.data.l[0] = l0;
  event.xclient.data.l[1] = l1;
  event.xclient.data.l[2] = l2;
  event.xclient.data.l[3] = l3;
  event.xclient.data.l[4] = l4;
  XSendEvent(d, target, False, NoEventMask, &event);
  XFlush(d);
}

// The next event within the limit.
bool next_event(::Display* d, XEvent& event, std::chrono::steady_clock::time_point until) {
  // XPending comes before poll because events Xlib has already read into its queue no longer show
  // on the socket. The time left is worked out anew each round, so a poll that returns early does
  // not stretch the limit.
  while (XPending(d) == 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  XNextEvent(d, &event);
  return true;
}

// Hands the selection over to the target's conversion request.
void answer_request(::Display* d, const XSelectionRequestEvent& request, const Atoms& a, const std::string& uris) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.time = request.time;
  // None tells the requestor that the conversion is refused; it stays so for a target other than
  // text/uri-list.
  reply.xselection.property = None;
  if (request.target == a.uri_list && request.property != None) {
    XChangeProperty(d, request.requestor, request.property, a.uri_list, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(uris.data()), static_cast<int>(uris.size()));
    reply.xselection.property = request.property;
  }
  XSendEvent(d, request.requestor, False, NoEventMask, &reply);
  XFlush(d);
}

bool run(::Display* d, ::Window target, int x, int y, const std::string& uris, std::string& why) {
  const Atoms a{XInternAtom(d, "XdndAware", False),     XInternAtom(d, "XdndEnter", False),
                XInternAtom(d, "XdndPosition", False),  XInternAtom(d, "XdndStatus", False),
                XInternAtom(d, "XdndDrop", False),      XInternAtom(d, "XdndFinished", False),
                XInternAtom(d, "XdndSelection", False), XInternAtom(d, "XdndActionCopy", False),
                XInternAtom(d, "text/uri-list", False)};
  ::Window root = DefaultRootWindow(d);
  ::Window source = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(d, target, a.aware, 0, 1, False, XA_ATOM, &type, &format, &count, &after, &data);
  const bool aware = data != nullptr && count == 1;
  if (data != nullptr) XFree(data);
  if (!aware) {
    why = "the window takes no drops (no XdndAware)";
    return false;
  }
  int root_x = 0, root_y = 0;
  ::Window child = None;
  XTranslateCoordinates(d, target, root, x, y, &root_x, &root_y, &child);

  // One deadline covers both waits: when the status takes 20 s, 10 s are left for the finish.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  send(d, target, a.enter, static_cast<long>(source), kVersion << 24, static_cast<long>(a.uri_list), 0, 0);
  // The position is in root coordinates, packed with x above the low 16 bits: (100, 50) gives 100
  // * 65536 + 50 = 6553650.
  send(d, target, a.position, static_cast<long>(source), 0, (root_x << 16) | root_y, CurrentTime,
       static_cast<long>(a.copy));
  XEvent event;
  bool accepted = false;
  while (!accepted) {
    if (!next_event(d, event, until)) {
      why = "no XdndStatus that accepts the drop";
      return false;
    }
    // Bit 0 of data.l[1] is the target's acceptance; a status without it, like an unrelated event,
    // keeps the loop waiting.
    accepted = event.type == ClientMessage && event.xclient.message_type == a.status && (event.xclient.data.l[1] & 1);
  }
  // The selection needs its owner before the drop goes out, since the target then asks that owner
  // for the URIs.
  XSetSelectionOwner(d, a.selection, source, CurrentTime);
  send(d, target, a.drop, static_cast<long>(source), 0, CurrentTime, 0, 0);
  while (true) {
    if (!next_event(d, event, until)) {
      why = "no XdndFinished";
      return false;
    }
    if (event.type == SelectionRequest) answer_request(d, event.xselectionrequest, a, uris);
    if (event.type == ClientMessage && event.xclient.message_type == a.finished) return true;
  }
}

}  // namespace

bool xdnd_drop(const std::string& display, unsigned long window, int x, int y, const std::string& uri_list,
               std::string& why) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) {
    why = "the display could not be opened";
    return false;
  }
  const bool done = run(d, window, x, y, uri_list, why);
  XCloseDisplay(d);
  return done;
}

}  // namespace tessivar::testing
