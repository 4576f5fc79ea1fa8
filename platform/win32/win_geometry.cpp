// Window rectangles, placement and monitors.
#include <algorithm>

#include "platform/win32/win_window_state.h"

namespace {

// The 3-D client edge of Windows, two pixels a side.
constexpr int client_edge = 2;

// Screen rectangle of the toplevel from GTK's position and size: position (100, 50) and size 640 x
// 480 give {100, 50, 740, 530}.
RECT window_rect_now(WinWindow *w)
{
    int x, y, cx, cy;
    gtk_window_get_position(GTK_WINDOW(w->toplevel), &x, &y);
    gtk_window_get_size(GTK_WINDOW(w->toplevel), &cx, &cy);
    return {x, y, x + cx, y + cy};
}

// Falls back to monitor 0 when the display names no primary monitor.
GdkMonitor *primary_monitor(GdkDisplay *display)
{
    GdkMonitor *m = gdk_display_get_primary_monitor(display);
    return m ? m : gdk_display_get_monitor(display, 0);
}

// Edges are exclusive, so rectangles that only touch do not overlap: a at x 0, width 100, and
// r.left 100 fail on 100 < 100.
bool overlaps(const GdkRectangle &a, const RECT &r)
{
    return a.x < r.right && r.left < a.x + a.width && a.y < r.bottom && r.top < a.y + a.height;
}

}  // namespace

// The style is not used; the frame is only the optional client edge plus the menu bar on top, so
// WS_EX_CLIENTEDGE with a menu gives 2 on three sides and 2 plus the bar height on top.
void win_frame_extents(DWORD, bool menu, DWORD ex_style, int *left, int *top, int *right,
                       int *bottom)
{
    int edge = (ex_style & WS_EX_CLIENTEDGE) ? client_edge : 0;
    *left = *right = *bottom = edge;
    *top = edge + (menu ? win_menu_bar_height() : 0);
}

// Grows a client rectangle outwards by the frame extents; a null rect returns FALSE.
BOOL AdjustWindowRectEx(RECT *rect, DWORD style, BOOL menu, DWORD ex_style)
{
    if (!rect)
        return FALSE;
    int left, top, right, bottom;
    win_frame_extents(style, menu != FALSE, ex_style, &left, &top, &right, &bottom);
    rect->left -= left;
    rect->top -= top;
    rect->right += right;
    rect->bottom += bottom;
    return TRUE;
}

// No extended style, so only a menu bar can add to the rectangle.
BOOL AdjustWindowRect(RECT *rect, DWORD style, BOOL menu)
{
    return AdjustWindowRectEx(rect, style, menu, 0);
}

BOOL SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags)
{
    WinWindow *w = win_window_get(hwnd);
    if (!w)
        return FALSE;
    GtkWindow *toplevel = GTK_WINDOW(w->toplevel);
    if (flags & SWP_FRAMECHANGED)
        win_window_apply_frame(w);
    // now starts from the current geometry and takes each requested change, so normal records the
    // request rather than a read-back.
    RECT now = window_rect_now(w);
    if (!(flags & SWP_NOSIZE)) {
        // Sizes are clamped to at least one pixel: cx 0 becomes 1.
        cx = std::max(cx, 1);
        cy = std::max(cy, 1);
        gtk_window_resize(toplevel, cx, cy);
        now.right = now.left + cx;
        now.bottom = now.top + cy;
    }
    if (!(flags & SWP_NOMOVE)) {
        gtk_window_move(toplevel, x, y);
        // Moving keeps the width and height just set, or the current ones under SWP_NOSIZE.
        now = {x, y, x + (now.right - now.left), y + (now.bottom - now.top)};
    }
    // normal tracks the geometry only while the window is neither minimised nor maximised, so
    // placement can report it later.
    if (!w->iconified && !w->maximized)
        w->normal = now;
    // Only HWND_TOP raises, and only once the toplevel has a GdkWindow; other insert_after values
    // change nothing.
    if (!(flags & SWP_NOZORDER) && insert_after == HWND_TOP)
        if (GdkWindow *g = gtk_widget_get_window(w->toplevel))
            gdk_window_raise(g);
    // Show runs before hide, so passing both flags leaves the window hidden.
    if (flags & SWP_SHOWWINDOW)
        gtk_widget_show(w->toplevel);
    if (flags & SWP_HIDEWINDOW)
        gtk_widget_hide(w->toplevel);
    return TRUE;
}

BOOL GetClientRect(HWND hwnd, RECT *rect)
{
    WinWindow *w = win_window_get(hwnd);
    if (!w || !rect)
        return FALSE;
    // A window without a separate client widget uses the toplevel's allocation; the origin is
    // always 0, 0.
    GtkWidget *client = w->client ? w->client : w->toplevel;
    *rect = {0, 0, gtk_widget_get_allocated_width(client), gtk_widget_get_allocated_height(client)};
    return TRUE;
}

BOOL GetWindowRect(HWND hwnd, RECT *rect)
{
    WinWindow *w = win_window_get(hwnd);
    if (!w || !rect)
        return FALSE;
    *rect = window_rect_now(w);
    return TRUE;
}

BOOL ClientToScreen(HWND hwnd, POINT *point)
{
    WinWindow *w = win_window_get(hwnd);
    GdkWindow *g = w ? gtk_widget_get_window(w->client ? w->client : w->toplevel) : nullptr;
    if (!g || !point)
        return FALSE;
    int x, y;
    gdk_window_get_origin(g, &x, &y);
    point->x += x;
    point->y += y;
    return TRUE;
}

BOOL GetWindowPlacement(HWND hwnd, WINDOWPLACEMENT *placement)
{
    WinWindow *w = win_window_get(hwnd);
    if (!w || !placement)
        return FALSE;
    placement->length = sizeof(WINDOWPLACEMENT);
    placement->flags = 0;
    // Minimised wins over maximised when both flags are set.
    placement->showCmd = w->iconified    ? SW_SHOWMINIMIZED
                         : w->maximized ? SW_SHOWMAXIMIZED
                                        : SW_SHOWNORMAL;
    placement->ptMinPosition = {-1, -1};
    placement->ptMaxPosition = {-1, -1};
    // While minimised or maximised this is the saved normal rectangle, otherwise the live one.
    placement->rcNormalPosition = w->iconified || w->maximized ? w->normal : window_rect_now(w);
    return TRUE;
}

BOOL SetWindowPlacement(HWND hwnd, const WINDOWPLACEMENT *placement)
{
    WinWindow *w = win_window_get(hwnd);
    if (!w || !placement || placement->length != sizeof(WINDOWPLACEMENT))
        return FALSE;
    GtkWindow *toplevel = GTK_WINDOW(w->toplevel);
    const RECT &r = placement->rcNormalPosition;
    if (placement->showCmd != SW_SHOWMAXIMIZED)
        gtk_window_unmaximize(toplevel);
    // GDK shows a mapped window again to deiconify it, which raises it: a window that
    // is not minimised keeps its place in the stacking order, as on Windows.
    if (placement->showCmd != SW_SHOWMINIMIZED && w->iconified)
        gtk_window_deiconify(toplevel);
    gtk_window_move(toplevel, r.left, r.top);
    // A zero-width rectangle such as {10, 10, 10, 20} still resizes to width 1.
    gtk_window_resize(toplevel, std::max(1, (int)(r.right - r.left)), std::max(1, (int)(r.bottom - r.top)));
    w->normal = r;
    if (placement->showCmd == SW_SHOWMAXIMIZED)
        gtk_window_maximize(toplevel);
    else if (placement->showCmd == SW_SHOWMINIMIZED)
        gtk_window_iconify(toplevel);
    return TRUE;
}

HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags)
{
    GdkDisplay *display = gdk_display_get_default();
    if (!display)
        return nullptr;
    WinWindow *w = win_window_get(hwnd);
    GdkWindow *g = w ? gtk_widget_get_window(w->toplevel) : nullptr;
    // Without a GdkWindow the area search is skipped and only the flags decide.
    if (g) {
        RECT r = window_rect_now(w);
        int best = -1, best_area = 0;
        for (int i = 0; i < gdk_display_get_n_monitors(display); i++) {
            GdkRectangle m;
            gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &m);
            if (!overlaps(m, r))
                continue;
            // Intersection area: window {0, 0, 1000, 500} and a monitor at x 800, width 1920, give
            // (1000 - 800) x 500 = 100000.
            int area = (std::min(r.right, (LONG)(m.x + m.width)) - std::max(r.left, (LONG)m.x)) *
                       (std::min(r.bottom, (LONG)(m.y + m.height)) - std::max(r.top, (LONG)m.y));
            // Strictly greater, so on a tie the lower-numbered monitor wins.
            if (area > best_area) {
                best = i;
                best_area = area;
            }
        }
        if (best >= 0)
            return (HMONITOR)gdk_display_get_monitor(display, best);
        // No monitor overlaps: MONITOR_DEFAULTTONEAREST asks GDK for the monitor at the window;
        // other flags fall through.
        if (flags == MONITOR_DEFAULTTONEAREST)
            return (HMONITOR)gdk_display_get_monitor_at_window(display, g);
    }
    // Also reached for an unknown hwnd; any flag besides MONITOR_DEFAULTTONULL gives the primary
    // monitor.
    if (flags == MONITOR_DEFAULTTONULL)
        return nullptr;
    return (HMONITOR)primary_monitor(display);
}

BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO *info)
{
    // An HMONITOR here is a GdkMonitor pointer, checked with GDK_IS_MONITOR; any cbSize other than
    // sizeof(MONITORINFO) is refused.
    if (!monitor || !info || info->cbSize != sizeof(MONITORINFO) || !GDK_IS_MONITOR(monitor))
        return FALSE;
    GdkMonitor *m = (GdkMonitor *)monitor;
    GdkRectangle g, work;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &work);
    info->rcMonitor = {g.x, g.y, g.x + g.width, g.y + g.height};
    info->rcWork = {work.x, work.y, work.x + work.width, work.y + work.height};
    // Primary also covers monitor 0 when GDK names no primary, matching MonitorFromWindow's
    // fallback.
    info->dwFlags = m == primary_monitor(gdk_monitor_get_display(m)) ? MONITORINFOF_PRIMARY : 0;
    return TRUE;
}
