/*
 * Acts on windows as an ordinary client of the X server: finds them, pictures them, asks them to
 * close, clicks, types and drops files on them. Each function that reaches the server opens a
 * connection of its own and closes it on return, so nothing but the window id the caller holds
 * passes from one call to the next. Finding a window and waiting for its picture to settle poll
 * every 50 ms, while the drop reads events through next_event. These waits measure against one
 * point on the steady clock, fixed once the connection is open.
 */
#include "tests/support/x_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zb::testing::x11 {

namespace {

using Clock = std::chrono::steady_clock;

// Closing the connection also frees what the client still owns on the server, so a window made on
// it goes away even when an exception skips XDestroyWindow.
struct CloseDisplay {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using Connection = std::unique_ptr<Display, CloseDisplay>;

Connection connect(const std::string& display) {
  // A failed open leaves the pointer null, and unique_ptr runs no deleter for null, so throwing
  // from here closes nothing.
  Connection c(XOpenDisplay(display.c_str()));
  if (!c) throw std::runtime_error("cannot open the X display " + display);
  return c;
}

struct FreeData {
  void operator()(unsigned char* p) const {
    if (p != nullptr) XFree(p);
  }
};

// The first 32-bit item of a property, if the window has it with that type.
std::optional<unsigned long> first_item(Display* d, Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* raw = nullptr;
  // The length counts 32-bit units, so 1 asks for the first item alone and a longer property still
  // succeeds. A property the window lacks also gives Success, with type None and no items, hence
  // the second check below.
  if (XGetWindowProperty(d, w, property, 0, 1, False, type, &actual, &format, &count, &after, &raw) != Success) {
    return std::nullopt;
  }
  std::unique_ptr<unsigned char, FreeData> data(raw);
  if (actual != type || format != 32 || count == 0) return std::nullopt;
  // Xlib hands over format-32 items as C longs, 8 bytes each on 64-bit Linux, so they must not be
  // read through a 32-bit type.
  return *reinterpret_cast<unsigned long*>(data.get());
}

// One pass over the direct children of the root, giving the first viewable one that carries the
// pid. It relies on top-level windows staying there: a window manager that puts them inside frames
// would hide them from this search.
std::optional<WindowId> window_of(Display* d, pid_t pid) {
  const Atom wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  Window root = 0, parent = 0;
  Window* raw = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &raw, &count) == 0) return std::nullopt;
  std::unique_ptr<Window, void (*)(Window*)> children(raw, [](Window* p) {
    if (p != nullptr) XFree(p);
  });
  for (unsigned int i = 0; i < count; ++i) {
    const Window w = children.get()[i];
    XWindowAttributes attributes;
    if (XGetWindowAttributes(d, w, &attributes) == 0 || attributes.map_state != IsViewable) continue;
    // An empty optional equals no value, so a window without the property is passed over like one
    // of another process.
    if (first_item(d, w, wm_pid, XA_CARDINAL) == static_cast<unsigned long>(pid)) return w;
  }
  return std::nullopt;
}

// Waits for the connection to have an event, up to `until`.
bool next_event(Display* d, XEvent& event, Clock::time_point until) {
  // XPending sends out what is buffered and looks in Xlib's own queue first. Polling the socket
  // alone would miss events already read from it and could wait for an answer to a request not yet
  // sent. The clock is read only when nothing is pending, so an event already there is handed over
  // even after the deadline.
  while (XPending(d) == 0) {
    // Rounded down to whole milliseconds: with 0.4 ms left the wait is over.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    // One poll lasts a second at most; a time-out or an interrupted call just goes round the loop,
    // which looks at the queue and the clock again.
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
  }
  XNextEvent(d, &event);
  return true;
}

void send_client_message(Display* d, Window to, Atom type, const std::vector<long>& data) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.display = d;
  e.xclient.window = to;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  for (std::size_t i = 0; i < data.size() && i < 5; ++i) e.xclient.data.l[i] = data[i];
  // With an empty event mask the server delivers to the client that created the window, whatever
  // events that client selected.
  XSendEvent(d, to, False, NoEventMask, &e);
  XFlush(d);
}

}  // namespace

std::optional<WindowId> wait_for_window(const std::string& display, pid_t pid, std::chrono::milliseconds deadline) {
  Connection c = connect(display);
  const auto until = Clock::now() + deadline;
  for (;;) {
    // The search comes before the look at the clock, so even a deadline of zero gets one try.
    if (auto w = window_of(c.get(), pid)) return w;
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

namespace {

using Pixbuf = std::unique_ptr<GdkPixbuf, void (*)(gpointer)>;

// What the window shows now, as 8-bit RGB.
Pixbuf capture(Display* d, WindowId window) {
  XWindowAttributes attributes{};
  // XGetImage on a window that is not viewable raises an X error, and Xlib's default handler ends
  // the whole process; checking first turns that into an exception.
  if (XGetWindowAttributes(d, window, &attributes) == 0 || attributes.map_state != IsViewable) {
    throw std::runtime_error("the window cannot be read");
  }
  // XDestroyImage is a macro.
  std::unique_ptr<XImage, void (*)(XImage*)> image(
      XGetImage(d, window, 0, 0, static_cast<unsigned>(attributes.width), static_cast<unsigned>(attributes.height),
                AllPlanes, ZPixmap),
      [](XImage* i) { XDestroyImage(i); });
  if (!image) throw std::runtime_error("XGetImage gave no picture of the window");
  // Each channel of a true-colour pixel, scaled to 8 bits.
  const auto channel = [](unsigned long pixel, unsigned long mask) {
    // A zero mask would make the shift as wide as the type and the divisor zero.
    if (mask == 0) return std::uint8_t{0};
    // For example mask 0xF800 has 11 trailing zeros, so top is 31, and a channel value of 16
    // becomes 16 * 255 / 31 = 131.
    const unsigned long value = (pixel & mask) >> std::countr_zero(mask);
    const unsigned long top = mask >> std::countr_zero(mask);
    return static_cast<std::uint8_t>(value * 255 / top);
  };
  Pixbuf pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, attributes.width, attributes.height), g_object_unref);
  if (!pixbuf) throw std::runtime_error("no memory for the picture");
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
  // Rows may be padded: five pixels take 15 bytes where a row can be 16 long, so rows are reached
  // by the stride and not by width * 3.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  for (int y = 0; y < attributes.height; ++y) {
    for (int x = 0; x < attributes.width; ++x) {
      const unsigned long pixel = XGetPixel(image.get(), x, y);
      guchar* out = pixels + y * stride + x * 3;
      out[0] = channel(pixel, image->red_mask);
      out[1] = channel(pixel, image->green_mask);
      out[2] = channel(pixel, image->blue_mask);
    }
  }
  return pixbuf;
}

bool same_picture(GdkPixbuf* a, GdkPixbuf* b) {
  // The bytes alone do not tell the shape: 4 by 6 and 8 by 3 pixels both take 72 bytes.
  if (gdk_pixbuf_get_width(a) != gdk_pixbuf_get_width(b) || gdk_pixbuf_get_height(a) != gdk_pixbuf_get_height(b)) {
    return false;
  }
  guint size_a = 0, size_b = 0;
  const guint8* pa = gdk_pixbuf_get_pixels_with_length(a, &size_a);
  const guint8* pb = gdk_pixbuf_get_pixels_with_length(b, &size_b);
  return size_a == size_b && std::equal(pa, pa + size_a, pb);
}

std::string png_of(GdkPixbuf* pixbuf) {
  gchar* buffer = nullptr;
  gsize size = 0;
  if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) {
    throw std::runtime_error("the picture could not be written as PNG");
  }
  // Copied by its size, as PNG data holds zero bytes; the buffer belongs to GLib's allocator and
  // goes back through g_free.
  std::string png(buffer, size);
  g_free(buffer);
  return png;
}

}  // namespace

std::string settled_window_png(const std::string& display, WindowId window, std::chrono::milliseconds deadline) {
  const Connection c = connect(display);
  const auto until = Clock::now() + deadline;
  Pixbuf picture = capture(c.get(), window);
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Pixbuf next = capture(c.get(), window);
    // Each picture is compared with the one just before it, not with the first. A run of A, B, C,
    // C ends at the fourth, after three sleeps. With a deadline of zero the first picture is
    // returned uncompared.
    if (same_picture(picture.get(), next.get())) break;
    picture = std::move(next);
  }
  return png_of(picture.get());
}

void close_window(const std::string& display, WindowId window) {
  Connection c = connect(display);
  Display* d = c.get();
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(d, "WM_DELETE_WINDOW", False);
  // This only asks: the program decides when its window goes, so a caller that needs it gone must
  // wait for that itself.
  send_client_message(d, window, protocols, {static_cast<long>(delete_window), CurrentTime});
  XSync(d, False);
}

void click_at(const std::string& display, int x, int y, unsigned button) {
  auto d = connect(display);
  // The pointer moves first, since the button events happen wherever it stands. The last argument
  // of the XTEST calls is a delay, and CurrentTime is 0, so there is none.
  XTestFakeMotionEvent(d.get(), DefaultScreen(d.get()), x, y, CurrentTime);
  XTestFakeButtonEvent(d.get(), button, True, CurrentTime);
  XTestFakeButtonEvent(d.get(), button, False, CurrentTime);
  // Returns once the server has handled the events, so closing the connection cannot lose them;
  // how the window reacts is not waited for.
  XSync(d.get(), False);
}

void press_key(const std::string& display, std::string_view keysym) {
  auto d = connect(display);
  // An unknown name gives NoSymbol, which has no key, so a misspelt name and a symbol missing from
  // the keyboard both end in the throw. No modifier is pressed: "A" sends the same key as "a".
  const KeyCode code = XKeysymToKeycode(d.get(), XStringToKeysym(std::string(keysym).c_str()));
  if (code == 0) throw std::runtime_error("no key for " + std::string(keysym));
  XTestFakeKeyEvent(d.get(), code, True, CurrentTime);
  XTestFakeKeyEvent(d.get(), code, False, CurrentTime);
  XSync(d.get(), False);
}

std::string_view name_of(DropOutcome outcome) {
  switch (outcome) {
    case DropOutcome::not_a_drop_target:
      return "not a drop target";
    case DropOutcome::refused:
      return "refused";
    case DropOutcome::dropped:
      return "dropped";
    case DropOutcome::no_answer:
      return "no answer";
  }
  return "?";
}

// Plays the source's side of a drag: announce the type, give a position, wait for the status, then
// drop or leave. One deadline covers all the waits, so time spent on the status is gone for the
// finish.
DropResult drop_uri_list(const std::string& display, WindowId target, std::string_view uri_list,
                         std::chrono::milliseconds deadline) {
  Connection c = connect(display);
  Display* d = c.get();
  const auto until = Clock::now() + deadline;
  const auto atom = [d](const char* name) { return XInternAtom(d, name, False); };
  const Atom aware = atom("XdndAware"), enter = atom("XdndEnter"), position = atom("XdndPosition"),
             status = atom("XdndStatus"), leave = atom("XdndLeave"), drop = atom("XdndDrop"),
             finished = atom("XdndFinished"), selection = atom("XdndSelection"), copy = atom("XdndActionCopy"),
             uri_type = atom("text/uri-list"), targets = atom("TARGETS");
  const Window root = DefaultRootWindow(d);
  DropResult result;

  const auto version = first_item(d, target, aware, XA_ATOM);
  if (!version || *version < 3) {
    result.outcome = DropOutcome::not_a_drop_target;
    return result;
  }
  // The lower of the two versions is spoken: a window announcing 4 gets 4, one announcing 7 gets
  // 5.
  const long speak = static_cast<long>(std::min<unsigned long>(*version, 5));

  // The drag's source: a window of our own that owns the drag's selection,
  // with a server time got from a change to one of its properties.
  const Window source = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  // Must come before the property change, or the server sends no PropertyNotify and no time is
  // learnt.
  XSelectInput(d, source, PropertyChangeMask);
  XChangeProperty(d, source, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>("zb-drop"), 7);
  Time now = CurrentTime;
  XEvent event;
  // If the deadline passes first, the time stays CurrentTime and the drag goes on with that. The
  // same time goes into the selection, the position and the drop, so the window can ask for the
  // data as of that moment.
  while (now == CurrentTime && next_event(d, event, until)) {
    if (event.type == PropertyNotify && event.xproperty.window == source) now = event.xproperty.time;
  }
  XSetSelectionOwner(d, selection, source, now);

  XWindowAttributes attributes;
  XGetWindowAttributes(d, target, &attributes);
  int x = 0, y = 0;
  Window child = 0;
  // The position message carries coordinates of the root window, not of the target.
  XTranslateCoordinates(d, target, root, attributes.width / 2, attributes.height / 2, &x, &y, &child);

  const auto src = static_cast<long>(source);
  // The version sits in the top byte, 5 giving 0x05000000. The low bit left clear says that the
  // types, three at most, stand in the message itself; here there is one.
  send_client_message(d, target, enter, {src, speak << 24, static_cast<long>(uri_type), 0, 0});
  // x fills the upper 16 bits and y the lower: (300, 200) travels as 0x012C00C8.
  send_client_message(d, target, position,
                      {src, 0, (static_cast<long>(x) << 16) | y, static_cast<long>(now), static_cast<long>(copy)});

  // Serves the data the window asks for; true when `wanted` came.
  const auto serve_until = [&](Atom wanted, long& answer) {
    // Requests for the data are answered in both waits, as a window may read it before its status
    // or only after the drop; left unserved, it could hold back the very message waited for. Both
    // waits add to asked_for, in order and with repeats.
    while (next_event(d, event, until)) {
      if (event.type == SelectionRequest && event.xselectionrequest.selection == selection) {
        const XSelectionRequestEvent& asked = event.xselectionrequest;
        char* name = XGetAtomName(d, asked.target);
        if (name != nullptr) {
          result.asked_for += std::string(result.asked_for.empty() ? "" : " ") + name;
          XFree(name);
        }
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = d;
        reply.xselection.requestor = asked.requestor;
        reply.xselection.selection = asked.selection;
        reply.xselection.target = asked.target;
        reply.xselection.time = asked.time;
        // Older clients name no property; by convention the target atom then serves as its name.
        reply.xselection.property = asked.property == None ? asked.target : asked.property;
        if (asked.target == uri_type) {
          XChangeProperty(d, asked.requestor, reply.xselection.property, uri_type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(uri_list.data()), static_cast<int>(uri_list.size()));
        } else if (asked.target == targets) {
          const Atom offered[] = {targets, uri_type};
          XChangeProperty(d, asked.requestor, reply.xselection.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(offered), 2);
        } else {
          // A notify without a property tells the asker that this type is not to be had.
          reply.xselection.property = None;
        }
        // Sent after the property is written, because the asker reads the property as soon as the
        // notify arrives.
        XSendEvent(d, asked.requestor, False, NoEventMask, &reply);
        XFlush(d);
      } else if (event.type == ClientMessage && event.xclient.window == source &&
                 event.xclient.message_type == wanted) {
        // In a status message the lowest bit of this item says whether the window would take the
        // drop.
        answer = event.xclient.data.l[1];
        return true;
      }
    }
    return false;
  };

  long answer = 0;
  if (!serve_until(status, answer)) {
    // Tells the window that the drag is over, so it does not go on expecting a drop.
    send_client_message(d, target, leave, {src});
    result.outcome = DropOutcome::no_answer;
  } else if ((answer & 1) == 0) {
    send_client_message(d, target, leave, {src});
    result.outcome = DropOutcome::refused;
  } else {
    send_client_message(d, target, drop, {src, 0, static_cast<long>(now)});
    result.outcome = serve_until(finished, answer) ? DropOutcome::dropped : DropOutcome::no_answer;
  }
  // The window owns the selection and receives the requests for it, so it has to live until the
  // last wait is over.
  XDestroyWindow(d, source);
  XSync(d, False);
  return result;
}

}  // namespace zb::testing::x11
