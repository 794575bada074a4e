// The release feed checked against a small HTTP server on 127.0.0.1 inside the test.
#include "KestrunePlatform/Desktop/FeedUpdateBackend.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace kestrune;
using Outcome = UpdateBackend::Outcome;

namespace {

// Answers each GET with the response set for its path (404 otherwise), one connection at a time.
class LocalHttpServer {
public:
    // Binds to port 0, so the kernel picks a free port and getsockname tells which, and test runs
    // side by side do not collide. The thread starts last, once the socket listens and port_ is
    // set, so url() is valid as soon as the constructor returns.
    LocalHttpServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 8);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting the listening socket down wakes the thread blocked in accept4. The call then fails,
    // serve() returns and the join can finish; joining first would wait forever.
    ~LocalHttpServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    // May be called while the server runs, hence the lock that serve() takes too. A second call
    // for the same path replaces the first response.
    void respond(const std::string& path, int status, const std::string& body) {
        std::lock_guard guard(lock_);
        responses_[path] = {status, body};
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int requests() const { return requests_; }

private:
    // Runs on thread_ until accept4 fails, which the destructor brings about. Connections are
    // handled one after the other, so a slow client holds up the next.
    void serve() {
        while (true) {
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::string request;
            char buffer[4096];
            // A request can arrive in several pieces, so reading goes on until the blank line that
            // ends the headers. A GET has no body to read after it.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
                if (request.rfind("GET ", 0) != 0) break; // not HTTP (a TLS hello): answered in plain text at once
            }
            // Counted before the path is looked up, so requests answered with 404 count as well.
            ++requests_;
            // The path lies between the first two spaces. In "GET /newer HTTP/1.1" the second
            // space is at index 10, so 10 - 4 = 6 characters from index 4 give "/newer".
            std::string path = request.substr(4, request.find(' ', 4) - 4);
            std::pair<int, std::string> response{404, "missing"};
            {
                std::lock_guard guard(lock_);
                // The response is copied under the lock, so the sending below does not hold up
                // respond().
                if (responses_.count(path)) response = responses_[path];
            }
            // Content-Length and Connection: close tell the client where the body ends and that
            // the next request needs a new connection.
            std::string reply = "HTTP/1.1 " + std::to_string(response.first) +
                                " X\r\nContent-Length: " + std::to_string(response.second.size()) +
                                "\r\nConnection: close\r\n\r\n" + response.second;
            size_t sent = 0;
            while (sent < reply.size()) {
                // send may take only part of the reply, so the loop continues from what was sent.
                // MSG_NOSIGNAL turns a client that hung up early into an error return; the default
                // SIGPIPE would end the test program.
                ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            ::close(client);
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::map<std::string, std::pair<int, std::string>> responses_;
    // Atomic because the server thread counts while the test thread reads.
    std::atomic<int> requests_{0};
};

// An empty page stands for an update that is announced without a page to open.
Outcome available(std::string version, std::string page) {
    Outcome o;
    o.kind = Outcome::Case::available;
    o.version = std::move(version);
    o.pageURL = std::move(page);
    return o;
}

Outcome upToDate(std::string version) {
    Outcome o;
    o.kind = Outcome::Case::upToDate;
    o.version = std::move(version);
    return o;
}

} // namespace

// The installed version is 0.9.0 throughout. 0.10.0 is newer because 10 > 9 as numbers, although
// it sorts earlier as text, and 0.9 equals 0.9.0. An up-to-date answer carries the installed
// version, not the feed's: the feed with 0.8.7 still gives 0.9.0.
TEST(FeedUpdateBackendTest, AnswersFromTheServedFeed) {
    LocalHttpServer server;
    server.respond("/newer", 200, R"({"version":"0.10.0","url":"https://kestrune.org/releases/0.10.0"})");
    server.respond("/same", 200, R"({"version":"0.9","url":"https://kestrune.org/releases/0.9"})");
    server.respond("/older", 200, R"({"version":"0.8.7"})");
    server.respond("/plain-page", 200, R"({"version":"1.0.0","url":"http://kestrune.org/releases/1.0.0"})");
    server.respond("/malformed", 200, R"({"version":1})");
    // One byte over the limit, the smallest body that is too big.
    server.respond("/huge", 200, std::string(FeedUpdateBackend::maxFeedBytes + 1, ' '));
    struct Case {
        const char* path;
        std::optional<Outcome> expected; // absent: failed
    };
    const Case cases[] = {
        {"/newer", available("0.10.0", "https://kestrune.org/releases/0.10.0")},
        {"/same", upToDate("0.9.0")},
        {"/older", upToDate("0.9.0")},
        {"/plain-page", available("1.0.0", "")}, // an insecure page is not offered
        {"/malformed", std::nullopt},
        {"/huge", std::nullopt},
        {"/absent", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // No presenter is passed, because checkNow() hands its outcome straight back to the
        // caller.
        FeedUpdateBackend backend(server.url(c.path), "0.9.0", nullptr);
        Outcome outcome = backend.checkNow();
        if (c.expected) {
            EXPECT_EQ(outcome, *c.expected);
        } else {
            EXPECT_EQ(outcome.kind, Outcome::Case::failed);
            EXPECT_FALSE(outcome.error.empty());
        }
    }
}

// A failure has two texts: error is the full sentence for the user, detail starts with the
// technical cause. In libcurl 6 means the host was not resolved, 7 that no connection was made and
// 35 that the TLS handshake failed. The .invalid domain is reserved and does not resolve.
TEST(FeedUpdateBackendTest, AFailedCheckSaysWhatHappenedAndWhatToDoAndKeepsTheLibrarysWordsForTheLog) {
    LocalHttpServer server;
    // A port nobody listens on.
    int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(closed);
    const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/feed";
    std::string plain = server.url("/feed");
    // The same server addressed as https: it answers the TLS hello in plain text, which breaks the
    // handshake at once.
    const std::string notTls = "https://" + plain.substr(std::string("http://").size());
    struct Case {
        const char* name;
        std::string url;
        std::string error;
        std::string detailStart;
    };
    const Case cases[] = {
        {"no such host", "https://kestrune-no-such-host.invalid/feed",
         "this computer could not find the update server. Check the network connection, then try again.",
         "curl error 6: "},
        {"nobody listening", refused,
         "the update server could not be reached. Check the network connection, or try again later.", "curl error 7: "},
        {"no TLS there", notTls,
         "no secure connection to the update server could be made, so nothing was fetched. Check that this "
         "computer's date and time are right, or try again later.",
         "curl error 35: "},
        {"missing feed", server.url("/absent"), "the update server answered with an error (HTTP 404). Try again later.",
         "the update feed answered HTTP 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = FeedUpdateBackend(c.url, "0.9.0", nullptr).checkNow();
        EXPECT_EQ(outcome.kind, Outcome::Case::failed);
        EXPECT_EQ(outcome.error, c.error);
        // rfind with position 0 looks at the start only, so this is a prefix test. What libcurl
        // adds after the number may differ.
        EXPECT_EQ(outcome.detail.rfind(c.detailStart, 0), 0u) << outcome.detail;
        EXPECT_GT(outcome.detail.size(), c.detailStart.size() - 1);
    }
}

TEST(FeedUpdateBackendTest, AUserCheckPresentsOnceAndBlocksASecondMeanwhile) {
    LocalHttpServer server;
    server.respond("/feed", 200, R"({"version":"2.0.0","url":"https://kestrune.org/r/2"})");
    // These locals are declared before the backend whose callbacks use them by reference, so they
    // are destroyed after the test's own hold on it is gone.
    std::mutex lock;
    std::condition_variable done;
    std::vector<Outcome> presented;
    auto backend = std::make_shared<FeedUpdateBackend>(server.url("/feed"), "1.0.0", [&](const Outcome& outcome) {
        // The presenter can run on the check's thread while the test waits, so the list is guarded
        // by the lock.
        std::lock_guard guard(lock);
        presented.push_back(outcome);
        done.notify_all();
    });
    std::atomic<int> changes{0};
    backend->setOnCanCheckChanged([&] { ++changes; });
    EXPECT_FALSE(backend->canCheck()); // not started
    backend->start();
    EXPECT_TRUE(backend->canCheck());
    backend->checkForUpdates();
    EXPECT_FALSE(backend->canCheck()); // a check is running
    backend->checkForUpdates();        // ignored
    {
        std::unique_lock guard(lock);
        // The predicate is tested before waiting too, so an outcome that was presented before this
        // line is not missed.
        ASSERT_TRUE(done.wait_for(guard, std::chrono::seconds(30), [&] { return !presented.empty(); }));
    }
    // The check's thread reports its end last; wait for that report before the test's locals go.
    for (int i = 0; i < 30000 && changes.load() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(backend->canCheck());
    EXPECT_EQ(presented, std::vector<Outcome>{available("2.0.0", "https://kestrune.org/r/2")});
    // One request for two calls shows that the second call was dropped and not queued for later.
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(changes.load(), 3); // started, check began, check ended
}

// A feed must come over https, or over plain http from this computer itself, by name or loopback
// address. With any other URL in the list, start() does not make a check possible and checkNow()
// fails as well.
TEST(FeedUpdateBackendTest, WithoutAUsableFeedACheckIsNeverPossible) {
    for (const char* url :
         {"", "http://kestrune.org/feed.json", "ftp://127.0.0.1/feed", "file:///etc/passwd", "nonsense"}) {
        SCOPED_TRACE(url);
        FeedUpdateBackend backend(url, "1.0.0", nullptr);
        backend.start();
        EXPECT_FALSE(backend.canCheck());
        EXPECT_EQ(backend.checkNow().kind, Outcome::Case::failed);
    }
    EXPECT_TRUE(FeedUpdateBackend::isAllowedFeedURL("https://kestrune.org/feed.json"));
    EXPECT_TRUE(FeedUpdateBackend::isAllowedFeedURL("http://localhost:8080/feed.json"));
    EXPECT_TRUE(FeedUpdateBackend::isAllowedFeedURL("http://[::1]:8080/feed.json"));
}

// A version becomes eight numbers, filled up with zeros and compared from the left. So 2 equals
// 2.0.0, and 1.10 beats 1.9.9 at the second number.
TEST(FeedUpdateBackendTest, VersionsCompareByNumberPerComponent) {
    using V = std::vector<uint64_t>;
    EXPECT_EQ(FeedUpdateBackend::parseVersion("1.10.2"), (V{1, 10, 2, 0, 0, 0, 0, 0}));
    EXPECT_GT(*FeedUpdateBackend::parseVersion("1.10"), *FeedUpdateBackend::parseVersion("1.9.9"));
    EXPECT_EQ(*FeedUpdateBackend::parseVersion("2"), *FeedUpdateBackend::parseVersion("2.0.0"));
    // Refused are empty text, an empty component, letters, signs and a number too big for 64 bits.
    for (const char* bad : {"", "1..2", "1.2.", "v1.2", "1.2-beta", "+1", "1.99999999999999999999999"})
        EXPECT_FALSE(FeedUpdateBackend::parseVersion(bad)) << bad;
    EXPECT_EQ(FeedUpdateBackend::evaluate("not json", "1.0.0").kind, Outcome::Case::failed);
    EXPECT_EQ(FeedUpdateBackend::evaluate("[]", "1.0.0").kind, Outcome::Case::failed);
    // A page URL with a space in it is dropped, but the update is still reported.
    EXPECT_EQ(FeedUpdateBackend::evaluate(R"({"version":"1.0.1","url":"https://x.test/a b"})", "1.0.0"),
              available("1.0.1", ""));
}
