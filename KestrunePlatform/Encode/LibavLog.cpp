/*
 * Turns libav's log messages into whole lines for the host's sink. libav calls callback on
 * whichever thread is logging; it joins the pieces into lines per thread and passes them to emit,
 * which sends them to the sink or, while Choice::attempt runs on that thread, collects them.
 * Choice gathers the results of one session's attempts, and its destructor writes them as a single
 * line unless that same line was said before. One lock guards the sink and the lines said, and is
 * released before the sink is called.
 */
#include "KestrunePlatform/Encode/LibavLog.hpp"

#include "KestruneKit/Support/ThreadAnnotations.hpp"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <set>
#include <utility>

namespace kestrune {

namespace {

// A message longer than this is cut; a line never ended is let out at this length.
constexpr size_t maxLineLength = 2048;

Mutex sinkLock;
std::shared_ptr<const LibavLog::Sink> currentSink KESTRUNE_GUARDED_BY(sinkLock);
std::set<std::string> choicesSaid KESTRUNE_GUARDED_BY(sinkLock);

// Per thread: the part of a line a message left unended, and the messages an encoder's opening collects.
thread_local std::string pendingLine;
// Points at a vector on the stack of the attempt running on this thread, and is null outside one.
thread_local std::vector<std::string>* collecting = nullptr;

// The returned copy keeps the sink alive for the caller even if install replaces it meanwhile.
std::shared_ptr<const LibavLog::Sink> sink() {
    MutexLock guard(sinkLock);
    return currentSink;
}

// By libav's convention a logging object starts with a pointer to its AVClass, which is what the
// cast reads. Null at any step gives an empty name.
std::string componentName(void* object) {
    if (!object) return {};
    const AVClass* type = *static_cast<const AVClass* const*>(object);
    if (!type || !type->item_name) return {};
    const char* name = type->item_name(object);
    return name ? name : "";
}

// Collected messages lose their component, since Choice::text puts the encoder's name in front of
// them.
void emit(const std::string& component, std::string message) {
    if (message.empty()) return;
    if (collecting) {
        collecting->push_back(std::move(message));
        return;
    }
    if (auto out = sink()) (*out)("codec: " + (component.empty() ? "" : component + ": ") + message);
}

// libav may log a line in pieces: "abc" followed by "def\\n" comes out as one line, "abcdef".
// Higher levels are less severe, so those above warning are left out.
void callback(void* object, int level, const char* format, va_list arguments) {
    if (level > AV_LOG_WARNING) return;
    char text[maxLineLength];
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    if (length < 0) return;
    // vsnprintf returns the full length even when it cut the text, so the count is limited to the
    // 2047 characters that fit before the terminator.
    pendingLine.append(text, std::min(size_t(length), sizeof text - 1));
    const std::string component = componentName(object);
    size_t end;
    while ((end = pendingLine.find('\n')) != std::string::npos) {
        std::string line = pendingLine.substr(0, end);
        pendingLine.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        emit(component, std::move(line));
    }
    if (pendingLine.size() >= maxLineLength) emit(component, std::exchange(pendingLine, {}));
}

std::string statusText(int status) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, text, sizeof text);
    return text;
}

} // namespace

void LibavLog::install(Sink sink) {
    {
        MutexLock guard(sinkLock);
        // A new object each time, so a thread still calling the old sink can finish with it. It is
        // stored before the callback is set, so the first message already finds a sink.
        currentSink = std::make_shared<const Sink>(std::move(sink));
    }
    av_log_set_callback(callback);
}

LibavLog::Choice::Choice(std::string codecName) : codecName_(std::move(codecName)) {}

LibavLog::Choice::~Choice() {
    const std::string line = text();
    std::shared_ptr<const Sink> out;
    {
        MutexLock guard(sinkLock);
        // The sink is tested first: without one the line is not marked as said and can still be
        // logged later.
        if (!currentSink || !choicesSaid.insert(line).second) return;
        out = currentSink;
    }
    (*out)(line);
}

// Collects only what is logged on the calling thread. After a success the messages are thrown
// away; after a failure they are kept as its reason. Restoring the previous pointer lets attempts
// nest.
int LibavLog::Choice::attempt(const std::string& name, const std::function<int()>& open) {
    std::vector<std::string> said;
    std::vector<std::string>* outer = std::exchange(collecting, &said);
    const int status = open();
    collecting = outer;
    if (status < 0) failures_.push_back({name, status, std::move(said)});
    return status;
}

void LibavLog::Choice::missing(const std::string& name) {
    failures_.push_back({name, AVERROR_ENCODER_NOT_FOUND, {}});
}

void LibavLog::Choice::chose(const std::string& name, bool software) {
    chosen_ = name;
    software_ = software;
}

std::string LibavLog::Choice::text() const {
    std::string line = chosen_.empty() ? "encoder: no encoder for " + codecName_
                                       : "encoder: using " + chosen_ + " for " + codecName_ +
                                             (software_ ? " (software)" : " (hardware)");
    for (const auto& failure : failures_) {
        std::string why;
        // The order decides which reason wins: a missing encoder first, then libav's own messages
        // joined by "; ", and the status alone only when nothing was said, as when open finds no
        // render node.
        if (failure.status == AVERROR_ENCODER_NOT_FOUND) {
            why = "not in this libavcodec";
        } else if (!failure.said.empty()) {
            for (const auto& message : failure.said)
                why += (why.empty() ? "" : "; ") + message;
        } else if (failure.status == AVERROR(ENODEV)) {
            why = failure.name.find("vaapi") != std::string::npos ? "no VA-API render node in /dev/dri"
                                                                  : "no device for it";
        } else {
            why = statusText(failure.status);
        }
        line += "; " + failure.name + " unavailable: " + why;
    }
    return line;
}

} // namespace kestrune
