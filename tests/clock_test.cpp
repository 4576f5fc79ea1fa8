// The playback clocks against wall time: the PCR clock with and without a PCR, the
// demuxer's time line and its anchor, which on live input follows the arrivals, the master clock in each sync mode, and
// the audio clock's look-back over the sound not yet heard.
#include <functional>
#include <gtest/gtest.h>

#include <new>
#include <string>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/time.h>
}

#include "engine/clock.h"
#include "engine/playback.h"
#include "input/ts_demux.h"
#include "input/ts_register.h"
#include "tests/support/capture.h"
#include "tests/support/ts_packets.h"

namespace {


struct StateHolder {
    PlaybackState *state;
    StateHolder() : state(new (av_mallocz(sizeof(PlaybackState))) PlaybackState()) {}
    ~StateHolder()
    {
        state->~PlaybackState();
        av_free(state);
    }
};

// The clocks run with wall time. Read between t0 and t1, a clock that stood at `at_now` at
// the moment `now` lies between that value moved on to t0 and to t1 (1 ms for rounding),
// however long the reading thread was held up.
::testing::AssertionResult reads_running(const std::function<double()> &clock, double at_now, int64_t now)
{
    int64_t t0 = av_gettime();
    double got = clock();
    int64_t t1 = av_gettime();
    double lo = at_now + (t0 - now) / 1e6 - 0.001;
    double hi = at_now + (t1 - now) / 1e6 + 0.001;
    if (got >= lo && got <= hi)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "read " << got << ", expected between " << lo << " and " << hi;
}

TEST(PcrClock, RunsFromTheFirstPcrOrElseFromTheShownPicture)
{
    StateHolder h;
    PlaybackState *s = h.state;
    int64_t now = av_gettime();
    s->shown_pts = 50.0;
    s->shown_time = now - 1000000;
    EXPECT_TRUE(reads_running([&] { return pcr_clock_now(s); }, 51.0, now)) << "no PCR yet: the shown-picture clock";

    s->pcr_base = 100.0 * 90000;
    s->pcr_time = now - 2000000;
    EXPECT_TRUE(reads_running([&] { return pcr_clock_now(s); }, 100.0 + 2.0 - 0.4, now)) << "0.4 s behind the PCR time";

    // No PCR and no picture: the clock is the absolute wall time.
    StateHolder bare;
    EXPECT_TRUE(reads_running([&] { return pcr_clock_now(bare.state); }, now / 1e6, now));
}

// A demuxer with the anchor's PID 0x100 and another PID 0x101 registered.
struct DemuxHolder {
    TsDemux *demux;
    explicit DemuxHolder(bool live)
    {
        capture_stdout_begin();
        demux = ts_demux_create();
        ts_register_pid(demux, 0x100, kind_none);
        ts_register_pid(demux, 0x101, kind_none);
        capture_stdout_end();
        demux->live = live;
    }
    ~DemuxHolder() { ts_demux_free(demux); }
};

// Every PCR is placed on one continuous time line: a step that no clock makes (back by
// any amount, forward by more than 0.5 s, the discontinuity_indicator) continues the line
// by the step before it, said once; the 33-bit wrap and ordinary steps just go on. The
// anchor stays the first PCR at the time it came. Here as from a file: all at one moment.
TEST(PcrTimeLine, StepsNoClockMakesContinueTheLine)
{
    const int64_t wrap = 1LL << 33;
    struct Step {
        const char *what;
        int pid;
        int64_t pcr;  // 90 kHz, as sent
        bool discontinuity;
        int64_t line;  // on the time line
        bool said;
    } steps[] = {
        {"the first PCR anchors", 0x100, 100 * 90000, false, 100 * 90000, false},
        {"the next one follows it", 0x100, 100 * 90000 + 3600, false, 100 * 90000 + 3600, false},
        {"another PID's PCR is not the anchor's", 0x101, 500 * 90000, false, 100 * 90000 + 3600, false},
        {"0.4 s forward", 0x100, 100 * 90000 + 3600 + 36000, false, 100 * 90000 + 39600, false},
        {"a 5 s loop back: on by the last step, a tenth at most", 0x100, 95 * 90000 + 39600, false, 9048600, true},
        {"on from there", 0x100, 95 * 90000 + 43200, false, 9052200, false},
        {"a tenth of a second back", 0x100, 95 * 90000 + 34200, false, 9055800, true},
        {"0.6 s forward", 0x100, 95 * 90000 + 88200, false, 9059400, true},
        {"the indicator with an ordinary step", 0x100, 95 * 90000 + 91800, true, 9063000, true},
        {"just before the 33-bit wrap", 0x100, wrap - 1800, false, 9066600, true},
        {"across the wrap", 0x100, 1800, false, 9070200, false},
        {"and on from there", 0x100, 5400, false, 9073800, false},
    };
    DemuxHolder h(false);
    const int64_t when = 1000000000;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        capture_stdout_begin();
        ts_note_pcr(h.demux, step.pid, (uint64_t)step.pcr, step.discontinuity, when);
        std::string log = capture_stdout_end();
        EXPECT_EQ(h.demux->last_pcr_line, step.line);
        EXPECT_EQ(log.find("time line continued") != std::string::npos, step.said) << log;
        EXPECT_EQ(h.demux->first_pcr, 100u * 90000);
        EXPECT_EQ(h.demux->first_pcr_time, when) << "a file's clock keeps its pace";
        // A stamp of this line lands beside the PCR on the line, the wrap included.
        if (step.pid == 0x100)
            EXPECT_EQ(ts_stamp_on_line(h.demux, 0x102, (step.pcr + 54000) % wrap), h.demux->last_pcr_line + 54000);
    }
}

// On live input the anchor follows the PCRs' arrivals: a sender 2 % slow or fast is
// followed within 2 s of its drift, jitter is averaged out, and a PCR more than 0.2 s late
// (a stall) moves the clock back to it at once, said once.
TEST(PcrTimeLine, LiveClockFollowsTheArrivals)
{
    struct Case {
        const char *what;
        double rate;        // stream seconds per wall second
        double stall_at;    // stream seconds; delivery held up from there
        double stall_for;   // wall seconds
        double jitter;      // seconds added to every other arrival
        double lag_at_end;  // where the stream arrives minus where the anchor says, at 60 s
        double tolerance;
        bool said;
    } cases[] = {
        {"on time", 1.0, -1, 0, 0, 0, 0.001, false},
        {"jitter is averaged", 1.0, -1, 0, 0.03, -0.015, 0.005, false},
        {"2 % slow", 0.98, -1, 0, 0, 0.04, 0.01, false},
        {"2 % fast", 1.02, -1, 0, 0, -0.04, 0.01, false},
        {"a 1.5 s stall", 1.0, 5, 1.5, 0, 0, 0.001, true},
        {"a 0.1 s stall is followed gently", 1.0, 5, 0.1, 0, 0, 0.01, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DemuxHolder h(true);
        const int64_t t0 = 1000000000;
        std::string log;
        int64_t arrival = 0;
        uint64_t pcr = 0;
        for (int i = 0; i <= 1500; i++) {  // a PCR every 40 ms of stream time, 60 s
            double stream = i * 0.04;
            double wall = stream / c.rate + (c.stall_at >= 0 && stream >= c.stall_at ? c.stall_for : 0) +
                          (i % 2 ? c.jitter : 0);
            arrival = t0 + (int64_t)llround(wall * 1e6);
            pcr = 900000 + (uint64_t)i * 3600;
            capture_stdout_begin();
            ts_note_pcr(h.demux, 0x100, pcr, false, arrival);
            log += capture_stdout_end();
        }
        // Where the anchor puts the last PCR against when it came.
        double predicted = (double)h.demux->first_pcr_time + (double)(pcr - h.demux->first_pcr) * 100.0 / 9.0;
        EXPECT_NEAR((arrival - predicted) / 1e6, c.lag_at_end, c.tolerance);
        EXPECT_EQ(log.find("late: clock restarted at the stream") != std::string::npos, c.said) << log;
    }
}

// Through the packet loop: the discontinuity_indicator of a packet of the anchor's PID
// without a PCR makes the next PCR start a new line; a PES begun before a new line keeps
// the old line's offset for its stamps.
TEST(PcrTimeLine, IndicatorAndStampsThroughThePacketLoop)
{
    DemuxHolder h(false);
    StateHolder state;
    state.state->demux = h.demux;
    int cc = 0;
    auto feed = [&](TsBytes packet) {
        capture_stdout_begin();
        ts_process_packets(packet.data(), (int32_t)packet.size(), state.state);
        return capture_stdout_end();
    };
    feed(ts_packet(0x100, cc++, true, TsBytes(100, 0), 50 * 90000));
    feed(ts_packet(0x100, cc++, false, TsBytes(100, 0), 50 * 90000 + 3600));
    // PID 0x101 starts a unit on the old line.
    feed(ts_packet(0x101, 0, true, TsBytes(100, 0)));
    TsBytes flagged = ts_packet(0x100, cc++, false, TsBytes(100, 0));
    flagged[5] |= 0x80;  // discontinuity_indicator, no PCR
    EXPECT_EQ(feed(flagged), "");
    std::string log = feed(ts_packet(0x100, cc++, false, TsBytes(100, 0), 50 * 90000 + 7200));
    EXPECT_NE(log.find("PCR jumps by 0.040 s: time line continued"), std::string::npos) << log;
    EXPECT_EQ(h.demux->last_pcr_line, 50 * 90000 + 7200);
    // A second new line, 20 s back, in a packet that starts a unit of the anchor's PID.
    log = feed(ts_packet(0x100, cc++, true, TsBytes(100, 0), 30 * 90000));
    EXPECT_NE(log.find("PCR jumps by -20.080 s: time line continued"), std::string::npos) << log;
    EXPECT_EQ(h.demux->last_pcr_line, 50 * 90000 + 10800);
    EXPECT_EQ(ts_stamp_on_line(h.demux, 0x101, 50 * 90000 + 9000), 50 * 90000 + 9000) << "begun on the old line";
    EXPECT_EQ(ts_stamp_on_line(h.demux, 0x100, 30 * 90000 + 9000), 50 * 90000 + 19800) << "on the new line";
}

TEST(AudioClock, LooksBackOverStagedBytesAndWhatTheDeviceHolds)
{
    StateHolder h;
    PlaybackState *s = h.state;
    s->audio_clock = 10.0;
    EXPECT_DOUBLE_EQ(audio_clock_now(s), 10.0);
    s->audio_buf_len = 19200 + 4096;  // 0.1 s of 48 kHz stereo still to hand over
    s->audio_buf_pos = 4096;
    EXPECT_DOUBLE_EQ(audio_clock_now(s), 9.9);
    s->audio_device_delay = 2 * 512 / 48000.0;  // two device buffers of 512 frames
    EXPECT_DOUBLE_EQ(audio_clock_now(s), 9.9 - 2 * 512 / 48000.0);
}

TEST(MasterClock, FollowsTheSyncMode)
{
    StateHolder h;
    PlaybackState *s = h.state;
    int64_t now = av_gettime();
    s->audio_clock = 7.0;
    s->shown_pts = 20.0;
    s->shown_time = now - 500000;
    s->pcr_base = 300.0 * 90000;
    s->pcr_time = now - 1000000;

    struct Case {
        int32_t mode;
        double expected;  // at `now`
        bool running;     // with wall time
    } cases[] = {
        {sync_audio, 7.0, false},
        {sync_video, 20.5, true},  // the picture clock even though a PCR exists
        {sync_pcr, 300.0 + 1.0 - 0.4, true},
        {3, now / 1e6, true},
        {-1, now / 1e6, true},
    };
    for (const Case &c : cases) {
        s->sync_mode = (SyncMode)c.mode;
        if (c.running)
            EXPECT_TRUE(reads_running([&] { return master_clock_now(s); }, c.expected, now)) << "mode " << c.mode;
        else
            EXPECT_DOUBLE_EQ(master_clock_now(s), c.expected) << "mode " << c.mode;
    }
}

}  // namespace
