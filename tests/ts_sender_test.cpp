// The tests' PCR-paced sender, received on loopback: what it sends (every packet of the
// file, in order, seven to a datagram, again and again when looping) and when (never
// before its time by the PCRs, its clock factor and its stall; a faster clock gets ahead
// of a slower one). Only lower bounds on time: a busy machine makes a sender late, never
// early.
#include "tests/support/ts_sender.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>
#include <time.h>

#include <string>
#include <vector>

#include "platform/winsock.h"
#include "tests/support/deadline.h"
#include "tests/support/files.h"
#include "tests/support/ts_packets.h"

namespace {

const std::string fixture = ZANDORO_FIXTURE_DIR "/mpeg2_mp2.ts";  // 2 s

int64_t now_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct Receiver {
    SOCKET s = INVALID_SOCKET;
    uint16_t port = 0;
    Receiver()
    {
        s = socket(AF_INET, SOCK_DGRAM, 0);
        int size = 8 << 20;
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, (sockaddr *)&a, sizeof a);
        socklen_t len = sizeof a;
        getsockname(s, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
    }
    ~Receiver() { closesocket(s); }
    // One datagram with its arrival time, or false after timeout_ms without one.
    bool next(std::string *data, int64_t *at, int timeout_ms)
    {
        struct pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return false;
        char buf[2048];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        *at = now_ns();
        if (n < 0)
            return false;
        data->assign(buf, (size_t)n);
        return true;
    }
};

struct Arrival {
    std::string data;
    int64_t at;
};

// Runs the sender to its end, receiving everything it sends.
std::vector<Arrival> send_and_receive(TsSenderConfig config, int64_t *start_ns)
{
    Receiver r;
    config.path = fixture;
    config.address = "127.0.0.1";
    config.port = r.port;
    std::string why;
    TsSender *sender = ts_sender_start(config, &why);
    EXPECT_NE(sender, nullptr) << why;
    std::vector<Arrival> got;
    if (!sender)
        return got;
    int64_t give_up = now_ns() + int64_t(test_deadline_ms) * 1000000;
    Arrival a;
    while (now_ns() < give_up) {
        if (r.next(&a.data, &a.at, 100))
            got.push_back(a);
        else if (ts_sender_stats(sender).finished)
            break;
    }
    EXPECT_TRUE(ts_sender_stats(sender).finished) << "still sending at the deadline";
    *start_ns = ts_sender_stats(sender).start_ns;
    ts_sender_stop(sender);
    return got;
}

struct Timing {
    std::string bytes;
    std::vector<double> due;
    double period = 0;
    int pcr_pid = -1;
};

Timing timing_of(const std::string &bytes)
{
    Timing t;
    t.bytes = bytes;
    std::string why;
    EXPECT_TRUE(ts_timing_of(bytes, &t.due, &t.period, &t.pcr_pid, &why)) << why;
    return t;
}

TEST(TsSender, DueTimesFollowThePcrsAndSpanTheStepBackOfAConcatenatedFile)
{
    Timing one = timing_of(read_file(fixture));
    ASSERT_EQ(one.due.size(), one.bytes.size() / 188);
    EXPECT_EQ(one.pcr_pid, 0x100);
    EXPECT_NEAR(one.period, 2.0, 0.2);
    for (size_t i = 1; i < one.due.size(); i++)
        ASSERT_GE(one.due[i], one.due[i - 1]) << "packet " << i;

    // Three copies one after the other: the PCRs step back twice, the times go on.
    Timing three = timing_of(one.bytes + one.bytes + one.bytes);
    size_t n = one.due.size();
    ASSERT_EQ(three.due.size(), 3 * n);
    for (size_t i = 1; i < three.due.size(); i++)
        ASSERT_GE(three.due[i], three.due[i - 1]) << "packet " << i;
    EXPECT_NEAR(three.period, 3 * one.period, 0.1);
    EXPECT_NEAR(three.due[2 * n + 10] - three.due[n + 10], one.period, 0.1);

    std::string why;
    std::vector<double> due;
    double period;
    int pid;
    TsBytes no_pcr;
    for (int cc = 0; cc < 10; cc++) {
        TsBytes p = ts_packet(0x100, cc, cc == 0, TsBytes(100, 0));
        no_pcr.insert(no_pcr.end(), p.begin(), p.end());
    }
    EXPECT_FALSE(ts_timing_of(std::string(no_pcr.begin(), no_pcr.end()), &due, &period, &pid, &why));
    EXPECT_EQ(why, "fewer than two PCRs in the stream");
}

// Every packet arrives, in order, and no datagram before its due time: the PCR time
// divided by the clock factor, plus the stall once the stall's stream time is reached.
struct PacingCase {
    const char *name;
    double factor;
    double stall_at;
    double stall_seconds;
};

void PrintTo(const PacingCase &c, std::ostream *os) { *os << c.name; }

class TsSenderPacing : public testing::TestWithParam<PacingCase> {};

TEST_P(TsSenderPacing, EveryPacketInOrderAndNoneEarly)
{
    const PacingCase &c = GetParam();
    Timing t = timing_of(read_file(fixture));
    TsSenderConfig config;
    config.clock_factor = c.factor;
    config.stall_at = c.stall_at;
    config.stall_seconds = c.stall_seconds;
    int64_t start = 0;
    std::vector<Arrival> got = send_and_receive(config, &start);
    size_t n = t.due.size();
    ASSERT_EQ(got.size(), (n + 6) / 7);
    std::string joined;
    int early = 0;
    for (size_t k = 0; k < got.size(); k++) {
        joined += got[k].data;
        double due = t.due[7 * k] / c.factor;
        if (c.stall_at >= 0 && t.due[7 * k] >= c.stall_at)
            due += c.stall_seconds;
        if (got[k].at < start + int64_t(due * 1e9))
            early++;
    }
    EXPECT_EQ(joined, t.bytes);
    EXPECT_EQ(early, 0) << "datagrams before their time";
    double took = (got.back().at - start) / 1e9;
    EXPECT_GE(took, t.due[7 * (got.size() - 1)] / c.factor + (c.stall_at >= 0 ? c.stall_seconds : 0));
}

INSTANTIATE_TEST_SUITE_P(Cases, TsSenderPacing,
                         testing::Values(PacingCase{"RealTime", 1.0, -1, 0}, PacingCase{"TwiceAsFast", 2.0, -1, 0},
                                         PacingCase{"SlowClock", 0.8, -1, 0},
                                         PacingCase{"StallAtOneSecond", 2.0, 1.0, 0.7}),
                         [](const testing::TestParamInfo<PacingCase> &info) { return info.param.name; });

// Two senders side by side: when the one with a clock four times as fast has sent the
// whole file, the other has sent at most what its own clock allows, well short of it.
TEST(TsSender, AFasterClockGetsAhead)
{
    Receiver fast_rx, slow_rx;
    TsSenderConfig fast, slow;
    fast.path = slow.path = fixture;
    fast.address = slow.address = "127.0.0.1";
    fast.port = fast_rx.port;
    slow.port = slow_rx.port;
    fast.clock_factor = 4.0;
    std::string why;
    TsSender *s1 = ts_sender_start(slow, &why);
    TsSender *s2 = ts_sender_start(fast, &why);
    ASSERT_TRUE(s1 && s2) << why;
    int64_t give_up = now_ns() + int64_t(test_deadline_ms) * 1000000;
    while (!ts_sender_stats(s2).finished && now_ns() < give_up)
        usleep(1000);
    int64_t fast_sent = ts_sender_stats(s2).datagrams, slow_sent = ts_sender_stats(s1).datagrams;
    ts_sender_stop(s1);
    ts_sender_stop(s2);
    EXPECT_GT(fast_sent, 60);
    EXPECT_LT(slow_sent, fast_sent * 3 / 4) << "the slower clock kept up with the faster one";
}

// Looping: the file over and over, with no pause between passes, until the duration ends;
// each repeat's first PCR packet flagged as a discontinuity, and nothing else changed.
TEST(TsSender, LoopSendsTheFileAgainUntilTheDuration)
{
    Timing t = timing_of(read_file(fixture));
    TsSenderConfig config;
    config.clock_factor = 4.0;  // a pass takes half a second
    config.loop = true;
    config.mark_discontinuity = true;
    config.duration = 1.6;
    int64_t start = 0;
    std::vector<Arrival> got = send_and_receive(config, &start);
    size_t per_pass = (t.due.size() + 6) / 7;
    ASSERT_GT(got.size(), 3 * per_pass);
    int flagged = 0;
    for (size_t k = 0; k < got.size(); k++) {
        size_t i = 7 * (k % per_pass);
        std::string data = got[k].data;
        for (size_t p = 0; p + 188 <= data.size(); p += 188) {
            if ((data[p + 3] & 0x20) && data[p + 4] && (data[p + 5] & 0x80)) {
                flagged++;
                EXPECT_GE(k, per_pass) << "a flag in the first pass";
                data[p + 5] &= 0x7F;
            }
        }
        ASSERT_EQ(data, t.bytes.substr(i * 188, data.size())) << "datagram " << k;
    }
    EXPECT_EQ(flagged, (int)((got.size() - 1) / per_pass)) << "flagged packets";
    // The start of the fourth pass is due 3 periods in; the sender stopped by itself.
    EXPECT_GE(got[3 * per_pass].at - start, int64_t(3 * t.period / 4.0 * 1e9));
}

TEST(TsSender, RefusesDestinationsOffTheMachine)
{
    TsSenderConfig config;
    config.path = fixture;
    config.address = "10.1.2.3";
    std::string why;
    EXPECT_EQ(ts_sender_start(config, &why), nullptr);
    EXPECT_EQ(why, "refused: 10.1.2.3 is neither loopback nor a multicast group");
    config.address = "no address";
    EXPECT_EQ(ts_sender_start(config, &why), nullptr);
    EXPECT_EQ(why, "not a dotted IPv4 address: no address");
}

}  // namespace
