// Colours as a viewer sees them where the X server has no video extension (Xvfb, like
// VNC and remote desktops), so SDL turns the overlay into RGB itself: the real program
// with a test portal of flat colours over a key-colour page that plays colour bars, read
// back from the screen. The portal's colours must show within 3 levels of what the page
// asks for, and the bars within 3 levels of ffmpeg's own decoding of the same stream:
// HD and SD streams that state their colour matrix, and one that states none.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/picture_scale.h"
#include "tests/support/files.h"
#include "tests/support/http_server.h"
#include "tests/support/program_run.h"

namespace {

struct Swatch {
    const char *css;
    Rgb want;
    int x, y;  // the middle of its 80 x 40 box on the page
};
const Swatch swatches[] = {
    {"#0a101e", {10, 16, 30}, 40, 20},     {"#ffffff", {255, 255, 255}, 120, 20},
    {"#38bdf8", {56, 189, 248}, 200, 20},  {"#e02814", {224, 40, 20}, 280, 20},
    {"#808080", {128, 128, 128}, 360, 20},
};

std::string portal_page(const std::string &stream)
{
    std::string boxes;
    for (const Swatch &s : swatches)
        boxes += "<div style='position:absolute;left:" + std::to_string(s.x - 40) + "px;top:0;width:80px;"
                 "height:40px;background:" + s.css + "'></div>";
    return "<!DOCTYPE html><html><head><title>colours</title></head>"
           "<body style='margin:0;background:#F048E0'>" + boxes +
           "<script>window.addEventListener('load', () => Zandoro.Media_Play('file:" + stream +
           "'));</script></body></html>";
}

std::string dec(Rgb c)
{
    return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

int distance(Rgb a, Rgb b)
{
    return std::max({abs(a.r - b.r), abs(a.g - b.g), abs(a.b - b.b)});
}

// A stream of colour bars: the fixture, or one ffmpeg writes for the test from smptebars
// at that size with `flags` (its encoder and colour description).
struct Stream {
    const char *name;
    int w, h;
    const char *flags;  // null: the fixture below
};
const char fixture_1080[] = "/h264_1080_mp2.ts";

std::string stream_name(const testing::TestParamInfo<Stream> &info)
{
    return info.param.name;
}

void PrintTo(const Stream &s, std::ostream *os)
{
    *os << s.name;
}

class E2eColour : public ProgramTest, public testing::WithParamInterface<Stream> {};

TEST_P(E2eColour, PortalColoursAndColourBarsShowAsAskedAndAsFfmpegDecodesThem)
{
    const Stream &stream = GetParam();
    const int sw = stream.w, sh = stream.h;
    ScratchDir scratch;
    std::string path = std::string(ZANDORO_FIXTURE_DIR) + fixture_1080;
    if (stream.flags) {
        path = scratch.file("bars.ts");
        x_command("ffmpeg -v error -nostdin -y -f lavfi -i smptebars=size=" + std::to_string(sw) + "x" +
                  std::to_string(sh) + ":rate=25 -t 2 " + stream.flags + " -f mpegts '" + path + "'");
    }
    // ffmpeg's RGB of the stream's first picture, from the matrix the stream states.
    std::string rgb = x_command("ffmpeg -v error -i '" + path + "' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
    ASSERT_EQ(rgb.size(), (size_t)sw * sh * 3) << "ffmpeg's decoding of " << path;
    auto ffmpeg_at = [&](int x, int y) {
        const uint8_t *p = (const uint8_t *)rgb.data() + ((size_t)y * sw + x) * 3;
        return Rgb{p[0], p[1], p[2]};
    };
    // Square samples, fitted into 1024 x 576.
    PictureRect pig = {0, 0, 1024, 576};
    PictureRect place = picture_layout(1024, 576, picture_aspect(sw, sh, AVRational{1, 1}), 0, pig);
    run_in_netns(
        [&] {
            LoopbackHttpServer server;
            ASSERT_TRUE(server.start(8080));
            server.set_page("/cgi-bin/zandoro_version_check", "text/plain", "OK");
            server.set_page("/portal/index.html", "text/html", portal_page(path));
            WorkDir dir(video_size_config);
            ASSERT_TRUE(dir.ok());
            ProgramRun program;
            ASSERT_TRUE(program.start_program(dir.path()));
            MainWindow w;
            ASSERT_TRUE(main_window_find(&w)) << program.out() << program.err();

            // The middles of the seven bars of the top two thirds, in the stream and on the
            // client area.
            std::vector<std::pair<int, int>> bars;
            for (int i = 0; i < 7; i++)
                bars.push_back({(2 * i + 1) * sw / 14, sh / 3});
            auto client_of = [&](std::pair<int, int> p) {
                return std::make_pair(place.x + p.first * place.w / sw, place.y + p.second * place.h / sh);
            };

            // Until the portal and the bars both show (yellow, the second bar, is unlike
            // anything the page or a black picture gives).
            Screenshot shot;
            bool up = false;
            long long end = program_now_ms() + 45000;
            while (!up && program_now_ms() < end) {
                main_window_update(&w);
                if (screenshot_take(&shot, &w)) {
                    auto [bx, by] = client_of(bars[1]);
                    Rgb yellow = client_pixel(shot, w, bx, by);
                    Rgb box = client_pixel(shot, w, swatches[1].x, swatches[1].y);
                    up = yellow.r > 120 && yellow.g > 120 && yellow.b < 60 && box.r > 200 && box.b > 200;
                }
                if (!up)
                    usleep(100000);
            }
            ASSERT_TRUE(up) << "no bars and portal: " << program.out() << program.err();
            usleep(300000);  // a later picture of the same bars
            ASSERT_TRUE(screenshot_take(&shot, &w));
            screenshot_keep(std::string("colours_") + stream.name);

            for (const Swatch &s : swatches) {
                Rgb seen = client_pixel(shot, w, s.x, s.y);
                figure("colour: portal %s asked %s, screen %s", s.css, dec(s.want).c_str(), dec(seen).c_str());
                EXPECT_LE(distance(seen, s.want), 3) << s.css << " shows as " << rgb_text(seen);
            }
            for (size_t i = 0; i < bars.size(); i++) {
                auto [cx, cy] = client_of(bars[i]);
                Rgb seen = client_pixel(shot, w, cx, cy);
                Rgb want = ffmpeg_at(bars[i].first, bars[i].second);
                figure("colour: %s bar %zu ffmpeg %s, screen %s", stream.name, i + 1, dec(want).c_str(),
                       dec(seen).c_str());
                EXPECT_LE(distance(seen, want), 3) << "bar " << i + 1 << " shows as " << rgb_text(seen)
                                                   << ", ffmpeg decodes " << rgb_text(want);
            }
            EXPECT_EQ(program.stop(), 0) << program.err();
        },
        program_test_limit_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, E2eColour,
    testing::Values(Stream{"Hd1080Unstated", 1920, 1080, nullptr},
                    Stream{"Hd720Bt709", 1280, 720,
                           "-c:v libx264 -preset veryfast -pix_fmt yuv420p -colorspace bt709 -color_primaries bt709 "
                           "-color_trc bt709"},
                    Stream{"Sd576Bt601", 720, 576,
                           "-c:v mpeg2video -b:v 4M -colorspace smpte170m -color_primaries smpte170m "
                           "-color_trc smpte170m"},
                    Stream{"Hd720Bt709FullRange", 1280, 720,
                           "-c:v libx264 -preset veryfast -pix_fmt yuvj420p -colorspace bt709 -color_primaries bt709 "
                           "-color_trc bt709 -color_range pc"}),
    stream_name);

}  // namespace
