// A transport-stream sender that delivers a file as a live source would: datagrams of
// seven packets, each sent at the wall time its packets are due by the stream's PCRs (those
// of the first PID that carries one, linear between them). It can run with a clock of its
// own speed, hold delivery for a while (a stall: nothing lost, everything after it later),
// and send the file again and again (a playout loop: the repeat's clock steps back).
//
// Destinations: 127.0.0.0/8, or a multicast group only when loopback is the machine's sole
// interface (a test's or a bench's network namespace); anything else is refused.
//
// ts_sender_run blocks on the calling thread; ts_sender_start runs it on a thread of its
// own. Waits are absolute sleeps on CLOCK_MONOTONIC, never a spin.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <string>
#include <vector>

struct TsSenderConfig {
    std::string path;           // the transport-stream file
    std::string address;        // dotted IPv4: a multicast group or a loopback address
    uint16_t port = 5000;
    double clock_factor = 1.0;  // stream seconds per wall second: 0.98 is a sender 2 % slow
    double stall_at = -1;       // stream seconds after the first packet; < 0: no stall
    double stall_seconds = 0;   // how long delivery is held there
    bool loop = false;          // send the file again and again
    bool mark_discontinuity = false;  // in each repeat, set the discontinuity_indicator of
                                      // the first PCR packet (where the clock steps back)
    double duration = 0;        // wall seconds to send for; 0: to the file's end (or a stop)
    FILE *log = nullptr;        // when set: a line per PCR and per PES start, with send times
};

struct TsSenderStats {
    std::atomic<int64_t> datagrams{0};
    std::atomic<int64_t> loops{0};          // whole passes of the file completed
    std::atomic<double> stream_seconds{0};  // stream time of the last datagram sent
    std::atomic<int64_t> start_ns{0};       // CLOCK_MONOTONIC of stream time 0
    std::atomic<bool> finished{false};
};

// Reads the file and checks the destination; then sends until the file ends (without
// loop), `duration` has passed or *stop is set. False with *why set when nothing could
// be sent (unreadable file, no PCR, a destination refused, a socket error). Sets
// stats->finished whichever way it ends.
bool ts_sender_run(const TsSenderConfig &config, const std::atomic<bool> *stop, TsSenderStats *stats,
                   std::string *why);

struct TsSender;

// Starts ts_sender_run on a thread; null with *why set when the file or the destination
// is refused (checked before the thread starts).
TsSender *ts_sender_start(const TsSenderConfig &config, std::string *why);

// The running sender's counts (valid until ts_sender_stop).
const TsSenderStats &ts_sender_stats(const TsSender *sender);

// Asks the sender to stop, waits for its thread and frees it. Harmless with null.
void ts_sender_stop(TsSender *sender);

// --- The file's timing, for the sender and for tests that check it.

// Seconds from the file's first packet at which each packet is due, from the PCRs of the
// first PID that carries one: linear between PCRs, across the 33-bit wrap; a step back or
// a gap of more than a second between two PCRs (a file made of several pieces) is spanned
// at the packet spacing before it. `period` is the time one pass of the file lasts when it
// is sent again and again. False with *why set when the file has no PCR.
bool ts_timing_of(const std::string &bytes, std::vector<double> *due, double *period, int *pcr_pid,
                  std::string *why);
