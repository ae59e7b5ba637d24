#pragma once
// A program's windows on an X server as its user sees them, for the tests that run the real
// program as a process and drive it as its operator does: its top-level windows, where they are,
// the pixels of the screen or of a window, and keys and clicks given through the server (XTest).
// Include it last: Xlib's macros (None, Status, Bool) would change the names of the headers after it.
#include <QImage>

#include <sys/types.h>

#include <algorithm>
#include <concepts>
#include <string>
#include <utility>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace xscreen {

struct Area {
    int x = 0, y = 0, width = 0, height = 0;
    bool Empty() const { return width <= 0 || height <= 0; }
    // Whether the two areas share a pixel.
    bool Overlaps(const Area& other) const
    {
        return !Empty() && !other.Empty() && x < other.x + other.width && other.x < x + width &&
               y < other.y + other.height && other.y < y + height;
    }
    // Whether `inner` lies whole inside this area.
    bool Holds(const Area& inner) const
    {
        return inner.x >= x && inner.y >= y && inner.x + inner.width <= x + width && inner.y + inner.height <= y + height;
    }
    std::string Text() const
    {
        return std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(width) + " x " +
               std::to_string(height);
    }
};

// A window vanishing between the listing and a question about it is normal here.
inline int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

class Session {
public:
    Session() : display_(XOpenDisplay(nullptr))
    {
        if (display_)
            previous_ = XSetErrorHandler(&IgnoreErrors);
    }
    ~Session()
    {
        if (display_) {
            XSetErrorHandler(previous_);
            XCloseDisplay(display_);
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Display* Get() const { return display_; }
    bool HasXTest() const
    {
        int event = 0, error = 0, major = 0, minor = 0;
        return display_ && XTestQueryExtension(display_, &event, &error, &major, &minor) == True;
    }
    Area Screen() const
    {
        return {0, 0, DisplayWidth(display_, DefaultScreen(display_)), DisplayHeight(display_, DefaultScreen(display_))};
    }

    // The viewable top-level windows of process `pid` whose name passes `match`.
    template <std::predicate<const std::string&> Match>
    std::vector<Window> Windows(pid_t pid, Match match) const
    {
        std::vector<Window> found;
        Window root = DefaultRootWindow(display_), rootOut = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display_, root, &rootOut, &parent, &children, &count))
            return found;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display_, children[i], &attributes) && attributes.map_state == IsViewable &&
                Pid(children[i]) == pid && match(Name(children[i])))
                found.push_back(children[i]);
        }
        if (children)
            XFree(children);
        return found;
    }
    // Those whose name starts with `prefix`.
    std::vector<Window> Windows(pid_t pid, const std::string& prefix = {}) const
    {
        return Windows(pid, [&](const std::string& name) { return name.starts_with(prefix); });
    }

    std::string Name(Window w) const
    {
        char* name = nullptr;
        std::string text;
        if (XFetchName(display_, w, &name) && name) {
            text = name;
            XFree(name);
        }
        return text;
    }
    pid_t Pid(Window w) const
    {
        const Atom atom = XInternAtom(display_, "_NET_WM_PID", True);
        if (atom == 0)
            return -1;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        pid_t pid = -1;
        if (XGetWindowProperty(display_, w, atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
                Success &&
            data) {
            if (type == XA_CARDINAL && format == 32 && items == 1)
                pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
            XFree(data);
        }
        return pid;
    }

    // Where window w is on the screen.
    Area OnScreen(Window w) const
    {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display_, w, &attributes))
            return {};
        int rootX = 0, rootY = 0;
        Window child = 0;
        XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &rootX, &rootY, &child);
        return {rootX, rootY, attributes.width, attributes.height};
    }

    // The key of `sym` typed into window w (raised and given the keyboard, as the window worked
    // in), with Shift held when asked.
    bool Key(Window w, KeySym sym, bool shift = false)
    {
        const KeyCode code = XKeysymToKeycode(display_, sym);
        const KeyCode shiftCode = XKeysymToKeycode(display_, XK_Shift_L);
        if (code == 0 || (shift && shiftCode == 0))
            return false;
        Held held(*this, w);
        if (shift)
            XTestFakeKeyEvent(display_, shiftCode, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        if (shift)
            XTestFakeKeyEvent(display_, shiftCode, False, CurrentTime);
        return true;
    }

    // Types lower-case letters and digits (their key symbols are their ASCII codes) into w.
    bool Type(Window w, const std::string& text)
    {
        for (const char c : text) {
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) || !Key(w, static_cast<KeySym>(c)))
                return false;
        }
        return true;
    }

    // Moves the pointer to (x, y) of window w and clicks `button` there (3: the right button,
    // a context menu), the window raised and holding the keyboard.
    void Click(Window w, int x, int y, unsigned button = 1)
    {
        Held held(*this, w);
        const auto [rootX, rootY] = OnRoot(w, x, y);
        XTestFakeMotionEvent(display_, -1, rootX, rootY, CurrentTime);
        XTestFakeButtonEvent(display_, button, True, CurrentTime);
        XTestFakeButtonEvent(display_, button, False, CurrentTime);
    }

    // Presses and releases the key of `sym` wherever the keyboard is now (an open menu holds it).
    bool KeyAsIs(KeySym sym)
    {
        const KeyCode code = XKeysymToKeycode(display_, sym);
        if (code == 0)
            return false;
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        XSync(display_, False);
        return true;
    }

    // Clicks at (x, y) of window w as the operator's hand does it: nothing raised, the keyboard
    // left where it is (taking the focus would close an open popup before the click).
    void ClickAsIs(Window w, int x, int y)
    {
        const auto [rootX, rootY] = OnRoot(w, x, y);
        XTestFakeMotionEvent(display_, -1, rootX, rootY, CurrentTime);
        XTestFakeButtonEvent(display_, 1, True, CurrentTime);
        XTestFakeButtonEvent(display_, 1, False, CurrentTime);
        XSync(display_, False);
    }

    // Moves the pointer to (x, y) of window w, as an operator's hand over a control, the window
    // holding the keyboard as the one worked in (a tool tip shows over the active window only).
    void Hover(Window w, int x, int y)
    {
        Held held(*this, w);
        const auto [rootX, rootY] = OnRoot(w, x, y);
        XTestFakeMotionEvent(display_, -1, rootX, rootY, CurrentTime);
    }

    // What a window manager sends when the operator clicks the window's close box.
    void CloseBox(Window w)
    {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, w, False, NoEventMask, &event);
        XSync(display_, False);
    }

    // True colour of 24 bits or more: colours read back exactly.
    bool TrueColour() const
    {
        return DefaultDepth(display_, DefaultScreen(display_)) >= 24 &&
               DefaultVisual(display_, DefaultScreen(display_))->c_class == TrueColor;
    }

    // The window's pixels; the parts off the screen (which the server cannot read) stay black.
    // A null image when the window is not on view.
    QImage Grab(Window w) const
    {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display_, w, &attributes) || attributes.map_state != IsViewable)
            return {};
        // Another window over it would be read in its place: kept on top (a window that had to
        // come up repaints, and the callers look again until they see what they wait for).
        XRaiseWindow(display_, w);
        const auto [rootX, rootY] = OnRoot(w, 0, 0);
        const Area screen = Screen();
        const int x0 = std::max(0, -rootX), y0 = std::max(0, -rootY);
        const int x1 = std::min(attributes.width, screen.width - rootX);
        const int y1 = std::min(attributes.height, screen.height - rootY);
        QImage out(attributes.width, attributes.height, QImage::Format_RGB32);
        out.fill(Qt::black);
        if (x1 <= x0 || y1 <= y0)
            return out;
        XImage* image = XGetImage(display_, w, x0, y0, static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0),
                                  AllPlanes, ZPixmap);
        if (!image)
            return {};
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                out.setPixel(x, y, Rgb(*image, XGetPixel(image, x - x0, y - y0)));
        XDestroyImage(image);
        return out;
    }

    // The whole screen's pixels; null when they cannot be read.
    QImage Grab() const
    {
        const Area screen = Screen();
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), 0, 0, static_cast<unsigned>(screen.width),
                                  static_cast<unsigned>(screen.height), AllPlanes, ZPixmap);
        if (!image)
            return {};
        QImage out(screen.width, screen.height, QImage::Format_RGB32);
        for (int y = 0; y < screen.height; ++y)
            for (int x = 0; x < screen.width; ++x)
                out.setPixel(x, y, Rgb(*image, XGetPixel(image, x, y)));
        XDestroyImage(image);
        return out;
    }

private:
    // While it lives, window w is on top and has the keyboard, as a window manager gives them
    // to the window the operator works in, and no other client of the server (another test's
    // window on the same display) can change that before the events are delivered.
    class Held {
    public:
        Held(Session& x, Window w) : x_(x)
        {
            XGrabServer(x_.display_);
            XRaiseWindow(x_.display_, w);
            XSetInputFocus(x_.display_, w, RevertToPointerRoot, CurrentTime);
        }
        ~Held()
        {
            XUngrabServer(x_.display_);
            XSync(x_.display_, False);
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        Session& x_;
    };

    // (x, y) of window w in screen coordinates.
    std::pair<int, int> OnRoot(Window w, int x, int y) const
    {
        int rootX = 0, rootY = 0;
        Window child = 0;
        XTranslateCoordinates(display_, w, DefaultRootWindow(display_), x, y, &rootX, &rootY, &child);
        return {rootX, rootY};
    }

    // A pixel of the server's image as 8-bit red, green and blue, whatever its masks.
    static QRgb Rgb(const XImage& image, unsigned long pixel)
    {
        const auto channel = [pixel](unsigned long mask) -> int {
            if (mask == 0)
                return 0;
            int shift = 0;
            while (!((mask >> shift) & 1u))
                ++shift;
            return static_cast<int>(((pixel & mask) >> shift) * 255u / (mask >> shift));
        };
        return qRgb(channel(image.red_mask), channel(image.green_mask), channel(image.blue_mask));
    }

    Display* display_;
    XErrorHandler previous_ = nullptr;
};

// The rectangle the pixels of colour `rgb` span in `image` within `within`; empty when none.
inline Area Spanned(const QImage& image, QRgb rgb, const Area& within)
{
    int left = within.x + within.width, top = within.y + within.height, right = -1, bottom = -1;
    for (int y = std::max(0, within.y); y < std::min(image.height(), within.y + within.height); ++y)
        for (int x = std::max(0, within.x); x < std::min(image.width(), within.x + within.width); ++x)
            if ((image.pixel(x, y) & 0xFFFFFFu) == (rgb & 0xFFFFFFu)) {
                left = std::min(left, x), right = std::max(right, x);
                top = std::min(top, y), bottom = std::max(bottom, y);
            }
    if (right < 0)
        return {};
    return {left, top, right - left + 1, bottom - top + 1};
}

}  // namespace xscreen
