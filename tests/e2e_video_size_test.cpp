// The real program at video sizes odd and even, narrow and very wide, where the X server
// has no video extension (Xvfb), so SDL turns the overlay into RGB itself: a test portal
// of flat swatches over a key-colour page that plays the SD colour bars fixture. The
// swatches must show as the page asks, the bars as ffmpeg scales the same picture into
// the place the full-screen layout gives it, and the border around them black. Sizes the
// program cannot show end it with one line before any window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/picture_scale.h"
#include "tests/support/http_server.h"
#include "tests/support/program_run.h"

namespace {

struct Swatch {
    const char *css;
    Rgb want;
    int x, y;  // the middle of its 40 x 20 box on the page
};
const std::vector<Swatch> swatches = {
    {"#ffffff", {255, 255, 255}, 20, 10},
    {"#38bdf8", {56, 189, 248}, 60, 10},
    {"#e02814", {224, 40, 20}, 100, 10},
};

const char fixture_name[] = "/mpeg2_720x576_mp2.ts";
const int fixture_w = 720, fixture_h = 576;  // square samples

// With no swatches: all key colour.
std::string portal_page(bool with_swatches = true)
{
    std::string boxes;
    for (const Swatch &s : with_swatches ? swatches : std::vector<Swatch>{})
        boxes += "<div style='position:absolute;left:" + std::to_string(s.x - 20) + "px;top:0;width:40px;"
                 "height:20px;background:" + s.css + "'></div>";
    return "<!DOCTYPE html><html><head><title>sizes</title></head>"
           "<body style='margin:0;background:#F048E0;overflow:hidden'>" + boxes +
           "<script>window.addEventListener('load', () => Zandoro.Media_Play('file:" ZANDORO_FIXTURE_DIR +
           std::string(fixture_name) + "'));</script></body></html>";
}

int distance(Rgb a, Rgb b)
{
    return std::max({abs(a.r - b.r), abs(a.g - b.g), abs(a.b - b.b)});
}

struct Size {
    int w, h;
    const char *screen;  // Xvfb's, large enough for the whole client area
};

std::string size_name(const testing::TestParamInfo<Size> &info)
{
    return std::to_string(info.param.w) + "x" + std::to_string(info.param.h);
}

void PrintTo(const Size &s, std::ostream *os)
{
    *os << s.w << "x" << s.h;
}

// The client area; import cannot read one as wide as the widest here.
bool take(Screenshot *shot, const MainWindow &w)
{
    return screenshot_take_area(shot, w.x, w.y, w.width, w.height);
}

class E2eVideoSize : public ProgramTest, public testing::WithParamInterface<Size> {
protected:
    const char *screen() const override { return GetParam().screen; }
};

TEST_P(E2eVideoSize, PortalAndPictureShowAsFfmpegScalesThem)
{
    const int W = GetParam().w, H = GetParam().h;
    PictureRect pig = {0, 0, W, H};
    PictureRect place = picture_layout(W, H, picture_aspect(fixture_w, fixture_h, AVRational{1, 1}), 0, pig);
    ASSERT_GT(place.w, 0);

    // ffmpeg's RGB of the first picture scaled to the place's size.
    std::string fixture = std::string(ZANDORO_FIXTURE_DIR) + fixture_name;
    std::string rgb = x_command("ffmpeg -v error -i '" + fixture + "' -frames:v 1 -vf scale=" +
                                std::to_string(place.w) + ":" + std::to_string(place.h) +
                                ":flags=bicubic -f rawvideo -pix_fmt rgb24 -");
    ASSERT_EQ(rgb.size(), (size_t)place.w * place.h * 3) << "ffmpeg's scaling";
    auto ffmpeg_at = [&](int x, int y) {
        const uint8_t *p = (const uint8_t *)rgb.data() + ((size_t)y * place.w + x) * 3;
        return Rgb{p[0], p[1], p[2]};
    };
    // The middles of the seven bars, on three rows of their top two thirds: a picture
    // shown sheared moves them sideways row by row.
    std::vector<std::pair<int, int>> points;
    for (int row : {15, 35, 60})
        for (int i = 0; i < 7; i++)
            points.push_back({(2 * i + 1) * place.w / 14, row * place.h / 100});

    run_in_netns(
        [&] {
            LoopbackHttpServer server;
            ASSERT_TRUE(server.start(8080));
            server.set_page("/cgi-bin/zandoro_version_check", "text/plain", "OK");
            server.set_page("/portal/index.html", "text/html", portal_page());
            WorkDir dir("video_w:" + std::to_string(W) + "\nvideo_h:" + std::to_string(H) + "\n");
            ASSERT_TRUE(dir.ok());
            ProgramRun program;
            ASSERT_TRUE(program.start_program(dir.path()));
            MainWindow w;
            ASSERT_TRUE(main_window_find(&w)) << program.out() << program.err();

            // Until the first swatch and the yellow bar both show.
            Screenshot shot;
            bool up = false;
            auto [yx, yy] = points[1];
            long long end = program_now_ms() + 45000;
            while (!up && program_now_ms() < end) {
                main_window_update(&w);
                if (w.width >= W && w.height >= H && take(&shot, w)) {
                    Rgb yellow = client_pixel(shot, w, place.x + yx, place.y + yy);
                    Rgb box = client_pixel(shot, w, swatches[0].x, swatches[0].y);
                    up = yellow.r > 120 && yellow.g > 120 && yellow.b < 60 && box.r > 200 && box.b > 200;
                }
                if (!up)
                    usleep(100000);
            }
            ASSERT_TRUE(up) << "no bars and portal in a client area of " << w.width << "x" << w.height << ": "
                            << program.out() << program.err();
            usleep(300000);  // a later picture of the same bars
            ASSERT_TRUE(take(&shot, w));
            screenshot_keep("size_" + std::to_string(W) + "x" + std::to_string(H));

            for (const Swatch &s : swatches) {
                Rgb seen = client_pixel(shot, w, s.x, s.y);
                EXPECT_LE(distance(seen, s.want), 3) << s.css << " shows as " << rgb_text(seen);
            }
            int bad = 0;
            for (auto [px, py] : points) {
                Rgb seen = client_pixel(shot, w, place.x + px, place.y + py);
                Rgb want = ffmpeg_at(px, py);
                if (distance(seen, want) > 3 && bad++ < 8)
                    ADD_FAILURE() << "picture (" << px << "," << py << ") shows as " << rgb_text(seen)
                                  << ", ffmpeg scales it to " << rgb_text(want);
            }
            EXPECT_EQ(bad, 0) << "of " << points.size() << " points";
            // The border: left of the picture, and below it, and the last column and row.
            std::vector<std::pair<int, int>> border = {{W - 1, H - 1}};
            if (place.x > 0)
                border.push_back({place.x / 2, H * 2 / 3});
            if (place.y > 0)
                border.push_back({W / 2, place.y + place.h + (H - place.y - place.h) / 2});
            for (auto [bx, by] : border) {
                Rgb seen = client_pixel(shot, w, bx, by);
                EXPECT_LE(distance(seen, Rgb{0, 0, 0}), 3) << "border (" << bx << "," << by << ") shows as "
                                                           << rgb_text(seen);
            }
            EXPECT_EQ(program.stop(), 0) << program.err();
        },
        program_test_limit_ms);
}

// Sizes too small for the swatches, under a portal all of key colour: the program plays
// without failing, and the picture's one pixel shows ffmpeg's scaling of it, or
// the black output picture where the fitted width (its bit of value 2 cleared) leaves the
// picture no room. Before any video that pixel shows the key colour's chroma, not black.
class E2eTinyVideoSize : public ProgramTest, public testing::WithParamInterface<Size> {};

TEST_P(E2eTinyVideoSize, PlaysAndShowsThePictureOrBlack)
{
    const int W = GetParam().w, H = GetParam().h;
    PictureRect pig = {0, 0, W, H};
    PictureRect place = picture_layout(W, H, picture_aspect(fixture_w, fixture_h, AVRational{1, 1}), 0, pig);
    Rgb want = {0, 0, 0};
    if (place.w > 0) {
        // A single pixel: larger ones mix bars, which the 4:2:0 samples on their way to
        // the screen mix otherwise than ffmpeg's direct conversion does.
        ASSERT_EQ(place.w * place.h, 1);
        std::string rgb = x_command("ffmpeg -v error -i '" + std::string(ZANDORO_FIXTURE_DIR) + fixture_name +
                                    "' -frames:v 1 -vf scale=" + std::to_string(place.w) + ":" +
                                    std::to_string(place.h) + ":flags=bicubic -f rawvideo -pix_fmt rgb24 -");
        ASSERT_EQ(rgb.size(), (size_t)place.w * place.h * 3) << "ffmpeg's scaling";
        want = {(uint8_t)rgb[0], (uint8_t)rgb[1], (uint8_t)rgb[2]};
    }
    run_in_netns(
        [&] {
            LoopbackHttpServer server;
            ASSERT_TRUE(server.start(8080));
            server.set_page("/cgi-bin/zandoro_version_check", "text/plain", "OK");
            server.set_page("/portal/index.html", "text/html", portal_page(false));
            WorkDir dir("video_w:" + std::to_string(W) + "\nvideo_h:" + std::to_string(H) + "\n");
            ASSERT_TRUE(dir.ok());
            ProgramRun program;
            ASSERT_TRUE(program.start_program(dir.path()));
            MainWindow w;
            ASSERT_TRUE(main_window_find(&w)) << program.out() << program.err();
            ASSERT_TRUE(program.wait_for("display_thread starting")) << program.out() << program.err();

            Screenshot shot;
            Rgb seen = {-1, -1, -1};
            long long end = program_now_ms() + 20000;
            while (distance(seen, want) > 3 && program_now_ms() < end) {
                main_window_update(&w);
                if (take(&shot, w))
                    seen = client_pixel(shot, w, place.x, place.y);
                usleep(100000);
            }
            EXPECT_LE(distance(seen, want), 3) << "(" << place.x << "," << place.y << ") shows " << rgb_text(seen) << ", ffmpeg scales it to "
                                               << rgb_text(want);
            EXPECT_TRUE(program.running()) << program.err();
            EXPECT_EQ(program.stop(), 0) << program.err();
            EXPECT_EQ(sanitizer_report(program.err()), "");
        },
        program_test_limit_ms);
}

INSTANTIATE_TEST_SUITE_P(Sizes, E2eTinyVideoSize,
                         testing::Values(Size{1, 1, "1920x1080x24"}, Size{2, 1, "1920x1080x24"},
                                         Size{1, 3, "1920x1080x24"}, Size{2, 2, "1920x1080x24"}),
                         size_name);

INSTANTIATE_TEST_SUITE_P(Sizes, E2eVideoSize,
                         testing::Values(Size{1024, 576, "1920x1080x24"}, Size{1023, 576, "1920x1080x24"},
                                         Size{801, 450, "1920x1080x24"}, Size{800, 451, "1920x1080x24"},
                                         Size{333, 187, "1920x1080x24"}, Size{16382, 576, "16400x700x24"}),
                         size_name);

}  // namespace
