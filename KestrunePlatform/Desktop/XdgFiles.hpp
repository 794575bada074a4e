#pragma once

#include <filesystem>
#include <string>

namespace kestrune {

// The user's XDG base folders: the variable when it holds an absolute path, else the standard place in $HOME.
std::filesystem::path xdgConfigHome(); // ~/.config
std::filesystem::path xdgDataHome();   // ~/.local/share

} // namespace kestrune
