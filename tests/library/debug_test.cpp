// Output functions: exact line formats, the debug mask, and cutting.
#include "capture.h"
#include "qorl_debug.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs emit while file descriptor 1 is captured and returns exactly what it wrote; emit must be a
// captureless lambda so that it converts to this plain function pointer.
std::string captured(void (*emit)())
{
    qtest::CaptureFd cap(1);
    emit();
    return cap.finish();
}

TEST(Output, MessageLines)
{
    EXPECT_EQ(captured([] { qorlMesg("QUORAL_zelKey_c::put", "value %d", 7); }),
              "QUORAL: QUORAL_zelKey_c::put: value 7\n");
    // A null label drops the label and its colon, leaving just the prefix and the text.
    EXPECT_EQ(captured([] { qorlMesg(nullptr, "plain"); }), "QUORAL: plain\n");
    // The text holding a percent sign goes in as an argument, so it comes out unchanged.
    EXPECT_EQ(captured([] { qorlPrintf("%s", "100% as is\n"); }), "100% as is\n");
}

TEST(Output, DebugMask)
{
    // The rows show a line is printed exactly when mask and level share a bit: 5 & 4 = 4 prints, 3
    // & 4 = 0 does not, and 63 & 64 = 0 does not.
    struct Row {
        const char *name;
        int mask;
        int level;
        bool printed;
    } rows[] = {
        {"mask 0", 0, 4, false},   {"mask 3", 3, 4, false},   {"mask 4", 4, 4, true},
        {"mask 5", 5, 4, true},    {"mask 12", 12, 4, true},  {"level 64 mask 63", 63, 64, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        qorlSetDebugFilter(r.mask);
        // The lambda cannot capture r, so the level reaches it through this static, which is set
        // before each call.
        static int level;
        level = r.level;
        std::string out = captured([] { qorlDebug("label", level, "text %d", 1); });
        EXPECT_EQ(out, r.printed ? "    quoral(" + std::to_string(r.level) + ") label: text 1\n" : "");
    }
    qorlSetDebugFilter(1);
    EXPECT_EQ(captured([] { qorlDebug(nullptr, 1, "bare"); }), "    quoral(1) bare\n");
    // Resetting to 0 leaves debug output off for the tests that follow.
    qorlSetDebugFilter(0);
}

TEST(Output, LongTextsAreCut)
{
    // The 600-character text comes out as 511 characters plus the newline; qorlPrintf below keeps
    // 1023 characters and adds no newline.
    std::string out = captured([] { qorlMesg(nullptr, "%s", std::string(600, 'x').c_str()); });
    EXPECT_EQ(out, "QUORAL: " + std::string(511, 'x') + "\n");
    out = captured([] { qorlPrintf("%s", std::string(2000, 'y').c_str()); });
    EXPECT_EQ(out, std::string(1023, 'y'));
}

}  // namespace
