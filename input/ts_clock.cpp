// The stream's time line and the clock anchor, both kept from the PCRs of one PID.
//
// Stamps are put on one continuous line so that a loop, a splice or the 33-bit wrap is
// not a jump for anything downstream: what was queued before it plays out first and what
// follows continues the line. On live input the anchor then follows the PCRs' arrivals,
// averaged, as a set-top box locks its decoder clock to the PCRs: a sender whose clock
// runs slow or fast is followed, and data that arrives later than the clock allows (a
// stall) restarts the clock where the stream is.
#include <math.h>
#include <stdio.h>

#include "input/ts_demux.h"

static const int64_t pcr_wrap = (int64_t)1 << 33;
static const int64_t pcr_hz = 90000;
// PCRs follow each other by at most 0.1 s; a step forward of more than this beyond the
// time that passed (none for a file, read ahead of its time) is a new line.
static const int64_t forward_step_limit = pcr_hz / 2;
// A new line continues the old one by the last step seen, and never by more than this.
static const int64_t continued_step_max = pcr_hz / 10;
// Live input: a PCR later than this restarts the clock there; smaller differences are
// followed, averaged over about this long.
static const double late_limit_us = 200000.0;
static const double follow_seconds = 2.0;

// to - from for two 33-bit bases, the short way round the wrap.
static int64_t pcr_wrap_step(uint64_t from, uint64_t to)
{
    int64_t d = ((int64_t)to - (int64_t)from) % pcr_wrap;
    if (d > pcr_wrap / 2)
        d -= pcr_wrap;
    else if (d <= -pcr_wrap / 2)
        d += pcr_wrap;
    return d;
}

static void ts_follow_arrival(TsDemux *demux, int32_t pid, int64_t line, int64_t now, int64_t step)
{
    // The anchor time this PCR points to: when the stream was at first_pcr, had it
    // always come as this PCR came.
    double implied = (double)now - (double)(line - (int64_t)demux->first_pcr) * 100.0 / 9.0;
    double late = implied - demux->arrival_anchor;
    if (late > late_limit_us) {
        printf("PID %5d PCR %.3f s late: clock restarted at the stream\n", pid, late / 1000000.0);
        demux->arrival_anchor = implied;
    } else {
        // Weighed by the stream's own step, so a late PCR (a long gap before it, a short
        // one after) counts no more than an early one.
        double weight = (double)step / pcr_hz / follow_seconds;
        demux->arrival_anchor += (implied - demux->arrival_anchor) * (weight < 1.0 ? weight : 1.0);
    }
    // One 64-bit value moves, so a reader never sees a half-moved anchor.
    demux->first_pcr_time = llround(demux->arrival_anchor);
}

void ts_note_pcr(TsDemux *demux, int32_t pid, uint64_t pcr, bool discontinuity, int64_t now)
{
    if (demux->first_pcr == 0) {
        if (pcr == 0)
            return;  // 0 means none yet
        demux->first_pcr = pcr;
        demux->first_pcr_time = now;
        demux->anchor_pid = pid;
        demux->last_pcr = pcr;
        demux->last_pcr_line = (int64_t)pcr;
        demux->last_pcr_step = 0;
        demux->last_pcr_arrival = now;
        demux->line_offset = 0;
        demux->pcr_discontinuity = 0;
        demux->arrival_anchor = (double)now;
        return;
    }
    if (pid != demux->anchor_pid)
        return;

    int64_t elapsed = now - demux->last_pcr_arrival;
    if (elapsed < 0)
        elapsed = 0;
    int64_t step = pcr_wrap_step(demux->last_pcr, pcr);
    int64_t limit = forward_step_limit + (demux->live ? elapsed * 9 / 100 : 0);
    int64_t line;
    if (discontinuity || demux->pcr_discontinuity || step < 0 || step > limit) {
        printf("PID %5d PCR jumps by %.3f s: time line continued\n", pid, (double)step / pcr_hz);
        int64_t continued = demux->last_pcr_step;
        if (continued < 0)
            continued = 0;
        if (continued > continued_step_max)
            continued = continued_step_max;
        line = demux->last_pcr_line + continued;
        step = continued;
    } else {
        line = demux->last_pcr_line + step;
    }
    // Also moves by 2^33 at the wrap, which keeps the line going up.
    demux->line_offset = line - (int64_t)pcr;
    demux->pcr_discontinuity = 0;
    demux->last_pcr = pcr;
    demux->last_pcr_line = line;
    demux->last_pcr_step = step;
    demux->last_pcr_arrival = now;
    if (demux->live)
        ts_follow_arrival(demux, pid, line, now, step);
}

int64_t ts_stamp_on_line(const TsDemux *demux, int32_t pid, int64_t stamp)
{
    if (demux->first_pcr == 0)
        return stamp;
    const TsPidStream *s = pid >= 0 && pid < ts_pid_count ? demux->pids[pid] : nullptr;
    int64_t v = stamp + (s ? s->unit_line_offset : demux->line_offset);
    // A stamp runs ahead of the PCR by well under half the wrap, so the nearest turn of
    // the wrap is its own.
    int64_t ref = demux->last_pcr_line;
    while (v - ref > pcr_wrap / 2)
        v -= pcr_wrap;
    while (v - ref <= -pcr_wrap / 2)
        v += pcr_wrap;
    return v;
}
