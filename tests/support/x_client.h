// A window of another X client on the test's display, on a connection of its own: what
// a program that opens a window by itself puts on the screen. It counts the keys it gets
// and tells where it stands among the screen's top-level windows. Used by one thread.
#pragma once

#include <stdint.h>

struct XClientWindow {
    void *display = nullptr;  // the client's own connection (a Display)
    unsigned long window = 0;
    uint32_t colour = 0;      // its background, 0xRRGGBB
    int keys = 0;             // key presses it has received so far
};

// Opens and maps a window of width x height at (x, y) filled with colour; false when
// there is no display or it was not mapped in time.
bool x_client_open(XClientWindow *c, int x, int y, int width, int height, uint32_t colour);
void x_client_close(XClientWindow *c);

// Gives the window the input focus itself, as a program does that has no window manager
// to ask.
void x_client_take_focus(XClientWindow *c);
// Whether the X server has the focus on the window.
bool x_client_has_focus(XClientWindow *c);
// Reads the events that arrived and returns the key presses received so far.
int x_client_keys(XClientWindow *c);

// Whether the window's top-level (its window manager frame, if any) lies above the
// top-level of window `other` of any client in the screen's stacking order.
bool x_client_above(XClientWindow *c, unsigned long other);
// The colour the screen shows at (x, y), 0xRRGGBB.
uint32_t x_client_screen_pixel(XClientWindow *c, int x, int y);
