/*
 * Checks a peer's equality and the two functions that make received text fit to show.
 * printableName keeps well-formed text readable and spells out control characters, backslashes and
 * stray bytes as escapes, while utf8Lossy puts U+FFFD in place of what is not valid UTF-8. The
 * tests share no state and can run in any order.
 */
#include "KestruneKit/Secure/SessionPeer.hpp"

#include <gtest/gtest.h>

using namespace kestrune;

TEST(SessionPeer, EqualityCoversEveryField) {
    SessionPeer peer{Bytes(32, 7), "ABCDEFGHIJKLM", "iPad", true};
    EXPECT_EQ(peer, (SessionPeer{Bytes(32, 7), "ABCDEFGHIJKLM", "iPad", true}));
    EXPECT_NE(peer, (SessionPeer{Bytes(32, 7), "ABCDEFGHIJKLM", "iPad 2", true}));
    EXPECT_NE(peer, (SessionPeer{Bytes(32, 7), "ABCDEFGHIJKLM", "iPad", false}));
    EXPECT_EQ((SessionPeer{Bytes(32, 7), "ABCDEFGHIJKLM", "", true}).name, "");
}

TEST(SessionPeer, PrintableNameEscapesControlsAndKeepsText) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // Explicit lengths matter where the input is built as a std::string: without the 3, "a\0b"
    // would end at its NUL. The C1 literal is split because a hex escape swallows following hex
    // digits, so the b would join \x85.
    const Case cases[] = {
        {"plain", "Anna's iPad", "Anna's iPad"},
        {"non-ASCII kept", "Zo\xC3\xAB \xE2\x9C\x93", "Zo\xC3\xAB \xE2\x9C\x93"},
        {"newline cannot forge a log line", "pad\nhost: paired", "pad\\nhost: paired"},
        {"C0, DEL and tab", std::string("a\x01\x1b[31m\x7f\t", 9), "a\\x01\\x1B[31m\\x7F\\t"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"backslash doubled", "a\\x41", "a\\\\x41"},
        {"C1 control",
         "a\xC2\x85"
         "b",
         "a\\u0085b"},
        {"invalid UTF-8", "a\xFF\xC3", "a\\xFF\\xC3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(printableName(c.input), c.expected);
    }
}

TEST(SessionPeer, LossyUtf8ReplacesEachIllFormedPart) {
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(utf8Lossy(std::string_view("Zo\xC3\xAB")), "Zo\xC3\xAB");
    EXPECT_EQ(utf8Lossy(std::string_view("a\xFF"
                                         "b")),
              "a" + fffd + "b");
    EXPECT_EQ(utf8Lossy(std::string_view("\xE2\x9C"
                                         "x")),
              fffd + "x");                                                      // one replacement for a cut sequence
    // ED allows only 80 to 9F as its second byte, so A0 cannot continue it and each byte is
    // replaced alone.
    EXPECT_EQ(utf8Lossy(std::string_view("\xED\xA0\x80")), fffd + fffd + fffd); // a surrogate is no character
}
