// Sends a transport-stream file as a live source would, paced by its PCRs, for the benches:
//
//   ts_pace_send [--clock-factor F | --clock-ppm P] [--stall-at S --stall-for T]
//                [--loop [--mark-discontinuity]] [--seconds N] [--log FILE] FILE ADDRESS:PORT
//
// --clock-factor: stream seconds per wall second (0.98: a sender 2 % slow); --clock-ppm
// the same in parts per million (-100: 100 ppm slow). --stall-at/--stall-for: at stream
// second S delivery is held for T seconds. --loop: the file again and again, each repeat's
// first PCR packet with its discontinuity_indicator set under --mark-discontinuity. --seconds:
// stop after N wall seconds. --log: a line per PCR ("pcr BASE T") and per PES start
// ("pes PID STREAM_ID PTS T") sent, T in seconds on CLOCK_MONOTONIC. SIGINT and SIGTERM
// stop it. ADDRESS is loopback, or a multicast group where loopback is the only interface
// (a network namespace).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "tests/support/ts_sender.h"

namespace {

std::atomic<bool> stop_requested{false};

void on_signal(int) { stop_requested = true; }

int usage()
{
    fprintf(stderr,
            "usage: ts_pace_send [--clock-factor F | --clock-ppm P] [--stall-at S --stall-for T]\n"
            "                    [--loop [--mark-discontinuity]] [--seconds N] [--log FILE] FILE ADDRESS:PORT\n");
    return 2;
}

bool number(const char *text, double *out)
{
    char *end = nullptr;
    *out = strtod(text, &end);
    return end != text && *end == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    TsSenderConfig config;
    std::string log_path;
    const char *file = nullptr, *dest = nullptr;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        double v = 0;
        if (a == "--loop") {
            config.loop = true;
        } else if (a == "--mark-discontinuity") {
            config.mark_discontinuity = true;
        } else if ((a == "--clock-factor" || a == "--clock-ppm" || a == "--stall-at" || a == "--stall-for" ||
                    a == "--seconds") &&
                   has_value) {
            if (!number(argv[++i], &v))
                return usage();
            if (a == "--clock-factor")
                config.clock_factor = v;
            else if (a == "--clock-ppm")
                config.clock_factor = 1.0 + v / 1e6;
            else if (a == "--stall-at")
                config.stall_at = v;
            else if (a == "--stall-for")
                config.stall_seconds = v;
            else
                config.duration = v;
        } else if (a == "--log" && has_value) {
            log_path = argv[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            return usage();
        } else if (!file) {
            file = argv[i];
        } else if (!dest) {
            dest = argv[i];
        } else {
            return usage();
        }
    }
    if (!file || !dest)
        return usage();
    const char *colon = strrchr(dest, ':');
    double port = 0;
    if (!colon || !number(colon + 1, &port) || port < 1 || port > 65535)
        return usage();
    config.path = file;
    config.address.assign(dest, colon - dest);
    config.port = (uint16_t)port;
    if (!log_path.empty()) {
        config.log = fopen(log_path.c_str(), "w");
        if (!config.log) {
            perror(log_path.c_str());
            return 1;
        }
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    TsSenderStats stats;
    std::string why;
    bool ok = ts_sender_run(config, &stop_requested, &stats, &why);
    if (config.log)
        fclose(config.log);
    if (!ok) {
        fprintf(stderr, "ts_pace_send: %s\n", why.c_str());
        return 1;
    }
    printf("ts_pace_send: %lld datagrams, %lld whole passes, stream time %.3f s\n", (long long)stats.datagrams.load(),
           (long long)stats.loops.load(), stats.stream_seconds.load());
    return 0;
}
