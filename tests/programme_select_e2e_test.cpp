// Streams written by ffmpeg in the test, several programmes among them (its -program
// option), played whole through the real engine: media_play with a "file:" URL,
// decode_thread, the demuxer, both decoders, the display pacing and the scaler into
// OutputPicture, with SDL's disk audio driver writing what the device callback hands over
// to a file. Each programme has a tone of its own, so the recording tells which
// programme's sound played; ffmpeg's decoding of the programme that should play is the
// reference for the sound and the picture.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/clock.h"
#include "engine/media_control.h"
#include "engine/picture_scale.h"
#include "engine/playback.h"
#include "shell/config.h"
#include "tests/support/capture.h"
#include "tests/support/files.h"
#include "tests/support/playback_harness.h"
#include "tests/support/ts_packets.h"

namespace {

using Clock = std::chrono::steady_clock;

const int rate = 48000;
const double block_seconds = 0.1;  // the sound is judged in blocks this long

bool ffmpeg(const std::string &args)
{
    std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y " + args;
    return system(command.c_str()) == 0;
}

std::string tone(int hz)
{
    return "-f lavfi -i sine=frequency=" + std::to_string(hz) + ":sample_rate=48000 ";
}

// The stream's pictures are 1024 x 576 with square samples: they fill the output picture,
// so a point of the stream's picture is the same point of the output.
const std::string bars = "-f lavfi -i smptebars=size=1024x576:rate=25 ";
const std::string coding =
    "-t 3 -c:v mpeg2video -b:v 2M -g 12 -c:a mp2 -ac 2 -b:a 128k -fflags +bitexact -f mpegts ";
// A TV programme alone: the bars and a 1000 Hz tone.
const std::string tv = bars + tone(1000) + coding;

struct Stream {
    const char *name;
    std::string ffmpeg_args;  // everything but the output file
    // When set, a second stream (programme 2, PMT PID 0x1100) that is interleaved with the
    // first (programme 1, PMT PID 0x1000) behind a PAT of both, their own PATs dropped.
    std::string second_args;
    const char *want_video;   // ffmpeg's map of the picture that should show; "" for none
    const char *want_sound;   // and of the sound that should play; "" for silence
    const char *other_sound;  // a sound that must not play; "" for none
    const char *choice_line;  // the engine's line for the programme it chose; "" for none
};

const Stream streams[] = {
    {"radio_then_tv",
     tone(300) + bars + tone(1000) + "-map 0:a -map 1:v -map 2:a " +
         "-program program_num=1:st=0 -program program_num=2:st=1:st=2 " + coding,
     "", "0:p:2:v:0", "0:p:2:a:0", "0:p:1:a:0", "Playing programme 2 (PMT PID 4097)\n"},
    // Two encoders' programmes, each on its own clock: the radio's, whose PCR comes first,
    // runs 1000 s ahead of the TV's.
    {"radio_then_tv_two_clocks", tone(300) + coding + "-output_ts_offset 1000",
     tv + "-mpegts_service_id 2 -mpegts_pmt_start_pid 0x1100 -mpegts_start_pid 0x200", "0:p:2:v:0",
     "0:p:2:a:0", "0:p:1:a:0", "Playing programme 2 (PMT PID 4352)\n"},
    {"radio_multiplex",
     tone(300) + tone(700) + "-map 0:a -map 1:a -program program_num=1:st=0 -program program_num=2:st=1 " +
         coding,
     "", "", "0:p:1:a:0", "0:p:2:a:0", "Playing programme 1 (PMT PID 4096)\n"},
    {"single_programme", tv, "", "0:v:0", "0:a:0", "", ""},
    // What the engine does not play: AAC and AC-3 sound (the picture plays without it), and
    // 192-byte packets (M2TS), whose 4-byte prefix puts the sync byte off the 188-byte steps.
    {"aac_sound", tv + "-c:a aac", "", "0:v:0", "", "0:a:0", ""},
    {"ac3_sound", tv + "-c:a ac3", "", "0:v:0", "", "0:a:0", ""},
    {"m2ts_packets", tv + "-mpegts_m2ts_mode 1", "", "", "", "0:a:0", ""},
};

// A PSI section (behind its pointer_field) with its CRC_32 made good: the engine does
// not check it, but ffmpeg's demuxer, the reference, drops a section that fails.
TsBytes with_crc(TsBytes psi)
{
    size_t start = 1 + psi[0];
    size_t end = start + 3 + ((psi[start + 1] & 0x0F) << 8 | psi[start + 2]);  // CRC's end
    uint32_t crc = 0xFFFFFFFF;  // CRC-32/MPEG-2
    for (size_t i = start; i < end - 4; i++) {
        crc ^= (uint32_t)psi[i] << 24;
        for (int bit = 0; bit < 8; bit++)
            crc = crc & 0x80000000 ? crc << 1 ^ 0x04C11DB7 : crc << 1;
    }
    for (int k = 0; k < 4; k++)
        psi[end - 4 + k] = (uint8_t)(crc >> (24 - 8 * k));
    return psi;
}

// The packets of `first` and `second` but their PATs, behind a PAT of both programmes:
// `first` up to its first PCR, so its PMT and its clock come first, then both in turn so
// that each runs through at its own share of the whole.
std::string multiplex(const std::string &first, const std::string &second)
{
    auto without_pat = [](const std::string &ts) {
        std::vector<std::string> packets;
        for (size_t at = 0; at + ts_packet_size <= ts.size(); at += ts_packet_size)
            if (((ts[at + 1] & 0x1F) << 8 | (uint8_t)ts[at + 2]) != 0)
                packets.push_back(ts.substr(at, ts_packet_size));
        return packets;
    };
    std::vector<std::string> a = without_pat(first), b = without_pat(second);
    TsBytes pat = ts_packetize(0, 0, with_crc(psi_pat(1, {{1, 0x1000}, {2, 0x1100}})));
    std::string out(pat.begin(), pat.end());
    auto has_pcr = [](const std::string &p) { return (p[3] & 0x20) && p[4] != 0 && (p[5] & 0x10); };
    size_t i = 0, j = 0;
    while (i < a.size()) {
        bool pcr = has_pcr(a[i]);
        out += a[i++];
        if (pcr)
            break;
    }
    while (i < a.size() || j < b.size()) {
        if (j >= b.size() || (i < a.size() && i * b.size() <= j * a.size()))
            out += a[i++];
        else
            out += b[j++];
    }
    return out;
}

struct Block {
    double rms;
    double frequency;  // from its rising zero crossings
};

// Blocks of a mono or (taking its left channel) stereo recording of 16-bit samples.
std::vector<Block> blocks(const std::string &bytes, int channels)
{
    std::vector<int16_t> samples(bytes.size() / 2);
    if (!samples.empty())  // no device opened, no recording
        memcpy(samples.data(), bytes.data(), samples.size() * 2);
    const size_t frames = (size_t)(rate * block_seconds);
    std::vector<Block> out;
    for (size_t first = 0; (first + frames) * channels <= samples.size(); first += frames) {
        double sum = 0;
        int rising = 0;
        for (size_t i = first; i < first + frames; i++) {
            double v = samples[channels * i];
            sum += v * v;
            if (i > first && samples[channels * (i - 1)] < 0 && samples[channels * i] >= 0)
                rising++;
        }
        out.push_back({sqrt(sum / frames), rising / block_seconds});
    }
    return out;
}

bool loud(const Block &b) { return b.rms > 1000; }

// The frequency of the tone ffmpeg decodes from `map` of the stream: the median of its loud
// blocks; 0 when there is none.
double ffmpeg_frequency(const std::string &path, const std::string &map)
{
    std::string pcm = command_output("ffmpeg -hide_banner -loglevel error -nostdin -i '" + path +
                                     "' -map " + map + " -ac 1 -ar 48000 -f s16le -");
    std::vector<double> f;
    for (const Block &b : blocks(pcm, 1))
        if (loud(b))
            f.push_back(b.frequency);
    if (f.empty())
        return 0;
    std::nth_element(f.begin(), f.begin() + f.size() / 2, f.end());
    return f[f.size() / 2];
}

struct Watched {
    std::string log;
    uint32_t pictures = 0;
    std::vector<uint8_t> planes[3];  // OutputPicture as it was at the tenth picture
    double lead = 0;                 // how far that picture was ahead of the PCR clock, s
    std::string sound;               // what the device callback handed over, 48 kHz stereo
    bool finished = false;           // read to its end, every picture and sound packet used
    bool stopped = false;
};

bool queue_empty(PacketQueue *q)
{
    pthread_mutex_t *mutex = q->mutex;
    if (!mutex)
        return true;
    pthread_mutex_lock(mutex);
    bool empty = q->count == 0;
    pthread_mutex_unlock(mutex);
    return empty;
}

// Plays the stream at `path` (with the end mark appended) until the demuxer has read it
// all and the display and the audio device have used up all it gave them; then stops.
Watched play(const std::string &path, const std::string &recording)
{
    harness_media_start();
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", recording.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "21", 1);
    // Whole 188-byte steps before the end mark, whatever the packet size.
    std::string bytes = read_file(path);
    bytes.resize((bytes.size() + ts_packet_size - 1) / ts_packet_size * ts_packet_size, '\xFF');
    write_file(path, bytes + harness_end_mark());

    Watched w;
    auto tap = std::make_unique<StdoutTap>();
    uint32_t shown_before = pictures_shown;
    media_play(("file:" + path).c_str());
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(harness_event_timeout_ms);
    bool consumed = false;
    while (Clock::now() < deadline) {
        MediaControl->new_picture = 0;
        w.pictures = pictures_shown - shown_before;
        if (w.pictures >= 10 && w.planes[0].empty()) {
            PlaybackState *now_state = current_playback;
            if (now_state)
                w.lead = now_state->shown_pts - pcr_clock_now(now_state);
            int h = PlayerConfig.video_h;
            for (int p = 0; p < 3; p++) {
                const uint8_t *data = OutputPicture->data[p];
                w.planes[p].assign(data, data + (size_t)OutputPicture->linesize[p] * (p ? (h + 1) / 2 : h));
            }
        }
        if (!consumed)
            consumed = tap->text().find(harness_end_line) != std::string::npos;
        PlaybackState *state = current_playback;
        if (consumed && state && harness_playback_drained(state) && queue_empty(&state->audio_queue)) {
            w.finished = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    w.stopped = harness_stop_playback();
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    w.log = tap->text();
    tap.reset();
    fputs(w.log.c_str(), stdout);
    // The device is closed with the playback, and the driver's file with it.
    w.sound = read_file(recording);
    return w;
}

class ProgrammeChoice : public testing::TestWithParam<Stream> {};

TEST_P(ProgrammeChoice, TheProgrammeFfmpegDecodesIsTheOneSeenAndHeard)
{
    const Stream &s = GetParam();
    ScratchDir dir("zandoro-programmes");
    std::string path = dir.file("stream.ts");
    ASSERT_TRUE(ffmpeg(s.ffmpeg_args + " '" + path + "'")) << s.ffmpeg_args;
    if (!s.second_args.empty()) {
        std::string second = dir.file("second.ts");
        ASSERT_TRUE(ffmpeg(s.second_args + " '" + second + "'")) << s.second_args;
        write_file(path, multiplex(read_file(path), read_file(second)));
    }

    double want_hz = *s.want_sound ? ffmpeg_frequency(path, s.want_sound) : 0;
    if (*s.want_sound) {
        ASSERT_GT(want_hz, 0) << "ffmpeg decodes no sound from " << s.want_sound;
    }
    double other_hz = *s.other_sound ? ffmpeg_frequency(path, s.other_sound) : 0;
    if (*s.other_sound) {
        ASSERT_GT(fabs(other_hz - want_hz), want_hz * 0.2) << "the programmes' tones are alike";
    }
    std::string reference;
    if (*s.want_video) {
        reference = command_output("ffmpeg -hide_banner -loglevel error -nostdin -i '" + path +
                                   "' -map " + s.want_video + " -frames:v 1 -f rawvideo -pix_fmt yuv420p -");
        ASSERT_EQ(reference.size(), (size_t)1024 * 576 * 3 / 2) << "ffmpeg's picture";
    }

    Watched w = play(path, dir.file("sound.raw"));
    ASSERT_TRUE(w.stopped);
    EXPECT_TRUE(w.finished) << "the playback did not reach its end within " << harness_event_timeout_ms
                            << " ms";

    // The sound: the chosen programme's tone, never the other's.
    std::vector<Block> b = blocks(w.sound, 2);
    long heard = std::count_if(b.begin(), b.end(), [&](const Block &x) {
        return loud(x) && fabs(x.frequency - want_hz) < want_hz * 0.05;
    });
    long wrong = *s.other_sound ? std::count_if(b.begin(), b.end(), [&](const Block &x) {
        return loud(x) && fabs(x.frequency - other_hz) < other_hz * 0.05;
    }) : 0;
    printf("%s: %zu pictures shown, the tenth %.3f s ahead of the PCR clock; %.1f s of %.0f Hz "
           "heard (ffmpeg's programme), %.1f s of %.0f Hz (the other)\n",
           s.name, (size_t)w.pictures, w.lead, heard * block_seconds, want_hz, wrong * block_seconds,
           other_hz);
    // The audio clock's corrections stretch the tone for a while as a file starts (to about
    // half its frequency), single programme or not, so only part of it is heard as it is:
    // 1.7 s of the 3 on an idle machine.
    if (*s.want_sound) {
        EXPECT_GE(heard * block_seconds, 0.3)
            << "seconds of the programme's own tone; " << b.size() * block_seconds << " s recorded";
    } else {
        EXPECT_EQ(std::count_if(b.begin(), b.end(), loud), 0) << "loud blocks where no sound is played";
    }
    EXPECT_EQ(wrong, 0) << "blocks of the other programme's tone";

    // The picture: ffmpeg's, or none at all for a radio.
    if (*s.want_video) {
        EXPECT_NE(w.log.find("video_thread starting"), std::string::npos);
        EXPECT_GT(w.pictures, 60u) << "pictures shown";
        // Held to the programme's own clock, not to the other programme's, 1000 s off. Late
        // on a loaded machine, but nowhere near that.
        EXPECT_NEAR(w.lead, 0.0, 30.0) << "seconds the tenth picture was ahead of the PCR clock";
        ASSERT_FALSE(w.planes[0].empty()) << "fewer than 10 pictures shown";
        const uint8_t *luma = (const uint8_t *)reference.data();
        const uint8_t *ref[3] = {luma, luma + 1024 * 576, luma + 1024 * 576 * 5 / 4};
        int ref_linesize[3] = {1024, 512, 512};
        for (int bar = 0; bar < 7; bar++) {
            int x = (int)((bar + 0.5) * 1024 / 7), y = 576 / 3;
            for (int p = 0; p < 3; p++) {
                int px = p ? x / 2 : x, py = p ? y / 2 : y;
                int ours = w.planes[p][(size_t)py * OutputPicture->linesize[p] + px];
                EXPECT_NEAR(ours, ref[p][py * ref_linesize[p] + px], 12) << "bar " << bar << " plane " << p;
            }
        }
    } else {
        EXPECT_EQ(w.log.find("video_thread starting"), std::string::npos);
        EXPECT_EQ(w.pictures, 0u);
    }

    if (*s.choice_line)
        EXPECT_EQ(w.log.find(s.choice_line) == std::string::npos ? 0 : 1, 1) << w.log;
    else
        EXPECT_EQ(w.log.find("Playing programme"), std::string::npos) << "one programme, nothing to choose";
}

INSTANTIATE_TEST_SUITE_P(Streams, ProgrammeChoice, testing::ValuesIn(streams),
                         [](const testing::TestParamInfo<Stream> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
