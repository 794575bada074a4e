/*
 * Answers three lookups: from a key's name to its Mac key code, from a USB HID keyboard usage to
 * that code, and from a usage to the modifier bits it stands for. The two code tables are built on
 * the first call and only read afterwards, while the modifier lookup is a plain switch. Unknown
 * usages come back as an empty optional.
 */
#include "KestruneKit/Input/MacKeyCode.hpp"

#include <utility>

namespace kestrune::MacKeyCode {

// Names match exactly, including case. The log reader resolves "key" here, so a key without a row
// can be logged only by its number. The reference stays valid until the program's statics are
// destroyed.
const std::map<std::string, uint16_t>& named() {
    static const std::map<std::string, uint16_t> names = {
        {"return", return_},
        {"tab", tab},
        {"space", space},
        {"delete", delete_},
        {"escape", escape},
        {"rightCommand", rightCommand},
        {"command", command},
        {"shift", shift},
        {"capsLock", capsLock},
        {"option", option},
        {"control", control},
        {"rightShift", rightShift},
        {"rightOption", rightOption},
        {"rightControl", rightControl},
        {"function", function},
    };
    return names;
}

namespace {

const std::map<int64_t, uint16_t>& hidTable() {
    static const std::map<int64_t, uint16_t> table = [] {
        std::map<int64_t, uint16_t> rows;
        // Gives consecutive usages to the listed codes: run(4, {0, 11, 8, ...}) maps 4 to 0, 5 to
        // 11 and 6 to 8. A code left out or added shifts all that follow in its run, and a run
        // that overlaps an earlier one overwrites it.
        auto run = [&rows](int64_t firstUsage, std::initializer_list<uint16_t> codes) {
            for (uint16_t code : codes)
                rows[firstUsage++] = code;
        };
        run(4, {0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46, 45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6});
        run(30, {18, 19, 20, 21, 23, 22, 26, 28, 25, 29});
        run(40, {36, 53, 51, 48, 49});
        run(45, {27, 24, 33, 30, 42});
        run(50, {42}); // non-US hash: the same key as backslash
        run(51, {41, 39, 50, 43, 47, 44});
        run(57, {57});
        run(58, {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111});
        run(70, {105, 107, 113}); // Print Screen, Scroll Lock, Pause: F13 to F15
        run(73, {114});           // Insert: Help
        run(74, {115, 116, 117, 119, 121});
        run(79, {124, 123, 125, 126});
        run(83, {71}); // Num Lock: keypad Clear
        run(84, {75, 67, 78, 69, 76});
        run(89, {83, 84, 85, 86, 87, 88, 89, 91, 92});
        run(98, {82, 65});
        run(100, {10}); // non-US backslash: ISO section
        run(101, {110});
        run(103, {81});
        // Several usages may share a code, as 104 and 70 both give 105, so the table cannot be
        // inverted.
        run(104, {105, 107, 113, 106, 64, 79, 80, 90});
        run(117, {114});
        run(135, {94, 104, 93, 104, 102});
        run(144, {104, 102});
        run(224, {59, 56, 58, 55, 62, 60, 61, 54});
        return rows;
    }();
    return table;
}

} // namespace

// Key code 0 is a real result (usage 4), so absence needs the optional and cannot be shown by 0.
std::optional<uint16_t> fromHID(int64_t usage) {
    const auto& table = hidTable();
    auto it = table.find(usage);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// Must accept exactly the usages for which modifier returns a value.
bool isModifier(int64_t hidUsage) {
    return hidUsage == 57 || (hidUsage >= 224 && hidUsage <= 231);
}

// The right-hand keys, 228 to 231, repeat the bits of 224 to 227 with the right bit added: 225 is
// shift, 229 is shift and right.
std::optional<InputModifiers> modifier(int64_t hidUsage) {
    constexpr uint16_t right = InputModifiers::rightVariant;
    switch (hidUsage) {
    case 57:
        return InputModifiers{InputModifiers::capsLock};
    case 224:
        return InputModifiers{InputModifiers::control};
    case 225:
        return InputModifiers{InputModifiers::shift};
    case 226:
        return InputModifiers{InputModifiers::option};
    case 227:
        return InputModifiers{InputModifiers::command};
    case 228:
        return InputModifiers{uint16_t(InputModifiers::control | right)};
    case 229:
        return InputModifiers{uint16_t(InputModifiers::shift | right)};
    case 230:
        return InputModifiers{uint16_t(InputModifiers::option | right)};
    case 231:
        return InputModifiers{uint16_t(InputModifiers::command | right)};
    default:
        return std::nullopt;
    }
}

} // namespace kestrune::MacKeyCode
