// The web-view layer over the real engine, under X: pages served from loopback paint
// into the surface, call the program's methods and receive injected input.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <ftw.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/awesomium/awesomium.h"
#include "shell/web_host.h"
#include "tests/support/capture.h"
#include "tests/support/http_server.h"
#include "tests/support/web_pump.h"

using namespace Awesomium;

// Drives an offscreen view of the web engine through its public API against pages served by a
// loopback HTTP server, and checks what comes back: pixels of the BGRA surface, listener reports,
// page-to-program method calls and the effect of injected mouse and key events. The fixture starts
// the server and the core and builds views whose listeners and method handler are one shared
// Recorder. It advances the engine only through pump_until, which calls Update in 5 ms steps and
// marks those stretches so the Recorder can count reports arriving outside them. Each test then
// asserts on the Recorder's text log, and the core is shut down after it. text() turns a UTF-8
// std::string into a WebString by its byte length.
static WebString text(const std::string &s)
{
    return WebString::CreateFromUTF8(s.data(), (unsigned int)s.size());
}

// Every report of the view, as text, in the order it came. Each checks that it came
// from inside Update, where the layer promises to make every call.
class Recorder : public WebViewListener::View,
                 public WebViewListener::Load,
                 public WebViewListener::Process,
                 public JSMethodHandler {
public:
    // One line per report, in arrival order; method calls add "call <name>", which calls() and
    // call_index look for.
    std::vector<std::string> log;
    // One entry per "call " line in log, pushed in the same handler, so the k-th such line owns
    // call_args[k]; call_index depends on this pairing.
    std::vector<JSArray> call_args;
    // The object id of each call, at the same index as call_args, compared with the global
    // object's remote_id.
    std::vector<unsigned int> call_objects;
    // The result for methods registered with a result; the default JSValue reaches the page as
    // undefined, as the getNothing case shows.
    std::function<JSValue(const std::string &)> answer = [](const std::string &) { return JSValue(); };
    // Set only by pump_until around core_->Update(), so a report that comes while it is false is
    // one made outside Update.
    bool in_update = false;
    int calls_outside_update = 0;

    // Every handler goes through here, so calls_outside_update counts any report of any kind made
    // outside Update.
    void note(const std::string &line)
    {
        if (!in_update)
            calls_outside_update++;
        log.push_back(line);
    }
    // Matches whole lines only, so "target " (an empty URL) is told apart from a hover report with
    // a URL.
    bool saw(const std::string &line) const
    {
        for (const std::string &l : log)
            if (l == line)
                return true;
        return false;
    }
    // The arguments of the calls of one method, each as "kind:text".
    std::vector<std::string> calls(const std::string &method) const
    {
        // Each match is turned into its arguments through call_index, each written as kind number
        // and ToString text, e.g. put('a', 1) gives "5:a 3:1" and a call with no arguments gives
        // an empty string.
        std::vector<std::string> out;
        for (size_t i = 0; i < log.size(); i++) {
            if (log[i] != "call " + method)
                continue;
            std::string line;
            size_t k = call_index(i);
            for (unsigned int a = 0; a < call_args[k].size(); a++)
                line += (a ? " " : "") + std::to_string(call_args[k][a].kind()) + ":" +
                        web_string_to_utf8(call_args[k][a].ToString());
            out.push_back(line);
        }
        return out;
    }

    // These handlers keep only a tag, plus the title, URL or message text where tests compare it;
    // an empty URL spec yields "target " with its trailing space.
    void OnChangeTitle(WebView *, const WebString &t) override { note("title " + web_string_to_utf8(t)); }
    void OnChangeAddressBar(WebView *, const WebURL &u) override { note("address " + web_string_to_utf8(u.spec())); }
    void OnChangeTooltip(WebView *, const WebString &) override { note("tooltip"); }
    void OnChangeTargetURL(WebView *, const WebURL &u) override { note("target " + web_string_to_utf8(u.spec())); }
    void OnChangeCursor(WebView *, Cursor) override { note("cursor"); }
    void OnChangeFocus(WebView *, FocusedElementType) override { note("focus"); }
    void OnAddConsoleMessage(WebView *, const WebString &m, int line, const WebString &source) override
    {
        note("console " + web_string_to_utf8(source) + ":" + std::to_string(line) + " " + web_string_to_utf8(m));
    }
    void OnShowCreatedWebView(WebView *, WebView *, const WebURL &, const WebURL &, const Rect &, bool) override
    {
        note("created view");
    }
    void OnBeginLoadingFrame(WebView *, int64, bool, const WebURL &, bool) override { note("begin"); }
    void OnFailLoadingFrame(WebView *, int64, bool, const WebURL &, int, const WebString &) override { note("fail"); }
    void OnFinishLoadingFrame(WebView *, int64, bool, const WebURL &) override { note("finish"); }
    void OnDocumentReady(WebView *, const WebURL &) override { note("ready"); }
    void OnUnresponsive(WebView *) override { note("unresponsive"); }
    void OnResponsive(WebView *) override { note("responsive"); }
    void OnCrashed(WebView *, TerminationStatus) override { note("crashed"); }
    // Methods registered without a result arrive here; the log line and both vectors grow
    // together, keeping the index pairing.
    void OnMethodCall(WebView *, unsigned int object, const WebString &method, const JSArray &args) override
    {
        note("call " + web_string_to_utf8(method));
        call_args.push_back(args);
        call_objects.push_back(object);
    }
    // Runs inside Update, so a slow answer holds up the pump loop; the page gets whatever answer
    // returns for this method name.
    JSValue OnMethodCallWithReturnValue(WebView *, unsigned int object, const WebString &method,
                                        const JSArray &args) override
    {
        note("call " + web_string_to_utf8(method));
        call_args.push_back(args);
        call_objects.push_back(object);
        return answer(web_string_to_utf8(method));
    }

private:
    size_t call_index(size_t log_index) const
    {
        // Counts "call " lines before log_index: for a log [begin, call put, title x, call put]
        // and log_index 3 it gives 1, the second entry of call_args.
        size_t k = 0;
        for (size_t i = 0; i < log_index; i++)
            if (log[i].compare(0, 5, "call ") == 0)
                k++;
        return k;
    }
};

class WebViewTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The server starts first, so pages can be served as soon as a view exists.
        ASSERT_TRUE(server_.start());
        // config_ is read here, so a subclass must change it before calling this SetUp; a null
        // core means no display and the test is skipped.
        core_ = web_test_core(config_);
        if (!core_)
            GTEST_SKIP() << "no X display to run the web engine on";
    }
    // Ends the core after every test, so each SetUp starts a new one.
    void TearDown() override { WebCore::Shutdown(); }

    // A view with the recorder in every role, and the global object "T" with the
    // given methods (name, has a result).
    WebView *make_view(const std::vector<std::pair<std::string, bool>> &methods = {})
    {
        // An offscreen view of width_ by height_; every report of it goes to rec_.
        WebView *view = core_->CreateWebView(width_, height_, nullptr, kWebViewType_Offscreen);
        view->set_view_listener(&rec_);
        view->set_load_listener(&rec_);
        view->set_process_listener(&rec_);
        view->set_js_method_handler(&rec_);
        // The global object "T" exists only when methods are given, so pages that call T need
        // them. A true flag registers the method with a result, answered through
        // OnMethodCallWithReturnValue and answer.
        if (!methods.empty()) {
            JSValue object = view->CreateGlobalJavascriptObject(text("T"));
            EXPECT_EQ(view->last_error(), kError_None);
            // Kept so tests can set properties on it and compare its remote_id with call_objects.
            object_ = object.ToObject();
            for (const auto &m : methods)
                object_.SetCustomMethod(text(m.first), m.second);
        }
        return view;
    }
    void load(WebView *view, const std::string &page)
    {
        // Every load serves its page as /page.html, replacing the last one, so the first address a
        // view reports is server_.url("/page.html").
        server_.set_page("/page.html", "text/html; charset=utf-8", page);
        view->LoadURL(WebURL(text(server_.url("/page.html"))));
    }
    bool pump_until(const std::function<bool()> &done, int timeout_ms = test_deadline_ms)
    {
        // done is checked before each step, so a condition already true returns at once without an
        // Update. waited counts only the sleeps: with timeout_ms 300 it runs Update 61 times
        // (waited 0 to 300) and returns false at 305, later in real time by however long the
        // Updates took.
        for (int waited = 0; !done(); waited += 5) {
            if (waited > timeout_ms)
                return false;
            rec_.in_update = true;
            core_->Update();
            rec_.in_update = false;
            usleep(5000);
        }
        return true;
    }
    void pump_for(int ms)
    {
        // The predicate is never true, so this always runs the full time and drops the false
        // result; it lets late or extra reports arrive before an exact comparison.
        pump_until([] { return false; }, ms);
    }

    WebConfig config_;
    LoopbackHttpServer server_;
    WebCore *core_ = nullptr;
    Recorder rec_;
    JSObject object_;
    // width_ and height_ size every view and are compared with the surface's size.
    int width_ = 320, height_ = 240;
};

// ---- surface ----

static const unsigned char *pixel(BitmapSurface *s, int x, int y)
{
    // Four bytes per pixel and rows row_span apart; there is no bounds check, so x and y must lie
    // inside the surface.
    return s->buffer() + y * s->row_span() + x * 4;
}

static std::string bgra(BitmapSurface *s, int x, int y)
{
    const unsigned char *p = pixel(s, x, y);
    char out[16];
    snprintf(out, sizeof out, "%02X %02X %02X %02X", p[0], p[1], p[2], p[3]);
    return out;
}

// Four 40 px squares at x 0, 60, 120 and 180 on a page without a background, so uncovered pixels
// stay transparent.
static const char boxes_page[] =
    "<html><body style='margin:0'>"
    "<div style='position:absolute;left:0;top:0;width:40px;height:40px;background:rgb(240,72,224)'></div>"
    "<div style='position:absolute;left:60px;top:0;width:40px;height:40px;background:rgba(255,0,255,0.4)'></div>"
    "<div style='position:absolute;left:120px;top:0;width:40px;height:40px;background:rgba(0,255,0,0.8)'></div>"
    "<div id=c style='position:absolute;left:180px;top:0;width:40px;height:40px;background:rgb(16,32,64)'></div>"
    "</body></html>";

TEST_F(WebViewTest, SurfaceHoldsStraightBgraOfThePage)
{
    WebView *view = make_view();
    EXPECT_EQ(view->surface(), nullptr);  // nothing painted yet
    load(view, boxes_page);
    // The key colour is also waited for, as "finish" alone does not mean that the boxes are on the
    // surface yet.
    ASSERT_TRUE(pump_until([&] {
        return rec_.saw("finish") && view->surface() && bgra(view->surface(), 10, 10) == "E0 48 F0 FF";
    }));
    BitmapSurface *s = view->surface();
    EXPECT_EQ(s->width(), width_);
    EXPECT_EQ(s->height(), height_);
    // No padding between rows: 320 pixels give a row_span of 1280.
    EXPECT_EQ(s->row_span(), width_ * 4);
    EXPECT_EQ(bgra(s, 10, 10), "E0 48 F0 FF");   // the key colour, exact
    // Alpha 0.4 of 255 is 102, 0x66, while the colour bytes stay FF 00 FF; premultiplied they
    // would be scaled down to 66.
    EXPECT_EQ(bgra(s, 70, 39), "FF 00 FF 66");   // 40 % magenta, not premultiplied
    // 0.8 of 255 is 204, 0xCC; the green byte keeps its full FF.
    EXPECT_EQ(bgra(s, 130, 20), "00 FF 00 CC");  // 80 % green
    // (219, 0) is the last column of the square at 180; rgb(16,32,64) reads backwards as 40 20 10.
    EXPECT_EQ(bgra(s, 219, 0), "40 20 10 FF");
    EXPECT_EQ(bgra(s, 300, 200), "00 00 00 00");  // nothing painted: transparent
    // Asking again returns the same surface object.
    EXPECT_EQ(view->surface(), s);
    EXPECT_EQ(rec_.calls_outside_update, 0);
}

TEST_F(WebViewTest, DirtyFlagRisesOnlyWhenThePagePaints)
{
    WebView *view = make_view();
    load(view, boxes_page);
    ASSERT_TRUE(pump_until([&] { return rec_.saw("finish") && view->surface(); }));
    BitmapSurface *s = view->surface();
    // Once the load's last paints are in, a still page leaves the flag down.
    bool still = false;
    // Up to 20 windows of 400 ms: the flag is cleared before each, and the page counts as still
    // once a whole window passes without a paint, which allows for paints trailing the load.
    for (int i = 0; i < 20 && !still; i++) {
        s->set_is_dirty(false);
        pump_for(400);
        still = !s->is_dirty();
    }
    EXPECT_TRUE(still) << "a still page must not mark the surface";

    // Only #c, the square at 180 to 219, changes; pixel (200, 20) lies inside it.
    view->ExecuteJavascript(text("document.getElementById('c').style.background = 'rgb(1,2,3)'"), WebString());
    ASSERT_TRUE(pump_until([&] { return s->is_dirty(); }));
    // rgb(1,2,3) in BGRA order; after this a 300 ms window must again leave the flag down.
    ASSERT_TRUE(pump_until([&] { return bgra(s, 200, 20) == "03 02 01 FF"; }));
    s->set_is_dirty(false);
    pump_for(300);
    EXPECT_FALSE(s->is_dirty());
}

// A translucent panel with two marks and a small box, all at fractional positions,
// as a portal's list lays them out; show() sets which mark shows (-1: none) and where the
// box is (null: hidden).
static std::string marks_page(const std::string &state)
{
    // state is spliced in as a JavaScript object literal. show() gives the glyph only to the .m
    // span whose index equals s.mark, so -1 shows none; a null box hides #b, otherwise it is
    // placed at box's fractional x and y.
    return "<html><head><meta charset=utf-8><style>"
           "body{margin:0;font:13.6px 'DejaVu Sans',sans-serif;color:#fbbf24}"
           "#p{position:absolute;left:0;top:0;width:160px;height:120px;background:rgba(10,16,30,.8)}"
           ".m{position:absolute;left:19.6px;width:14.4px;height:17px}"
           "#b{position:absolute;width:3px;height:3px;background:#38bdf8}"
           "</style></head><body><div id=p>"
           "<span class=m style='top:10.3px'></span><span class=m style='top:40.7px'></span></div>"
           "<div id=b></div><script>"
           "function show(s) {"
           "  document.querySelectorAll('.m').forEach(function (e, i) { e.textContent = i === s.mark ? '\xE2\x96\xB6' : ''; });"
           "  var b = document.getElementById('b');"
           "  b.style.display = s.box ? '' : 'none';"
           "  if (s.box) { b.style.left = s.box[0] + 'px'; b.style.top = s.box[1] + 'px'; }"
           "}"
           "show(" + state + ");</script></body></html>";
}

// Where two surfaces differ, as text: the count and the first few pixels.
static std::string differences(BitmapSurface *a, BitmapSurface *b)
{
    // Scans a's size and reads b at the same places, so both surfaces must be at least that big;
    // it counts every differing pixel but describes only the first six, and an empty result means
    // equal.
    int count = 0;
    std::string first;
    for (int y = 0; y < a->height(); y++)
        for (int x = 0; x < a->width(); x++)
            if (memcmp(pixel(a, x, y), pixel(b, x, y), 4) != 0 && ++count <= 6)
                first += " (" + std::to_string(x) + "," + std::to_string(y) + ") " + bgra(a, x, y) + " not " +
                         bgra(b, x, y) + ";";
    return count ? std::to_string(count) + " pixels differ:" + first : "";
}

// After a change the surface is the page as a fresh view paints it, to the last pixel:
// nothing of what moved or went away stays behind, also where the engine's own repaint
// of a glyph at a fractional position falls a column short.
TEST_F(WebViewTest, ChangedPageMatchesAFreshPaintOfItToThePixel)
{
    // The start state: the first mark shown and the box at (30.4, 80.7).
    const std::string start = "{mark: 0, box: [30.4, 80.7]}";
    struct Case {
        const char *what, *end;
    } cases[] = {
        {"mark removed", "{mark: -1, box: [30.4, 80.7]}"},
        {"mark moved to the next row", "{mark: 1, box: [30.4, 80.7]}"},
        {"box moved by a fraction", "{mark: 0, box: [37.3, 80.7]}"},
        {"box hidden", "{mark: 0, box: null}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case uses two new views: "changed" paints the start page and is then switched by
        // show(), while "fresh" loads the end state directly.
        WebView *changed = make_view();
        server_.set_page("/start.html", "text/html; charset=utf-8", marks_page(start));
        changed->LoadURL(WebURL(text(server_.url("/start.html"))));
        // The start state on the surface first: the mark's glyph and the box.
        auto shows_start = [&] {
            BitmapSurface *s = changed->surface();
            if (!s || bgra(s, 31, 81) != "F8 BD 38 FF")
                return false;
            for (int y = 10; y < 28; y++)
                for (int x = 19; x < 35; x++)
                    if (bgra(s, x, y) == "24 BF FB FF")
                        return true;
            return false;
        };
        ASSERT_TRUE(pump_until(shows_start)) << "the start state never showed";
        // The change is made only once the start state is on the surface, so the comparison checks
        // a repaint and not a first paint.
        changed->ExecuteJavascript(text(std::string("show(") + c.end + ")"), WebString());

        WebView *fresh = core_->CreateWebView(width_, height_, nullptr, kWebViewType_Offscreen);
        server_.set_page("/end.html", "text/html; charset=utf-8", marks_page(c.end));
        fresh->LoadURL(WebURL(text(server_.url("/end.html"))));
        std::string diff = "no surface";
        // Polls until both surfaces exist, the fresh view has finished loading and no pixel
        // differs; diff keeps the last mismatch for the failure message.
        EXPECT_TRUE(pump_until([&] {
            if (!changed->surface() || !fresh->surface() || fresh->IsLoading())
                return false;
            diff = differences(changed->surface(), fresh->surface());
            return diff.empty();
        })) << diff;
        // Both views go before the next case starts.
        changed->Destroy();
        fresh->Destroy();
    }
}

// ---- global object and method calls ----

TEST_F(WebViewTest, VoidCallsArriveInOrderWithTheirArguments)
{
    WebView *view = make_view({{"put", false}});
    // Set before the page loads; the page then reads it as the string "0.1".
    object_.SetProperty(text("version"), JSValue(text("0.1")));
    EXPECT_EQ(object_.last_error(), kError_None);
    load(view,
         "<script>"
         "T.put('a', 1);"
         "T.put('\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80', -5, 2.5, 2147483648);"
         "T.put();"
         "T.put(true, null, undefined, {}, [1, 2], '12');"
         "T.put(typeof T.version, T.version, typeof T.put);"
         "T.put('done');"
         "</script>");
    // Six calls are awaited but five compared; the sixth, put('done'), only completes the count.
    ASSERT_TRUE(pump_until([&] { return rec_.calls("put").size() == 6; }));
    std::vector<std::string> calls = rec_.calls("put");
    // The kind numbers as the expectations use them: 5 string, 3 integer, 4 double, 2 boolean, 1
    // null, 0 undefined, 6 object, 7 array.
    EXPECT_EQ(calls[0], "5:a 3:1");
    // 2147483648 is one past the largest 32-bit int and arrives as a double (4), while -5 arrives
    // as an integer.
    EXPECT_EQ(calls[1], "5:\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 3:-5 4:2.5 4:2147483648");
    EXPECT_EQ(calls[2], "");
    // An object and an array arrive as their ToString text, "[object Object]" and "1,2".
    EXPECT_EQ(calls[3], "2:true 1:null 0:undefined 6:[object Object] 7:1,2 5:12");
    EXPECT_EQ(calls[4], "5:string 5:0.1 5:function");

    // Conversions of what the page passed, and positions it did not pass.
    const JSArray &second = rec_.call_args[1];
    EXPECT_EQ(second[1].ToInteger(), -5);
    // ToInteger truncates 2.5 to 2.
    EXPECT_EQ(second[2].ToInteger(), 2);
    // 2147483648 is expected to wrap to -2147483648, written as -2147483647 - 1 to stay an int
    // expression.
    EXPECT_EQ(second[3].ToInteger(), -2147483647 - 1);
    // The third call passed nothing, yet reading positions 0 and 3 gives undefined and 0.
    EXPECT_TRUE(rec_.call_args[2][0].IsUndefined());
    EXPECT_EQ(rec_.call_args[2][3].ToInteger(), 0);
    // The string "12" converts to 12, while Number([1, 2]) is NaN and gives 0.
    EXPECT_EQ(rec_.call_args[3][5].ToInteger(), 12);
    EXPECT_EQ(rec_.call_args[3][4].ToInteger(), 0);  // Number([1, 2]) is NaN
    // Every call carries the remote id of T.
    for (unsigned int object : rec_.call_objects)
        EXPECT_EQ(object, object_.remote_id());
    EXPECT_EQ(rec_.calls_outside_update, 0);
}

TEST_F(WebViewTest, CallsWithResultGetTheProgramsAnswer)
{
    // Four methods with a result, whose answers come from answer, and put without one.
    WebView *view = make_view({{"getText", true}, {"getFlag", true}, {"getNumber", true},
                               {"getNothing", true}, {"put", false}});
    // getNothing and any other name fall through to the default JSValue, which the page sees as
    // undefined.
    rec_.answer = [](const std::string &method) {
        if (method == "getText")
            return JSValue(text("h\xC3\xA9llo \xE2\x9C\x93"));
        if (method == "getFlag")
            return JSValue(true);
        if (method == "getNumber")
            return JSValue(-42);
        return JSValue();
    };
    load(view,
         "<script>"
         "var a = T.getText('ignored', 1), b = T.getFlag(), c = T.getNumber(), d = T.getNothing();"
         "T.put(typeof a, a, a.length, typeof b, b, typeof c, c, typeof d);"
         "</script>");
    ASSERT_TRUE(pump_until([&] { return rec_.calls("put").size() == 1; }));
    // a.length is 7, the page's length of the answered text; b is a boolean, c the integer -42 and
    // d undefined.
    EXPECT_EQ(rec_.calls("put")[0], "5:string 5:h\xC3\xA9llo \xE2\x9C\x93 3:7 5:boolean 2:true 5:number 3:-42 5:undefined");
    // The arguments of a method with a result are recorded even though answer ignores them.
    EXPECT_EQ(rec_.calls("getText")[0], "5:ignored 3:1");
    EXPECT_EQ(rec_.calls_outside_update, 0);
}

class WebViewShortTimeoutTest : public WebViewTest {
protected:
    void SetUp() override
    {
        // Set before the base SetUp, which hands config_ to the core.
        config_.js_result_timeout_ms = 300;
        WebViewTest::SetUp();
    }
};

TEST_F(WebViewShortTimeoutTest, AStalledProgramDoesNotHoldThePage)
{
    WebView *view = make_view({{"slow", true}, {"fast", true}, {"put", false}});
    // slow sleeps 800 ms inside the handler, which runs within Update, so the pump loop waits too,
    // while the page is expected to wait only 300 ms.
    rec_.answer = [](const std::string &method) {
        if (method == "slow") {
            usleep(800 * 1000);  // much longer than the page waits
            return JSValue(text("late"));
        }
        return JSValue(text("fast"));
    };
    // The page keeps the first result, spins until 1200 ms after t0 so the program is back, then
    // retries fast while it gets undefined, for up to 60 s; waited < 2000 checks the first call's
    // wait was bounded.
    load(view,
         "<script>"
         "var t0 = Date.now(); var a = T.slow(); var waited = Date.now() - t0;"
         "while (Date.now() - t0 < 1200) {}"  // until the program is back
         // Were it still busy (a loaded machine), this call would go unanswered too: ask again.
         "var b; do { b = T.fast(); } while (b === undefined && Date.now() - t0 < 60000);"
         "T.put(String(a), String(b), waited < 2000 ? 'bounded' : 'too long');"
         "</script>");
    ASSERT_TRUE(pump_until([&] { return rec_.calls("put").size() == 1; }));
    // The late answer to the first call must not be taken for the second's.
    EXPECT_EQ(rec_.calls("put")[0], "5:undefined 5:fast 5:bounded");
}

TEST_F(WebViewTest, GlobalObjectNamesMustBeIdentifiers)
{
    WebView *view = make_view();
    struct Case {
        const char *name;
        Error error;
    } cases[] = {
        {"", kError_BadParameter}, {"1abc", kError_BadParameter}, {"a.b", kError_BadParameter},
        {"Zandoro", kError_None},  {"_x$1", kError_None},
    };
    // Each name must give an object exactly when it gives no error.
    for (const Case &c : cases) {
        JSValue v = view->CreateGlobalJavascriptObject(text(c.name));
        EXPECT_EQ(view->last_error(), c.error) << c.name;
        EXPECT_EQ(v.IsObject(), c.error == kError_None);
    }
    // Creating a name that already exists is expected to hand back an object with the same remote
    // id.
    JSValue again = view->CreateGlobalJavascriptObject(text("Zandoro"));
    JSValue first = view->CreateGlobalJavascriptObject(text("Zandoro"));
    EXPECT_EQ(again.ToObject().remote_id(), first.ToObject().remote_id());
    JSObject object = first.ToObject();
    // An empty name is refused both as a property and as a method.
    object.SetProperty(WebString(), JSValue(1));
    EXPECT_EQ(object.last_error(), kError_BadParameter);
    object.SetCustomMethod(WebString(), false);
    EXPECT_EQ(object.last_error(), kError_BadParameter);

    // After its view is gone the object value still exists, but calls on it report
    // kError_ObjectGone.
    view->Destroy();
    object.SetProperty(text("late"), JSValue(1));
    EXPECT_EQ(object.last_error(), kError_ObjectGone);
}

TEST(WebViewWithoutHelper, GlobalObjectFailsWhenThePageSideHelperIsMissing)
{
    // No fixture here: the environment is set up by hand so the variable below points at an empty
    // temp directory before the core starts.
    web_test_environment();
    char dir[] = "/tmp/zandoro-nohelper-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("ZANDORO_WEBEXT_DIR", dir, 1);
    WebCore *core = WebCore::Initialize(WebConfig());
    if (!core) {
        rmdir(dir);
        GTEST_SKIP() << "no X display to run the web engine on";
    }
    WebView *view = core->CreateWebView(64, 64, nullptr, kWebViewType_Offscreen);
    view->CreateGlobalJavascriptObject(text("Zandoro"));
    // Any error will do; the code is not fixed.
    EXPECT_NE(view->last_error(), kError_None);
    // The directory was never filled, so rmdir removes it.
    WebCore::Shutdown();
    rmdir(dir);
}

// ---- input ----

static const char input_page[] =
    "<html><body style='margin:0;width:320px;height:240px'>"
    "<a href='/elsewhere.html' style='position:absolute;left:200px;top:200px;display:block;width:60px;height:30px'>"
    "link</a>"
    "<input id=box style='position:absolute;left:0;top:150px;width:100px'>"
    "<script>"
    "['mousedown', 'mouseup', 'click'].forEach(function (type) {"
    "  document.addEventListener(type, function (e) { T.put(type, e.clientX, e.clientY, e.button); });"
    "});"
    "document.addEventListener('keydown', function (e) { T.put('keydown', e.key, e.keyCode, e.shiftKey); });"
    "document.addEventListener('keypress', function (e) { T.put('keypress', e.key, e.charCode); });"
    "document.addEventListener('keyup', function (e) { T.put('keyup', e.key, e.keyCode); });"
    "document.getElementById('box').addEventListener('input', function (e) { T.put('value', e.target.value); });"
    "</script></body></html>";

static WebKeyboardEvent key(WebKeyboardEvent::Type type, int vk, wchar16 c, int modifiers = 0)
{
    // Builds one event: native_key_code holds the character only for a char event, and text and
    // unmodified_text get c in their first unit only.
    WebKeyboardEvent e;
    e.type = type;
    e.virtual_key_code = vk;
    e.native_key_code = type == WebKeyboardEvent::kTypeChar ? c : 0;
    e.modifiers = modifiers;
    e.text[0] = e.unmodified_text[0] = c;
    char identifier[20];
    char *p = identifier;
    // The key identifier comes from the virtual-key code through a 20-byte local buffer, which is
    // then copied whole into the event.
    GetKeyIdentifierFromVirtualKeyCode(vk, &p);
    memcpy(e.key_identifier, identifier, sizeof identifier);
    return e;
}

// A key as a Windows program sends it: key down, the character it typed (if any), key up.
static void type_key(WebView *view, int vk, wchar16 c, int modifiers = 0)
{
    // The char event is sent only when c is non-zero and uses c as its virtual-key code too; with
    // c 0 (F1) the page sees only a down and an up.
    view->InjectKeyboardEvent(key(WebKeyboardEvent::kTypeKeyDown, vk, c, modifiers));
    if (c)
        view->InjectKeyboardEvent(key(WebKeyboardEvent::kTypeChar, c, c, modifiers));
    view->InjectKeyboardEvent(key(WebKeyboardEvent::kTypeKeyUp, vk, 0, modifiers));
}

TEST_F(WebViewTest, InjectedClickReachesThePageAtItsPosition)
{
    WebView *view = make_view({{"put", false}});
    load(view, input_page);
    ASSERT_TRUE(pump_until([&] { return rec_.saw("finish") && view->surface(); }));
    // Move, down, a move to the same point, up: the page is expected to report exactly mousedown,
    // mouseup and click at (30, 40) with button 0.
    view->InjectMouseMove(30, 40);
    view->InjectMouseDown(kMouseButton_Left);
    view->InjectMouseMove(30, 40);
    view->InjectMouseUp(kMouseButton_Left);
    ASSERT_TRUE(pump_until([&] { return rec_.calls("put").size() >= 3; }));
    std::vector<std::string> calls = rec_.calls("put");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "5:mousedown 3:30 3:40 3:0");
    EXPECT_EQ(calls[1], "5:mouseup 3:30 3:40 3:0");
    EXPECT_EQ(calls[2], "5:click 3:30 3:40 3:0");
}

TEST_F(WebViewTest, HoveringALinkReportsItsUrlAndLeavingItReportsNone)
{
    WebView *view = make_view({{"put", false}});
    load(view, input_page);
    ASSERT_TRUE(pump_until([&] { return rec_.saw("finish") && view->surface(); }));
    // (205, 205) lies inside the link's box, 200 to 260 by 200 to 230.
    view->InjectMouseMove(205, 205);
    ASSERT_TRUE(pump_until([&] { return rec_.saw("target " + server_.url("/elsewhere.html")); }));
    view->InjectMouseMove(10, 10);
    // Leaving the link reports an empty URL, logged as "target ".
    ASSERT_TRUE(pump_until([&] { return rec_.saw("target "); }));
}

TEST_F(WebViewTest, TypedKeysReachThePage)
{
    WebView *view = make_view({{"put", false}});
    load(view, input_page);
    ASSERT_TRUE(pump_until([&] { return rec_.saw("finish") && view->surface(); }));
    // The view is focused first so the keys reach the page.
    view->Focus();
    type_key(view, 65, 'a');
    type_key(view, 13, 13);
    type_key(view, 112, 0);                                     // F1 types nothing
    type_key(view, 49, '!', WebKeyboardEvent::kModShiftKey);    // shift+1
    // Ten reports: three for 'a', three for Enter, two for F1 and the first two of shift+1's
    // three.
    ASSERT_TRUE(pump_until([&] { return rec_.calls("put").size() >= 10; }));
    pump_for(200);
    std::vector<std::string> expected = {
        "5:keydown 5:a 3:65 2:false", "5:keypress 5:a 3:97",   "5:keyup 5:a 3:65",
        "5:keydown 5:Enter 3:13 2:false", "5:keypress 5:Enter 3:13", "5:keyup 5:Enter 3:13",
        "5:keydown 5:F1 3:112 2:false", "5:keyup 5:F1 3:112",
        "5:keydown 5:! 3:49 2:true", "5:keypress 5:! 3:33",
    };
    std::vector<std::string> calls = rec_.calls("put");
    // After 200 ms more, resize drops anything past ten, here shift+1's keyup, or pads with empty
    // strings when fewer came, so the comparison fails then.
    calls.resize(expected.size());
    EXPECT_EQ(calls, expected);
}

TEST_F(WebViewTest, TypedTextOutsideAsciiReachesAnInput)
{
    WebView *view = make_view({{"put", false}});
    load(view, input_page);
    ASSERT_TRUE(pump_until([&] { return rec_.saw("finish") && view->surface(); }));
    // (10, 155) lies inside the input at top 150, left 0, width 100; the click focuses it, and its
    // mouse events also reach put, so only the last report is compared.
    view->InjectMouseMove(10, 155);  // click into the input
    view->InjectMouseDown(kMouseButton_Left);
    view->InjectMouseUp(kMouseButton_Left);
    type_key(view, 72, 'h');
    type_key(view, 0, 0x00E9);  // a key with no virtual-key code types "é"
    type_key(view, 0, 0x20AC);
    // 'input' fires once per character, so the last value report must hold all three.
    EXPECT_TRUE(pump_until([&] { return !rec_.calls("put").empty() &&
                                        rec_.calls("put").back() == "5:value 5:h\xC3\xA9\xE2\x82\xAC"; }))
        << testing::PrintToString(rec_.calls("put"));
}

// Whatever the page does with the focus, each key typed afterwards reaches it: tabbing
// past the last or the first element, removing the focused field, clicking into a
// frame. Each step of a case goes as keys or a click; the page and its frame log the
// key downs they see, and the case then types 50 letters.
struct FocusStep {
    // One action of a case: a Tab, a Shift+Tab, removing the focused element by script, or a click
    // into the frame.
    enum { tab, shift_tab, remove_field, click_frame } what;
};
struct FocusCase {
    const char *name;
    std::vector<FocusStep> steps;
};
// With two fields, four Tabs go past the last one and three Shift+Tabs past the first; the removal
// follows one Tab, so a field has focus; click_frame stands alone, as the page layout is chosen by
// the first step.
const FocusCase focus_cases[] = {
    {"TabPastTheLastElement",
     {{FocusStep::tab}, {FocusStep::tab}, {FocusStep::tab}, {FocusStep::tab}}},
    {"ShiftTabPastTheFirstElement", {{FocusStep::shift_tab}, {FocusStep::shift_tab}, {FocusStep::shift_tab}}},
    {"FocusedFieldRemoved", {{FocusStep::tab}, {FocusStep::remove_field}}},
    {"ClickIntoAFrame", {{FocusStep::click_frame}}},
};

// gtest prints a case by its name in failure messages.
void PrintTo(const FocusCase &c, std::ostream *os)
{
    *os << c.name;
}

class WebViewFocusTest : public WebViewTest, public testing::WithParamInterface<FocusCase> {};

TEST_P(WebViewFocusTest, EveryKeyReachesThePageWhereverItsFocusWent)
{
    const FocusCase &c = GetParam();
    // Two fields; the frame only where it is clicked, as it would take the Tab itself.
    const std::string fields = "<input id=a><input id=b>";
    // The frame is of the page's own origin and passes on what it sees.
    const std::string frame =
        "<iframe style='position:absolute;left:0;top:100px;width:200px;height:100px;border:0'"
        " srcdoc=\"<body style='margin:0;height:100px' onkeydown='parent.seen(event.keyCode)' onmousedown='parent.seen(0)'></body>\">"
        "</iframe>";
    WebView *view = make_view({{"put", false}});
    // A page holds either the frame or the two fields, never both.
    bool framed = c.steps.front().what == FocusStep::click_frame;
    // seen() brings the page's keydowns and the frame's forwarded events into put, one call per
    // key down or click.
    load(view, "<html><body style='margin:0'>" + (framed ? frame : fields) +
                   "<script>"
                   "function seen(code) { T.put(code); }"
                   "document.addEventListener('keydown', function (e) { seen(e.keyCode); });"
                   "</script></body></html>");
    ASSERT_TRUE(pump_until([&] { return rec_.saw("finish") && view->surface(); }, test_deadline_ms));
    view->Focus();
    // Each step is seen by the page (its key, the removal, the click) before the next.
    size_t before = 0;
    // Each step waits until puts reach the number of steps so far: a Tab's keydown is logged as 9,
    // the removal as 'removed' and the frame click as 0.
    for (const FocusStep &s : c.steps) {
        if (s.what == FocusStep::tab || s.what == FocusStep::shift_tab)
            type_key(view, 9, 9, s.what == FocusStep::shift_tab ? WebKeyboardEvent::kModShiftKey : 0);
        else if (s.what == FocusStep::remove_field)
            view->ExecuteJavascript(text("document.activeElement.remove(); T.put('removed')"), text(""));
        else {
            // (50, 150) lies inside the frame, left 0 to 200, top 100 to 200.
            view->InjectMouseMove(50, 150);
            view->InjectMouseDown(kMouseButton_Left);
            view->InjectMouseUp(kMouseButton_Left);
        }
        before++;
        ASSERT_TRUE(pump_until([&] { return rec_.calls("put").size() >= before; }, test_deadline_ms))
            << "step " << before << " unseen: " << testing::PrintToString(rec_.calls("put"));
    }
    std::vector<std::string> expected;
    // Fifty letters a to z and then a to x, each expected once as its key code 65 to 90.
    for (int i = 0; i < 50; i++) {
        type_key(view, 65 + i % 26, (wchar16)('a' + i % 26));
        expected.push_back("3:" + std::to_string(65 + i % 26));
    }
    // The puts after the first `before` ones, which belong to the steps; min guards the case where
    // fewer arrived.
    auto letters = [&] {
        std::vector<std::string> calls = rec_.calls("put");
        return std::vector<std::string>(calls.begin() + std::min(before, calls.size()), calls.end());
    };
    // After the wait, 200 ms more lets extra or doubled keydowns show in the exact comparison.
    EXPECT_TRUE(pump_until([&] { return letters().size() >= expected.size(); }, test_deadline_ms));
    pump_for(200);
    EXPECT_EQ(letters(), expected);
}

// Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(Focus, WebViewFocusTest, testing::ValuesIn(focus_cases),
                         [](const testing::TestParamInfo<FocusCase> &info) { return std::string(info.param.name); });

// Each title the page shows is reported once, in order: also the page's own title that
// its first script replaces at once.
TEST_F(WebViewTest, EveryTitleThePageShowsIsReported)
{
    // Each title is expected once, in order: repeated assignments of the same value ('three',
    // 'four') count once, and a page without a title reports none.
    struct Case {
        const char *page;
        std::vector<std::string> titles;
    } cases[] = {
        {"<html><head><title>probe-start</title></head><body>"
         "<script>document.title = 'probe-done';</script></body></html>",
         {"probe-start", "probe-done"}},
        {"<html><head><title>fixed</title></head><body>text</body></html>", {"fixed"}},
        {"<html><head><title>one</title><script>document.title = 'two';</script></head><body>"
         "<script>document.title = 'three'; document.title = 'three';"
         "setTimeout(function () { document.title = 'four'; document.title = 'four'; }, 30);</script>"
         "</body></html>",
         {"one", "two", "three", "four"}},
        {"<html><body>untitled</body></html>", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.page);
        WebView *view = make_view();
        load(view, c.page);
        // The title of each "title " line, in log order.
        auto titles = [&] {
            std::vector<std::string> out;
            for (const std::string &line : rec_.log)
                if (line.compare(0, 6, "title ") == 0)
                    out.push_back(line.substr(6));
            return out;
        };
        // Waits for the load to finish and enough titles, then 300 ms for any extra or doubled
        // report.
        EXPECT_TRUE(pump_until([&] {
            return rec_.saw("finish") && titles().size() >= c.titles.size();
        }, test_deadline_ms));
        pump_for(300);
        EXPECT_EQ(titles(), c.titles);
        // The view goes and the log is cleared, so the next case sees only its own titles.
        view->Destroy();
        rec_.log.clear();
    }
}

TEST_F(WebViewTest, AddressBarFollowsCommittedUrlsOnly)
{
    WebView *view = make_view();
    // next.html pushes /pushed.html 50 ms after it runs.
    server_.set_page("/next.html", "text/html",
                     "<script>setTimeout(function () { history.pushState(null, '', '/pushed.html'); }, 50);</script>");
    // The first page follows its own link after 50 ms.
    load(view, "<a id=go href='/next.html'>next</a>"
               "<script>setTimeout(function () { document.getElementById('go').click(); }, 50);</script>");
    ASSERT_TRUE(pump_until([&] { return rec_.saw("address " + server_.url("/pushed.html")); }));
    pump_for(200);
    std::vector<std::string> addresses;
    for (const std::string &line : rec_.log)
        if (line.compare(0, 8, "address ") == 0)
            addresses.push_back(line.substr(8));
    // Exactly three addresses, in order: the loaded page, the page navigated to and the pushed
    // URL.
    std::vector<std::string> expected = {server_.url("/page.html"), server_.url("/next.html"),
                                         server_.url("/pushed.html")};
    EXPECT_EQ(addresses, expected);
}

TEST_F(WebViewTest, BusyPageIsReportedUnresponsiveThenResponsive)
{
    WebView *view = make_view();
    // The mousedown handler keeps the page busy for 4.5 s.
    load(view, "<script>document.addEventListener('mousedown', function () {"
               "  var t = Date.now(); while (Date.now() - t < 4500) {}"
               "});</script>");
    ASSERT_TRUE(pump_until([&] { return rec_.saw("finish"); }));
    view->InjectMouseMove(5, 5);
    view->InjectMouseDown(kMouseButton_Left);
    view->InjectMouseUp(kMouseButton_Left);
    // Waits for "responsive", then expects exactly one "unresponsive" before it and nothing else
    // of the two.
    ASSERT_TRUE(pump_until([&] { return rec_.saw("responsive"); }));
    std::vector<std::string> process;
    for (const std::string &line : rec_.log)
        if (line == "unresponsive" || line == "responsive")
            process.push_back(line);
    EXPECT_EQ(process, (std::vector<std::string>{"unresponsive", "responsive"}));
}

TEST_F(WebViewTest, FocusDecidesWhetherThePageHasIt)
{
    WebView *view = make_view({{"put", false}});
    // The page reports hasFocus() every 20 ms; the view is expected to start without focus.
    load(view, "<script>setInterval(function () { T.put(document.hasFocus()); }, 20);</script>");
    auto last_is = [&](const char *value) {
        std::vector<std::string> calls = rec_.calls("put");
        return !calls.empty() && calls.back() == value;
    };
    ASSERT_TRUE(pump_until([&] { return last_is("2:false"); }));
    view->Focus();
    ASSERT_TRUE(pump_until([&] { return last_is("2:true"); }));
    view->Unfocus();
    ASSERT_TRUE(pump_until([&] { return last_is("2:false"); }));
}

TEST_F(WebViewTest, GlobalObjectFollowsThePageToAnotherSite)
{
    // Another host name is another site: the engine may give it a new page process.
    WebView *view = make_view({{"put", false}});
    // Same server and port under another host name; the expectation below shows server_.url uses
    // 127.0.0.1.
    std::string other = "http://localhost:" + std::to_string(server_.port()) + "/other.html";
    server_.set_page("/other.html", "text/html", "<script>T.put(location.hostname);</script>");
    load(view, "<script>T.put(location.hostname); location.href = '" + other + "';</script>");
    ASSERT_TRUE(pump_until([&] { return rec_.calls("put").size() == 2; }));
    // Both pages reach T, so the object is set up again on the page after the navigation.
    EXPECT_EQ(rec_.calls("put"), (std::vector<std::string>{"5:127.0.0.1", "5:localhost"}));
}

// ---- what a page may not do ----

static int files_found;
static int count_file(const char *, const struct stat *, int type, struct FTW *)
{
    // Only regular files (FTW_F) count; returning 0 lets the walk go on.
    files_found += type == FTW_F;
    return 0;
}

TEST_F(WebViewTest, PagesCannotSaveDownloads)
{
    // A link with "download", an attachment and a type the engine cannot show: each
    // would otherwise end as a file in the user's directories.
    std::string printed;
    {
        // Captures what is printed while in scope; its text is read before the scope ends.
        StdoutTap tap;
        WebView *view = make_view({{"put", false}});
        server_.set_page("/blob.bin", "application/octet-stream", std::string(4096, 'x'));
        // The click on the download link comes first, the navigation to the octet-stream URL after
        // 300 ms, and the report after 1200 ms.
        load(view, "<a id=a href='/blob.bin' download='blob.bin'>x</a><script>"
                   "document.getElementById('a').click();"
                   "setTimeout(function () { location.href = '/blob.bin'; }, 300);"
                   "setTimeout(function () { T.put('still here'); }, 1200);</script>");
        // Its result is not checked here; the count is checked below instead.
        pump_until([&] { return rec_.calls("put").size() == 1; });
        pump_for(500);
        printed = tap.text();
    }
    // One report shows the page was still there and running after both attempts.
    EXPECT_EQ(rec_.calls("put").size(), 1u);
    EXPECT_NE(printed.find("Download refused: " + server_.url("/blob.bin")), std::string::npos) << printed;
    files_found = 0;
    // Walks HOME without following symbolic links, with up to 16 open descriptors; any regular
    // file found under it counts as a saved download.
    nftw(getenv("HOME"), count_file, 16, FTW_PHYS);
    EXPECT_EQ(files_found, 0) << "a page saved a file under " << getenv("HOME");
}

TEST_F(WebViewTest, PagesGetNoDevicesNorLocations)
{
    // Camera, microphone, position and notifications are refused without asking.
    WebView *view = make_view({{"put", false}});
    load(view, "<script>"
               "navigator.geolocation.getCurrentPosition("
               "  function () { T.put('position'); }, function (e) { T.put('no position'); });"
               "Notification.requestPermission().then(function (p) { T.put('notify ' + p); });"
               "</script>");
    // Both requests must be answered, the location with an error and notifications with "denied".
    ASSERT_TRUE(pump_until([&] { return rec_.calls("put").size() == 2; }));
    std::vector<std::string> got = rec_.calls("put");
    // Sorted, as the two callbacks may come in either order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"5:no position", "5:notify denied"}));
}

TEST_F(WebViewTest, PagesCannotReadLocalFiles)
{
    // Neither a request nor a navigation from a served page reaches file: URLs.
    WebView *view = make_view({{"put", false}});
    // The fetch of a file: URL must reject; the navigation is tried at 200 ms and the protocol
    // reported at 1000 ms.
    load(view, "<script>"
               "fetch('file:///etc/hostname').then(function (r) { return r.text(); })"
               "  .then(function (t) { T.put('read ' + t); }, function () { T.put('no read'); });"
               "setTimeout(function () { location.href = 'file:///etc/hostname'; }, 200);"
               "setTimeout(function () { T.put('stayed ' + location.protocol); }, 1000);"
               "</script>");
    ASSERT_TRUE(pump_until([&] { return rec_.calls("put").size() == 2; }));
    // "stayed http:" shows the navigation to the file: URL never happened.
    EXPECT_EQ(rec_.calls("put"), (std::vector<std::string>{"5:no read", "5:stayed http:"}));
    // The address bar must never have shown the file: URL either.
    EXPECT_FALSE(rec_.saw("address file:///etc/hostname"));
}
