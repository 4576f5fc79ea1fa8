// The cost of scaling one 1920 x 1080 picture into the output picture, run by hand
// (figures go to docs/benchmarks.md):
//
//   scale_bench [ROUNDS]
//
// picture_scale_to_output as display_thread calls it, on one pinned core, for a slot of
// random samples that states no colours (shown as it is), BT.709, BT.709 in full range
// and BT.601 in full range (each converted to BT.601 video range, the overlay's), into an
// output picture of 1024 x 576 (the default) and of 1920 x 1080.
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "engine/media_control.h"
#include "engine/picture_scale.h"
#include "engine/playback.h"
#include "shell/config.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figure {
    double median_ms, p95_ms;
};

Figure time_scale(int rounds, PlaybackState *state)
{
    std::vector<double> ms;
    picture_scale_to_output(state);  // the scaler is made once, before the clock runs
    for (int i = 0; i < rounds; i++) {
        Clock::time_point t0 = Clock::now();
        picture_scale_to_output(state);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 95 / 100]};
}

}  // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 500;
    const int src_w = 1920, src_h = 1080;

    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    sched_setaffinity(0, sizeof one, &one);

    MediaControl = new MediaControlBlock();
    PlaybackState *state = new PlaybackState();
    AVCodecContext *codec = avcodec_alloc_context3(nullptr);
    codec->width = src_w;
    codec->height = src_h;
    codec->sample_aspect_ratio = AVRational{1, 1};
    state->video_codec = codec;
    PictureSlot &slot = state->pictures[0];
    slot.frame = picture_alloc_yuv420(src_w, src_h);
    slot.width = src_w;
    slot.height = src_h;
    if (!slot.frame)
        return 1;
    std::mt19937 random(1);
    for (int p = 0; p < 3; p++) {
        int rows = p ? src_h / 2 : src_h;
        for (int i = 0; i < slot.frame->linesize[p] * rows; i++)
            slot.frame->data[p][i] = (uint8_t)(16 + random() % 220);
    }

    struct Colours {
        const char *name;
        AVColorSpace matrix;
        AVColorRange range;
    } colours[] = {
        {"no colours stated (as before)", AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED},
        {"BT.601 stated, video range", AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG},
        {"BT.709, video range", AVCOL_SPC_BT709, AVCOL_RANGE_MPEG},
        {"BT.709, full range", AVCOL_SPC_BT709, AVCOL_RANGE_JPEG},
        {"BT.601, full range", AVCOL_SPC_SMPTE170M, AVCOL_RANGE_JPEG},
    };
    config_defaults();
    for (int out : {576, 1080}) {
        PlayerConfig.video_w = out * 16 / 9;
        PlayerConfig.video_h = out;
        OutputPicture = picture_alloc_yuv420(PlayerConfig.video_w, PlayerConfig.video_h);
        ScaledPicture = picture_alloc_yuv420(PlayerConfig.video_w, PlayerConfig.video_h);
        if (!OutputPicture || !ScaledPicture)
            return 1;
        MediaControl->pig_w = PlayerConfig.video_w;
        MediaControl->pig_h = PlayerConfig.video_h;
        printf("1920 x 1080 into %d x %d, %d rounds\n", PlayerConfig.video_w, PlayerConfig.video_h, rounds);
        for (const Colours &c : colours) {
            slot.frame->colorspace = c.matrix;
            slot.frame->color_range = c.range;
            MediaControl->rebuild_scaler = 1;
            Figure f = time_scale(rounds, state);
            printf("  %-32s %7.3f ms median %7.3f ms p95\n", c.name, f.median_ms, f.p95_ms);
        }
        picture_free(&OutputPicture);
        picture_free(&ScaledPicture);
    }
    return 0;
}
