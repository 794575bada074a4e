/*
 * Reads and writes a text log of input events, one JSON object per line. Reading cuts the text
 * into views of its lines, trims each, passes over blank and "#" lines and has InputLogEntry
 * decode the rest; a running sequence number and time then fill in what a line omits. Writing
 * spells both out for every event, so a written log does not depend on that carry-over.
 */
#include "KestruneKit/Input/InputLog.hpp"

#include "KestruneKit/Input/InputLogEntry.hpp"

#include <array>
#include <string_view>

namespace kestrune {

namespace {

// Tab and the space separators (Unicode category Zs), as UTF-8; line ends are not trimmed.
constexpr std::array<std::string_view, 18> whitespace = {
    "\t",     " ",      "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
    "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000",
};

std::string_view trimmed(std::string_view line) {
    // Removing one space can uncover another listed earlier, so passes repeat until one removes
    // nothing: for space, tab, "{" the first pass takes the space and the second the tab.
    for (bool changed = true; changed && !line.empty();) {
        changed = false;
        for (auto space : whitespace) {
            if (line.substr(0, space.size()) == space) line.remove_prefix(space.size()), changed = true;
            if (line.size() >= space.size() && line.substr(line.size() - space.size()) == space)
                line.remove_suffix(space.size()), changed = true;
        }
    }
    return line;
}

// Lines end at line feeds; a CR LF pair is one character, not a line end, so such a file is one line.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' || (i > 0 && text[i - 1] == '\r')) continue;
        out.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    // The rest after the last line feed is pushed even when empty, so empty text gives one empty
    // line, which parse passes over.
    out.push_back(text.substr(start));
    return out;
}

} // namespace

InputLog::Error InputLog::Error::badLine(int64_t line, std::string detail) {
    Error e;
    e.line = line;
    e.detail = std::move(detail);
    e.message_ = "line " + std::to_string(line) + ": " + e.detail;
    return e;
}

std::vector<InputEvent> InputLog::parse(const std::string& text) {
    std::vector<InputEvent> events;
    uint32_t previousSeq = 0;
    uint64_t previousTime = 0;
    int64_t number = 0;
    for (auto raw : lines(text)) {
        // Counted before blank and comment lines are passed over, so an error names the line's
        // place in the text.
        ++number;
        std::string_view line = trimmed(raw);
        if (line.empty() || line.front() == '#') continue;
        InputLogEntry entry;
        try {
            entry = InputLogEntry::fromLine(std::string(line));
        } catch (const InputLogEntry::Error& error) {
            throw Error::badLine(number, error.detail);
        }
        // Counting on from the largest value would wrap to 0.
        if (!entry.seq && previousSeq == UINT32_MAX)
            throw Error::badLine(number, "the sequence number after 4294967295 does not fit; give \"seq\"");
        // Lines with seq 7, none, 20, none become 7, 8, 20, 21; a first line without one becomes
        // 1.
        previousSeq = entry.seq.value_or(previousSeq + 1);
        previousTime = entry.time.value_or(previousTime);
        events.push_back(InputEvent{previousSeq, previousTime, std::move(entry.message)});
    }
    return events;
}

std::string InputLog::write(const std::vector<InputEvent>& events) {
    std::string text;
    for (const auto& event : events) {
        if (!text.empty()) text += '\n';
        text += InputLogEntry(event.seq, event.clientTime, event.message).toLine();
    }
    return text;
}

} // namespace kestrune
