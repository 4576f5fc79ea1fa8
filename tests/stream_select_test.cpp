// Stream selection from PMT descriptions and the intake of PES packets: on_pmt is fed
// hand-built PmtInfo lists (as the demuxer makes them: the PIDs a section introduced, and
// all the PIDs it names)
// and opens real decoders, threads and SDL's dummy audio device; on_pes_packet is fed
// hand-built PES packets.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/time.h>
}

#include "engine/audio_output.h"
#include "engine/playback.h"
#include "engine/stream_select.h"
#include "tests/support/capture.h"
#include "tests/support/playback_harness.h"

namespace {

// Checks the names table for every stream type from 0 to 32, both read directly and through
// stream_type_name, then checks that any value beyond the table, negative or at either end of int,
// is named "Unknown".
TEST(StreamTypeNames, TheTableAndEverythingBeyondIt)
{
    // Only indices 0 to 15 are given here; the rest start as null pointers and are filled by the
    // loop below before anything is compared.
    const char *want[33] = {"Reserved", "MPEG-1 Video", "MPEG-2 Video", "MPEG-1 Audio", "Unknown",
                            "Private Sections", "PES Private Data", "MHEG", "Unknown", "Unknown",
                            "ISO 13818-6 type A", "ISO 13818-6 type B", "ISO 13818-6 type C",
                            "ISO 13818-6 type D", "Unknown", "AAC Audio"};
    // Types 16 to 32 are all "Unknown" except 27, which is the only named entry past 15.
    for (int t = 16; t <= 32; t++)
        want[t] = t == 27 ? "H.264 Video" : "Unknown";
    for (int t = 0; t <= 32; t++) {
        EXPECT_STREQ(stream_type_names[t], want[t]) << t;
        EXPECT_STREQ(stream_type_name(t), want[t]) << t;
    }
    for (int t : {33, 36, 0x80, 255, -1, INT_MAX, INT_MIN})
        EXPECT_STREQ(stream_type_name(t), "Unknown") << t;
}

// One stream as a PMT lists it; `language` is copied into the stream's record, and "" means no
// language.
struct Es {
    int pid;
    int stream_type;
    const char *language;
};

// A demuxer holding only the records the tests register, as ts_parse_pmt leaves them.
struct Programme {
    // calloc zeroes the demuxer, so every PID starts without a record, program_count is 0 (no PAT)
    // and clock_pid is 0.
    TsDemux *demux = (TsDemux *)calloc(1, sizeof(TsDemux));
    ~Programme() { ts_demux_free(demux); }

    // The programmes of a PAT: {program_number, PMT PID}.
    void pat(const std::vector<std::pair<int, int>> &programs)
    {
        // The count is reset first, so a second call replaces the programme list rather than
        // adding to it.
        demux->program_count = 0;
        for (const auto &p : programs)
            demux->programs[demux->program_count++] = {p.first, p.second};
    }

    // A PMT section of `number` naming `streams`: those without a record are registered
    // now and listed as new, as the demuxer does.
    PmtInfo *pmt(int version, int pcr_pid, const std::vector<Es> &streams, int number = 1)
    {
        // The section starts zeroed, with no new streams and named_count 0. pmt_pid is 0x1000 +
        // number, so programme 2 gets 4098, which matches the PAT entries the tests pass and the
        // "Playing programme" line they expect.
        PmtInfo *info = (PmtInfo *)calloc(1, sizeof(PmtInfo));
        info->version = version;
        info->pcr_pid = pcr_pid;
        info->program_number = number;
        info->pmt_pid = 0x1000 + number;
        // `tail` appends each new stream at the end of the list, so the new streams keep the order
        // of the section.
        TsPidStream **tail = &info->streams;
        for (const Es &es : streams) {
            // A PID seen in an earlier section keeps its first record, including its type and
            // language, and is not listed as new again. Examples are repeated sections and the TV
            // section that names the radio's PID.
            TsPidStream *s = demux->pids[es.pid];
            if (!s) {
                s = (TsPidStream *)calloc(1, sizeof(TsPidStream));
                s->pid = es.pid;
                // 0xFF is outside the 0 to 15 range of the 4-bit continuity counter, so no counter
                // value can match it.
                s->last_cc = 0xFF;
                s->kind = kind_pes;
                s->stream_type = es.stream_type;
                // Copying one byte less than the buffer leaves its last byte at the zero calloc
                // gave it, so a language that is too long is still terminated.
                strncpy(s->language, es.language, sizeof s->language - 1);
                demux->pids[es.pid] = s;
                *tail = s;
                tail = &s->next;
            }
            // Every stream the section names goes in `named`, new or not. This gives on_pmt both
            // lists the demuxer would make.
            info->named[info->named_count++] = s;
        }
        return info;
    }

    // A PID counts as taken only when its record sends payloads to on_pes_packet with this
    // playback as the user pointer. A PID without a record is not taken.
    bool takes(int pid, PlaybackState *state) const
    {
        const TsPidStream *s = demux->pids[pid];
        return s && s->payload_callback == on_pes_packet && s->payload_user == state;
    }
};

// Whatever on_pmt prints to stdout becomes the log that the tests search.
std::string run_on_pmt(Programme &programme, PmtInfo *pmt, PlaybackState *state)
{
    capture_stdout_begin();
    on_pmt(programme.demux, pmt, state);
    return capture_stdout_end();
}

bool has(const std::string &log, const std::string &line)
{
    return log.find(line) != std::string::npos;
}

// The log less the lines the video threads print as they start: those come when the new
// threads get to run, which may be after the capture that started them has ended.
std::string without_thread_starts(std::string log)
{
    // Each removal searches again from the start, because erasing moves the text that follows.
    for (const char *line : {"video_thread starting\n", "display_thread starting\n"})
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line))
            log.erase(at, strlen(line));
    return log;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // The search resumes one byte past the start of each match, so overlapping occurrences are
    // counted too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// In the second case the H.264 stream has the higher PID but comes first in the section, and it is
// chosen. The order of the section decides, not the PID value.
TEST(OnPmt, TheFirstVideoStreamIsChosenAndItsPathStarted)
{
    struct Case {
        std::vector<Es> streams;
        int want_pid;
        AVCodecID want_codec;
    } cases[] = {
        {{{0x100, 2, ""}, {0x101, 27, ""}}, 0x100, AV_CODEC_ID_MPEG2VIDEO},
        {{{0x1FF, 27, ""}, {0x100, 2, ""}}, 0x1FF, AV_CODEC_ID_H264},
    };
    for (const Case &c : cases) {
        Programme programme;
        PlaybackState *state = harness_playback_create();
        // The flag is reset for each case and checked only at the end, after
        // harness_playback_free, because the video thread may not have run by the time on_pmt
        // returns.
        video_started = 0;
        // av_gettime gives microseconds. frame_timer is compared in seconds (before / 1e6), and
        // shown_time is compared in microseconds.
        int64_t before = av_gettime();
        std::string log = run_on_pmt(programme, programme.pmt(4, 0x100, c.streams), state);
        // In both cases the second listed stream is the video stream that is not chosen.
        int other = c.streams[1].pid;

        EXPECT_EQ(state->video_pid, c.want_pid);
        EXPECT_EQ(state->audio_pid, 0);
        EXPECT_TRUE(programme.takes(c.want_pid, state));
        EXPECT_FALSE(programme.takes(other, state)) << "the second video stream is only logged";
        AVCodecContext *codec = state->video_codec;
        ASSERT_TRUE(codec);
        EXPECT_EQ(codec->codec_id, c.want_codec);
        EXPECT_TRUE(avcodec_is_open(codec));
        EXPECT_EQ(codec->get_buffer2, decoder_get_buffer_tagged);
        EXPECT_EQ(codec->thread_count, 1);
        EXPECT_NEAR(state->frame_timer, before / 1e6, 1.0);
        EXPECT_DOUBLE_EQ(state->last_frame_delay, 0.04);
        EXPECT_GE(state->shown_time, before);
        EXPECT_TRUE(state->video_queue.mutex.load());
        EXPECT_TRUE(state->video_thread_joinable);
        EXPECT_TRUE(state->display_thread_joinable);
        EXPECT_EQ(state->last_pmt_version, 4);
        // With no PAT registered there is a single programme, so no PCR PID is pinned.
        EXPECT_EQ(programme.demux->clock_pid, 0) << "one programme: the first PCR of any PID, as ever";

        char line[80];
        for (const Es &es : c.streams) {
            // This is the line the engine logs for each stream of a new version, whether it plays
            // or not.
            snprintf(line, sizeof line, " PID = %d, type = %d (%s)\n", es.pid, es.stream_type,
                     stream_type_name(es.stream_type));
            EXPECT_TRUE(has(log, line)) << line << "in:\n" << log;
        }
        harness_playback_free(state);
        EXPECT_TRUE(video_started);
    }
}

// Case 1 shows that "nar" in lower case is not the mark, and that a type 4 stream can be chosen.
// Case 3 shows that only the exact "NAR" is excluded: "NA" is chosen after two marked streams.
TEST(OnPmt, TheFirstAudioStreamNotMarkedNarIsChosen)
{
    struct Case {
        std::vector<Es> streams;
        int want_pid;
    } cases[] = {
        {{{0x200, 3, "NAR"}, {0x201, 4, "nar"}}, 0x201},
        {{{0x200, 3, ""}, {0x201, 3, "eng"}}, 0x200},
        {{{0x200, 4, "NAR"}, {0x201, 3, "NAR"}, {0x202, 3, "NA"}}, 0x202},
    };
    for (const Case &c : cases) {
        Programme programme;
        PlaybackState *state = harness_playback_create();
        std::string log = run_on_pmt(programme, programme.pmt(0, 0x200, c.streams), state);

        EXPECT_EQ(state->audio_pid, c.want_pid);
        EXPECT_EQ(state->video_pid, 0);
        for (const Es &es : c.streams)
            EXPECT_EQ(programme.takes(es.pid, state), es.pid == c.want_pid) << es.pid;
        ASSERT_TRUE(state->audio_codec);
        // MP3 is the codec for both type 3 and type 4, since case 1 chooses a type 4 stream.
        EXPECT_EQ(state->audio_codec->codec_id, AV_CODEC_ID_MP3);
        EXPECT_EQ(state->audio_codec->ch_layout.nb_channels, 2);
        EXPECT_EQ(state->audio_codec->sample_rate, 48000);
        EXPECT_DOUBLE_EQ(state->drift_coef, audio_drift_coef);
        EXPECT_DOUBLE_EQ(state->drift_threshold, audio_drift_threshold);
        EXPECT_EQ(state->audio_synced, 0);
        EXPECT_EQ(state->drift_count, 0);
        EXPECT_EQ(state->audio_buf_len, 0);
        EXPECT_TRUE(state->audio_queue.mutex.load());
        // With no video stream neither the video thread nor the display thread is started.
        EXPECT_FALSE(state->video_thread_id.load());
        EXPECT_FALSE(state->video_thread_joinable);
        EXPECT_TRUE(has(log, "os_audio_setup(2, 48000, ")) << log;
        // Only case 1 has a type 4 second stream: PID 513 (0x201) is logged as Unknown, even
        // though it is the stream chosen.
        if (c.streams[1].stream_type == 4) {
            EXPECT_TRUE(has(log, " PID = 513, type = 4 (Unknown)\n")) << log;
        }
        harness_playback_free(state);
    }
}

// Without a device nothing would drain the audio queue, and its back-pressure would stop
// the input, pictures and all: the stream stays chosen, its packets are not taken.
TEST(OnPmt, ARefusedSoundDeviceLeavesTheAudioStreamUntakenAndTheVideoPlaying)
{
    Programme programme;
    PlaybackState *state = harness_playback_create();
    // A driver name that does not exist makes the device open fail. The dummy driver is set back
    // afterwards, so the tests that follow get a device again.
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    capture_stderr_begin();
    std::string log = run_on_pmt(programme, programme.pmt(0, 0x100, {{0x100, 2, ""}, {0x101, 3, "eng"}}), state);
    std::string err = capture_stderr_end();
    setenv("SDL_AUDIODRIVER", "dummy", 1);

    // rfind with position 0 checks that stderr begins with this prefix.
    EXPECT_EQ(err.rfind("SDL_OpenAudioDevice: ", 0), 0u) << err;
    EXPECT_TRUE(has(log, "os_audio_setup(2, 48000, ")) << log;
    // The audio role stays filled even though the device failed, which is why the later version at
    // 590 does not pick another sound.
    EXPECT_EQ(state->audio_pid, 0x101);
    EXPECT_FALSE(programme.takes(0x101, state));
    EXPECT_EQ(state->video_pid, 0x100);
    EXPECT_TRUE(programme.takes(0x100, state));
    EXPECT_TRUE(state->video_thread_joinable);
    EXPECT_TRUE(state->display_thread_joinable);

    // A later version does not try again within the playback.
    capture_stderr_begin();
    // The new version brings a new audio PID, 0x102. Empty stderr shows the device is not opened a
    // second time.
    run_on_pmt(programme, programme.pmt(1, 0x100, {{0x102, 3, ""}}), state);
    EXPECT_EQ(capture_stderr_end(), "");
    EXPECT_EQ(state->audio_pid, 0x101);
    harness_playback_free(state);
}

// The name table knows MPEG-1 video and AAC, but neither is played. Both are logged, no role is
// filled, no codec is opened and no thread or device is started.
TEST(OnPmt, AacAudioAndMpeg1VideoAreLoggedAndNotPlayed)
{
    Programme programme;
    PlaybackState *state = harness_playback_create();
    std::string log = run_on_pmt(programme, programme.pmt(1, 0x100, {{0x100, 1, ""}, {0x101, 15, "eng"}}), state);
    EXPECT_TRUE(has(log, " PID = 256, type = 1 (MPEG-1 Video)\n")) << log;
    EXPECT_TRUE(has(log, " PID = 257, type = 15 (AAC Audio)\n")) << log;
    EXPECT_EQ(state->video_pid, 0);
    EXPECT_EQ(state->audio_pid, 0);
    EXPECT_FALSE(state->video_codec.load());
    EXPECT_FALSE(state->audio_codec);
    EXPECT_FALSE(programme.takes(0x100, state));
    EXPECT_FALSE(programme.takes(0x101, state));
    EXPECT_FALSE(state->video_thread_joinable);
    EXPECT_FALSE(state->display_thread_joinable);
    EXPECT_FALSE(has(log, "os_audio_setup"));
    harness_playback_free(state);
}

TEST(OnPmt, OnlyANewVersionIsHandledAndOnlyForARoleWithoutAStream)
{
    Programme programme;
    PlaybackState *state = harness_playback_create();

    // Version 5 with audio only: audio plays, and no video threads are started.
    std::string first = run_on_pmt(programme, programme.pmt(5, 0x101, {{0x101, 3, "eng"}}), state);
    EXPECT_EQ(state->audio_pid, 0x101);
    EXPECT_EQ(state->video_pid, 0);
    EXPECT_FALSE(state->video_thread_joinable) << "no video threads without video";

    // The same section again: nothing at all is logged.
    EXPECT_EQ(run_on_pmt(programme, programme.pmt(5, 0x101, {}), state), "");

    // A new version with the same PIDs: the version line alone.
    std::string same_pids = run_on_pmt(programme, programme.pmt(6, 0x101, {}), state);
    // Version 6 names no new PIDs, so the version line is printed but no stream lines.
    EXPECT_NE(same_pids, "");
    EXPECT_FALSE(has(same_pids, " PID = "));
    EXPECT_EQ(state->last_pmt_version, 6);

    // A later version brings video and moves the audio: video starts, audio stays.
    std::string added = run_on_pmt(programme, programme.pmt(7, 0x100, {{0x100, 27, ""}, {0x102, 3, ""}}), state);
    EXPECT_TRUE(has(added, " PID = 256, type = 27 (H.264 Video)\n")) << added;
    EXPECT_TRUE(has(added, " PID = 258, type = 3 (MPEG-1 Audio)\n")) << added;
    // Version 7 brings video 0x100 and a new audio PID 0x102. Video fills its empty role, while
    // audio stays on 0x101 because that role is already filled.
    EXPECT_EQ(state->video_pid, 0x100);
    EXPECT_EQ(state->audio_pid, 0x101);
    EXPECT_TRUE(programme.takes(0x100, state));
    EXPECT_FALSE(programme.takes(0x102, state));
    EXPECT_TRUE(state->video_thread_joinable);
    EXPECT_TRUE(state->display_thread_joinable);
    EXPECT_FALSE(has(added, "os_audio_setup")) << "audio opened twice";
    EXPECT_EQ(state->last_pmt_version, 7);
    harness_playback_free(state);
}

// Several programmes: the first with video plays, with its own sound, whatever came
// before it; a programme without video plays only when none has video.
TEST(OnPmt, TheFirstProgrammeWithVideoPlaysWithItsOwnSound)
{
    const std::vector<Es> radio = {{0x100, 3, "eng"}};
    const std::vector<Es> tv = {{0x101, 2, ""}, {0x102, 3, "eng"}};
    struct Section {
        int number;
        int version;
        std::vector<Es> streams;
    };
    struct Case {
        const char *what;
        std::vector<std::pair<int, int>> pat;
        std::vector<Section> sections;  // in the order they come, repeats included
        int want_programme, want_video, want_audio;
        // Examples: in the first case the radio's PMT line and then the TV's are printed, and the
        // repeated radio sections add nothing. In "TV first" the choice is made on the first
        // section, so the radio is never logged.
        size_t version_lines;  // one for each programme seen up to the choice, then the played one's
    } cases[] = {
        {"radio first, then TV of the same version", {{1, 0x1001}, {2, 0x1002}},
         {{1, 0, radio}, {1, 0, {}}, {2, 0, tv}, {1, 0, {}}}, 2, 0x101, 0x102, 2},
        {"TV first", {{1, 0x1001}, {2, 0x1002}}, {{2, 3, tv}, {1, 3, radio}}, 2, 0x101, 0x102, 1},
        {"TV whose sound is the radio's PID", {{1, 0x1001}, {2, 0x1002}},
         {{1, 0, radio}, {2, 0, {{0x101, 27, ""}, {0x100, 3, "eng"}}}}, 2, 0x101, 0x100, 2},
        {"a radio multiplex: the first radio once both have come", {{7, 0x1007}, {8, 0x1008}},
         {{7, 0, {{0x100, 3, ""}}}, {8, 4, {{0x101, 4, ""}}}}, 7, 0, 0x100, 2},
        {"a radio multiplex whose first programme has no sound", {{7, 0x1007}, {8, 0x1008}},
         {{7, 0, {{0x100, 15, ""}}}, {8, 0, {{0x101, 3, ""}}}}, 8, 0, 0x101, 2},
        {"video that cannot be decoded is no video", {{1, 0x1001}, {2, 0x1002}},
         {{1, 0, {{0x101, 1, ""}, {0x100, 3, ""}}}, {2, 0, {{0x102, 3, ""}}}}, 1, 0, 0x100, 2},
    };
    for (const Case &c : cases) {
        Programme programme;
        programme.pat(c.pat);
        PlaybackState *state = harness_playback_create();
        std::string log;
        for (const Section &section : c.sections) {
            // Until a programme is chosen, no stream role may be filled.
            if (!state->programme_chosen) {
                EXPECT_EQ(state->video_pid + state->audio_pid, 0) << c.what << ": a stream before the choice";
            }
            // Every section names 0x1FF0 as its PCR PID, so the clock_pid check can only pass if
            // the played programme's PCR PID was adopted.
            log += run_on_pmt(programme, programme.pmt(section.version, 0x1FF0, section.streams, section.number),
                              state);
        }
        EXPECT_EQ(state->programme, c.want_programme) << c.what;
        EXPECT_EQ(state->video_pid, c.want_video) << c.what;
        EXPECT_EQ(state->audio_pid, c.want_audio) << c.what;
        for (int pid : {0x100, 0x101, 0x102})
            EXPECT_EQ(programme.takes(pid, state), pid == c.want_video || pid == c.want_audio)
                << c.what << ": PID " << pid << "\n" << log;
        EXPECT_EQ(state->video_thread_joinable, c.want_video != 0) << c.what;
        // The played programme's PCRs anchor the clock (the sections here name PID 0x1FF0).
        EXPECT_EQ(programme.demux->clock_pid, 0x1FF0) << c.what;
        EXPECT_EQ(count_of(log, "os_audio_setup("), 1u) << c.what << "\n" << log;
        char line[80];
        // The PMT PID is 0x1000 + number, as pmt() builds it; for example, programme 2 gives "(PMT
        // PID 4098)".
        snprintf(line, sizeof line, "Playing programme %d (PMT PID %d)\n", c.want_programme, 0x1000 + c.want_programme);
        EXPECT_EQ(count_of(log, line), 1u) << c.what << "\n" << log;
        // Repeats are silent, and after the choice other programmes are.
        EXPECT_EQ(count_of(log, "PMT version "), c.version_lines) << c.what << "\n" << log;
        harness_playback_free(state);
    }
}

// A programme of the PAT whose PMT never comes does not keep a radio multiplex silent for
// long: after some rounds of the PMTs that do come, the first radio plays.
TEST(OnPmt, ARadioPlaysWhenAListedProgrammeNeverShowsItsPmt)
{
    Programme programme;
    // Programme 3 is listed in the PAT but its PMT is never fed.
    programme.pat({{1, 0x1001}, {2, 0x1002}, {3, 0x1003}});
    PlaybackState *state = harness_playback_create();
    // The first pair of sections counts as round 1. After that only repeats of programmes 1 and 2
    // are fed, with a cap of 100 rounds.
    std::string log = run_on_pmt(programme, programme.pmt(0, 0x100, {{0x100, 3, ""}}, 1), state);
    log += run_on_pmt(programme, programme.pmt(0, 0x101, {{0x101, 3, ""}}, 2), state);
    int rounds = 1;
    while (!state->programme_chosen && rounds < 100) {
        log += run_on_pmt(programme, programme.pmt(0, 0x100, {}, 1), state);
        log += run_on_pmt(programme, programme.pmt(0, 0x101, {}, 2), state);
        rounds++;
    }
    EXPECT_EQ(state->programme, 1) << log;
    EXPECT_EQ(state->audio_pid, 0x100);
    EXPECT_TRUE(programme.takes(0x100, state));
    EXPECT_FALSE(programme.takes(0x101, state));
    // The bounds require at least two repeat rounds of waiting, and a choice within 20 rounds.
    EXPECT_GE(rounds, 3) << "played before waiting for the missing PMT at all";
    EXPECT_LE(rounds, 20) << "PMT rounds before the radio played";
    // Repeats print nothing, so only the first section of each programme gives a version line.
    EXPECT_EQ(count_of(log, "PMT version "), 2u) << log;
    harness_playback_free(state);
}

// Once a programme plays only its own new versions are handled; another programme's new
// versions are passed over without a line, and its streams are never taken.
TEST(OnPmt, OnlyThePlayedProgrammesVersionsAreFollowed)
{
    Programme programme;
    programme.pat({{1, 0x1001}, {2, 0x1002}});
    PlaybackState *state = harness_playback_create();
    run_on_pmt(programme, programme.pmt(0, 0x100, {{0x100, 3, ""}}, 1), state);
    // Programme 2 has video (type 2 at 0x101), so it is chosen even though programme 1 came first.
    run_on_pmt(programme, programme.pmt(0, 0x101, {{0x101, 2, ""}}, 2), state);
    ASSERT_EQ(state->programme, 2);
    EXPECT_EQ(state->audio_pid, 0) << "the TV programme has no sound of its own";

    // This is a new version of programme 1, which is not played, and it brings video 0x103. It
    // prints nothing and takes nothing. The thread start lines are removed because the threads
    // started by the earlier choice may print late.
    EXPECT_EQ(without_thread_starts(
                  run_on_pmt(programme, programme.pmt(1, 0x100, {{0x100, 3, ""}, {0x103, 2, ""}}, 1), state)),
              "");
    EXPECT_EQ(without_thread_starts(run_on_pmt(programme, programme.pmt(0, 0x101, {}, 2), state)), "");
    EXPECT_EQ(state->last_pmt_version, 0);
    // A new version of the played programme adds audio 0x104, which fills the empty audio role.
    // The PCR PID 257 in the version line is 0x101.
    std::string added = run_on_pmt(programme, programme.pmt(1, 0x101, {{0x101, 2, ""}, {0x104, 3, ""}}, 2), state);
    EXPECT_TRUE(has(added, "PMT version 1, PCR PID 257, programme 2\n")) << added;
    EXPECT_TRUE(has(added, " PID = 260, type = 3 (MPEG-1 Audio)\n")) << added;
    EXPECT_EQ(state->audio_pid, 0x104);
    EXPECT_EQ(state->video_pid, 0x101);
    EXPECT_EQ(state->last_pmt_version, 1);
    for (int pid : {0x100, 0x103})
        EXPECT_FALSE(programme.takes(pid, state)) << pid;
    harness_playback_free(state);
}

// The five bytes of a PES timestamp field with its 4-bit prefix and marker bits.
void put_stamp(std::vector<uint8_t> &p, int prefix, int64_t v)
{
    // The 33-bit value is split into 3, 15 and 15 bits, each part followed by a marker bit of 1.
    // For example, prefix 2 with 126000 gives 21 00 07 D8 61.
    p.push_back((uint8_t)(prefix << 4 | ((v >> 30) & 7) << 1 | 1));
    p.push_back((uint8_t)(v >> 22));
    p.push_back((uint8_t)(((v >> 15) & 0x7F) << 1 | 1));
    p.push_back((uint8_t)(v >> 7));
    p.push_back((uint8_t)((v & 0x7F) << 1 | 1));
}

// A PES packet with the given flags; the header carries `header_length` bytes (stamps
// first, the rest stuffing) and then `payload` bytes counting from 1.
std::vector<uint8_t> pes(int stream_id, int flags, int64_t pts, int64_t dts, int header_length, int payload)
{
    // The packet is the start code, the stream id, a packet length of 0, the 0x80 byte, the two
    // stamp flags in the top bits, and then the header length. A flags value of 1 writes no stamp.
    std::vector<uint8_t> p = {0, 0, 1, (uint8_t)stream_id, 0, 0, 0x80, (uint8_t)(flags << 6), (uint8_t)header_length};
    if (flags & 2)
        put_stamp(p, flags == 3 ? 3 : 2, pts);
    if (flags == 3)
        put_stamp(p, 1, dts);
    // Stuffing is added only up to header_length. When the stamps written are longer than the
    // stated header, nothing is added and the stated length is shorter than the bytes written.
    while ((int)p.size() < 9 + header_length)
        p.push_back(0xFF);
    // The payload bytes run 1, 2, 3 and so on, and wrap past 255 through the uint8_t cast.
    for (int i = 0; i < payload; i++)
        p.push_back((uint8_t)(i + 1));
    return p;
}

// The playback has both PIDs set and both queues initialised directly, without on_pmt, so no
// decoders, threads or device are opened.
struct Intake {
    Programme programme;
    PlaybackState *state = harness_playback_create();
    Intake()
    {
        state->video_pid = 0x100;
        state->audio_pid = 0x101;
        packet_queue_init(&state->video_queue);
        packet_queue_init(&state->audio_queue);
    }
    ~Intake() { harness_playback_free(state); }

    void feed(int pid, const std::vector<uint8_t> &bytes)
    {
        on_pes_packet(programme.demux, pid, bytes.data(), (int32_t)bytes.size(), state);
    }
    // The next packet queued for `pid`; false when there is none.
    bool take(int pid, AVPacket *out)
    {
        // Any PID other than 0x100 reads the audio queue; the tests call this only with 0x100 or
        // 0x101.
        PacketQueue *q = pid == 0x100 ? &state->video_queue : &state->audio_queue;
        return packet_queue_get(q, out, 0) == 1;
    }
    int queued() const { return state->video_queue.count + state->audio_queue.count; }
};

TEST(OnPesPacket, TimestampsByFlagsAndThePayloadCopy)
{
    const int64_t none = AV_NOPTS_VALUE;
    const int64_t all_ones = (1LL << 33) - 1;
    struct Case {
        int pid, flags;
        int64_t pts, dts;
        int header_length, payload;
        int64_t want_pts, want_dts;
    } cases[] = {
        {0x100, 0, 0, 0, 0, 100, none, none},
        {0x100, 1, 0, 0, 0, 100, none, none},
        {0x100, 2, 126000, 0, 5, 1000, 126000, none},
        {0x101, 3, 129600, 126000, 10, 3, 129600, 126000},
        {0x100, 3, all_ones, all_ones - 1, 10, 20, all_ones, all_ones - 1},
        {0x101, 2, 0x100000000LL, 0, 12, 1, 0x100000000LL, none},  // stuffing after the stamp
    };
    for (const Case &c : cases) {
        Intake intake;
        // Stream id 0xE0 is used for both PIDs: the queue is chosen by PID, not by stream id.
        intake.feed(c.pid, pes(0xE0, c.flags, c.pts, c.dts, c.header_length, c.payload));
        AVPacket p;
        ASSERT_TRUE(intake.take(c.pid, &p)) << "flags " << c.flags;
        EXPECT_EQ(p.pts, c.want_pts) << "flags " << c.flags;
        EXPECT_EQ(p.dts, c.want_dts) << "flags " << c.flags;
        ASSERT_EQ(p.size, c.payload);
        for (int i = 0; i < c.payload; i++)
            ASSERT_EQ(p.data[i], (uint8_t)(i + 1)) << i;
        // The copy is followed by AV_INPUT_BUFFER_PADDING_SIZE zero bytes, which decoders may read
        // past the payload.
        for (int i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; i++)
            ASSERT_EQ(p.data[c.payload + i], 0) << "padding byte " << i;
        // The packet's data is freed by the test.
        av_free(p.data);
        // After one take both queues are empty, so each PES packet gives exactly one queued
        // packet.
        EXPECT_EQ(intake.queued(), 0);
    }
}

TEST(OnPesPacket, PacketsWithoutAUsablePayloadQueueNothing)
{
    // Flags 2 with a header length of 0 still writes the 5-byte PTS, making 14 bytes. The resize
    // to 12 then cuts the stamp.
    std::vector<uint8_t> no_stamp_room = pes(0xE0, 2, 90000, 0, 0, 0);
    no_stamp_room.resize(12);  // the PTS field cut off by the end of the packet
    std::vector<uint8_t> header_beyond = pes(0xE0, 0, 0, 0, 0, 10);
    // The header claims 40 bytes, but the packet has only 19 bytes in all.
    header_beyond[8] = 40;
    struct Case {
        const char *what;
        int pid;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"shorter than the fixed header", 0x100, {0, 0, 1, 0xE0, 0}},
        {"only the fixed header", 0x100, pes(0xE0, 0, 0, 0, 0, 0)},
        {"header length reaching the end", 0x101, pes(0xC0, 2, 90000, 0, 5, 0)},
        {"header length beyond the end", 0x100, header_beyond},
        {"stamp cut off", 0x100, no_stamp_room},
        {"a PID that is neither stream", 0x102, pes(0xE0, 2, 90000, 0, 5, 50)},
    };
    for (const Case &c : cases) {
        Intake intake;
        // The PCR is set for every case, including the PID that is neither stream, so the copy
        // must happen before any check rejects the packet.
        intake.programme.demux->first_pcr = 900;
        intake.programme.demux->first_pcr_time = 1234;
        intake.feed(c.pid, c.bytes);
        EXPECT_EQ(intake.queued(), 0) << c.what;
        EXPECT_EQ(intake.state->pcr_time, 1234) << c.what << ": the PCR is copied first";
    }
}

TEST(OnPesPacket, StreamIdsWithoutAnOptionalHeaderQueueNothingButThePcrIsCopied)
{
    // These ids carry no optional PES header, so even with a well-formed header after them nothing
    // is queued.
    for (int id : {0xBC, 0xBE, 0xBF, 0xF0, 0xF1, 0xF2, 0xF8, 0xFF}) {
        Intake intake;
        intake.feed(0x100, pes(id, 2, 90000, 0, 5, 100));
        EXPECT_EQ(intake.queued(), 0) << std::hex << id;
        // pcr_time stays 0 while no PCR has been seen.
        EXPECT_EQ(intake.state->pcr_time, 0) << "no PCR seen yet";

        // The largest 33-bit PCR is exactly representable as a double, so pcr_base can be compared
        // exactly.
        intake.programme.demux->first_pcr = (1ULL << 33) - 1;
        intake.programme.demux->first_pcr_time = 987654321;
        intake.feed(0x100, pes(id, 2, 90000, 0, 5, 100));
        EXPECT_EQ(intake.queued(), 0) << std::hex << id;
        EXPECT_DOUBLE_EQ(intake.state->pcr_base, 8589934591.0);
        EXPECT_EQ(intake.state->pcr_time, 987654321);
    }
    // Audio and video stream ids pass.
    Intake intake;
    intake.feed(0x101, pes(0xC0, 2, 90000, 0, 5, 100));
    intake.feed(0x100, pes(0xE0, 2, 90000, 0, 5, 100));
    // Private stream 1 (0xBD) is accepted and, by its PID, goes to the video queue.
    intake.feed(0x100, pes(0xBD, 2, 90000, 0, 5, 100));  // private_stream_1 has the header
    EXPECT_EQ(intake.state->audio_queue.count, 1);
    EXPECT_EQ(intake.state->video_queue.count, 2);
}

}  // namespace
