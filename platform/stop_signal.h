// SIGINT, SIGTERM and SIGHUP as a request to end the program: recorded by a handler and
// made visible to any loop that waits, through a pipe that becomes readable. A Windows
// program meets them as console control events; here the window layer turns them into a
// close of the main window, or, before there is one, into the end of the process.
//
// stop_signal_install runs on the main thread, first thing in main; the rest may be
// called from any thread.
#pragma once

// Installs the handlers (with SA_RESTART, so other threads' calls carry on). False, with
// the reason on standard error, when the pipe cannot be made; the signals then keep their
// default action.
bool stop_signal_install();

// The last of the three signals received, or 0 when none has come. Stays set.
int stop_signal_pending();

// The pipe's read end, readable once a signal has come (-1 before stop_signal_install).
// stop_signal_drain empties it, so that a level-triggered watch sleeps again.
int stop_signal_fd();
void stop_signal_drain();

// Ends the process for the pending signal, exit handlers included: one line on standard
// output naming it, then exit code 128 + its number, as a shell reports a process the
// signal ended.
[[noreturn]] void stop_signal_exit();
