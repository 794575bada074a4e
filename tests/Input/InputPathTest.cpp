// The whole input path over loopback TCP: a recorded log goes through the client's coalescer and codec onto a
// secured connection; the host hands each input frame to the injector on its session queue.
#include "Fakes/Kit/FakeEventSink.hpp"
#include "Fakes/Kit/FakeServiceRegistry.hpp"
#include "KestruneKit/Input/InputCoalescer.hpp"
#include "KestruneKit/Input/InputInjector.hpp"
#include "KestruneKit/Input/InputLog.hpp"
#include "KestruneKit/Lan/LANDialer.hpp"
#include "KestruneKit/Lan/LANListener.hpp"
#include "KestruneKit/Support/Completion.hpp"
#include "KestruneKit/Support/Environment.hpp"
#include "KestruneKit/Support/SerialQueue.hpp"
#include "KestruneKit/Transport/SessionConnection.hpp"
#include "KestruneKit/Wire/InputCodec.hpp"
#include "KestruneKit/Wire/NullRecordCipher.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace kestrune;
using Kind = InjectedEvent::Kind;

namespace {

// Binary mode keeps the bytes as they are, which matters because the parser treats CR LF
// differently from a lone line feed.
std::string fixture(const char* name) {
    std::ifstream file(std::string(KESTRUNE_SOURCE_DIR) + "/tests/Input/fixtures/" + name, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// What the client sends for a recorded log: its events through the coalescer, numbered and stamped anew.
std::vector<Frame> clientFrames(const std::vector<InputEvent>& recorded) {
    InputCoalescer coalescer(60);
    std::vector<InputCoalescer::Pending> out;
    // One call can return no event, one or several, since the coalescer may hold a move or scroll
    // back and let it go with a later call.
    auto add = [&out](std::vector<InputCoalescer::Pending> more) { out.insert(out.end(), more.begin(), more.end()); };
    for (const auto& event : recorded) {
        // Moves, scrolls and magnify gestures each have their own entry point, where they can be
        // merged. Keys, buttons and text go through discrete.
        const auto& m = event.message;
        if (auto move = m.get<InputMessage::PointerMove>())
            add(coalescer.move(move->x, move->y, event.clientTime));
        else if (auto s = m.get<InputMessage::Scroll>())
            add(coalescer.scroll(s->x, s->y, s->dx, s->dy, s->phase, event.clientTime));
        else if (auto g = m.get<InputMessage::Magnify>())
            add(coalescer.magnify(g->x, g->y, g->scaleDelta, g->phase, event.clientTime));
        else
            add(coalescer.discrete(m, event.clientTime));
    }
    std::vector<Frame> frames;
    // Numbering starts after merging, so events that were merged away leave no gaps. The recorded
    // sequence numbers are not used.
    uint32_t seq = 0;
    for (const auto& pending : out)
        frames.push_back(InputCodec::encode(InputEvent{++seq, pending.time, pending.message}));
    return frames;
}

// The host's side of one session: frames of the input channel go to the injector on the session queue, and the
// connection's end releases what the injector holds.
struct Host {
    // At 1376 by 1032 points the centre is (688, 516), which the expected events below rely on.
    explicit Host(std::shared_ptr<EventSink> sink)
        : injector(std::make_unique<InputInjector>(PointerMapping(Rect{0, 0, 1376, 1032}, 2), std::move(sink),
                                                   InputPermissions(true, true))) {
        injector->onProblem = [this](const InputInjector::Problem& p) { problems.push_back(p); };
    }

    // Sets both handlers before start, so that no early frame or close can be missed. Both only
    // put work on the session queue; the injector and the counter are therefore touched there, in
    // order of arrival.
    void attach(const std::shared_ptr<SessionConnection>& connection, size_t expectedFrames) {
        connection->onFrame = [this, expectedFrames](Frame frame) {
            // The task owns the moved frame and its own copy of the completion, which shares its
            // state with the member that the test waits on.
            queue.async([this, expectedFrames, done = allHandled, frame = std::move(frame)]() mutable {
                // A frame of another channel isn't given to the injector but still counts below,
                // because the expected number covers all frames sent.
                if (frame.channel == Channel::input) injector->handle(frame);
                // Equality makes this fire once, on the last expected frame.
                if (++handled == expectedFrames) done.resume();
            });
        };
        connection->onClose = [this](std::exception_ptr) {
            // Queued behind the frames that arrived earlier, so the release sees everything they
            // pressed.
            queue.async([this, done = ended]() mutable {
                injector->releaseAll();
                done.resume();
            });
        };
        connection->start();
    }

    std::unique_ptr<InputInjector> injector;
    std::vector<InputInjector::Problem> problems;
    size_t handled = 0;
    Completion<void> allHandled, ended;
    SerialQueue queue{"session"}; // last, so it stops before what its tasks use goes away
};

} // namespace

TEST(InputPathTest, ARecordedLogReachesTheInjectorAndDroppingTheClientReleasesEverything) {
    // While this object lives, the lambda answers for one variable and reports all others as
    // unset, so the result doesn't depend on the machine's real environment.
    ScopedEnvironment insecure([](const std::string& name) -> std::optional<std::string> {
        if (name == "KESTRUNEKIT_INSECURE") return "1";
        return std::nullopt;
    });
    auto frames = clientFrames(InputLog::parse(fixture("session.inputlog")));

    auto sink = std::make_shared<FakeEventSink>();
    Host host(sink);
    auto registry = std::make_shared<FakeServiceRegistry>();
    auto listener =
        std::make_shared<LANListener>(std::nullopt, LANListener::Advertisement("host", "fp", false), registry);
    // Carries the accepted stream from the listener's callback to the test thread.
    Completion<std::shared_ptr<TransportStream>> accepted;
    listener->setOnConnection([accepted](std::shared_ptr<TransportStream> stream) mutable { accepted.resume(stream); });
    listener->start();

    LANDialer dialer(registry);
    // The port is read from the running listener, so start has to come before this.
    auto clientStream = dialer.connect(TransportEndpoint{TransportEndpoint::HostPort{"127.0.0.1", *listener->port()},
                                                         "host", std::nullopt, TransportPathKind::lan});
    auto client = std::make_shared<SessionConnection>(clientStream, std::make_shared<NullRecordCipher>(),
                                                      Channel::Direction::hostToClient, Bytes{});
    // Blocks until the listener has delivered its end of the connection. The two ends are given
    // opposite directions, one the mirror of the other.
    auto server = std::make_shared<SessionConnection>(accepted.wait(), std::make_shared<NullRecordCipher>(),
                                                      Channel::Direction::clientToHost, Bytes{});
    host.attach(server, frames.size());
    client->start();
    for (const auto& frame : frames)
        client->send(frame);
    // Closing earlier could cut off frames still on their way, and the list of expected events
    // would vary from run to run.
    host.allHandled.wait();

    client->close(); // the client goes away with Command, a key and the right button held
    // Resumed after releaseAll has run on the queue, so from here on the sink holds the final
    // releases too.
    host.ended.wait();
    listener->stop();

    // The second point is 0.75 of each side: 0.75 * 1376 = 1032 and 0.75 * 1032 = 774.
    const Point centre{688, 516}, held{1032, 774};
    const uint64_t shift = 0x20002, command = 0x100008;
    const auto L = PointerButton::left, R = PointerButton::right;
    // The text arrives in two pieces because the first one, up to and including the space after
    // its last letter, is exactly 16 units long. The second click of the left button carries count
    // 2. At the end the key goes up before the button and Command last, each at the point where
    // the pointer stopped.
    const std::vector<InjectedEvent> expected = {
        {Kind::mouseMove(std::nullopt), {344, 258}, 0, 1},
        {Kind::mouseMove(std::nullopt), centre, 0, 1}, // the move before it was superseded
        {Kind::mouseDown(L), centre, 0, 1},
        {Kind::mouseUp(L), centre, 0, 1},
        {Kind::mouseDown(L), centre, 0, 2},
        {Kind::mouseUp(L), centre, 0, 2},
        {Kind::flagsChanged(56), centre, shift, 1},
        {Kind::keyDown(0), centre, shift, 1},
        {Kind::keyUp(0), centre, shift, 1},
        {Kind::flagsChanged(56), centre, 0, 1},
        {Kind::text("h\u00e9llo w\u00f6rld, \u00e7a "), centre, 0, 1},
        {Kind::text("va? \U0001F600"), centre, 0, 1},
        {Kind::scroll(0, 0, ScrollUnit::pixel, ScrollPhase::began), centre, 0, 1},
        {Kind::scroll(0, 7, ScrollUnit::pixel, ScrollPhase::changed), centre, 0, 1}, // two steps merged
        {Kind::scroll(0, 0, ScrollUnit::pixel, ScrollPhase::ended), centre, 0, 1},
        {Kind::mouseDown(R), held, 0, 1},
        {Kind::flagsChanged(55), held, command, 1},
        {Kind::keyDown(8), held, command, 1},
        // released when the connection ended
        {Kind::keyUp(8), held, command, 1},
        {Kind::mouseUp(R), held, command, 1},
        {Kind::flagsChanged(55), held, 0, 1},
    };
    EXPECT_EQ(sink->events(), expected);
    // The log's magnify gesture makes the whole trip and is turned down by the injector, so it
    // shows up here and not among the events.
    EXPECT_EQ(host.problems, std::vector<InputInjector::Problem>{InputInjector::Problem::unsupported("magnify")});
    EXPECT_TRUE(host.injector->heldKeyCodes().empty());
}
