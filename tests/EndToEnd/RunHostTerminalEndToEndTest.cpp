// scripts/run-host as a newcomer meets it without a desktop (no DISPLAY): it gives the host a private desktop
// nobody sees, so a tablet is paired through the terminal alone. The test is that terminal (a pseudo-terminal):
// it presses Return to open pairing, reads the question, compares the six digits and answers, and ends the run
// with Ctrl-C. Run inside scripts/with-keyring (the test command's e2e step), which gives the session bus.

#include "KestruneKit/Lan/LANDialer.hpp"
#include "KestruneKit/Secure/DeviceIdentity.hpp"
#include "KestruneKit/Secure/InMemoryPairingStore.hpp"
#include "KestruneKit/Secure/SecureSessionClient.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

// Xlib (under the desk helpers) last: its macros would clash with the kit's headers.
#include "EndToEnd/Desk.hpp"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef KESTRUNE_HOST_PATH
#error "KESTRUNE_HOST_PATH names the kestrune-host binary under test"
#endif

namespace kestrune::e2e {
namespace {

constexpr uint16_t port = 52791; // clear of the other end-to-end test's default port
constexpr const char* tabletName = "Terminal Tablet";

// A program run on a pseudo-terminal, as on a terminal window: what it prints is collected, what is typed goes
// to it, and it is the terminal's foreground job (Ctrl-C reaches it).
class Terminal {
public:
    Terminal(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
        std::vector<char*> args, env;
        for (auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (auto& e : environment)
            env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        winsize size{40, 120, 0, 0};
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            ::execve(args[0], args.data(), env.data());
            ::_exit(127);
        }
        if (pid_ > 0) reader_ = std::thread([this] { read(); });
    }
    ~Terminal() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGTERM);
            exitStatus(10s);
        }
        if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL), exitStatus(5s);
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (master_ >= 0) ::close(master_);
    }

    bool started() const { return pid_ > 0; }
    void type(const std::string& keys) { [[maybe_unused]] auto n = ::write(master_, keys.data(), keys.size()); }
    std::string shown() {
        std::lock_guard<std::mutex> guard(lock_);
        return output_;
    }
    // Waits until the output after `from` matches; the match's end, or npos. `groups` gets the match's groups.
    size_t waitFor(const std::regex& pattern, std::chrono::milliseconds timeout, size_t from = 0,
                   std::vector<std::string>* groups = nullptr) {
        std::unique_lock<std::mutex> guard(lock_);
        size_t end = std::string::npos;
        changed_.wait_for(guard, timeout, [&] {
            std::smatch m;
            const std::string tail = output_.substr(std::min(from, output_.size()));
            if (!std::regex_search(tail, m, pattern)) return false;
            end = from + size_t(m.position(0) + m.length(0));
            if (groups)
                for (const auto& group : m)
                    groups->push_back(group.str());
            return true;
        });
        return end;
    }
    std::optional<int> exitStatus(std::chrono::milliseconds timeout) {
        auto until = Clock::now() + timeout;
        while (!status_ && Clock::now() < until) {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) == pid_)
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            else
                std::this_thread::sleep_for(20ms);
        }
        return status_;
    }

private:
    void read() {
        char bytes[4096];
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::read(master_, bytes, sizeof bytes);
            if (n <= 0) break; // EIO once every holder of the terminal has gone
            std::lock_guard<std::mutex> guard(lock_);
            output_.append(bytes, size_t(n));
            changed_.notify_all();
        }
    }

    pid_t pid_ = -1;
    int master_ = -1;
    std::optional<int> status_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::string output_;
};

std::string quoted(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

TEST(RunHostTerminalEndToEndTest, aTabletPairsThroughTheTerminalOfAHostWithoutADesktop) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run inside scripts/with-keyring";
    testing::TemporaryFolder home("kestrune-run-host");
    const auto& h = home.path();
    for (auto* folder : {"config/KestruneHost", "data", "state", "cache", "Desktop"})
        std::filesystem::create_directories(h / folder);
    std::ofstream(h / "config" / "KestruneHost" / "settings.json") << "{\"port\": " << port << "}\n";

    // The user's environment without a desktop and with a home of its own; the script starts the host built here.
    auto own = ownHome(h);
    own.emplace_back("KESTRUNE_HOST", KESTRUNE_HOST_PATH);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e, name = entry.substr(0, entry.find('='));
        bool dropped = name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "KESTRUNE_HOST_UNDER_TEST" ||
                       name == "KESTRUNEKIT_INSECURE" || name == "ASAN_OPTIONS";
        for (auto& [key, value] : own)
            dropped = dropped || key == name;
        if (!dropped) env.push_back(entry);
    }
    for (auto& [key, value] : own)
        env.push_back(key + "=" + value);
    env.push_back(hostAsanOptions());
    const auto logPath = h / "state" / "KestruneHost" / "host.log";
    auto log = [&] { return readFile(logPath); };

    Terminal terminal({"/bin/bash", std::string(KESTRUNE_SOURCE_DIR) + "/scripts/run-host"}, env);
    ASSERT_TRUE(terminal.started());

    // run-host says how to pair here; the host is ready once it listens.
    std::vector<std::string> xvfb;
    ASSERT_NE(terminal.waitFor(std::regex(R"(started a private X server on :\d+ \(Xvfb, pid (\d+)\))"), 30s, 0, &xvfb),
              std::string::npos)
        << terminal.shown();
    const pid_t xvfbPid = pid_t(std::stol(xvfb.at(1)));
    ASSERT_NE(terminal.waitFor(std::regex("press Return in this terminal to allow a new iPad to pair"), 10s),
              std::string::npos)
        << terminal.shown();
    auto until = Clock::now() + 60s;
    while (log().find("host: Listening on port " + std::to_string(port)) == std::string::npos && Clock::now() < until)
        std::this_thread::sleep_for(50ms);
    ASSERT_NE(log().find("host: Listening on port " + std::to_string(port)), std::string::npos)
        << log() << "\nterminal:\n"
        << terminal.shown();

    // Return opens pairing, as the tray's "Allow a New iPad to Pair…" does.
    size_t at = terminal.shown().size();
    terminal.type("\n");
    at = terminal.waitFor(std::regex("Pairing open — 3:00"), 10s, at);
    ASSERT_NE(at, std::string::npos) << terminal.shown();
    EXPECT_NE(log().find("host: pairing window open for 180 s"), std::string::npos) << log();

    // The tablet asks; the terminal shows the panel's question with the digits the tablet shows.
    DeviceIdentity tablet{X25519PrivateKey::generate()};
    std::promise<std::string> code;
    auto paired = std::async(std::launch::async, [&] {
        auto stream = LANDialer().connect({TransportEndpoint::HostPort{"127.0.0.1", port}, "run-host", std::nullopt});
        auto secure = SecureSessionClient::handshake(
            stream, tablet, tabletName, std::nullopt, "run-host", std::make_shared<InMemoryPairingStore>(),
            [&](const std::string& digits, const Bytes&) { code.set_value(digits); }, 60s);
        stream->close();
        return secure;
    });
    auto codeShown = code.get_future();
    ASSERT_EQ(codeShown.wait_for(30s), std::future_status::ready) << log();
    const std::string digits = codeShown.get();
    ASSERT_EQ(digits.size(), 6u);
    const std::regex question("Pair “" + quoted(tabletName) + "”\\?\r?\n +" + digits.substr(0, 3) + " " +
                              digits.substr(3) + "\r?\nCheck that the iPad is showing these digits\\.\r?\n" +
                              "iPad fingerprint  " + quoted(DeviceIdentity::formatted(tablet.fingerprint())) +
                              "\r?\nPairing closes in [23]:\\d\\d\r?\n");
    at = terminal.waitFor(question, 20s, at);
    ASSERT_NE(at, std::string::npos) << terminal.shown();
    const auto asked = Clock::now();

    // Answered past the 0.4 s guard, as a reader of the digits would.
    std::this_thread::sleep_until(asked + 600ms);
    terminal.type("y\n");
    ASSERT_EQ(paired.wait_for(20s), std::future_status::ready) << log() << "\nterminal:\n" << terminal.shown();
    SecureSession secure = paired.get();
    EXPECT_EQ(secure.pattern, NoisePattern::xx);
    EXPECT_TRUE(secure.didPair);
    EXPECT_NE(terminal.waitFor(std::regex("Pairing accepted\\."), 5s, at), std::string::npos) << terminal.shown();
    auto accepted = "host: pairing accepted for " + DeviceIdentity::formatted(tablet.fingerprint());
    EXPECT_TRUE(eventually([&] { return log().find(accepted) != std::string::npos; }, 10s)) << log();
    EXPECT_EQ(log().find("host: ignoring Return"), std::string::npos) << log();

    // Ctrl-C ends the run and everything it started.
    terminal.type("\x03");
    auto status = terminal.exitStatus(30s);
    ASSERT_TRUE(status) << terminal.shown();
    EXPECT_EQ(*status, 130) << terminal.shown();
    EXPECT_NE(::kill(xvfbPid, 0), 0) << "the private X server outlived run-host";
    auto pairings = readFile(h / "data" / "Kestrune" / "pairings.json");
    EXPECT_NE(pairings.find(tabletName), std::string::npos) << pairings;
}

} // namespace
} // namespace kestrune::e2e
