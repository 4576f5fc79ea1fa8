// Window classes and top-level windows: creation, destruction, showing, styles and
// the default window procedure.
#include <gdk/gdkx.h>
#include <glib-unix.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/stop_signal.h"
#include "platform/win32/win_gtk.h"
#include "platform/win32/win_resource.h"
#include "platform/win32/win_text.h"
#include "platform/win32/win_window_state.h"

namespace {

struct WinClass {
    std::wstring name;
    WNDCLASSEXW wc;
};

// Never destroyed, so that an exit from another thread leaves them to the main loop.
std::vector<WinClass> &classes = *new std::vector<WinClass>;
// Every window the layer knows, as raw pointers in the order they were added. CreateWindowExW adds
// its windows, and DestroyWindow removes one before deleting it. win_window_get searches this list
// one entry at a time, and on_stop_signal walks it.
std::vector<WinWindow *> &windows = *new std::vector<WinWindow *>;
// Set once win_ui_start has added the stop-signal fd watch, so that a second call does not add a
// second watch.
bool stop_watch_set;

// Null names and names given as a number in a pointer match nothing. Other names are compared
// exactly, case included, against each registered class in turn.
const WinClass *find_class(LPCWSTR name)
{
    if (!name || IS_INTRESOURCE(name))
        return nullptr;
    for (const WinClass &c : classes)
        if (c.name == name)
            return &c;
    return nullptr;
}

HWND handle_of(GdkWindow *window)
{
    // The client's X window id, widened to a pointer, is the HWND the program sees and the value
    // win_window_get compares.
    return (HWND)(uintptr_t)gdk_x11_window_get_xid(window);
}

gboolean on_delete(GtkWidget *, GdkEvent *, gpointer data)
{
    // Returning TRUE keeps GTK from destroying the toplevel. The program's procedure decides what
    // to do with WM_CLOSE, and DefWindowProcW destroys the window.
    win_post((HWND)data, WM_CLOSE, 0, 0);
    return TRUE;  // the window goes only through DestroyWindow
}

void on_active(GObject *toplevel, GParamSpec *, gpointer data)
{
    HWND hwnd = (HWND)data;
    WinWindow *w = win_window_get(hwnd);
    if (!w)
        return;
    // Each change of is-active posts one WM_ACTIVATE. On deactivation the high word tells whether
    // the window is iconified at that moment, for example MAKEWPARAM(WA_INACTIVE, 1) ==
    // 0x00010000.
    if (gtk_window_is_active(GTK_WINDOW(toplevel)))
        win_post(hwnd, WM_ACTIVATE, WA_ACTIVE, 0);
    else
        win_post(hwnd, WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, w->iconified ? 1 : 0), 0);
}

gboolean on_window_state(GtkWidget *, GdkEventWindowState *event, gpointer data)
{
    HWND hwnd = (HWND)data;
    WinWindow *w = win_window_get(hwnd);
    if (!w)
        return FALSE;
    bool iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    // maximized is refreshed on every state event, but SDL hears only when the iconified bit
    // actually flips, so a repeated state changes nothing.
    w->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    if (iconified != w->iconified) {
        w->iconified = iconified;
        // The window manager may tell of the focus before it tells of the minimising.
        if (iconified)
            win_mark_queued_deactivation_minimised(hwnd);
        win_sdl_app_active(w, !iconified);
    }
    // FALSE lets GTK's own handlers see the event too.
    return FALSE;
}

gboolean on_configure(GtkWidget *toplevel, GdkEventConfigure *, gpointer data)
{
    WinWindow *w = win_window_get((HWND)data);
    // Geometry is kept only while the window is neither minimised nor maximised, so w->normal
    // holds the last restored rectangle. For example, at (100, 50) with size 800 x 600 it becomes
    // {100, 50, 900, 650}.
    if (w && !w->iconified && !w->maximized) {
        int x, y, cx, cy;
        gtk_window_get_position(GTK_WINDOW(toplevel), &x, &y);
        gtk_window_get_size(GTK_WINDOW(toplevel), &cx, &cy);
        w->normal = {x, y, x + cx, y + cy};
    }
    return FALSE;
}

// Windows activates a window it shows; without a window manager nobody else would
// give it the keyboard.
gboolean on_first_map(GtkWidget *toplevel, GdkEvent *, gpointer)
{
    // Disconnecting first makes the handler one-shot; ShowWindow connects it again each time a
    // hidden window is shown.
    g_signal_handlers_disconnect_by_func(toplevel, (gpointer)on_first_map, nullptr);
    gtk_window_present(GTK_WINDOW(toplevel));
    return FALSE;
}

// SDL draws into the client area. GTK paints an uncovered part once more after this,
// over anything drawn here, so it paints black (never the theme's white), and the window
// gets WM_PAINT once GTK is done, to draw its picture again.
gboolean on_client_draw(GtkWidget *, cairo_t *cr, gpointer data)
{
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    if (WinWindow *w = win_window_get((HWND)data))
        win_invalidate(w);
    // TRUE stops any further draw handlers from painting over the black.
    return TRUE;
}

void set_class_icons(GtkWindow *toplevel, const WNDCLASSEXW &wc)
{
    // Only non-null icons go in, the big one before the small one. With neither icon the window
    // keeps GTK's default. g_list_free frees the list cells, not the icons they point to.
    GList *icons = nullptr;
    if (wc.hIcon)
        icons = g_list_append(icons, (gpointer)wc.hIcon);
    if (wc.hIconSm)
        icons = g_list_append(icons, (gpointer)wc.hIconSm);
    if (icons)
        gtk_window_set_icon_list(toplevel, icons);
    g_list_free(icons);
}

// Runs in whichever loop is turning: the message loop, a modal dialog's or a message
// box's. A window open is closed as its close box would (the program then leaves its
// message loop and ends with its exit handlers); before there is one (start-up, its
// message boxes) nothing would ever close, so the process ends here.
gboolean on_stop_signal(gint, GIOCondition, gpointer)
{
    stop_signal_drain();
    bool closing = false;
    // Only frame windows not yet being destroyed count, so dialogs alone do not keep the process
    // from ending.
    for (WinWindow *w : windows)
        if (w->kind == win_frame_window && !w->destroyed) {
            win_post(w->handle, WM_CLOSE, 0, 0);
            closing = true;
        }
    if (!closing)
        stop_signal_exit();
    // The watch stays installed for later signals.
    return G_SOURCE_CONTINUE;
}

}  // namespace

// ---- the layer's window list ----

WinWindow *win_window_get(HWND hwnd)
{
    if (!hwnd)
        return nullptr;
    for (WinWindow *w : windows)
        if (w->handle == hwnd)
            return w;
    return nullptr;
}

const std::vector<WinWindow *> &win_windows()
{
    return windows;
}

void win_window_add(WinWindow *w)
{
    windows.push_back(w);
}

void win_window_remove(WinWindow *w)
{
    // Erase-remove drops every occurrence of w; a pointer not in the list leaves it unchanged.
    windows.erase(std::remove(windows.begin(), windows.end(), w), windows.end());
}

GtkWindow *win_gtk_window(HWND hwnd)
{
    WinWindow *w = win_window_get(hwnd);
    return w ? GTK_WINDOW(w->toplevel) : nullptr;
}

void win_window_apply_frame(WinWindow *w)
{
    // WS_CAPTION alone decides decoration. The edge box's border is the left extent from
    // win_frame_extents, called with style 0 and no menu so only ex_style contributes, and it is
    // applied equally on all four sides.
    gtk_window_set_decorated(GTK_WINDOW(w->toplevel), (w->style & WS_CAPTION) != 0);
    if (w->edge) {
        int left, top, right, bottom;
        win_frame_extents(0, false, w->ex_style, &left, &top, &right, &bottom);
        gtk_container_set_border_width(GTK_CONTAINER(w->edge), (guint)left);
    }
}

LRESULT win_window_call(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    WinWindow *w = win_window_get(hwnd);
    if (!w)
        return 0;
    // Dialogs go through win_dialog_call. An unknown handle, or a window without a procedure,
    // gives 0.
    if (w->kind == win_dialog_window)
        return win_dialog_call(w, message, wparam, lparam);
    return w->proc ? w->proc(hwnd, message, wparam, lparam) : 0;
}

// ---- classes ----

ATOM RegisterClassExW(const WNDCLASSEXW *wc)
{
    // Empty names and number-in-a-pointer names are also refused; find_class catches a name
    // already registered.
    if (!wc || wc->cbSize != sizeof(WNDCLASSEXW) || !wc->lpfnWndProc || !wc->lpszClassName ||
        IS_INTRESOURCE(wc->lpszClassName) || !*wc->lpszClassName || find_class(wc->lpszClassName))
        return 0;
    // The whole structure is copied, so later changes to the caller's WNDCLASSEXW do not reach the
    // class. The first class gets atom 0xC000 and the second 0xC001.
    classes.push_back({wc->lpszClassName, *wc});
    // Atoms of registered classes start where Windows' do.
    return (ATOM)(0xC000 + classes.size() - 1);
}

// ---- windows ----

HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR title, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE,
                     void *param)
{
    const WinClass *cls = find_class(class_name);
    // Child windows (any non-null parent) are refused, as is a failed GTK start.
    if (!cls || parent || !win_gtk_init())
        return nullptr;
    // A copy, because cls points into the classes vector, which a RegisterClassExW during
    // WM_CREATE could reallocate.
    const WNDCLASSEXW wc = cls->wc;

    WinWindow *w = new WinWindow();
    w->kind = win_frame_window;
    w->proc = wc.lpfnWndProc;
    w->style = style;
    w->ex_style = ex_style;

    w->toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow *toplevel = GTK_WINDOW(w->toplevel);
    gtk_window_set_title(toplevel, win_utf8_from_wide(title).c_str());
    set_class_icons(toplevel, wc);
    w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(w->toplevel), w->box);
    w->edge = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // Widget tree: toplevel, then the vertical box, then edge, then client. edge is packed at the
    // box's end so anything packed at its start sits above, and edge's border width draws the
    // client edge.
    gtk_box_pack_end(GTK_BOX(w->box), w->edge, TRUE, TRUE, 0);
    w->client = gtk_drawing_area_new();
    gtk_box_pack_start(GTK_BOX(w->edge), w->client, TRUE, TRUE, 0);
    gtk_widget_set_app_paintable(w->client, TRUE);
    gtk_widget_set_can_focus(w->client, TRUE);
    gtk_widget_show_all(w->box);

    // A width of CW_USEDEFAULT gives 640 x 480 whatever height says. Other sizes below 1 are
    // raised to 1. An x of CW_USEDEFAULT skips the move and records 0, 0 as the origin.
    if (width == CW_USEDEFAULT) {
        width = 640;
        height = 480;
    }
    gtk_window_set_default_size(toplevel, std::max(width, 1), std::max(height, 1));
    if (x != CW_USEDEFAULT)
        gtk_window_move(toplevel, x, y);
    else
        x = y = 0;

    // The client area's own X window is the window's identity, and SDL's target.
    gtk_widget_realize(w->client);
    GdkWindow *client_window = gtk_widget_get_window(w->client);
    if (!client_window || !GDK_IS_X11_WINDOW(client_window) || !gdk_window_ensure_native(client_window)) {
        // The failure path runs before the window is listed or any handler is connected, so
        // nothing else refers to w.
        gtk_widget_destroy(w->toplevel);
        delete w;
        return nullptr;
    }
    // Any class cursor selects the theme's "default" cursor; the class's own cursor handle is not
    // used.
    if (wc.hCursor) {
        GdkCursor *arrow = gdk_cursor_new_from_name(gdk_window_get_display(client_window), "default");
        gdk_window_set_cursor(client_window, arrow);
        if (arrow)
            g_object_unref(arrow);
    }
    // The sync makes sure the X window exists on the server before its id is handed out as the
    // HWND.
    gdk_display_sync(gdk_window_get_display(client_window));
    w->handle = handle_of(client_window);
    // Recorded from the request, so CW_USEDEFAULT for both position and size gives {0, 0, 640,
    // 480} until the first configure event.
    w->normal = {x, y, x + width, y + height};
    // The window is listed before handlers are connected and before WM_CREATE, so SendMessageW and
    // the callbacks can find it.
    win_window_add(w);
    HWND hwnd = w->handle;

    gtk_widget_grab_focus(w->client);
    // Callbacks receive the HWND and look the window up each time, returning early once
    // DestroyWindow has unlisted it.
    g_signal_connect(w->client, "draw", G_CALLBACK(on_client_draw), hwnd);
    g_signal_connect(w->toplevel, "delete-event", G_CALLBACK(on_delete), hwnd);
    g_signal_connect(w->toplevel, "notify::is-active", G_CALLBACK(on_active), hwnd);
    g_signal_connect(w->toplevel, "window-state-event", G_CALLBACK(on_window_state), hwnd);
    g_signal_connect(w->toplevel, "configure-event", G_CALLBACK(on_configure), hwnd);
    win_sdl_input_attach(w);

    // The class menu is used only when the caller passed none.
    if (!menu && wc.lpszMenuName)
        menu = LoadMenuW(wc.hInstance, wc.lpszMenuName);
    if (menu)
        SetMenu(hwnd, menu);
    win_window_apply_frame(w);

    if (SendMessageW(hwnd, WM_CREATE, 0, (LPARAM)param) == -1) {
        // Failing WM_CREATE goes through a full DestroyWindow, so the procedure also gets
        // WM_DESTROY.
        DestroyWindow(hwnd);
        return nullptr;
    }
    return hwnd;
}

BOOL DestroyWindow(HWND hwnd)
{
    WinWindow *w = win_window_get(hwnd);
    if (!w || w->destroyed)
        return FALSE;
    // The flag is set first, so a DestroyWindow re-entered from WM_DESTROY returns FALSE instead
    // of freeing w twice.
    w->destroyed = true;
    win_sdl_window_going(w);
    gtk_widget_hide(w->toplevel);
    SendMessageW(hwnd, WM_DESTROY, 0, 0);
    // Messages are dropped after WM_DESTROY, which also discards any message posted while
    // WM_DESTROY was handled.
    win_forget_window_messages(hwnd);
    if (w->menu) {
        WinMenu *menu = (WinMenu *)w->menu;
        // The menu is detached before DestroyMenu, since DestroyMenu refuses a menu still on a
        // window.
        win_menu_detach(menu);
        DestroyMenu(w->menu);
        w->menu = nullptr;
    }
    // The window is unlisted before the widgets go, so signals raised during gtk_widget_destroy
    // find no window.
    win_window_remove(w);
    gtk_widget_destroy(w->toplevel);
    delete w;
    return TRUE;
}

BOOL IsWindow(HWND hwnd)
{
    return win_window_get(hwnd) != nullptr;
}

BOOL ShowWindow(HWND hwnd, int command)
{
    WinWindow *w = win_window_get(hwnd);
    if (!w)
        return FALSE;
    GtkWindow *toplevel = GTK_WINDOW(w->toplevel);
    // The return value is the visibility before the command.
    BOOL was_visible = gtk_widget_get_visible(w->toplevel);
    switch (command) {
    case SW_HIDE:
        gtk_widget_hide(w->toplevel);
        break;
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE:
        // Iconifying before showing lets the window map already minimised.
        gtk_window_iconify(toplevel);
        gtk_widget_show(w->toplevel);
        break;
    case SW_MAXIMIZE:
        gtk_window_maximize(toplevel);
        gtk_window_present(toplevel);
        break;
    case SW_SHOWNORMAL:
    case SW_RESTORE:
        gtk_window_deiconify(toplevel);
        gtk_window_unmaximize(toplevel);
        [[fallthrough]];
    // SW_SHOW, SW_SHOWDEFAULT, any unlisted command, and SW_SHOWMAXIMIZED (equal to SW_MAXIMIZE
    // only when win_types.h does not define it differently) end up here or in the maximise case.
    default:
        if (!was_visible)
            g_signal_connect(w->toplevel, "map-event", G_CALLBACK(on_first_map), nullptr);
        gtk_window_present(toplevel);
        break;
    }
    return was_visible;
}

BOOL UpdateWindow(HWND hwnd)
{
    WinWindow *w = win_window_get(hwnd);
    if (!w)
        return FALSE;
    // At most 100 non-blocking iterations, stopping early once one dispatches nothing, so a steady
    // stream of events cannot hold the call forever.
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); i++) {
    }
    gdk_display_sync(gtk_widget_get_display(w->toplevel));
    return TRUE;
}

LONG GetWindowLongW(HWND hwnd, int index)
{
    WinWindow *w = win_window_get(hwnd);
    if (!w)
        return 0;
    if (index == GWL_STYLE)
        return (LONG)w->style;
    if (index == GWL_EXSTYLE)
        return (LONG)w->ex_style;
    return 0;
}

LONG SetWindowLongW(HWND hwnd, int index, LONG value)
{
    WinWindow *w = win_window_get(hwnd);
    if (!w)
        return 0;
    // Other indexes change nothing and give 0. The new style reaches the screen only through
    // win_window_apply_frame.
    DWORD *field = index == GWL_STYLE ? &w->style : index == GWL_EXSTYLE ? &w->ex_style : nullptr;
    if (!field)
        return 0;
    LONG old = (LONG)*field;
    *field = (DWORD)value;
    return old;
}

LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wparam, LPARAM)
{
    switch (message) {
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    case WM_PAINT:
        if (WinWindow *w = win_window_get(hwnd))
            win_sdl_exposed(w);
        return 0;
    case WM_ACTIVATE:
        // An activated window takes the keyboard in its client area.
        if (LOWORD(wparam) != WA_INACTIVE)
            if (WinWindow *w = win_window_get(hwnd))
                if (w->client)
                    gtk_widget_grab_focus(w->client);
        return 0;
    default:
        return 0;
    }
}

bool win_ui_start()
{
    if (!win_gtk_init())
        return false;
    // Without a display nothing is installed. If installation fails, the flag stays clear and a
    // later call tries again.
    if (!stop_watch_set && stop_signal_install()) {
        g_unix_fd_add(stop_signal_fd(), G_IO_IN, on_stop_signal, nullptr);
        stop_watch_set = true;
    }
    return true;
}
