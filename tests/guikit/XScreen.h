#pragma once
// A program's windows on an X server as its user sees them, for the tests that run the real
// program as a process without a window manager: its top-level windows, where they are, the
// screen's pixels, and keys typed into a window (XTest). Include it last: Xlib's macros (None,
// Status, Bool) would change the names of the headers after it.
#include <QImage>

#include <sys/types.h>

#include <algorithm>
#include <string>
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

    // The viewable top-level windows of process `pid` whose name starts with `prefix`.
    std::vector<Window> Windows(pid_t pid, const std::string& prefix = {}) const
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
                Pid(children[i]) == pid && Name(children[i]).starts_with(prefix))
                found.push_back(children[i]);
        }
        if (children)
            XFree(children);
        return found;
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
        XGrabServer(display_);
        XRaiseWindow(display_, w);
        XSetInputFocus(display_, w, RevertToPointerRoot, CurrentTime);
        if (shift)
            XTestFakeKeyEvent(display_, shiftCode, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        if (shift)
            XTestFakeKeyEvent(display_, shiftCode, False, CurrentTime);
        XUngrabServer(display_);
        XSync(display_, False);
        return true;
    }

    // The whole screen's pixels; null when they cannot be read.
    QImage Grab() const
    {
        const Area screen = Screen();
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), 0, 0, static_cast<unsigned>(screen.width),
                                  static_cast<unsigned>(screen.height), AllPlanes, ZPixmap);
        if (!image)
            return {};
        const auto channel = [](unsigned long pixel, unsigned long mask) -> int {
            if (mask == 0)
                return 0;
            int shift = 0;
            while (!((mask >> shift) & 1u))
                ++shift;
            return static_cast<int>(((pixel & mask) >> shift) * 255u / (mask >> shift));
        };
        QImage out(screen.width, screen.height, QImage::Format_RGB32);
        for (int y = 0; y < screen.height; ++y)
            for (int x = 0; x < screen.width; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                out.setPixel(x, y, qRgb(channel(p, image->red_mask), channel(p, image->green_mask),
                                        channel(p, image->blue_mask)));
            }
        XDestroyImage(image);
        return out;
    }

private:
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
