/*
 * Drives a second X client for tests: it opens a plain window of one colour at a requested place,
 * then lets a test give it focus, ask whether it holds focus, count key presses sent to it,
 * compare its stacking with another window and read back a screen pixel. Every call after
 * x_client_open uses the display connection stored in the XClientWindow, which x_client_close
 * releases.
 */
#include "tests/support/x_client.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <time.h>

#include <vector>

#include "tests/support/deadline.h"

namespace {

Display *dpy(XClientWindow *c)
{
    return (Display *)c->display;
}

long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// The child of the root that holds `w`: the window itself or its frame.
Window top_level_of(Display *d, Window w)
{
    Window root = DefaultRootWindow(d);
    for (;;) {
        Window r, parent, *children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(d, w, &r, &parent, &children, &n))
            return 0;
        if (children)
            XFree(children);
        // A parent of 0 also ends the walk, returning the highest window reached.
        if (parent == root || parent == 0)
            return w;
        w = parent;
    }
}

}  // namespace

bool x_client_open(XClientWindow *c, int x, int y, int width, int height, uint32_t colour)
{
    Display *d = XOpenDisplay(nullptr);
    if (!d)
        return false;
    c->display = d;
    c->colour = colour;
    c->keys = 0;
    int screen = DefaultScreen(d);
    Window root = RootWindow(d, screen);
    // A 24-bit TrueColor screen: the pixel value is the colour itself.
    c->window = XCreateSimpleWindow(d, root, x, y, (unsigned)width, (unsigned)height, 0, 0, colour);
    XStoreName(d, c->window, "other client");
    // Where it is asked to be: without this a window manager may place it as it likes.
    XSizeHints hints = {};
    hints.flags = USPosition | USSize;
    hints.x = x;
    hints.y = y;
    hints.width = width;
    hints.height = height;
    XSetWMNormalHints(d, c->window, &hints);
    XSelectInput(d, c->window, KeyPressMask | StructureNotifyMask | FocusChangeMask);
    XMapWindow(d, c->window);
    XFlush(d);
    // Mapping is asynchronous, so the map state is polled every 10 ms until viewable or the
    // deadline; on timeout the connection stays open and x_client_close still applies.
    for (long long end = now_ms() + test_deadline_ms; now_ms() < end;) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d, c->window, &a) && a.map_state == IsViewable)
            return true;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

void x_client_close(XClientWindow *c)
{
    if (!c->display)
        return;
    XDestroyWindow(dpy(c), c->window);
    XCloseDisplay(dpy(c));
    c->display = nullptr;
}

void x_client_take_focus(XClientWindow *c)
{
    // The flush sends the request at once; focus may not have moved yet when this returns.
    XSetInputFocus(dpy(c), c->window, RevertToParent, CurrentTime);
    XFlush(dpy(c));
}

bool x_client_has_focus(XClientWindow *c)
{
    Window focus = 0;
    int revert;
    XGetInputFocus(dpy(c), &focus, &revert);
    // Focus on a child window or on the frame counts as not held.
    return focus == c->window;
}

int x_client_keys(XClientWindow *c)
{
    Display *d = dpy(c);
    // XSync makes the server handle every request sent so far and queue the resulting events, so
    // key presses already delivered are counted.
    XSync(d, False);
    while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        // The count accumulates in c->keys across calls.
        if (e.type == KeyPress && e.xkey.window == c->window)
            c->keys++;
    }
    return c->keys;
}

bool x_client_above(XClientWindow *c, unsigned long other)
{
    Display *d = dpy(c);
    // Compared as top-levels, since a window manager stacks the frames under the root rather than
    // the client windows.
    Window mine = top_level_of(d, c->window), theirs = top_level_of(d, other);
    Window r, parent, *children = nullptr;
    unsigned int n = 0;
    if (!mine || !theirs || !XQueryTree(d, DefaultRootWindow(d), &r, &parent, &children, &n))
        return false;
    // Bottom to top.
    int at_mine = -1, at_theirs = -1;
    for (unsigned int i = 0; i < n; i++) {
        if (children[i] == mine)
            at_mine = (int)i;
        if (children[i] == theirs)
            at_theirs = (int)i;
    }
    if (children)
        XFree(children);
    // A window not found among the root's children also gives false.
    return at_mine >= 0 && at_theirs >= 0 && at_mine > at_theirs;
}

uint32_t x_client_screen_pixel(XClientWindow *c, int x, int y)
{
    Display *d = dpy(c);
    XImage *image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    // 0xFFFFFFFF lies outside the 24-bit range, so it cannot be mistaken for a colour.
    if (!image)
        return 0xFFFFFFFFu;
    // Masked to 24 bits so it compares directly with the colour given to x_client_open.
    uint32_t pixel = (uint32_t)XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
}
