// Small libcurl client for the health probe, the publishing endpoint and the
// repository key. Redirects are never followed, so a token sent in a header
// only ever reaches the address it was meant for.
#include "cloud.h"

#include "core/errors.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace bx::supervisor {
namespace {

// Collects the body up to max bytes. full records that the cap, not a network error, ended the
// transfer.
struct Sink {
    std::string* body;
    size_t max;
    bool full = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    // room is 0 once the body reaches max. With max 4096, 4000 bytes stored and a 200-byte chunk,
    // 96 bytes are appended and the transfer stops.
    size_t room = sink->max - std::min(sink->max, sink->body->size());
    sink->body->append(data, std::min(n, room));
    if (n > room) {
        // Enough read: end the transfer instead of taking an endless body.
        sink->full = true;
        // Returning less than the size given makes libcurl abort with CURLE_WRITE_ERROR, which
        // http_request turns back into success.
        return 0;
    }
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<std::string*>(user);
    // Header lines stop being kept once 16384 bytes are stored, but returning the full size lets
    // the transfer continue.
    if (headers->size() < 16384) headers->append(data, size * count);
    return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* abort = static_cast<const std::atomic<bool>*>(user);
    // A nonzero return aborts the transfer; curl_easy_perform then fails, and a ConnectionError is
    // thrown.
    return abort && abort->load() ? 1 : 0;
}

void global_init() {
    // The function-local static runs curl_global_init once, even when several threads call in. Its
    // result is not checked.
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

}  // namespace

HttpAnswer http_request(const HttpRequest& r) {
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw Error("ConnectionError");
    CURL* h = curl.get();
    HttpAnswer answer;
    Sink sink{&answer.body, r.max_body};
    curl_slist* headers = nullptr;
    for (const auto& line : r.headers) headers = curl_slist_append(headers, line.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, curl_slist_free_all);

    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // NOSIGNAL stops libcurl from using signals for timeouts, which is required when several
    // threads use it.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
    // The same budget applies to connecting and to the whole transfer, so a slow connect can use
    // all of it.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.timeout.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer.headers);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "bexalune/2.5.1");
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (r.no_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    if (r.abort) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, r.abort);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    if (r.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // POSTFIELDS does not copy the data, so r.body must stay alive until curl_easy_perform
        // returns; it does, because r outlives this call.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    }

    CURLcode rc = curl_easy_perform(h);
    // Reaching the body cap counts as success, with a truncated body.
    if (rc == CURLE_WRITE_ERROR && sink.full) rc = CURLE_OK;
    if (rc == CURLE_OPERATION_TIMEDOUT) throw Error("Timeout");
    if (rc != CURLE_OK) throw Error("ConnectionError");
    // The status is read only after a successful transfer, so a truncated body still comes with
    // the real response code.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

}  // namespace bx::supervisor
