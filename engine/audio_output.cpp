#include "engine/audio_output.h"

#include <SDL.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include "engine/clock.h"
#include "engine/playback.h"
#include "platform/crt.h"

enum {
    drift_warmup_chunks = 10,  // differences averaged before the first correction
    quit_silence_bytes = 1024,
    device_frames = 1024,
};

static const double drift_reset_seconds = 10.0;
// Sound this far off the clock after it has started (a stall, a clock that stepped) is
// placed on it again rather than pulled in by resampling.
static const double resync_seconds = 0.1;
// The resampling follows the averaged difference by this share of it per chunk, and never
// by more than audio_max_stretch of the chunk: a pitch change too small to hear.
static const double drift_gain = 0.05;
static const double audio_max_stretch = 0.04;

static_assert(2 * audio_chunk_max_bytes <= audio_buf_size, "a lengthened chunk must fit audio_buf");

// Asks the converter to stretch the next chunk of `chunk_frames` by `frames`.
static void audio_set_stretch(PlaybackState *state, int frames, int chunk_frames)
{
    if (!state->audio_swr || (frames == 0 && state->audio_stretch == 0))
        return;
    if (swr_set_compensation(state->audio_swr, frames, chunk_frames + frames) == 0)
        state->audio_stretch = frames;
}

// The chunk is placed on the clock: silence before it when it is early, its past part cut
// when it is late. Bytes of it to play.
static int32_t audio_place_chunk(PlaybackState *state, uint8_t *buffer, int32_t size, double diff)
{
    const int n = audio_out_frame_bytes;
    state->drift_count = 0;
    state->drift_sum = 0.0;
    audio_set_stretch(state, 0, size / n);
    if (diff >= 0) {
        state->audio_silence_bytes = (int32_t)llround(diff * audio_out_rate) * n;
        state->audio_synced = 1;
        return size;
    }
    int64_t skip = (int64_t)llround(-diff * audio_out_rate) * n;
    if (skip >= size)
        return 0;  // all of it is past: the next chunk is placed instead
    memmove(buffer, buffer + skip, (size_t)(size - skip));
    state->audio_synced = 1;
    return (int32_t)(size - skip);
}

int32_t audio_sync_adjust(PlaybackState *state, uint8_t *buffer, int32_t size)
{
    const int n = audio_out_frame_bytes;
    if (state->sync_mode == sync_audio)
        return size;

    // The chunk has just been decoded, so audio_clock is the time of its end and none of it
    // has been handed over yet: it is dated by its first sample.
    double chunk_start = audio_clock_now(state) - (double)size / audio_out_bytes_per_second;
    double diff = chunk_start - master_clock_now(state);
    // So far either way, the sound and the clock are on different time lines (a clock not
    // yet anchored on the stream, stamps that do not follow its PCRs): the chunk plays as
    // it is, since holding or cutting sound that far off would silence it. Sound far ahead
    // logs each chunk; sound far behind once, as it may last the whole playback.
    if (!(fabs(diff) < drift_reset_seconds)) {
        bool held = state->drift_count != 0 || state->drift_sum != 0.0;
        state->drift_count = 0;
        state->drift_sum = 0.0;
        state->audio_synced = 0;
        if (diff > 0 || held)
            printf("Resetting diff stuff\n");
        return size;
    }

    if (!state->audio_synced)
        return audio_place_chunk(state, buffer, size, diff);
    if (fabs(diff) > resync_seconds) {
        printf("Sound %.3f s off the clock: placed on it again\n", diff);
        return audio_place_chunk(state, buffer, size, diff);
    }

    state->drift_sum = diff + state->drift_coef * state->drift_sum;
    if (state->drift_count < drift_warmup_chunks) {
        state->drift_count++;
        return size;
    }
    double avg = (1.0 - state->drift_coef) * state->drift_sum;
    int frames = size / n;
    int stretch = 0;
    if (fabs(avg) >= state->drift_threshold) {
        // Early sound is lengthened, late sound shortened.
        double wanted = avg * drift_gain * audio_out_rate;
        double most = frames * audio_max_stretch;
        stretch = (int)lround(wanted > most ? most : wanted < -most ? -most : wanted);
    }
    // A compensation covers the frames it names and then ends, so it is asked for again
    // with every chunk while one is wanted.
    audio_set_stretch(state, stretch, frames);
    return size;
}

// Builds the converter for the frame's format unless the one held already fits it.
static bool audio_converter_ready(PlaybackState *state, const AVFrame *frame)
{
    if (state->audio_swr && frame->sample_rate == state->audio_swr_rate &&
        frame->format == state->audio_swr_format &&
        av_channel_layout_compare(&frame->ch_layout, &state->audio_swr_layout) == 0)
        return true;

    swr_free(&state->audio_swr);
    av_channel_layout_uninit(&state->audio_swr_layout);
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    SwrContext *swr = nullptr;
    // Takes the layouts as non-const in this FFmpeg, though it only reads them.
    AVChannelLayout *in_layout = const_cast<AVChannelLayout *>(&frame->ch_layout);
    if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_S16, audio_out_rate, in_layout,
                            (AVSampleFormat)frame->format, frame->sample_rate, 0, nullptr) < 0)
        return false;
    if (frame->ch_layout.nb_channels == 1) {
        // Mono plays each sample on both sides at full level (the default mix is 3 dB down).
        static const double both_sides[audio_out_channels] = {1.0, 1.0};
        swr_set_matrix(swr, both_sides, 1);
    }
    if (swr_init(swr) < 0 || av_channel_layout_copy(&state->audio_swr_layout, &frame->ch_layout) < 0) {
        swr_free(&swr);
        return false;
    }
    state->audio_swr = swr;
    state->audio_swr_rate = frame->sample_rate;
    state->audio_swr_format = frame->format;
    return true;
}

int32_t audio_convert_frame(PlaybackState *state, const AVFrame *frame, uint8_t *out)
{
    if (!audio_converter_ready(state, frame))
        return 0;
    uint8_t *planes[1] = {out};
    int frames = swr_convert(state->audio_swr, planes, audio_chunk_max_frames,
                             (const uint8_t **)frame->extended_data, frame->nb_samples);
    if (frames < 0)
        return 0;
    if (frames == audio_chunk_max_frames) {
        // Whatever did not fit is dropped: carried over, it would only grow with each frame.
        if (swr_init(state->audio_swr) < 0)
            swr_free(&state->audio_swr);  // built afresh for the next frame
    }
    return frames * audio_out_frame_bytes;
}

// The packet is used up (or failed): its payload goes back, the record is reset.
static void audio_packet_release(PlaybackState *state)
{
    if (!state->audio_pkt_data)
        return;
    av_free(state->audio_pkt_data);
    state->audio_pkt_data = nullptr;
    state->audio_pkt.data = nullptr;
    state->audio_pkt.size = 0;
    av_packet_unref(&state->audio_pkt);
}

int32_t audio_decode_next(PlaybackState *state, uint8_t *out)
{
    AVCodecContext *codec = state->audio_codec;
    const bool decoder_open = codec && avcodec_is_open(codec);
    AVFrame *frame = nullptr;
    for (;;) {
        // The decoder holds the packet in progress and gives one frame per call; the rest
        // of the packet stays with it for the next call. Nothing more (or a decode error,
        // after which the decoder has dropped the rest of the packet): the packet is done.
        if (state->audio_pkt_data && decoder_open) {
            if (!frame && !(frame = av_frame_alloc())) {
                fprintf(stderr, "Could not allocate audio frame!\n");
                exit(1);
            }
            if (avcodec_receive_frame(codec, frame) == 0) {
                int32_t size = audio_convert_frame(state, frame, out);
                state->audio_clock = state->audio_clock + (double)size / audio_out_bytes_per_second;
                if (size > 0) {
                    av_frame_free(&frame);
                    return size;
                }
                continue;  // nothing came of this frame: the next one
            }
        }
        av_frame_free(&frame);
        audio_packet_release(state);

        if (state->quit)
            return -1;
        int got = packet_queue_get(&state->audio_queue, &state->audio_pkt, 0);
        if (got < 0)
            return -1;
        if (got == 0) {
            if (decoder_open)
                avcodec_flush_buffers(codec);
            return 0;  // nothing to play yet: the device gets silence
        }

        state->audio_pkt_data = state->audio_pkt.data;
        if (state->audio_pkt.pts != AV_NOPTS_VALUE)
            state->audio_clock = (double)state->audio_pkt.pts / 90000.0;
        // An empty packet would start the decoder's draining; a refused one is dropped.
        if (!decoder_open || !state->audio_pkt.data || state->audio_pkt.size <= 0 ||
            avcodec_send_packet(codec, &state->audio_pkt) < 0)
            audio_packet_release(state);
    }
}

double audio_device_delay_of(const SDL_AudioSpec *granted)
{
    // The device's buffer is samples x channels x bytes a sample, played at freq frames a
    // second. Counted twice, as ffplay counts its hardware buffer: the one the callback is
    // filling and the one the device is playing (SDL's pulse backend asks the server to
    // hold two as well).
    int sample_bytes = (granted->format & 0xFF) / 8;
    int bytes = granted->samples * granted->channels * sample_bytes;
    int bytes_per_second = granted->freq * granted->channels * sample_bytes;
    if (bytes <= 0 || bytes_per_second <= 0)
        return 0.0;
    return 2.0 * bytes / bytes_per_second;
}

void os_audio_callback(void *user, uint8_t *stream, int len)
{
    PlaybackState *state = (PlaybackState *)user;
    memset(stream, 0, (size_t)len);
    // Every pass hands bytes over or leaves, so the callback returns within its period
    // whatever the queue holds.
    int filled = 0;
    while (filled < len) {
        int32_t silence = state->audio_silence_bytes;
        if (silence > 0) {
            int k = std::min(len - filled, (int)silence);
            state->audio_silence_bytes = silence - k;
            filled += k;
            continue;
        }
        if ((uint32_t)state->audio_buf_pos >= (uint32_t)state->audio_buf_len) {
            int32_t size = audio_decode_next(state, state->audio_buf);
            if (size == 0) {
                // Nothing has come: the rest is silence, and the sound that comes next is
                // placed on the clock afresh.
                state->audio_synced = 0;
                break;
            }
            if (size < 0) {
                memset(state->audio_buf, 0, quit_silence_bytes);
                state->audio_buf_len = quit_silence_bytes;
            } else {
                state->audio_buf_len = audio_sync_adjust(state, state->audio_buf, size);
            }
            state->audio_buf_pos = 0;
            continue;
        }
        int pos = state->audio_buf_pos;
        int k = std::min(len - filled, (int)state->audio_buf_len - pos);
        memcpy(stream + filled, state->audio_buf + pos, (size_t)k);
        state->audio_buf_pos = pos + k;
        filled += k;
    }
}

bool os_audio_setup(int32_t channels, int32_t rate, PlaybackState *state)
{
    printf("os_audio_setup(%d, %d, %p)\n", channels, rate, (void *)state);
    SDL_AudioSpec wanted;
    SDL_AudioSpec granted;
    memset(&wanted, 0, sizeof wanted);
    memset(&granted, 0, sizeof granted);
    wanted.freq = rate;
    wanted.format = AUDIO_S16LSB;
    wanted.channels = (Uint8)channels;
    wanted.silence = 0;
    wanted.samples = device_frames;
    wanted.callback = os_audio_callback;
    wanted.userdata = state;
    // No sound server or no card: the picture plays on without sound. SDL keeps its
    // last error, often the video's, and says nothing of its own when no audio driver
    // could be opened at SDL_Init: only what this call sets is its reason.
    SDL_ClearError();
    if (SDL_OpenAudio(&wanted, &granted) < 0) {
        const char *reason = SDL_GetError();
        const char *driver = getenv("SDL_AUDIODRIVER");
        if (reason && *reason)
            fprintf(stderr, "SDL_OpenAudioDevice: %s\n", reason);
        else if (driver && *driver)
            fprintf(stderr, "SDL_OpenAudioDevice: no audio driver could be opened (SDL_AUDIODRIVER=%s)\n", driver);
        else
            fprintf(stderr, "SDL_OpenAudioDevice: no audio driver could be opened\n");
        return false;
    }
    state->audio_device_delay = audio_device_delay_of(&granted);
    return true;
}

void os_audio_close()
{
    printf("os_audio_close()\n");
    SDL_CloseAudio();
    printf("os_audio_close() done\n");
}

void audio_release(PlaybackState *state)
{
    swr_free(&state->audio_swr);
    av_channel_layout_uninit(&state->audio_swr_layout);
}
