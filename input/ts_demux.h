// MPEG-2 transport-stream demultiplexer: turns 188-byte packets into PMT descriptions
// and complete PES packets, handed to callbacks; checks continuity and keeps the
// stream's time line and clock anchor from its PCRs.
//
// One TsDemux per playback, owned by the playback's decode_thread: every function here
// and both callbacks run on that thread, synchronously inside ts_process_packets.
// Nothing is locked.
#pragma once

#include <stdint.h>

enum {
    ts_packet_size = 188,
    ts_pid_count = 8192,
    ts_buffer_limit = 1048576,
    // The most programmes a PAT section's 12-bit length can list ((4095 - 9) / 4), and the
    // most elementary streams a PMT section of the standard's 1021 bytes can name.
    ts_program_limit = 1021,
    ts_pmt_stream_limit = 201,
};

enum PidKind : int32_t {
    kind_none = 0,  // a PCR_PID no PMT entry named: assembled, never handed on
    kind_pat = 1,
    kind_pmt = 2,
    kind_pes = 3,
    kind_nit = 4,
    kind_pid2 = 5,
    kind_pid1 = 6,
};

struct TsDemux;

// Called with each complete PES packet; `data` is the record's own buffer and is valid
// only during the call.
typedef void (*TsPayloadCallback)(TsDemux *demux, int32_t pid, const uint8_t *data, int32_t len,
                                  void *user);

struct TsPidStream {
    TsPidStream *next;  // link of PmtInfo.streams
    int32_t pid;
    uint8_t last_cc;  // 0xFF: no packet seen yet
    char language[4];
    PidKind kind;
    int32_t stream_type;
    uint8_t collecting;
    int32_t length;
    TsPayloadCallback payload_callback;
    void *payload_user;
    // The time line's offset when the unit being assembled started: a PES that was begun
    // before a new line keeps the old line's stamps.
    int64_t unit_line_offset;
    uint8_t buffer[ts_buffer_limit + 4];
};

// One parsed PMT section. The PMT callback owns it (frees it with free()); `streams`
// lists only the records this very section registered, which stay the demuxer's.
struct PmtInfo {
    int32_t pcr_pid;
    int32_t version;
    TsPidStream *streams;
    // Which programme the section describes: its program_number and the PID it came on.
    int32_t program_number;
    int32_t pmt_pid;
    // Every PES record the section names, new or registered before (by an earlier version
    // or by another programme sharing the stream), in the order of its loop; entries
    // beyond ts_pmt_stream_limit are not listed here.
    int32_t named_count;
    TsPidStream *named[ts_pmt_stream_limit];
};

// A programme of the first PAT (program_number 0, the NIT, is not one).
struct TsProgram {
    int32_t number;
    int32_t pmt_pid;
};

typedef void (*TsPmtCallback)(TsDemux *demux, PmtInfo *pmt, void *user);

struct TsDemux {
    TsPidStream *pids[ts_pid_count];  // null: PID not registered, its packets ignored
    uint8_t pat_seen;
    // The programmes of the first PAT, in its order; set with pat_seen.
    int32_t program_count;
    TsProgram programs[ts_program_limit];
    TsPmtCallback pmt_callback;
    void *pmt_user;
    // The clock anchor (ts_clock.cpp): the stream's first PCR base on its time line (0 =
    // none yet) and the wall time, av_gettime(), at which the stream was there. On live
    // input that time follows the PCRs' arrivals, so the clock keeps the stream's pace.
    uint64_t first_pcr;
    int64_t first_pcr_time;
    // Set by the owner before the first packet: input that arrives as it is sent (a
    // socket), so that arrivals date the stream. A file is read ahead of its time.
    uint8_t live;
    // When the data being processed came in, av_gettime(), as its owner knows it (the
    // kernel's receive stamp of a datagram); 0: when it is processed.
    int64_t arrival_time;
    // Time line: every PCR, PTS and DTS is placed on one continuous line. A step in the
    // PCRs of the anchor's PID that no clock makes (back, or forward more than time
    // passed) or a discontinuity_indicator starts a new line in the stream, which the
    // offset joins to the old one.
    int32_t anchor_pid;
    // 0: the first PCR of any registered PID anchors the clock; else only this PID's
    // (set by ts_anchor_clock).
    int32_t clock_pid;
    uint64_t last_pcr;          // the anchor PID's latest PCR base as sent (33 bits)
    int64_t last_pcr_line;      // the same on the time line, 90 kHz
    int64_t last_pcr_step;      // 90 kHz between the last two of them on the line
    int64_t last_pcr_arrival;   // av_gettime() when it was processed
    int64_t line_offset;        // 90 kHz added to stamps of the current line
    uint8_t pcr_discontinuity;  // the anchor PID announced a new time base
    double arrival_anchor;      // live input: the anchor time that arrivals point to, averaged
};

// A new demuxer with PIDs 0, 1 and 2 registered, or null when memory runs out.
TsDemux *ts_demux_create();

// Frees every record and the demuxer itself (null is accepted).
void ts_demux_free(TsDemux *demux);

// Feeds whole packets from `data` (len bytes, starting at a packet boundary) to the
// demuxer in ((PlaybackState *)user)->demux. len <= 0 processes nothing; a trailing
// run shorter than a packet is dropped.
void ts_process_packets(const uint8_t *data, int32_t len, void *user);

// Parsers, called by the packet loop when a record holds a complete section
// (byte 0 of its buffer is the pointer_field).
void ts_parse_pat(TsDemux *demux, int32_t pid);
void ts_parse_pmt(TsDemux *demux, int32_t pid);
void ts_parse_descriptors(TsDemux *demux, const uint8_t *data, int32_t len, int32_t pid);

// Notes a PCR base of `pid` processed at `now` (av_gettime()); `discontinuity`: the
// packet's discontinuity_indicator. Moves the time line and, on live input, the anchor.
void ts_note_pcr(TsDemux *demux, int32_t pid, uint64_t pcr, bool discontinuity, int64_t now);

// A 33-bit PTS or DTS of the PES packet `pid` is handing over, placed on the time line
// (90 kHz, may pass 2^33): the offset of the line the packet started on, and the turn of
// the 33-bit wrap that puts it nearest the latest PCR.
int64_t ts_stamp_on_line(const TsDemux *demux, int32_t pid, int64_t stamp);

// From now on only the PCRs of `pcr_pid` anchor the clock: in a stream of several
// programmes each may run on a clock of its own. An anchor taken from another PID is
// dropped, and taken again from the next PCR of `pcr_pid`. The PMT callback may call it.
void ts_anchor_clock(TsDemux *demux, int32_t pcr_pid);

// Hands the record's assembled PES packet to its payload callback, if any.
void ts_dispatch_pes(TsDemux *demux, int32_t pid);
