/*
 * Turns SIGINT, SIGTERM and SIGHUP into a stored signal number plus one byte written to a
 * non-blocking self-pipe, so a loop waiting on the read end wakes, drains the pipe and reads the
 * number; installing comes first.
 */
#include "platform/stop_signal.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>

static std::atomic<int> pending_signal{0};
static int wake_pipe[2] = {-1, -1};

static void on_signal(int number)
{
    // write may change errno, and the handler can interrupt code that is about to read it.
    int saved = errno;
    pending_signal.store(number);
    char byte = 1;
    // A full pipe is readable already.
    ssize_t ignored = write(wake_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

bool stop_signal_install()
{
    if (wake_pipe[0] >= 0)
        return true;
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        perror("stop_signal_install: pipe");
        return false;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&action.sa_mask, number);
    for (int number : {SIGINT, SIGTERM, SIGHUP})
        sigaction(number, &action, nullptr);
    return true;
}

int stop_signal_pending()
{
    return pending_signal.load();
}

int stop_signal_fd()
{
    return wake_pipe[0];
}

void stop_signal_drain()
{
    char bytes[64];
    // Reads until read returns 0 or fails with EAGAIN on the empty non-blocking pipe, so it never
    // sleeps.
    while (wake_pipe[0] >= 0 && read(wake_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

void stop_signal_exit()
{
    int number = pending_signal.load();
    printf("Ending on signal %d (%s)\n", number, strsignal(number));
    // For example SIGTERM, 15, exits with 143.
    exit(128 + number);
}
