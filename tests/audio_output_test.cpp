// Audio output: the drift correction's decisions, and real MP2 frames (written by
// ffmpeg's mp2 muxer) decoded through the queue, the converter and the device callback,
// once through SDL's dummy audio driver.
#include <gtest/gtest.h>

#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <SDL.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
}

#include "engine/audio_output.h"
#include "engine/clock.h"
#include "engine/packet_queue.h"
#include "engine/playback.h"
#include "tests/support/capture.h"
#include "tests/support/deadline.h"

namespace {

using Frames = std::vector<std::vector<uint8_t>>;

const int32_t stereo_frame_bytes = 1152 * 4;  // one MPEG audio frame in the staging format

// A playback record with the audio fields as on_pmt leaves them.
struct Playback {
    PlaybackState *s;
    Playback() : s(new (av_mallocz(sizeof(PlaybackState))) PlaybackState())
    {
        s->drift_coef = audio_drift_coef;
        s->drift_threshold = audio_drift_threshold;
    }
    ~Playback()
    {
        audio_release(s);
        packet_queue_release(&s->audio_queue);
        avcodec_free_context(&s->audio_codec);
        av_free(s->audio_pkt_data);
        s->~PlaybackState();
        av_free(s);
    }
    void open_decoder()
    {
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
        s->audio_codec = avcodec_alloc_context3(codec);
        ASSERT_EQ(avcodec_open2(s->audio_codec, codec, nullptr), 0);
        packet_queue_init(&s->audio_queue);
        s->sync_mode = sync_audio;  // no correction unless a test asks for it
    }
    // Queues a payload as on_pes_packet does: its own buffer, zero padding behind it.
    void queue(const std::vector<uint8_t> &payload, int64_t pts)
    {
        uint8_t *data = (uint8_t *)av_mallocz(payload.size() + AV_INPUT_BUFFER_PADDING_SIZE);
        memcpy(data, payload.data(), payload.size());
        AVPacket packet;
        memset(&packet, 0, sizeof packet);
        packet.data = data;
        packet.size = (int)payload.size();
        packet.pts = pts;
        packet.dts = AV_NOPTS_VALUE;
        ASSERT_EQ(packet_queue_put(&s->audio_queue, &packet), 0);
    }
};

// Sets quit if a test stops making progress, so a hang fails instead of timing out.
class Watchdog {
  public:
    explicit Watchdog(PlaybackState *s, int seconds = test_deadline_ms / 1000)
        : thread_([this, s, seconds] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!cond_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; }))
                  s->quit = 1;
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cond_.notify_one();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool done_ = false;
    std::thread thread_;
};

// The MP2 frames of a fixture, one per element, as libavformat's parser splits them.
Frames mp2_frames(const char *name)
{
    Frames frames;
    std::string path = std::string(ZANDORO_FIXTURE_DIR) + "/" + name;
    AVFormatContext *format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0)
        return frames;
    AVPacket *packet = av_packet_alloc();
    while (av_read_frame(format, packet) >= 0) {
        frames.emplace_back(packet->data, packet->data + packet->size);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return frames;
}

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::vector<int16_t> as_samples(const uint8_t *bytes, int32_t size)
{
    std::vector<int16_t> samples((size_t)size / 2);
    memcpy(samples.data(), bytes, samples.size() * 2);
    return samples;
}

// Frequency of the left channel of interleaved stereo from its rising zero crossings,
// skipping the decoder's start-up.
double left_frequency(const std::vector<int16_t> &stereo)
{
    size_t frames = stereo.size() / 2;
    size_t start = 4800;
    int rising = 0;
    size_t first = 0, last = 0;
    for (size_t i = start + 1; i < frames; i++) {
        if (stereo[2 * (i - 1)] < 0 && stereo[2 * i] >= 0) {
            if (!rising)
                first = i;
            last = i;
            rising++;
        }
    }
    if (rising < 2)
        return 0;
    return (rising - 1) * 48000.0 / (double)(last - first);
}

double rms(const std::vector<int16_t> &samples)
{
    double sum = 0;
    for (int16_t v : samples)
        sum += (double)v * v;
    return samples.empty() ? 0 : sqrt(sum / samples.size());
}

// ---- Placing the sound on the clock and following it -------------------------------------------------------------------

// Puts the first sample of a chunk of `size` bytes `diff` seconds ahead of a PCR master
// clock at 1000 s: audio_clock is the chunk's end, as audio_decode_next leaves it, and
// the device holds `device` seconds before it.
void set_drift(PlaybackState *s, double diff, int32_t size = stereo_frame_bytes, double device = 0.0)
{
    s->sync_mode = sync_pcr;
    s->pcr_base = 1000.4 * 90000;
    s->pcr_time = av_gettime();
    s->audio_device_delay = device;
    s->audio_clock = 1000.0 + diff + device + (double)size / audio_out_bytes_per_second;
    s->audio_buf_len = 0;
    s->audio_buf_pos = 0;
}

// The master clock runs on between set-up and the call, shrinking the planned difference by
// that time. An attempt (set-up and call) is timed: its result may fall short of the plan by
// the frames of that time, and one slower than a band's narrowest margin is made again.
struct TimedAdjust {
    int32_t result;
    int32_t tolerance;  // bytes
    double seconds;
};

template <typename Attempt>
TimedAdjust timed_adjust(Attempt attempt)
{
    const double slack = 0.01;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(test_deadline_ms);
    for (;;) {
        int64_t start = av_gettime();
        int32_t result = attempt();
        double seconds = (double)(av_gettime() - start) / 1000000.0;
        if (seconds < slack || std::chrono::steady_clock::now() > give_up)
            return {result, 4 * ((int32_t)ceil(seconds * 48000) + 2), seconds};
    }
}

// Sound not yet placed on the clock (a start, or after the queue ran dry) is placed: an
// early chunk plays whole after silence that lasts until its first sample is due, a late
// one loses what is past. Dated by its first sample as the listener hears it, so the
// device's buffers count.
TEST(AudioSyncAdjust, SoundIsPlacedOnTheClockWithSilenceBeforeItOrItsPastCut)
{
    const int32_t big = 40000;  // 0.2083 s
    const double device = 2 * 1024 / 48000.0;
    struct Case {
        const char *what;
        double diff;  // the chunk's first sample minus the master clock, seconds
        double device;
        int32_t size;
        int32_t silence;  // bytes before the chunk
        int32_t played;   // bytes of the chunk
    } cases[] = {
        {"a start a second early waits in silence", 1.0, 0, stereo_frame_bytes, 48000 * 4, stereo_frame_bytes},
        {"the device's buffers are part of the wait", 1.0, device, stereo_frame_bytes,
         (int32_t)llround((1.0 - device) * 48000) * 4, stereo_frame_bytes},
        {"on time plays at once", 0.0, 0, stereo_frame_bytes, 0, stereo_frame_bytes},
        {"late loses what is past", -0.1, 0, big, 0, big - 4800 * 4},
        {"all of it past: nothing, the next chunk is placed", -0.5, 0, big, 0, 0},
    };
    static uint8_t buffer[audio_buf_size];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Playback p;
        TimedAdjust t = timed_adjust([&] {
            for (int32_t i = 0; i < c.size; i++)
                buffer[i] = (uint8_t)(i / 4);
            set_drift(p.s, c.diff - c.device, c.size, c.device);
            p.s->audio_synced = 0;
            p.s->audio_silence_bytes = 0;
            return audio_sync_adjust(p.s, buffer, c.size);
        });
        // The clock ran on during the attempt: the wait is shorter, or more is past.
        EXPECT_NEAR(p.s->audio_silence_bytes, c.silence, t.tolerance) << "set-up and call took " << t.seconds << " s";
        EXPECT_NEAR(t.result, c.played, t.tolerance);
        EXPECT_EQ(t.result % 4, 0);
        EXPECT_EQ(p.s->audio_synced, c.played > 0);
        int32_t cut = c.size - t.result;
        for (int32_t i = 0; i < t.result; i += 4)
            ASSERT_EQ(buffer[i], (uint8_t)((i + cut) / 4)) << "the chunk's own sound from its first due sample";
    }
}

// Placed sound more than a tenth of a second off the clock (a stall, a clock that stepped
// back to a late stream) is placed again, said once; nearer, a chunk always plays whole.
TEST(AudioSyncAdjust, PlacedSoundFarOffIsPlacedAgainAndNearPlaysWhole)
{
    const int32_t big = 40000;
    struct Case {
        double diff;
        int32_t silence;
        int32_t played;
        bool logged;
    } cases[] = {
        {0.5, 24000 * 4, big, true},
        {-0.15, 0, big - 7200 * 4, true},
        {0.09, 0, big, false},
        {-0.09, 0, big, false},
    };
    static uint8_t buffer[audio_buf_size];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.diff);
        Playback p;
        capture_stdout_begin();
        TimedAdjust t = timed_adjust([&] {
            set_drift(p.s, c.diff, big);
            p.s->audio_synced = 1;
            p.s->audio_silence_bytes = 0;
            return audio_sync_adjust(p.s, buffer, big);
        });
        std::string log = capture_stdout_end();
        EXPECT_NEAR(p.s->audio_silence_bytes, c.silence, t.tolerance);
        EXPECT_NEAR(t.result, c.played, t.tolerance);
        EXPECT_EQ(log.find("placed on it again") != std::string::npos, c.logged) << log;
    }
}

// Placed sound follows the clock by resampling what follows: the averaged difference
// (over about 20 chunks) sets the stretch of each chunk, a twentieth of it per chunk, at
// most 4 %, nothing within 5 ms; the chunk itself always plays whole and unchanged.
TEST(AudioSyncAdjust, PlacedSoundFollowsTheClockByResamplingAtMostFourPerCent)
{
    struct Case {
        const char *what;
        int32_t mode;
        double diff;
        int stretch;  // frames per 1152-frame chunk, before the clock's run during the calls
    } cases[] = {
        {"within 5 ms nothing changes", sync_pcr, 0.004, 0},
        {"early sound is lengthened", sync_pcr, 0.01, 22},
        {"late sound is shortened", sync_pcr, -0.01, -22},
        {"at most 4 per cent", sync_pcr, 0.09, 46},
        {"at most 4 per cent either way", sync_pcr, -0.09, -46},
        {"sound is the master", sync_audio, 0.05, 0},
    };
    static uint8_t buffer[audio_buf_size];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Playback p;
        // A converter as the first decoded frame makes it, so the stretch can be set.
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        ASSERT_EQ(swr_alloc_set_opts2(&p.s->audio_swr, &stereo, AV_SAMPLE_FMT_S16, 48000, &stereo,
                                      AV_SAMPLE_FMT_S16, 48000, 0, nullptr), 0);
        ASSERT_EQ(swr_init(p.s->audio_swr), 0);
        p.s->drift_coef = audio_drift_coef;
        p.s->drift_threshold = audio_drift_threshold;
        p.s->audio_synced = 1;
        // Ten chunks fill the average, the eleventh decides; each is dated afresh, so the
        // clock's run during the calls does not add up.
        int64_t start = av_gettime();
        for (int chunk = 0; chunk <= 10; chunk++) {
            memset(buffer, 0xAA, stereo_frame_bytes);
            set_drift(p.s, c.diff);
            p.s->sync_mode = (SyncMode)c.mode;
            ASSERT_EQ(audio_sync_adjust(p.s, buffer, stereo_frame_bytes), stereo_frame_bytes) << chunk;
            for (int32_t i = 0; i < stereo_frame_bytes; i++)
                ASSERT_EQ(buffer[i], 0xAA) << "the chunk itself is never touched";
        }
        double ran = (double)(av_gettime() - start) / 1000000.0;
        int slack = 1 + (int)ceil(ran * 0.05 * 48000);
        EXPECT_NEAR(p.s->audio_stretch, c.stretch, slack) << "the calls took " << ran << " s";
        EXPECT_EQ(p.s->audio_silence_bytes, 0);
    }
}

TEST(AudioSyncAdjust, SoundTenSecondsAheadResetsOnEveryChunkAndPlaysUnchanged)
{
    Playback p;
    static uint8_t buffer[audio_buf_size];
    p.s->drift_count = 20;
    p.s->drift_sum = 3.0;
    capture_stdout_begin();
    for (int chunk = 0; chunk < 3; chunk++) {
        set_drift(p.s, 10.5);  // half a second clear of the edge the running clock moves toward
        EXPECT_EQ(audio_sync_adjust(p.s, buffer, stereo_frame_bytes), stereo_frame_bytes);
        EXPECT_EQ(p.s->drift_count, 0);
        EXPECT_EQ(p.s->drift_sum, 0.0);
    }
    EXPECT_EQ(capture_stdout_end(), "Resetting diff stuff\nResetting diff stuff\nResetting diff stuff\n");
}

// A jump back in the stream's time, the 33-bit wrap, or a clock not anchored on the stream
// leaves the sound far behind: it plays on, and the filter starts afresh, logged once.
TEST(AudioSyncAdjust, SoundTenSecondsBehindResetsAndPlaysUnchanged)
{
    const double behind[] = {-10.01, -60.0, -(double)(1LL << 33) / 90000, -1.7e9};
    static uint8_t buffer[audio_buf_size];
    for (double diff : behind) {
        SCOPED_TRACE(diff);
        Playback p;
        p.s->drift_count = 20;
        p.s->drift_sum = -3.0;
        capture_stdout_begin();
        for (int chunk = 0; chunk < 3; chunk++) {
            set_drift(p.s, diff);
            EXPECT_EQ(audio_sync_adjust(p.s, buffer, stereo_frame_bytes), stereo_frame_bytes);
            EXPECT_EQ(p.s->drift_count, 0);
            EXPECT_EQ(p.s->drift_sum, 0.0);
        }
        EXPECT_EQ(capture_stdout_end(), "Resetting diff stuff\n");
        EXPECT_EQ(p.s->audio_synced, 0);
        // Back near the clock, the sound is placed on it afresh.
        set_drift(p.s, 0.5);
        EXPECT_EQ(audio_sync_adjust(p.s, buffer, stereo_frame_bytes), stereo_frame_bytes);
        EXPECT_EQ(p.s->audio_synced, 1);
        EXPECT_GT(p.s->audio_silence_bytes, 0);
    }
}

TEST(AudioDeviceDelay, TwoBuffersOfTheGrantedSpec)
{
    struct Case {
        int freq;
        Uint16 format;
        Uint8 channels;
        Uint16 samples;
        double expected;
    } cases[] = {
        {48000, AUDIO_S16LSB, 2, 512, 2 * 512 / 48000.0},  // SDL's pulse backend, 1024 asked
        {48000, AUDIO_S16LSB, 2, 1024, 2 * 1024 / 48000.0},
        {44100, AUDIO_U8, 1, 2048, 2 * 2048 / 44100.0},
        {0, AUDIO_S16LSB, 2, 1024, 0.0},
        {48000, AUDIO_S16LSB, 0, 1024, 0.0},
    };
    for (const Case &c : cases) {
        SDL_AudioSpec granted;
        memset(&granted, 0, sizeof granted);
        granted.freq = c.freq;
        granted.format = c.format;
        granted.channels = c.channels;
        granted.samples = c.samples;
        EXPECT_DOUBLE_EQ(audio_device_delay_of(&granted), c.expected) << c.freq << " Hz, " << c.samples;
    }
}

// ---- Decoding ---------------------------------------------------------------------------

struct Format {
    const char *file;
    int channels;
    int rate;
    double frequency;
};

class Conversion : public testing::TestWithParam<Format> {};

// Every stream comes out as 48 kHz stereo: the same length in time, the same pitch, and
// a mono stream at full level on both sides.
TEST_P(Conversion, DecodesToStereoAt48kHz)
{
    const Format &f = GetParam();
    Frames frames = mp2_frames(f.file);
    ASSERT_GT(frames.size(), 10u);
    Playback p;
    p.open_decoder();
    for (size_t i = 0; i < frames.size(); i++)
        p.queue(frames[i], (int64_t)(i * 1152 * 90000 / f.rate));
    Watchdog watchdog(p.s);

    std::vector<int16_t> out;
    static uint8_t buffer[audio_chunk_max_bytes];
    for (size_t i = 0; i < frames.size(); i++) {
        int32_t size = audio_decode_next(p.s, buffer);
        ASSERT_GT(size, 0) << "frame " << i;
        ASSERT_EQ(size % 4, 0);
        std::vector<int16_t> chunk = as_samples(buffer, size);
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    double seconds_in = frames.size() * 1152.0 / f.rate;
    double seconds_out = out.size() / 2 / 48000.0;
    EXPECT_NEAR(seconds_out, seconds_in, 0.005);
    EXPECT_NEAR(p.s->audio_clock, seconds_in, 0.005) << "last packet's PTS plus its frame";
    EXPECT_NEAR(left_frequency(out), f.frequency, f.frequency * 0.02);
    EXPECT_GT(rms(out), 1000.0);
    if (f.channels == 1) {
        for (size_t i = 0; i + 1 < out.size(); i += 2)
            ASSERT_EQ(out[i], out[i + 1]) << "frame " << i / 2;
    }
}

INSTANTIATE_TEST_SUITE_P(Mp2, Conversion,
                         testing::Values(Format{"tone_1000_stereo_48k.mp2", 2, 48000, 1000.0},
                                         Format{"tone_440_mono_48k.mp2", 1, 48000, 440.0},
                                         Format{"tone_500_mono_44k.mp2", 1, 44100, 500.0},
                                         Format{"tone_300_stereo_24k.mp2", 2, 24000, 300.0}));

TEST(AudioDecode, MonoPlaysEachSampleOnBothSidesAtFullLevel)
{
    // Against the decoder's own output: the duplicate is the sample, not a -3 dB mix.
    Frames frames = mp2_frames("tone_440_mono_48k.mp2");
    ASSERT_GT(frames.size(), 10u);
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
    AVCodecContext *reference = avcodec_alloc_context3(codec);
    ASSERT_EQ(avcodec_open2(reference, codec, nullptr), 0);

    Playback p;
    p.open_decoder();
    Watchdog watchdog(p.s);
    static uint8_t buffer[audio_chunk_max_bytes];
    AVFrame *frame = av_frame_alloc();
    AVPacket *packet = av_packet_alloc();
    for (size_t i = 0; i < 5; i++) {
        p.queue(frames[i], AV_NOPTS_VALUE);
        int32_t size = audio_decode_next(p.s, buffer);
        ASSERT_EQ(size, stereo_frame_bytes);

        ASSERT_EQ(av_new_packet(packet, (int)frames[i].size()), 0);
        memcpy(packet->data, frames[i].data(), frames[i].size());
        ASSERT_EQ(avcodec_send_packet(reference, packet), 0);
        av_packet_unref(packet);
        ASSERT_EQ(avcodec_receive_frame(reference, frame), 0);
        ASSERT_EQ(frame->ch_layout.nb_channels, 1);
        ASSERT_EQ(frame->nb_samples, 1152);
        std::vector<int16_t> out = as_samples(buffer, size);
        for (int j = 0; j < 1152; j++) {
            double v = frame->format == AV_SAMPLE_FMT_S16P || frame->format == AV_SAMPLE_FMT_S16
                           ? ((const int16_t *)frame->data[0])[j]
                           : ((const float *)frame->data[0])[j] * 32768.0;
            ASSERT_NEAR(out[2 * j], v, 1.0) << "frame " << i << " sample " << j;
            ASSERT_EQ(out[2 * j + 1], out[2 * j]);
        }
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&reference);
}

TEST(AudioDecode, OneFramePerCallFromAPacketOfSeveralAndTheClockRunsOnWithoutPts)
{
    Frames frames = mp2_frames("tone_1000_stereo_48k.mp2");
    ASSERT_GT(frames.size(), 10u);
    Playback p;
    p.open_decoder();
    p.queue(joined({frames[0], frames[1], frames[2]}), 90000 * 5);  // 5 s
    p.queue(joined({frames[3], frames[4]}), AV_NOPTS_VALUE);
    Watchdog watchdog(p.s);

    static uint8_t buffer[audio_chunk_max_bytes];
    const double frame_seconds = 1152 / 48000.0;
    for (int i = 1; i <= 5; i++) {
        EXPECT_EQ(audio_decode_next(p.s, buffer), stereo_frame_bytes) << "frame " << i;
        EXPECT_NEAR(p.s->audio_clock, 5.0 + i * frame_seconds, 1e-9) << "frame " << i;
        EXPECT_EQ(p.s->audio_queue.count, i <= 3 ? 1 : 0) << "frame " << i;
    }
    p.s->quit = 1;
    EXPECT_EQ(audio_decode_next(p.s, buffer), -1);
    EXPECT_EQ(p.s->audio_pkt_data, nullptr) << "the used-up packet was released";
}

TEST(AudioDecode, DecodeErrorDropsOnlyTheRestOfThatPacket)
{
    Frames frames = mp2_frames("tone_1000_stereo_48k.mp2");
    ASSERT_GT(frames.size(), 10u);
    std::vector<uint8_t> garbage(300, 0x55);  // no frame sync anywhere
    int level = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET);

    Playback p;
    p.open_decoder();
    const double frame_seconds = 1152 / 48000.0;
    p.queue(joined({frames[0], garbage, frames[1], frames[2]}), 90000 * 1);
    p.queue(joined({garbage, frames[3]}), 90000 * 2);  // fails at once: nothing of it plays
    p.queue(joined({frames[4], frames[5]}), 90000 * 3);
    Watchdog watchdog(p.s);

    static uint8_t buffer[audio_chunk_max_bytes];
    struct Step {
        double clock;
        int queued;
    } steps[] = {
        {1.0 + frame_seconds, 2},
        {3.0 + frame_seconds, 0},  // frames 1, 2 and the whole second packet are gone
        {3.0 + 2 * frame_seconds, 0},
    };
    for (const Step &step : steps) {
        EXPECT_EQ(audio_decode_next(p.s, buffer), stereo_frame_bytes);
        EXPECT_NEAR(p.s->audio_clock, step.clock, 1e-9);
        EXPECT_EQ(p.s->audio_queue.count, step.queued);
    }
    std::vector<int16_t> last = as_samples(buffer, stereo_frame_bytes);
    EXPECT_GT(rms(last), 1000.0) << "decoding goes on after the error";
    av_log_set_level(level);
}

TEST(AudioConvert, ChunkIsCappedAtHalfTheStagingBuffer)
{
    // No MPEG audio frame comes near the cap; a long PCM frame shows where it lies.
    Playback p;
    for (int round = 0; round < 2; round++) {
        AVFrame *frame = av_frame_alloc();
        frame->format = AV_SAMPLE_FMT_S16;
        frame->sample_rate = 48000;
        av_channel_layout_default(&frame->ch_layout, 1);
        frame->nb_samples = 50000;
        ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
        int16_t *samples = (int16_t *)frame->data[0];
        for (int i = 0; i < frame->nb_samples; i++)
            samples[i] = (int16_t)((i + round * 777) % 20011 - 10000);  // no repeat within a frame

        static uint8_t out[audio_buf_size];
        memset(out, 0xAA, sizeof out);
        int32_t size = audio_convert_frame(p.s, frame, out);
        EXPECT_EQ(size, audio_chunk_max_bytes) << "round " << round;
        EXPECT_EQ(out[audio_chunk_max_bytes], 0xAA) << "nothing written past the cap";
        std::vector<int16_t> stereo = as_samples(out, size);
        for (int i = 0; i < audio_chunk_max_frames; i++) {
            ASSERT_EQ(stereo[2 * i], samples[i]) << "round " << round << " frame " << i;
            ASSERT_EQ(stereo[2 * i + 1], samples[i]);
        }
        av_frame_free(&frame);
    }
}

// The stretch reaches the sound: decoded chunk after chunk of a tone that stays 20 ms early,
// each is lengthened by the 4 % cap, not only the first after the stretch was set.
TEST(AudioSyncAdjust, SoundThatStaysEarlyIsLengthenedChunkAfterChunk)
{
    Frames frames = mp2_frames("tone_1000_stereo_48k.mp2");
    ASSERT_GT(frames.size(), 40u);
    Playback p;
    p.open_decoder();
    p.s->sync_mode = sync_pcr;
    p.s->audio_synced = 1;
    for (size_t i = 0; i < 40; i++)
        p.queue(frames[i], (int64_t)llround((1000.0 + i * 1152 / 48000.0) * 90000));
    int32_t late_frames = 0;
    for (int chunk = 0; chunk < 40; chunk++) {
        int32_t size = audio_decode_next(p.s, p.s->audio_buf);
        ASSERT_GT(size, 0) << chunk;
        // The master clock stands 20 ms behind the chunk's first sample.
        double first = p.s->audio_clock - (double)size / audio_out_bytes_per_second;
        p.s->pcr_base = (first - 0.02 + 0.4) * 90000;
        p.s->pcr_time = av_gettime();
        ASSERT_EQ(audio_sync_adjust(p.s, p.s->audio_buf, size), size);
        if (chunk >= 15)
            late_frames += size / 4;
    }
    // 25 chunks of 1152 frames, each 46 longer (the resampler holds back a few frames).
    EXPECT_NEAR(late_frames, 25 * (1152 + 46), 60);
}

// ---- Device callback --------------------------------------------------------------------

TEST(AudioCallback, DeliversTheDecodedToneInDeviceBuffers)
{
    Frames frames = mp2_frames("tone_1000_stereo_48k.mp2");
    ASSERT_GT(frames.size(), 10u);
    Playback p;
    p.open_decoder();
    for (size_t i = 0; i < frames.size(); i++)
        p.queue(frames[i], (int64_t)(i * 1152 * 90000 / 48000));
    Watchdog watchdog(p.s);

    const int device_bytes = 4096;
    size_t callbacks = frames.size() * stereo_frame_bytes / device_bytes;
    std::vector<int16_t> out;
    uint8_t device[device_bytes];
    for (size_t i = 0; i < callbacks; i++) {
        memset(device, 0xAA, sizeof device);
        os_audio_callback(p.s, device, device_bytes);
        std::vector<int16_t> chunk = as_samples(device, device_bytes);
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    ASSERT_EQ(p.s->quit, 0) << "the callback never waited for packets that were queued";
    EXPECT_NEAR(left_frequency(out), 1000.0, 20.0);
    EXPECT_GT(rms(out), 1000.0);
}

TEST(AudioCallback, QuittingRefillsWith1024BytesOfSilence)
{
    Frames frames = mp2_frames("tone_1000_stereo_48k.mp2");
    ASSERT_GT(frames.size(), 10u);
    Playback p;
    p.open_decoder();
    p.queue(frames[0], 0);
    p.queue(frames[1], AV_NOPTS_VALUE);
    p.s->quit = 1;
    // Also through the queue's own test of the running playback.
    current_playback = p.s;

    uint8_t device[4096 + 1];
    memset(device, 0xAA, sizeof device);
    os_audio_callback(p.s, device, 4096);
    for (int i = 0; i < 4096; i++)
        ASSERT_EQ(device[i], 0) << i;
    EXPECT_EQ(device[4096], 0xAA);
    EXPECT_EQ(p.s->audio_buf_len, 1024);
    EXPECT_EQ(p.s->audio_buf_pos, 1024);
    EXPECT_EQ(p.s->audio_queue.count, 2) << "a quitting playback leaves its packets queued";
    current_playback = nullptr;
}

// With nothing queued the callback hands silence and returns at once: SDL's audio thread
// never waits in it. Sound that comes afterwards is placed on the clock afresh: silence
// until its first sample is due, then the tone without a gap.
TEST(AudioCallback, AnEmptyQueueGivesSilenceAtOnceAndLaterSoundStartsWhenDue)
{
    Frames frames = mp2_frames("tone_1000_stereo_48k.mp2");
    ASSERT_GT(frames.size(), 40u);
    Playback p;
    p.open_decoder();
    const int device_bytes = 4096;
    uint8_t device[device_bytes];

    for (int i = 0; i < 3; i++) {
        memset(device, 0xAA, sizeof device);
        os_audio_callback(p.s, device, device_bytes);
        for (uint8_t b : device)
            ASSERT_EQ(b, 0);
    }
    EXPECT_EQ(p.s->quit, 0);
    EXPECT_EQ(p.s->audio_synced, 0);

    // The decoder's own lead-in: the first sample that sounds in the first frame.
    size_t lead_in = 0;
    {
        Playback plain;
        plain.open_decoder();
        plain.queue(frames[0], 0);
        int32_t size = audio_decode_next(plain.s, plain.s->audio_buf);
        ASSERT_GT(size, 0);
        std::vector<int16_t> first = as_samples(plain.s->audio_buf, size);
        while (lead_in < first.size() / 2 && first[2 * lead_in] == 0 && first[2 * lead_in + 1] == 0)
            lead_in++;
    }

    // The first frame is due 0.2 s after the moment the clock is first read (PTS 1000.2 s
    // against a PCR clock at 1000 s). The device takes each buffer as the clock reaches it,
    // as a real one does: the clock stands at what was handed over before.
    p.s->sync_mode = sync_pcr;
    p.s->audio_device_delay = 0.0;
    for (size_t i = 0; i < 40; i++)
        p.queue(frames[i], (int64_t)llround((1000.2 + i * 1152 / 48000.0) * 90000));
    p.s->pcr_base = 1000.4 * 90000;
    std::vector<int16_t> out;
    int64_t ran = 0;  // how long the clock ran during the first call, microseconds
    for (int i = 0; i < 20; i++) {
        int64_t before = av_gettime();
        p.s->pcr_time = before - (int64_t)i * device_bytes * 1000000 / audio_out_bytes_per_second;
        os_audio_callback(p.s, device, device_bytes);
        if (i == 0)
            ran = av_gettime() - before;
        std::vector<int16_t> chunk = as_samples(device, device_bytes);
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    size_t first_sound = 0;
    while (first_sound < out.size() / 2 && out[2 * first_sound] == 0 && out[2 * first_sound + 1] == 0)
        first_sound++;
    double waited = (double)(first_sound - lead_in) / 48000.0;
    EXPECT_LE(waited, 0.2 + 0.0001) << "silence before the first sample; the decoder's lead-in " << lead_in;
    EXPECT_GE(waited, 0.2 - (double)ran / 1000000.0 - 0.0001) << "the clock ran " << ran << " us first";
    // From there on the tone goes on: no stretch of silence in it (the decoder's own
    // first samples may be quiet for a few frames).
    size_t longest = 0, run = 0;
    for (size_t i = first_sound + 480; i < out.size() / 2; i++) {
        run = out[2 * i] == 0 && out[2 * i + 1] == 0 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    EXPECT_LT(longest, 4u) << "frames of silence in a row inside the tone";
    EXPECT_EQ(p.s->audio_synced, 1);
}

// ---- The device ------------------------------------------------------------------------

TEST(AudioDevice, PlaysTheQueueThroughSdlDummyDriver)
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    Frames frames = mp2_frames("tone_1000_stereo_48k.mp2");
    ASSERT_GT(frames.size(), 10u);
    Playback p;
    p.open_decoder();
    for (size_t i = 0; i < frames.size(); i++)
        p.queue(frames[i], (int64_t)(i * 1152 * 90000 / 48000));
    double end = frames.size() * 1152 / 48000.0;

    capture_stdout_begin();
    os_audio_setup(2, 48000, p.s);
    SDL_PauseAudio(0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(test_deadline_ms);
    while (p.s->audio_clock < end - 1e-6 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    double reached = p.s->audio_clock;
    p.s->quit = 1;
    os_audio_close();
    std::string log = capture_stdout_end();

    EXPECT_NEAR(reached, end, 1e-6) << "every queued frame was decoded by the device thread";
    EXPECT_DOUBLE_EQ(p.s->audio_device_delay, 2 * 1024 / 48000.0) << "two buffers as the dummy driver grants them";
    EXPECT_EQ(p.s->audio_queue.count, 0);
    char expected[128];
    snprintf(expected, sizeof expected, "os_audio_setup(2, 48000, %p)\nos_audio_close()\nos_audio_close() done\n",
             (void *)p.s);
    EXPECT_EQ(log, expected);
}

// No sound server or card: SDL's reason on standard error and a refusal to the caller.
// The playback's teardown closes the device as ever, and the next playback's call looks
// for a driver afresh.
TEST(AudioDevice, ARefusedDeviceIsReportedAndTriedAgainNextTime)
{
    Playback p;
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    capture_stderr_begin();
    bool opened = os_audio_setup(2, 48000, p.s);
    std::string err = capture_stderr_end();
    EXPECT_FALSE(opened);
    EXPECT_EQ(err.rfind("SDL_OpenAudioDevice: ", 0), 0u) << err;
    os_audio_close();

    setenv("SDL_AUDIODRIVER", "dummy", 1);
    capture_stderr_begin();
    opened = os_audio_setup(2, 48000, p.s);
    err = capture_stderr_end();
    EXPECT_TRUE(opened);
    EXPECT_EQ(err, "");
    p.s->quit = 1;
    os_audio_close();
}

}  // namespace
