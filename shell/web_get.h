// The program's own HTTP GET through libcurl: the response body as text. Any thread,
// once libcurl's global initialisation has run (app_init does it).
#pragma once

#include <stddef.h>
#include <stdint.h>

// The body received so far, always followed by a NUL, and its length in bytes.
struct WebGetAnswer {
    char *data;
    uint32_t size;
};

// How long a GET may take: a server that takes the connection and then says nothing
// must not keep the program from its window for ever. The whole transfer ends after
// web_get_timeout_ms; the connection must be made within web_get_connect_timeout_ms; and
// a transfer that moves less than one byte a second for web_get_stall_s seconds ends
// early.
enum {
    web_get_timeout_ms = 10000,
    web_get_connect_timeout_ms = 5000,
    web_get_stall_s = 5,
};

// The body of the answer to a GET of url, NUL-terminated, on the heap for the caller to
// free(); an HTTP error status still gives its page. Logs the body on standard output.
// Null when the transfer fails or runs out of time, with libcurl's reason on standard
// error; null too, without a word, when a stop signal (platform/stop_signal.h) comes
// meanwhile, which ends the transfer at once.
char *web_get(const char *url);

// libcurl's write callback for web_get: appends size * nmemb bytes at data to the
// WebGetAnswer at user. Returns the bytes taken, or 0 (which aborts the transfer) when
// the block cannot grow, also when it would pass 4 GiB.
size_t web_get_write(void *data, size_t size, size_t nmemb, void *user);
