/*
 * Fetches a small JSON feed, compares its version with the running one and reports the result as
 * an Outcome. checkForUpdates does this on a detached thread, and does nothing until start has
 * been called; checkNow does the same work on the caller's thread. checkNow handles the transfer
 * and leaves the meaning of the body to evaluate. Failures do not throw but become outcomes with a
 * text for the user and a detail. The atomics started_ and checking_ decide whether a check may
 * begin, and changed tells the handler when that answer may differ.
 */
#include "KestrunePlatform/Desktop/FeedUpdateBackend.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <thread>

namespace kestrune {

namespace {

// Shared by checkNow and collect. tooLong records that collect itself ended the transfer, which
// curl would report only as a general write error.
struct Body {
    std::string bytes;
    bool tooLong = false;
};

size_t collect(char* data, size_t size, size_t count, void* context) {
    auto* body = static_cast<Body*>(context);
    size_t length = size * count;
    // Tested before appending, so bytes never grows past the limit; exactly 65536 bytes still
    // pass. This also covers a response that announces no length.
    if (body->bytes.size() + length > static_cast<size_t>(FeedUpdateBackend::maxFeedBytes)) {
        body->tooLong = true;
        return 0; // aborts the transfer
    }
    body->bytes.append(data, length);
    return length;
}

UpdateBackend::Outcome failure(std::string why, std::string detail = {}) {
    UpdateBackend::Outcome outcome;
    outcome.kind = UpdateBackend::Outcome::Case::failed;
    outcome.error = std::move(why);
    // Without a separate detail, the user's text serves for both.
    outcome.detail = detail.empty() ? outcome.error : std::move(detail);
    return outcome;
}

// What a failed transfer means to the user, and what to do about it.
std::string transferFailure(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "this computer could not find the update server. Check the network connection, then try again.";
    case CURLE_COULDNT_CONNECT:
        return "the update server could not be reached. Check the network connection, or try again later.";
    case CURLE_OPERATION_TIMEDOUT:
        return "the update server did not answer in time. Try again later.";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
        return "no secure connection to the update server could be made, so nothing was fetched. Check that this "
               "computer's date and time are right, or try again later.";
    // Both can come from redirects: checkNow follows at most three, and only to https.
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return "the update server sent the check somewhere it may not go. Try again later.";
    default:
        return "the update feed could not be downloaded. Try again later.";
    }
}

bool isLoopbackHost(const std::string& host) {
    return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

} // namespace

FeedUpdateBackend::FeedUpdateBackend(std::string feedURL, std::string currentVersion, Presenter present)
    : feedURL_(std::move(feedURL)), currentVersion_(std::move(currentVersion)), present_(std::move(present)) {}

void FeedUpdateBackend::start() {
    // Set before changed(), so a handler that asks canCheck sees the new state.
    started_ = true;
    changed();
}

bool FeedUpdateBackend::canCheck() const {
    return started_ && !checking_ && isAllowedFeedURL(feedURL_);
}

void FeedUpdateBackend::setOnCanCheckChanged(std::function<void()> changed) {
    MutexLock guard(lock_);
    onChanged_ = std::move(changed);
}

void FeedUpdateBackend::changed() {
    std::function<void()> call;
    {
        // The handler is copied under the lock and called after its release, so it may itself call
        // setOnCanCheckChanged without a deadlock.
        MutexLock guard(lock_);
        call = onChanged_;
    }
    if (call) call();
}

void FeedUpdateBackend::checkForUpdates() {
    // Two threads can both pass canCheck; the exchange lets just one of them see false and go on.
    if (!canCheck() || checking_.exchange(true)) return;
    changed();
    // The captured shared_ptr keeps this object alive until the detached thread ends.
    // shared_from_this throws if no shared_ptr owns the object.
    std::thread([self = shared_from_this()] {
        Outcome outcome = self->checkNow();
        if (self->present_) self->present_(outcome);
        // Cleared after the presenter returns, so no second check starts while a result is being
        // presented, and before changed(), so the handler finds checking possible again.
        self->checking_ = false;
        self->changed();
    }).detach();
}

FeedUpdateBackend::Outcome FeedUpdateBackend::checkNow() const {
    // Repeated here because checkNow can be called without going through canCheck.
    if (!isAllowedFeedURL(feedURL_)) return failure("no usable update feed is configured");
    CURL* curl = curl_easy_init();
    if (!curl) return failure("the download library could not start");
    Body body;
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, feedURL_.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
    // Plain http is open to the first request only; even a loopback feed must redirect to https.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
    // Keeps libcurl from using signals for timeouts, which do not suit a transfer outside the main
    // thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE, maxFeedBytes);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    // libcurl copies string options, so this temporary may end with the statement.
    curl_easy_setopt(curl, CURLOPT_USERAGENT, ("KestruneHost/" + currentVersion_).c_str());
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // Comes before the test of code, since stopping in collect also makes the transfer fail and
    // would give a less exact message.
    if (body.tooLong) return failure("the update feed is too large");
    if (code != CURLE_OK)
        return failure(transferFailure(code), "curl error " + std::to_string(int(code)) + ": " +
                                                  (errorText[0] ? errorText : curl_easy_strerror(code)));
    // curl counts a completed 404 or 500 response as a success, so the status needs its own test.
    if (status != 200)
        return failure("the update server answered with an error (HTTP " + std::to_string(status) +
                           "). Try again later.",
                       "the update feed answered HTTP " + std::to_string(status));
    return evaluate(body.bytes, currentVersion_);
}

FeedUpdateBackend::Outcome FeedUpdateBackend::evaluate(const std::string& feedBody, const std::string& current) {
    // With false as the last argument a syntax error gives a discarded value instead of an
    // exception.
    nlohmann::json feed = nlohmann::json::parse(feedBody, nullptr, false);
    if (feed.is_discarded() || !feed.is_object() || !feed.contains("version") || !feed["version"].is_string())
        return failure("the update feed is malformed");
    std::string version = feed["version"].get<std::string>();
    auto offered = parseVersion(version);
    auto running = parseVersion(current);
    if (!offered) return failure("the update feed names no valid version");
    if (!running) return failure("this build has no comparable version");
    Outcome outcome;
    // An equal or older offer counts as up to date, and the outcome then carries the running
    // version, not the feed's.
    if (*offered <= *running) {
        outcome.kind = Outcome::Case::upToDate;
        outcome.version = current;
        return outcome;
    }
    outcome.kind = Outcome::Case::available;
    outcome.version = version;
    // Only a secure page is offered to the browser.
    if (feed.contains("url") && feed["url"].is_string()) {
        std::string url = feed["url"].get<std::string>();
        // A page address that fails this test is left out, but the update is still reported.
        if (url.rfind("https://", 0) == 0 && url.find_first_of(" \t\r\n") == std::string::npos) outcome.pageURL = url;
    }
    return outcome;
}

std::optional<std::vector<uint64_t>> FeedUpdateBackend::parseVersion(const std::string& text) {
    std::vector<uint64_t> parts;
    size_t at = 0;
    while (true) {
        size_t end = text.find('.', at);
        std::string_view piece(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
        uint64_t value = 0;
        auto [ptr, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // Rejects an empty piece ("1..2", "1."), a number too large for 64 bits and trailing text
        // ("2-beta").
        if (piece.empty() || error != std::errc() || ptr != piece.data() + piece.size()) return std::nullopt;
        parts.push_back(value);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (parts.size() > 8) return std::nullopt;
    // Vectors compare element by element and a shorter one sorts first, so padding makes 1.2 equal
    // to 1.2.0. "1.10.2" becomes 1,10,2,0,0,0,0,0 and ranks above 1.9 because 10 is greater than
    // 9.
    parts.resize(8, 0);
    return parts;
}

bool FeedUpdateBackend::isAllowedFeedURL(const std::string& url) {
    if (url.empty()) return false;
    CURLU* handle = curl_url();
    bool allowed = false;
    // Without flags a URL that lacks a scheme is refused rather than completed by a guess.
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0);
        curl_url_get(handle, CURLUPART_HOST, &host, 0);
        std::string s = scheme ? scheme : "", h = host ? host : "";
        allowed = s == "https" || (s == "http" && isLoopbackHost(h));
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(handle);
    return allowed;
}

} // namespace kestrune
