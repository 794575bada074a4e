/*
 * Keeps the fixed table of modifier keys and looks entries up by Mac key code. The table and its
 * index are built on first use, and the index holds pointers into the table, which stay valid
 * because the table is constant and static. The hash mixes the same six fields that equality
 * compares.
 */
#include "KestruneKit/Input/ModifierKey.hpp"

#include <functional>
#include <map>
#include <stdexcept>

namespace kestrune {

const std::array<ModifierKey, 10>& ModifierKey::all() {
    // The two sides of a family share the mask and differ in the device bit: flagBits() gives
    // 0x20002 for Left Shift and 0x20004 for Right Shift. For Caps Lock and Fn it is the mask
    // alone.
    static const std::array<ModifierKey, 10> keys = {{
        {55, "Left Command", 0x100000, 0x8, false, {InputModifiers::command}},
        {54, "Right Command", 0x100000, 0x10, true, {InputModifiers::command}},
        {56, "Left Shift", 0x20000, 0x2, false, {InputModifiers::shift}},
        {60, "Right Shift", 0x20000, 0x4, true, {InputModifiers::shift}},
        {58, "Left Option", 0x80000, 0x20, false, {InputModifiers::option}},
        {61, "Right Option", 0x80000, 0x40, true, {InputModifiers::option}},
        {59, "Left Control", 0x40000, 0x1, false, {InputModifiers::control}},
        {62, "Right Control", 0x40000, 0x2000, true, {InputModifiers::control}},
        {57, "Caps Lock", 0x10000, 0, false, {InputModifiers::capsLock}},
        {63, "Fn", 0x800000, 0, false, {InputModifiers::function}},
    }};
    return keys;
}

namespace {

const std::map<uint16_t, const ModifierKey*>& byKeyCode() {
    // emplace keeps the first entry of a repeated code, so the check throws at the first lookup
    // instead of hiding a key.
    static const std::map<uint16_t, const ModifierKey*> map = [] {
        std::map<uint16_t, const ModifierKey*> built;
        for (const auto& key : ModifierKey::all())
            if (!built.emplace(key.keyCode, &key).second) throw std::logic_error("duplicate modifier key code");
        return built;
    }();
    return map;
}

} // namespace

std::optional<ModifierKey> ModifierKey::named(uint16_t keyCode) {
    const auto& map = byKeyCode();
    auto it = map.find(keyCode);
    if (it == map.end()) return std::nullopt;
    return *it->second;
}

const ModifierKey& ModifierKey::rightCommand() {
    static const ModifierKey& key = *byKeyCode().at(54);
    return key;
}

} // namespace kestrune

size_t std::hash<kestrune::ModifierKey>::operator()(const kestrune::ModifierKey& key) const noexcept {
    size_t seed = 0;
    // Each step depends on the seed so far, so the order of the fields counts.
    auto mix = [&seed](size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(std::hash<uint16_t>{}(key.keyCode));
    mix(std::hash<std::string>{}(key.name));
    mix(std::hash<uint64_t>{}(key.mask));
    mix(std::hash<uint64_t>{}(key.deviceBit));
    mix(std::hash<bool>{}(key.isRight));
    mix(std::hash<uint16_t>{}(key.wireBit.rawValue));
    return seed;
}
