// The video area as a viewer sees it when nothing new comes to draw: the real program
// with a test portal whose commands the test hands it one line at a time.
//
// A stream that has stalled (its last picture shown, the playback still running): each
// change of layout shows that picture in the new layout, scaled whole into the PIG
// rectangle, not a crop of the full-size picture, and whole again after FULL. After a
// stop the output is black and stays black whatever the layout does.
//
// Before any picture (at start-up, and while the first channels cannot be played) the
// key colour shows black, not the key colour's chroma over luma 0 (dark purple).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/http_server.h"
#include "tests/support/program_run.h"

namespace {

// Opaque parts of the page: the bar over rows 0-39, and in the PIG layout everything
// but the rectangle.
const uint32_t first_bar = 0x0A101E;
const uint32_t pig_surround = 0x304050;

// Each line of /cmd is a command run once: "<bar colour> <op> <arguments>". The page
// sets the bar's colour after the op's calls, so a new bar colour on screen follows them.
const char portal_page[] = R"(<!DOCTYPE html>
<html><head><title>layout portal</title></head>
<body style="margin:0; width:1024px; height:576px; overflow:hidden; background:#F048E0">
<div id="hole" style="position:absolute; display:none; background:#F048E0"></div>
<div id="bar" style="position:absolute; left:0; top:0; width:1024px; height:40px; background:#0A101E"></div>
<script>
let done = 0;
function run(line) {
  const [colour, op, ...a] = line.split(' ');
  console.log('portal: ' + line);
  if (op === 'play') {
    Zandoro.Media_Play(a[0]);
  } else if (op === 'stop') {
    Zandoro.Media_Stop();
  } else if (op === 'pig') {
    const [x, y, w, h] = a.map(Number);
    document.body.style.background = '#304050';
    Object.assign(hole.style, {display: 'block', left: x + 'px', top: y + 'px', width: w + 'px', height: h + 'px'});
    Zandoro.Video_SetPigPosition(x, y, w, h);
    Zandoro.Video_SetScreenMode(Zandoro.Video_PIG);
  } else if (op === 'full') {
    document.body.style.background = '#F048E0';
    hole.style.display = 'none';
    Zandoro.Video_SetScreenMode(Zandoro.Video_FULL);
  }
  bar.style.background = colour;
}
function poll() {
  fetch('/cmd', {cache: 'no-store'}).then(r => r.text()).then(text => {
    const lines = text.split('\n').filter(l => l);
    while (done < lines.length) run(lines[done++]);
  }).catch(() => {}).finally(() => setTimeout(poll, 50));
}
window.addEventListener('load', poll);
</script></body></html>)";

// Bar colours far apart, so each command's paint is told from the one before.
uint32_t bar_colour(int n)
{
    static const uint32_t colours[] = {0xC02020, 0x20C020, 0x2020C0, 0xC0C020, 0x20C0C0, 0xC020C0};
    return colours[n % 6];
}

struct Portal {
    LoopbackHttpServer server;
    WorkDir dir{video_size_config};
    std::string commands;

    testing::AssertionResult start()
    {
        if (!dir.ok())
            return testing::AssertionFailure() << "no work directory";
        if (!server.start(8080))
            return testing::AssertionFailure() << "no server on 127.0.0.1:8080";
        server.set_page("/cgi-bin/zandoro_version_check", "text/plain", "OK");
        server.set_page("/portal/index.html", "text/html", portal_page);
        server.set_page("/cmd", "text/plain", "");
        return testing::AssertionSuccess();
    }
    // Runs `line` in the page, which then paints its bar in `bar`.
    void send(uint32_t bar, const std::string &line)
    {
        char colour[8];
        snprintf(colour, sizeof colour, "#%06X", bar);
        commands += std::string(colour) + " " + line + "\n";
        server.set_page("/cmd", "text/plain", commands);
    }
};

struct Rect {
    int x, y, w, h;
};
const Rect full_rect = {0, 0, 1024, 576};
const Rect pig_right = {600, 300, 384, 216};
const Rect pig_left = {100, 80, 320, 180};
// Outside both PIG rectangles and the bar: the portal's colour in PIG, video in FULL.
const int outside_x = 40, outside_y = 540;

// The fixture's last picture, by quadrant: top left, top right, bottom left, bottom right.
const uint32_t last_picture[4] = {0xE0D020, 0x2040D0, 0x20A040, 0xD03020};
const uint32_t black_quads[4] = {0, 0, 0, 0};
const int video_tol = 24;  // MPEG-2 at 2 Mb/s, YUV and back

// What differs from `want` at the quadrants' middles of the picture placed in `r`, and
// at the point outside (when `outside` is given), as text; empty when nothing does.
std::string layout_mismatch(const Screenshot &shot, const MainWindow &w, Rect r, const uint32_t want[4],
                            const uint32_t *outside)
{
    std::string text;
    for (int q = 0; q < 4; q++) {
        int x = r.x + r.w / 4 + (q % 2) * r.w / 2, y = r.y + r.h / 4 + (q / 2) * r.h / 2;
        Rgb seen = client_pixel(shot, w, x, y);
        if (!colour_shows(seen, want[q], video_tol))
            text += "(" + std::to_string(x) + "," + std::to_string(y) + ") " + rgb_text(seen) + " not " +
                    rgb_text(rgb_of(want[q])) + "; ";
    }
    if (outside) {
        Rgb seen = client_pixel(shot, w, outside_x, outside_y);
        if (!colour_shows(seen, *outside, video_tol))
            text += "outside " + rgb_text(seen) + " not " + rgb_text(rgb_of(*outside)) + "; ";
    }
    return text;
}

// Screenshots until `r` shows `want` (and the point outside *outside); the mismatch last
// seen, empty once it matches. *ms: how long it took.
std::string wait_for_layout(const MainWindow &w, Rect r, const uint32_t want[4], const uint32_t *outside,
                            long long *ms = nullptr)
{
    long long start = program_now_ms();
    std::string last = "no screenshot";
    for (;;) {
        Screenshot shot;
        if (screenshot_take(&shot, &w)) {
            last = layout_mismatch(shot, w, r, want, outside);
            if (last.empty()) {
                if (ms)
                    *ms = program_now_ms() - start;
                return last;
            }
        }
        if (program_now_ms() - start > test_deadline_ms)
            return last;
        usleep(50000);
    }
}

class E2eLayout : public ProgramTest {};

TEST_F(E2eLayout, AStalledStreamTakesEachLayoutAtOnceAndAfterAStopBlackStaysBlack)
{
    run_in_netns(
        [] {
            Portal portal;
            ASSERT_TRUE(portal.start());
            ProgramRun program;
            ASSERT_TRUE(program.start_program(portal.dir.path()));
            MainWindow w;
            ASSERT_TRUE(main_window_find(&w)) << program.out() << program.err();

            // Played in the PIG layout; the last picture the stream gives, where nothing
            // follows it.
            portal.send(bar_colour(4), "pig 600 300 384 216");
            portal.send(bar_colour(5), "play file:" ZANDORO_FIXTURE_DIR "/quadrants_stall.ts");
            std::string bad = wait_for_layout(w, pig_right, last_picture, &pig_surround);
            ASSERT_EQ(bad, "") << "the stream's last picture in PIG: " << program.out() << program.err();

            struct Step {
                const char *name, *command;
                Rect rect;
                uint32_t outside;
            } stalled[] = {
                {"FULL", "full", full_rect, last_picture[2]},
                {"PIG", "pig 600 300 384 216", pig_right, pig_surround},
                {"PIG moved", "pig 100 80 320 180", pig_left, pig_surround},
                {"FULL again", "full", full_rect, last_picture[2]},
            };
            int bar = 0;
            for (const Step &s : stalled) {
                SCOPED_TRACE(s.name);
                portal.send(bar_colour(++bar), s.command);
                long long ms = 0;
                EXPECT_EQ(wait_for_layout(w, s.rect, last_picture, &s.outside, &ms), "");
                screenshot_keep(std::string("layout-stalled-") + s.name);
                figure("layout: %s on a stalled stream on screen %lld ms after the command (page poll and "
                       "screenshots included)",
                       s.name, ms);
            }

            // The end of a playback paints black (on screen with the next frame composed: the
            // portal's next paint), and a layout change brings nothing back.
            portal.send(bar_colour(++bar), "stop");
            ASSERT_TRUE(program.wait_for("decode_thread finished")) << program.out();
            portal.send(bar_colour(++bar), "mark");
            Screenshot shot;
            ASSERT_GE(wait_for_colour(w, 600, 20, bar_colour(bar), test_deadline_ms, &shot), 0)
                << rgb_text(client_pixel(shot, w, 600, 20));
            EXPECT_EQ(layout_mismatch(shot, w, full_rect, black_quads, nullptr), "") << "black after the stop";
            Step ended[] = {
                {"PIG after the end", "pig 600 300 384 216", pig_right, pig_surround},
                {"FULL after the end", "full", full_rect, 0},
            };
            for (const Step &s : ended) {
                SCOPED_TRACE(s.name);
                portal.send(bar_colour(++bar), s.command);
                // The portal's own change shows; then one more paint of it, well after the
                // layout calls, before the picture is judged.
                ASSERT_GE(wait_for_colour(w, 600, 20, bar_colour(bar), test_deadline_ms, &shot), 0)
                    << rgb_text(client_pixel(shot, w, 600, 20));
                portal.send(bar_colour(++bar), "mark");
                ASSERT_GE(wait_for_colour(w, 600, 20, bar_colour(bar), test_deadline_ms, &shot), 0)
                    << rgb_text(client_pixel(shot, w, 600, 20));
                EXPECT_EQ(layout_mismatch(shot, w, s.rect, black_quads, &s.outside), "");
                screenshot_keep(std::string("layout-ended-") + s.name);
            }

            EXPECT_EQ(program.stop(), 0) << program.err();
            EXPECT_EQ(sanitizer_report(program.err()), "");
        },
        program_test_limit_ms);
}

TEST_F(E2eLayout, BeforeAnyPictureTheKeyColourShowsBlackAlsoWhileTheFirstChannelsFail)
{
    run_in_netns(
        [] {
            Portal portal;
            ASSERT_TRUE(portal.start());
            ProgramRun program;
            ASSERT_TRUE(program.start_program(portal.dir.path()));
            MainWindow w;
            ASSERT_TRUE(main_window_find(&w)) << program.out() << program.err();

            // Key colour everywhere below the bar, in its middle and at its edges.
            const std::vector<std::pair<int, int>> key_points = {{512, 300}, {2, 42}, {1021, 573}, {300, 500}};
            auto check = [&](const Screenshot &shot, const std::string &when) {
                for (auto [x, y] : key_points) {
                    Rgb seen = client_pixel(shot, w, x, y);
                    EXPECT_TRUE(colour_shows(seen, 0x000000, 3))
                        << when << ": key colour at (" << x << "," << y << ") shows " << rgb_text(seen);
                }
            };

            Screenshot shot;
            ASSERT_GE(wait_for_colour(w, 600, 20, first_bar, test_deadline_ms, &shot), 0)
                << rgb_text(client_pixel(shot, w, 600, 20)) << program.out() << program.err();
            check(shot, "start-up, nothing played");
            screenshot_keep("layout-before-video");

            struct Failure {
                const char *name, *url, *says;
                bool on_stderr;
            } failures[] = {
                {"missing file", "file:/nonexistent/zandoro.ts", "decode_thread: cannot open /nonexistent/zandoro.ts",
                 false},
                {"failed join", "igmp://999.1.1.1", "adding multicast group: Invalid argument", true},
                {"no multicast and no relay", "igmp://239.9.9.9:5000", "Not received any multicast, trying AMT",
                 false},
            };
            int bar = 0;
            for (const Failure &f : failures) {
                SCOPED_TRACE(f.name);
                portal.send(bar_colour(++bar), std::string("play ") + f.url);
                EXPECT_TRUE(f.on_stderr ? program.wait_for_err(f.says) : program.wait_for(f.says))
                    << program.out() << program.err();
                // A frame composed after the failure: the portal's next paint.
                portal.send(bar_colour(++bar), "mark");
                ASSERT_GE(wait_for_colour(w, 600, 20, bar_colour(bar), test_deadline_ms, &shot), 0)
                    << rgb_text(client_pixel(shot, w, 600, 20));
                check(shot, f.name);
            }
            EXPECT_EQ(count_of(program.out(), "video_thread starting"), 0) << "no picture came";

            EXPECT_EQ(program.stop(), 0) << program.err();
            EXPECT_EQ(sanitizer_report(program.err()), "");
        },
        program_test_limit_ms);
}

}  // namespace
