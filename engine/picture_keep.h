// The last picture shown, kept so that a change of layout (screen mode, PIG rectangle,
// aspect) shows at once even when no new picture comes, as with a stalled stream; and
// the lock under which OutputPicture, ScaledPicture and output_scaler are written.
//
// Writers, each under that lock: display_thread (picture_keep_show, through
// picture_scale_to_output), the render tick on the main thread (picture_keep_relayout)
// and make_black_picture (picture_keep_black). The render tick's copy of OutputPicture
// takes no lock. The lock is taken after media_control's playback_lock, never before,
// and no other lock is taken under it.
#pragma once

extern "C" {
#include <libavutil/frame.h>
}

// display_thread: scales the w x h 4:2:0 planar frame of display aspect `aspect` into
// OutputPicture (picture_scale_frame) and, when that wrote it, keeps a copy of the frame.
void picture_keep_show(const AVFrame *frame, int w, int h, double aspect);

// Render tick: when the layout changed since OutputPicture was written (rebuild_scaler
// raised) and a picture is kept, scales that picture again into the new layout, which
// raises new_picture. True when it did.
bool picture_keep_relayout();

// Forgets the kept picture and paints OutputPicture black (Y 0, U and V 128): a playback
// starts or has ended, and black stays black whatever the layout does.
void picture_keep_black();

// Whether a picture is kept (for tests).
bool picture_keep_has_picture();
