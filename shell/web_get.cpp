/*
 * Fetches a URL's body into one growing heap block. web_get sets up a libcurl easy handle whose
 * write callback, web_get_write, appends each block received to a WebGetAnswer and keeps it
 * NUL-terminated. The transfer runs through a multi handle, so the loop can also watch the stop
 * signal's descriptor and leave at once when it fires. The outcome comes from the handle's done
 * message; on a stop or an error the block is freed and null returned, otherwise the caller owns
 * it.
 */
#include "shell/web_get.h"

#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/stop_signal.h"

static const char user_agent[] = "zandoro/3.1.1";

size_t web_get_write(void *data, size_t size, size_t nmemb, void *user)
{
    WebGetAnswer *answer = (WebGetAnswer *)user;
    size_t n = size * nmemb;
    // The count is 32 bits: a size it cannot hold is asked for as one no allocator
    // grants, so the growth fails rather than wraps.
    uint64_t want = (uint64_t)answer->size + n + 1;
    // The +1 leaves room for the NUL written after the copy.
    size_t grow = want > UINT32_MAX ? SIZE_MAX : (size_t)want;
    char *grown = (char *)realloc(answer->data, grow);
    if (!grown) {
        printf("not enough memory (realloc returned NULL)\n");
        // Returning anything but n makes libcurl abort the transfer; answer->data still points at
        // the old block, which web_get frees.
        return 0;
    }
    answer->data = grown;
    memcpy(answer->data + answer->size, data, n);
    answer->size += (uint32_t)n;
    answer->data[answer->size] = 0;
    return n;
}

char *web_get(const char *url)
{
    WebGetAnswer answer;
    // One byte holding the NUL, so an empty body comes back as an empty string rather than null.
    answer.data = (char *)malloc(1);
    answer.size = 0;
    if (!answer.data) {
        fprintf(stderr, "web_get: out of memory\n");
        return nullptr;
    }
    answer.data[0] = 0;

    CURL *curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, web_get_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, (long)web_get_timeout_ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, (long)web_get_connect_timeout_ms);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, (long)web_get_stall_s);

    // curl_easy_perform's loop, with the stop signal's pipe among the descriptors it
    // waits on: Ctrl+C must not wait for the server.
    CURLM *multi = curl_multi_init();
    curl_multi_add_handle(multi, curl);
    CURLcode result = CURLE_OK;
    bool stopped = false;
    // Starts at 1 so the loop calls curl_multi_perform at least once.
    int running = 1;
    while (running) {
        CURLMcode m = curl_multi_perform(multi, &running);
        if (m != CURLM_OK) {
            fprintf(stderr, "curl_multi_perform() failed: %s\n", curl_multi_strerror(m));
            result = CURLE_FAILED_INIT;
            break;
        }
        if (stop_signal_pending()) {
            stopped = true;
            break;
        }
        if (!running)
            break;
        curl_waitfd stop = {stop_signal_fd(), CURL_WAIT_POLLIN, 0};
        // Waits up to a second for socket activity or a byte on the stop pipe; when the pipe's
        // descriptor is negative, only the transfer's own sockets are watched.
        curl_multi_poll(multi, &stop, stop.fd >= 0 ? 1 : 0, 1000, nullptr);
    }
    int left = 0;
    // Overwrites result with the transfer's own code from its done message.
    while (CURLMsg *msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl)
            result = msg->data.result;
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);
    curl_easy_cleanup(curl);

    if (stopped) {
        free(answer.data);
        return nullptr;
    }
    if (result != CURLE_OK) {
        fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(result));
        free(answer.data);
        return nullptr;
    }
    printf("web_get: %lu bytes retrieved: %s\n", (unsigned long)answer.size, answer.data);
    return answer.data;
}
