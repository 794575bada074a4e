// A stand-in for the host, for the test that kills it: changes the desktop as a session does (a virtual display,
// a layout transaction, held keys and a held button), with the crash record the host keeps, then waits to be
// killed. "repair" mode does what the host does first when it starts: it repairs what a dead host left.
#include "KestruneHost/Session/VirtualDisplay.hpp"
#include "KestruneKit/Input/SystemEvent.hpp"
#include "KestrunePlatform/Display/DesktopRecord.hpp"
#include "KestrunePlatform/Display/X11DisplayServer.hpp"
#include "KestrunePlatform/Events/XTestEventPoster.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace kestrune;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: desktop-crash-helper session|repair RECORD-FOLDER\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::string folder = argv[2];
    if (mode == "repair") {
        for (const auto& line : DesktopRecord::repairAfterCrash(folder, {}))
            std::printf("%s\n", line.c_str());
        return 0;
    }

    auto record = DesktopRecord::open(folder);
    auto server = X11DisplayServer::open();
    server->recordChangesIn(record);
    auto poster = XTestEventPoster::open();
    record->recordHeldInput(*poster, {});

    auto display = VirtualDisplay::create(server, DisplayGeometry{2752, 2064, 2, 60}, "Kestrune iPad");
    if (!display) return 1;
    // As the mirror does: the virtual display to the origin, which makes it main.
    auto configuration = server->beginConfiguration().configuration;
    if (!configuration || configuration->configureOrigin(display->displayID(), 0, 0) != 0 ||
        configuration->complete() != 0)
        return 1;

    SystemEvent shift;
    shift.type = SystemEvent::Type::flagsChanged;
    shift.keyCode = 56;    // Left Shift
    shift.flags = 0x20002; // shift, left side
    poster->post(shift);
    SystemEvent key;
    key.type = SystemEvent::Type::keyDown;
    key.keyCode = 0; // A
    key.keyDown = true;
    poster->post(key);
    SystemEvent press;
    press.type = SystemEvent::Type::leftMouseDown;
    press.location = Point{200, 200};
    poster->post(press);
    poster->sync();
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;)
        pause();
}
