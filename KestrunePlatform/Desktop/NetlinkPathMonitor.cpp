/*
 * Reports network availability from a background thread, using rtnetlink messages purely as a
 * prompt to look again. start() opens and binds the socket and hands it to run(), which reports
 * once and then re-reads the interfaces after each burst of messages. The messages themselves are
 * never parsed. The destructor wakes the poll through stopFd_ and joins the thread before closing
 * that eventfd, while run() closes the socket itself.
 */
#include "KestrunePlatform/Desktop/NetlinkPathMonitor.hpp"

#include <cerrno>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace kestrune {

NetlinkPathMonitor::NetlinkPathMonitor(MonitorLog log)
    : log_(std::move(log)), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

NetlinkPathMonitor::~NetlinkPathMonitor() {
    if (stopFd_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stopFd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (stopFd_ >= 0) ::close(stopFd_);
}

bool NetlinkPathMonitor::isSatisfiedNow() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool satisfied = false;
    for (ifaddrs* entry = list; entry && !satisfied; entry = entry->ifa_next) {
        // getifaddrs lists interfaces without an address too, with a null ifa_addr.
        if (!entry->ifa_addr) continue;
        int family = entry->ifa_addr->sa_family;
        unsigned flags = entry->ifa_flags;
        // IFF_UP is the administrative setting and IFF_RUNNING the working link: an enabled
        // Ethernet port with no cable has the first without the second and does not count.
        satisfied = (family == AF_INET || family == AF_INET6) && (flags & IFF_UP) && (flags & IFF_RUNNING) &&
                    !(flags & IFF_LOOPBACK);
    }
    ::freeifaddrs(list);
    return satisfied;
}

void NetlinkPathMonitor::start(std::function<void(bool)> onUpdate) {
    if (thread_.joinable() || stopFd_ < 0) return;
    // Bound before the thread takes its first reading, so a change between that reading and the
    // first poll is queued rather than missed.
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) log_(std::string("host: cannot watch the network (") + std::generic_category().message(errno) + ")");
    // Starts even without a socket: run() then still delivers the one initial answer before it
    // returns.
    thread_ = std::thread([this, onUpdate = std::move(onUpdate), fd] { run(onUpdate, fd); });
}

void NetlinkPathMonitor::run(const std::function<void(bool)>& onUpdate, int socket) {
    onUpdate(isSatisfiedNow());
    if (socket < 0) return;
    char buffer[16384];
    for (;;) {
        pollfd fds[2] = {{socket, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) break;
        if (!(fds[0].revents & (POLLIN | POLLERR))) continue;
        // Drain everything queued (an overrun, ENOBUFS, also just means "look again").
        for (;;) {
            // The socket is non-blocking, so an empty queue ends this loop with EAGAIN. Draining
            // first turns a burst of changes into one update.
            ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
            if (n > 0 || (n < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
            break;
        }
        onUpdate(isSatisfiedNow());
    }
    ::close(socket);
}

} // namespace kestrune
