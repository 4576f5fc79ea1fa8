/*
 * Replays a transport-stream file over UDP at the pace its PCRs set. ts_timing_of turns the file
 * into a due time per packet; send_file reads the file, checks the destination with
 * destination_of, then walks the packets seven per datagram, sleeping until each datagram's wall
 * time, scaled by the clock factor and shifted by a stall, and repeats the file when looping.
 * ts_sender_start runs the same work on a pthread owned by a TsSender, whose stop flag and atomic
 * stats are shared with the caller until ts_sender_stop joins and frees it.
 */
#include "tests/support/ts_sender.h"

#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/winsock.h"

namespace {

const int packet_size = 188;
const int packets_per_datagram = 7;
// The PCR runs modulo 2^33 base ticks, each worth 300 ticks of the 27 MHz clock.
const int64_t pcr_wrap = (int64_t(1) << 33) * 300;  // 27 MHz units
const double pcr_hz = 27000000.0;

int64_t now_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void sleep_until_ns(int64_t at)
{
    struct timespec t;
    t.tv_sec = at / 1000000000;
    t.tv_nsec = at % 1000000000;
    // clock_nanosleep returns the error number itself instead of setting errno; after a signal the
    // same absolute deadline is waited for again, so no time is lost.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// Sleeps until `at`, waking at least every 50 ms to look at the stop flag.
bool wait_until_ns(int64_t at, const std::atomic<bool> *stop)
{
    for (;;) {
        if (stop && stop->load())
            return false;
        int64_t now = now_ns();
        if (now >= at)
            return true;
        sleep_until_ns(std::min(at, now + 50000000));
    }
}

// The PCR of a packet in 27 MHz units, or -1.
int64_t packet_pcr(const uint8_t *p)
{
    // Needs an adaptation field (bit 0x20), at least 7 bytes of it, and the PCR_flag.
    if ((p[3] & 0x20) == 0 || p[4] < 7 || (p[5] & 0x10) == 0)
        return -1;
    int64_t base = int64_t(p[6]) << 25 | int64_t(p[7]) << 17 | int64_t(p[8]) << 9 | int64_t(p[9]) << 1 | p[10] >> 7;
    int ext = (p[10] & 1) << 8 | p[11];
    return base * 300 + ext;
}

int packet_pid(const uint8_t *p) { return (p[1] & 0x1F) << 8 | p[2]; }

bool loopback_only(std::string *why)
{
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        *why = std::string("listing interfaces: ") + strerror(errno);
        return false;
    }
    bool only = true;
    for (struct ifaddrs *i = list; i; i = i->ifa_next) {
        if ((i->ifa_flags & IFF_UP) && !(i->ifa_flags & IFF_LOOPBACK)) {
            only = false;
            *why = std::string("multicast is sent only where loopback is the sole interface; ") + i->ifa_name +
                   " is up";
            break;
        }
    }
    freeifaddrs(list);
    return only;
}

bool destination_of(const TsSenderConfig &config, sockaddr_in *to, bool *multicast, std::string *why)
{
    memset(to, 0, sizeof *to);
    to->sin_family = AF_INET;
    to->sin_port = htons(config.port);
    if (inet_pton(AF_INET, config.address.c_str(), &to->sin_addr) != 1) {
        *why = "not a dotted IPv4 address: " + config.address;
        return false;
    }
    uint32_t a = ntohl(to->sin_addr.s_addr);
    *multicast = (a >> 28) == 0xE;
    if (!*multicast && (a >> 24) != 127) {
        *why = "refused: " + config.address + " is neither loopback nor a multicast group";
        return false;
    }
    return !*multicast || loopback_only(why);
}

// PES starts in a datagram, for the log: PID, stream_id and PTS (or -1).
void log_datagram(FILE *log, const uint8_t *d, int packets, int pcr_pid, double sent)
{
    for (int k = 0; k < packets; k++) {
        const uint8_t *p = d + k * packet_size;
        if (p[0] != 0x47)
            continue;
        int pid = packet_pid(p);
        if (pid == pcr_pid) {
            int64_t pcr = packet_pcr(p);
            if (pcr >= 0)
                fprintf(log, "pcr %lld %.6f\n", (long long)(pcr / 300), sent);
        }
        // Only a packet that starts a unit and carries a payload can hold a PES header.
        if (!(p[1] & 0x40) || !(p[3] & 0x10))
            continue;
        // The PES header follows the 4-byte header and, when present, the adaptation field with
        // its length byte.
        int at = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
        // 14 bytes reach the end of a PTS; shorter remainders and packets without a start code are
        // skipped.
        if (at + 14 > packet_size || p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1)
            continue;
        const uint8_t *h = p + at;
        long long pts = -1;
        // A PTS is read only when the high bit of PTS_DTS_flags is set and the stream_id is in the
        // audio and video range 0xC0..0xEF.
        if ((h[7] & 0x80) && (h[3] >= 0xC0 && h[3] <= 0xEF))
            pts = (long long)((h[9] >> 1) & 7) << 30 | (long long)h[10] << 22 | (long long)(h[11] >> 1) << 15 |
                  (long long)h[12] << 7 | h[13] >> 1;
        fprintf(log, "pes %d %02x %lld %.6f\n", pid, h[3], pts, sent);
    }
}

}  // namespace

bool ts_timing_of(const std::string &bytes, std::vector<double> *due, double *period, int *pcr_pid,
                  std::string *why)
{
    size_t n = bytes.size() / packet_size;
    const uint8_t *data = (const uint8_t *)bytes.data();
    int pid = -1;
    std::vector<std::pair<size_t, int64_t>> pcrs;  // packet index, PCR
    for (size_t i = 0; i < n; i++) {
        const uint8_t *p = data + i * packet_size;
        if (p[0] != 0x47)
            continue;
        int64_t pcr = packet_pcr(p);
        // Only the PID of the first PCR found is followed; PCRs on other PIDs are ignored.
        if (pcr < 0 || (pid >= 0 && packet_pid(p) != pid))
            continue;
        pid = packet_pid(p);
        pcrs.push_back({i, pcr});
    }
    if (pcrs.size() < 2) {
        *why = "fewer than two PCRs in the stream";
        return false;
    }
    // Continuous stream time at each PCR; a step back or a gap is spanned at the spacing
    // of the packets before it.
    std::vector<double> at(pcrs.size());
    double spacing = 0;  // seconds per packet
    for (size_t j = 1; j < pcrs.size(); j++) {
        int64_t d = pcrs[j].second - pcrs[j - 1].second;
        // A jump back by more than half the range is a wrap: from 10 ticks before the wrap to 5
        // ticks after it, d becomes 15.
        if (d < -pcr_wrap / 2)
            d += pcr_wrap;
        size_t packets = pcrs[j].first - pcrs[j - 1].first;
        // The first pair ahead by at most a second sets the starting spacing, so even a leading
        // gap can be spanned: 27,000 ticks over 10 packets is 0.1 ms per packet.
        if (d > 0 && d <= int64_t(pcr_hz)) {
            spacing = d / pcr_hz / packets;
            break;
        }
    }
    if (spacing <= 0) {
        *why = "no two PCRs less than a second apart";
        return false;
    }
    at[0] = 0;
    for (size_t j = 1; j < pcrs.size(); j++) {
        int64_t d = pcrs[j].second - pcrs[j - 1].second;
        if (d < -pcr_wrap / 2)
            d += pcr_wrap;
        size_t packets = pcrs[j].first - pcrs[j - 1].first;
        // A good pair refreshes the spacing; a step back or a gap over a second is replaced by the
        // last spacing times the packets between.
        if (d > 0 && d <= int64_t(pcr_hz))
            spacing = d / pcr_hz / packets;
        else
            d = int64_t(spacing * packets * pcr_hz);
        at[j] = at[j - 1] + d / pcr_hz;
    }
    due->assign(n, 0);
    // Packets before the first PCR are placed backwards at the pace of the first interval, whether
    // measured or spanned.
    double first_spacing = (at[1] - at[0]) / (pcrs[1].first - pcrs[0].first);
    size_t j = 0;
    for (size_t i = 0; i < n; i++) {
        while (j + 1 < pcrs.size() && pcrs[j + 1].first <= i)
            j++;
        if (i < pcrs[0].first) {
            (*due)[i] = at[0] - (pcrs[0].first - i) * first_spacing;
        } else if (j + 1 < pcrs.size()) {
            // PCR packet indices strictly increase, so the divisor is at least 1.
            double f = double(i - pcrs[j].first) / double(pcrs[j + 1].first - pcrs[j].first);
            (*due)[i] = at[j] + f * (at[j + 1] - at[j]);
        } else {
            (*due)[i] = at[j] + (i - pcrs[j].first) * spacing;
        }
    }
    // Shifted so the first packet is due at 0; period then adds one spacing after the last packet,
    // so a repeat's first packet follows at the same pace.
    double first = (*due)[0];
    for (double &t : *due)
        t -= first;
    *period = (*due)[n - 1] + spacing;
    *pcr_pid = pid;
    return true;
}

namespace {

bool send_file(const TsSenderConfig &config, const std::atomic<bool> *stop, TsSenderStats *stats,
               std::string *why)
{
    // Written this way so that NaN is refused too.
    if (!(config.clock_factor > 0)) {
        *why = "the clock factor must be above 0";
        return false;
    }
    std::ifstream in(config.path, std::ios::binary);
    if (!in) {
        *why = "cannot read " + config.path;
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string bytes = ss.str();
    bytes.resize(bytes.size() / packet_size * packet_size);
    std::vector<double> due;
    double period = 0;
    int pcr_pid = -1;
    if (!ts_timing_of(bytes, &due, &period, &pcr_pid, why))
        return false;
    sockaddr_in to;
    bool multicast = false;
    if (!destination_of(config, &to, &multicast, why))
        return false;
    // The first PCR packet of the file, flagged in every repeat when asked.
    size_t first_pcr = 0;
    // Ends inside the file, since ts_timing_of found a PCR on pcr_pid.
    while (packet_pid((const uint8_t *)bytes.data() + first_pcr * packet_size) != pcr_pid ||
           packet_pcr((const uint8_t *)bytes.data() + first_pcr * packet_size) < 0)
        first_pcr++;

    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) {
        *why = std::string("socket: ") + strerror(errno);
        return false;
    }
    if (multicast) {
        unsigned char ttl = 1;
        // TTL 1 keeps multicast datagrams from being routed beyond the local network.
        setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    }

    size_t n = due.size();
    const int64_t start = now_ns();
    const int64_t end = config.duration > 0 ? start + int64_t(config.duration * 1e9) : INT64_MAX;
    stats->start_ns = start;
    bool stalled = config.stall_at < 0;
    double held = 0;  // wall seconds added by the stall
    bool going = true;
    char datagram[packets_per_datagram * packet_size];
    for (int64_t pass = 0; going; pass++) {
        for (size_t i = 0; i < n; i += packets_per_datagram) {
            // Stream time counts on across passes, so a stall_at beyond one period falls in a
            // later pass, and a stall happens once.
            double stream = pass * period + due[i];
            if (!stalled && stream >= config.stall_at) {
                stalled = true;
                held = config.stall_seconds;
            }
            // Wall time is stream time over the clock factor plus the hold: at factor 0.98, stream
            // 9.8 s is sent 10 s after start, and after a 2 s stall 12 s.
            int64_t at = start + int64_t((stream / config.clock_factor + held) * 1e9);
            // The duration ends sending before any datagram due at or after it; a stop ends it
            // during the wait.
            if (at >= end || !wait_until_ns(at, stop)) {
                going = false;
                break;
            }
            int count = (int)std::min<size_t>(packets_per_datagram, n - i);
            memcpy(datagram, bytes.data() + i * packet_size, count * packet_size);
            if (pass > 0 && config.mark_discontinuity && first_pcr >= i && first_pcr < i + count)
                datagram[(first_pcr - i) * packet_size + 5] |= 0x80;
            // A full send buffer drops the datagram without ending the run, and it is still
            // counted below.
            if (sendto(s, datagram, count * packet_size, 0, (sockaddr *)&to, sizeof to) < 0 && errno != ENOBUFS &&
                errno != EAGAIN) {
                *why = std::string("sendto: ") + strerror(errno);
                closesocket(s);
                return false;
            }
            if (config.log)
                log_datagram(config.log, (const uint8_t *)datagram, count, pcr_pid, now_ns() / 1e9);
            stats->datagrams++;
            stats->stream_seconds = stream;
        }
        // A pass cut short by the duration or a stop is not counted.
        if (going)
            stats->loops++;
        if (!config.loop)
            break;
    }
    if (config.log)
        fflush(config.log);
    closesocket(s);
    return true;
}

}  // namespace

bool ts_sender_run(const TsSenderConfig &config, const std::atomic<bool> *stop, TsSenderStats *stats,
                   std::string *why)
{
    // finished is set on every return, so a caller polling the stats can tell the run has ended.
    bool ok = send_file(config, stop, stats, why);
    stats->finished = true;
    return ok;
}

// Holds the thread's own copy of the config; stop and stats are the fields both threads touch
// while it runs.
struct TsSender {
    TsSenderConfig config;
    TsSenderStats stats;
    std::atomic<bool> stop{false};
    pthread_t thread;
    std::string why;
};

namespace {

void *sender_thread(void *arg)
{
    TsSender *sender = (TsSender *)arg;
    if (!ts_sender_run(sender->config, &sender->stop, &sender->stats, &sender->why))
        fprintf(stderr, "ts_sender: %s\n", sender->why.c_str());
    return nullptr;
}

}  // namespace

TsSender *ts_sender_start(const TsSenderConfig &config, std::string *why)
{
    // The same checks the thread makes first, so that a refusal reaches the caller.
    std::ifstream in(config.path, std::ios::binary);
    if (!in) {
        *why = "cannot read " + config.path;
        return nullptr;
    }
    sockaddr_in to;
    bool multicast;
    // The PCR check is left to the thread, so a file without PCRs is accepted here and fails there
    // with a message on stderr.
    if (!destination_of(config, &to, &multicast, why))
        return nullptr;
    TsSender *sender = new TsSender;
    sender->config = config;
    // The thread gets the TsSender itself, which stays allocated until ts_sender_stop has joined
    // the thread.
    if (pthread_create(&sender->thread, nullptr, sender_thread, sender) != 0) {
        *why = "cannot start the sender's thread";
        delete sender;
        return nullptr;
    }
    return sender;
}

const TsSenderStats &ts_sender_stats(const TsSender *sender) { return sender->stats; }

void ts_sender_stop(TsSender *sender)
{
    if (!sender)
        return;
    // The thread notices the flag on its next wake, at most 50 ms into a wait.
    sender->stop = true;
    pthread_join(sender->thread, nullptr);
    delete sender;
}
