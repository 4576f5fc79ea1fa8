// Whole playbacks of live delivery through the real engine: the tests' own sender paces a
// stream written by ffmpeg (a steady 1 kHz sine under 25 fps MPEG-2) by its PCRs to a
// multicast group inside a network namespace, with a stall, with a clock slower or faster
// than ours, or looping a short clip; and the same clip looped as a file. SDL's disk audio
// driver records what the device callback hands over; the recording's growth is sampled
// against the wall clock, so every recorded sample has a wall time.
//
// Each case: the sound starts without a gap in its first 3 s, goes on to the end of the
// run (a stall's silence aside, and back within 2 s of the stall's end), and at the end
// the picture and the sound are with the master clock. With a sender clock off ours, the
// delay between what arrives and what plays stays where it was.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/time.h>
}

#include "engine/clock.h"
#include "engine/media_control.h"
#include "engine/playback.h"
#include "platform/winsock.h"
#include "tests/support/deadline.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/playback_harness.h"
#include "tests/support/ts_sender.h"

namespace {

const char group[] = "239.3.3.3";
const uint16_t port = 5000;
const double frame_bytes = 4;  // 16-bit stereo
const double rate = 48000;

struct LiveCase {
    const char *name;
    const char *fixture;
    bool file;           // played as "file:" instead of sent
    double factor;       // the sender's clock against ours
    double stall_at;     // stream seconds; < 0: none
    double stall_seconds;
    bool loop;
    bool mark_discontinuity;
    double run_seconds;  // from the first datagram (or from media_play for a file)
    bool steady_delay;   // the delay from arrival to playing must not walk
};

void PrintTo(const LiveCase &c, std::ostream *os) { *os << c.name; }

double now_s()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

struct Reading {
    double t;        // CLOCK_MONOTONIC seconds
    double picture;  // the shown picture's time minus the master clock when it was taken
    double sound;    // the audio clock minus the master clock
    double delay;    // stream time sent minus the master clock (a constant apart)
};

struct Growth {
    double t;
    long bytes;
};

struct Watched {
    double started = 0;     // first datagram sent, or media_play for a file
    double stall_from = 0;  // wall time of the stall's start and end
    double stall_to = 0;
    std::vector<double> shown;
    std::vector<Reading> readings;
    std::vector<Growth> growth;
    std::vector<int16_t> sound;  // up to the stop request
    bool stopped = false;
};

bool igmp_member(const char *addr)
{
    char word[16];
    snprintf(word, sizeof word, "%08X", inet_addr(addr));
    return read_file("/proc/net/igmp").find(word) != std::string::npos;
}

long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : 0;
}

// The clocks as the display and the audio thread see them, read without a lock; the
// median of many irons out a reading that mixes two moments.
bool read_clocks(const TsSender *sender, Reading *r)
{
    PlaybackState *state = current_playback;
    if (!state || !state->audio_codec || state->shown_time == 0)
        return false;
    int64_t now = av_gettime();
    double master = master_clock_now(state);
    r->t = now_s();
    r->picture = state->shown_pts - (master - (double)(now - state->shown_time) / 1000000.0);
    r->sound = audio_clock_now(state) - master;
    r->delay = sender ? ts_sender_stats(sender).stream_seconds.load() - master : 0;
    return true;
}

void play(const LiveCase &c, Watched *w)
{
    harness_media_start();
    ScratchDir dir("zandoro-live");
    std::string recording = dir.file("sound.raw");
    // The disk driver hands over a 1024-frame buffer (21.3 ms) after each wait of this long.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", recording.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "21", 1);

    std::string fixture = std::string(ZANDORO_FIXTURE_DIR) + "/" + c.fixture;
    TsSender *sender = nullptr;
    MediaControl->new_picture = 0;
    if (c.file) {
        media_play(("file:" + fixture).c_str());
        w->started = now_s();
    } else {
        char url[64];
        snprintf(url, sizeof url, "igmp://%s:%u", group, port);
        media_play(url);
        double give_up = now_s() + test_deadline_ms / 1000.0;
        while (!igmp_member(group) && now_s() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(igmp_member(group)) << "the playback never joined " << group;
        TsSenderConfig config;
        config.path = fixture;
        config.address = group;
        config.port = port;
        config.clock_factor = c.factor;
        config.stall_at = c.stall_at;
        config.stall_seconds = c.stall_seconds;
        config.loop = c.loop;
        config.mark_discontinuity = c.mark_discontinuity;
        std::string why;
        sender = ts_sender_start(config, &why);
        ASSERT_NE(sender, nullptr) << why;
        while (ts_sender_stats(sender).start_ns == 0 && !ts_sender_stats(sender).finished)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_NE(ts_sender_stats(sender).start_ns, 0) << "the sender gave up";
        w->started = ts_sender_stats(sender).start_ns / 1e9;
        w->stall_from = w->started + c.stall_at / c.factor;
        w->stall_to = w->stall_from + c.stall_seconds;
    }

    double next_look = 0;
    while (now_s() < w->started + c.run_seconds) {
        if (MediaControl->new_picture.exchange(0))
            w->shown.push_back(now_s());
        if (now_s() >= next_look) {
            Reading r;
            if (read_clocks(sender, &r))
                w->readings.push_back(r);
            w->growth.push_back({now_s(), file_size(recording)});
            next_look = now_s() + 0.05;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    long judged = file_size(recording);
    w->stopped = harness_stop_playback();
    ts_sender_stop(sender);
    setenv("SDL_AUDIODRIVER", "dummy", 1);

    std::string bytes = read_file(recording).substr(0, (size_t)judged);
    w->sound.resize(bytes.size() / 2);
    memcpy(w->sound.data(), bytes.data(), w->sound.size() * 2);
}

// Left-channel RMS of each block of `frames` sample frames.
std::vector<double> block_rms(const std::vector<int16_t> &stereo, size_t frames)
{
    std::vector<double> out;
    for (size_t first = 0; (first + frames) * 2 <= stereo.size(); first += frames) {
        double sum = 0;
        for (size_t i = first; i < first + frames; i++)
            sum += (double)stereo[2 * i] * stereo[2 * i];
        out.push_back(sqrt(sum / frames));
    }
    return out;
}

const double loud = 1000;  // the sine's RMS is about 2900

// Wall time at which the recording reached `frame`.
double wall_of(const Watched &w, double frame)
{
    double bytes = frame * frame_bytes;
    for (const Growth &g : w.growth)
        if (g.bytes >= bytes)
            return g.t;
    return w.growth.empty() ? 0 : w.growth.back().t;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

void check(const LiveCase &c, const Watched &w)
{
    // The device is fed to the end: the callback never holds its thread for long.
    double pause = 0;
    for (size_t i = 1; i < w.growth.size(); i++)
        if (w.growth[i].bytes == w.growth[i - 1].bytes && w.growth[i].bytes > 0) {
            size_t j = i;
            while (j < w.growth.size() && w.growth[j].bytes == w.growth[i - 1].bytes)
                j++;
            pause = std::max(pause, (j < w.growth.size() ? w.growth[j].t : w.growth.back().t) - w.growth[i - 1].t);
            i = j;
        }
    EXPECT_LT(pause, 1.0) << "seconds the recording stood still: the device callback was held";
    double grew = 0;
    for (size_t i = 1; i < w.growth.size(); i++)
        if (w.growth[i].bytes != w.growth[i - 1].bytes)
            grew = w.growth[i].t;
    EXPECT_GT(grew, w.started + c.run_seconds - 1.0)
        << "the recording stopped growing " << grew - w.started << " s into a run of " << c.run_seconds << " s";

    // 10 ms blocks: the first loud one starts the sound; no silent one in the next 3 s.
    std::vector<double> fine = block_rms(w.sound, 480);
    size_t first = 0;
    while (first < fine.size() && fine[first] <= loud)
        first++;
    ASSERT_LT(first, fine.size()) << "no sound at all; " << fine.size() / 100.0 << " s recorded";
    double sound_start = wall_of(w, first * 480.0) - w.started;
    int gaps = 0;
    std::string where;
    for (size_t i = first; i < std::min(fine.size(), first + 300); i++)
        if (fine[i] <= loud) {
            if (gaps++ < 12)
                where += " " + std::to_string((i - first) * 10) + "ms";
        }
    EXPECT_EQ(gaps, 0) << "silent 10 ms blocks in the first 3 s of sound, at" << where;

    // 100 ms blocks from the sound's start to the stop: silent only within the stall,
    // and loud again within 2 s of its end.
    std::vector<double> coarse = block_rms(w.sound, 4800);
    size_t from = first / 10 + 1;
    double last_silent = -1, first_silent = -1;
    int silent = 0;
    for (size_t i = from; i < coarse.size(); i++)
        if (coarse[i] <= loud) {
            double t = wall_of(w, (i + 1) * 4800.0);
            if (first_silent < 0)
                first_silent = wall_of(w, i * 4800.0);
            last_silent = t;
            silent++;
        }
    double recorded = coarse.size() * 0.1;
    printf("live %s: sound from %.2f s after the start; %d silent 10 ms blocks in its first 3 s; %d silent "
           "100 ms blocks after it (first at %.2f s, last ending at %.2f s); %.1f s recorded\n",
           c.name, sound_start, gaps, silent, first_silent < 0 ? -1 : first_silent - w.started,
           last_silent < 0 ? -1 : last_silent - w.started, recorded);
    EXPECT_GT(coarse.size(), from + 10) << "the recording ends at " << recorded << " s";
    if (c.stall_at >= 0) {
        if (silent > 0) {
            EXPECT_GE(first_silent, w.stall_from - 0.2) << "silent before the stall, s after the start: "
                                                         << first_silent - w.started;
            EXPECT_LE(last_silent, w.stall_to + 2.0)
                << "the sound came back " << last_silent - w.stall_to << " s after the stall's end";
        }
    } else {
        EXPECT_EQ(silent, 0) << "silent 100 ms blocks between the sound's start and the end, the first "
                             << first_silent - w.started << " s after the start, the last ending at "
                             << last_silent - w.started << " s";
    }

    // Pictures go on to the end.
    double end = w.started + c.run_seconds;
    long recent = std::count_if(w.shown.begin(), w.shown.end(), [&](double t) { return t > end - 2.0; });
    EXPECT_GE(recent, 25) << "pictures in the last 2 s";

    // In step at the end: over the last 2 s the picture and the sound are each with the
    // master clock.
    std::vector<double> picture, sound;
    for (const Reading &r : w.readings)
        if (r.t > end - 2.0) {
            picture.push_back(r.picture);
            sound.push_back(r.sound);
        }
    ASSERT_GT(picture.size(), 5u) << "clock readings in the last 2 s";
    printf("live %s: at the end, picture %+.3f s and sound %+.3f s from the master clock\n", c.name,
           median(picture), median(sound));
    EXPECT_NEAR(median(picture), 0.0, 0.1) << "picture minus master clock, s";
    EXPECT_NEAR(median(sound), 0.0, 0.1) << "sound minus master clock, s";

    // A sender clock off ours: what arrives and what plays keep their distance.
    if (c.steady_delay) {
        std::vector<double> early, late;
        for (const Reading &r : w.readings) {
            if (r.t > w.started + 5 && r.t < w.started + 8)
                early.push_back(r.delay);
            if (r.t > end - 3.0)
                late.push_back(r.delay);
        }
        ASSERT_GT(early.size(), 5u);
        ASSERT_GT(late.size(), 5u);
        double walk = median(late) - median(early);
        printf("live %s: delay from arrival to the master clock %.3f s at 5 to 8 s, %.3f s at the end\n", c.name,
               median(early), median(late));
        EXPECT_NEAR(walk, 0.0, 0.5) << "seconds the master clock fell behind (+) or ran ahead (-) of the stream";
    }
}

class LiveClock : public testing::TestWithParam<LiveCase> {};

TEST_P(LiveClock, SoundGoesOnInStepWithTheStream)
{
    NETNS_REQUIRE();
    const LiveCase c = GetParam();
    ChildRun run = netns_run(
        [c] {
            Watched w;
            play(c, &w);
            ASSERT_TRUE(w.stopped);
            check(c, w);
        },
        (int)(c.run_seconds * 1000) + 2 * test_deadline_ms);
    EXPECT_TRUE(child_ok(run));
    // What the run saw, also when it passed (ctest -V shows it).
    size_t from = 0;
    while (from < run.out.size()) {
        size_t end = run.out.find('\n', from);
        if (end == std::string::npos)
            end = run.out.size();
        if (run.out.compare(from, 5, "live ") == 0)
            printf("%s\n", run.out.substr(from, end - from).c_str());
        from = end + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Delivery, LiveClock,
    testing::Values(LiveCase{"OnTime", "live_tone_62s.ts", false, 1.0, -1, 0, false, false, 15, false},
                    LiveCase{"Stall1500ms", "live_tone_62s.ts", false, 1.0, 5.0, 1.5, false, false, 15, false},
                    LiveCase{"Stall5s", "live_tone_62s.ts", false, 1.0, 5.0, 5.0, false, false, 20, false},
                    LiveCase{"SenderSlow2Percent", "live_tone_62s.ts", false, 0.98, -1, 0, false, false, 58, true},
                    LiveCase{"SenderFast2Percent", "live_tone_62s.ts", false, 1.02, -1, 0, false, false, 58, true},
                    LiveCase{"ClipLooped", "live_clip_5s.ts", false, 1.0, -1, 0, true, false, 22, false},
                    LiveCase{"ClipLoopedFlagged", "live_clip_5s.ts", false, 1.0, -1, 0, true, true, 22, false},
                    LiveCase{"ClipLoopedAsFile", "live_clip_5s_x4.ts", true, 1.0, -1, 0, false, false, 18, false}),
    [](const testing::TestParamInfo<LiveCase> &info) { return info.param.name; });

}  // namespace
