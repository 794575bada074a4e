#pragma once

#include <filesystem>
#include <string_view>

#include "KestrunePlatform/Desktop/AppInfo.hpp"

namespace kestrune {

// The host's one log function: the system journal at once, then a time-stamped line appended to host.log.
// Callable from any thread; returns at once and never fails.
void hostLog(std::string_view message);

// $XDG_STATE_HOME/KestruneHost/host.log (~/.local/state when unset or not absolute): the one path that the
// log, the menu's "Open Log" and the diagnostics collector share.
std::filesystem::path hostLogPath();

// Waits until every line queued before the call is written (or dropped).
void hostLogFlush();

}  // namespace kestrune
