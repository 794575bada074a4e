// The wake monitor against a private D-Bus daemon standing in for the system bus, where the test owns logind's
// name and sends PrepareForSleep itself.
#include "KestrunePlatform/Desktop/LogindWakeMonitor.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

// dbus-daemon with the session policy (anyone may own any name) on a socket in a temporary folder.
class PrivateBus {
public:
    PrivateBus() {
        address = "unix:path=" + (folder.path() / "bus").string();
        std::string argument = "--address=" + address; // built before fork: the child only execs
        pid = fork();
        if (pid == 0) {
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", argument.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~PrivateBus() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    // Connects once the daemon listens.
    sd_bus* connect() {
        for (int attempt = 0; attempt < 2000; ++attempt) {
            sd_bus* bus = nullptr;
            if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 &&
                sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0)
                return bus;
            sd_bus_unref(bus);
            std::this_thread::sleep_for(5ms);
        }
        return nullptr;
    }

    kestrune::testing::TemporaryFolder folder{"private-bus"};
    std::string address;
    pid_t pid = -1;
};

} // namespace

TEST(LogindWakeMonitor, ReportsPrepareForSleepFalseFromLogind) {
    PrivateBus daemon;
    ASSERT_GT(daemon.pid, 0);
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> logind(daemon.connect(), sd_bus_flush_close_unref);
    ASSERT_TRUE(logind);
    ASSERT_GE(sd_bus_request_name(logind.get(), "org.freedesktop.login1", 0), 0);

    setenv("DBUS_SYSTEM_BUS_ADDRESS", daemon.address.c_str(), 1);
    std::atomic<int> wakes{0};
    std::vector<std::string> logged;
    {
        LogindWakeMonitor monitor([&logged](const std::string& line) { logged.push_back(line); });
        monitor.start([&wakes] { wakes += 1; });
        // The monitor subscribes on its own thread; say "woke" until it has heard it once.
        auto until = std::chrono::steady_clock::now() + 20s;
        while (wakes == 0 && std::chrono::steady_clock::now() < until) {
            ASSERT_GE(sd_bus_emit_signal(logind.get(), "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                         "PrepareForSleep", "b", 0),
                      0);
            sd_bus_flush(logind.get());
            std::this_thread::sleep_for(10ms);
        }
    }
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_GE(wakes.load(), 1);
    EXPECT_TRUE(logged.empty());
}
