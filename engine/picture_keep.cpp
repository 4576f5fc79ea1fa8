#include "engine/picture_keep.h"

#include <pthread.h>
#include <string.h>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "engine/media_control.h"
#include "engine/picture_scale.h"
#include "config/player_config.h"

static pthread_mutex_t output_lock = PTHREAD_MUTEX_INITIALIZER;

// Under output_lock. A picture of its own: the ring's slot is refilled by video_thread
// as soon as display_thread has let it go.
static AVFrame *kept;
static int kept_w, kept_h;
static double kept_aspect;

static void keep_copy(const AVFrame *frame, int w, int h, double aspect)
{
    if (kept && (kept_w != w || kept_h != h))
        picture_free(&kept);
    if (!kept)
        kept = picture_alloc_yuv420(w, h);
    if (!kept)
        return;  // out of memory: only the next layout change waits for a picture
    av_image_copy(kept->data, kept->linesize, (const uint8_t **)frame->data, frame->linesize, AV_PIX_FMT_YUV420P,
                  w, h);
    // What the scaler may read besides the pixels.
    kept->color_range = frame->color_range;
    kept->colorspace = frame->colorspace;
    kept->color_primaries = frame->color_primaries;
    kept->color_trc = frame->color_trc;
    kept->chroma_location = frame->chroma_location;
    kept->sample_aspect_ratio = frame->sample_aspect_ratio;
    kept_w = w;
    kept_h = h;
    kept_aspect = aspect;
}

void picture_keep_show(const AVFrame *frame, int w, int h, double aspect)
{
    pthread_mutex_lock(&output_lock);
    if (picture_scale_frame(frame, w, h, aspect))
        keep_copy(frame, w, h, aspect);
    pthread_mutex_unlock(&output_lock);
}

bool picture_keep_relayout()
{
    if (!MediaControl || !MediaControl->rebuild_scaler)
        return false;
    bool done = false;
    pthread_mutex_lock(&output_lock);
    // Read again: display_thread may have shown a new picture in the new layout meanwhile.
    if (kept && MediaControl->rebuild_scaler) {
        done = picture_scale_frame(kept, kept_w, kept_h, kept_aspect);
        // Also when the new layout leaves no room for the picture (no scaler made).
        MediaControl->rebuild_scaler = 0;
    }
    pthread_mutex_unlock(&output_lock);
    return done;
}

void picture_keep_black()
{
    pthread_mutex_lock(&output_lock);
    picture_free(&kept);
    AVFrame *picture = OutputPicture;
    int h = PlayerConfig.video_h;
    // Whole planes, also the last chroma column and row of an odd size.
    memset(picture->data[0], 0, (size_t)picture->linesize[0] * h);
    memset(picture->data[1], 0x80, (size_t)picture->linesize[1] * ((h + 1) / 2));
    memset(picture->data[2], 0x80, (size_t)picture->linesize[2] * ((h + 1) / 2));
    pthread_mutex_unlock(&output_lock);
}

bool picture_keep_has_picture()
{
    pthread_mutex_lock(&output_lock);
    bool has = kept != nullptr;
    pthread_mutex_unlock(&output_lock);
    return has;
}
