// The string hash: worked values, and values computed independently from
// the algorithm for bytes above 0x7F, the 24-byte shift cycle and long data.
#include "_ostrel.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string allBytes()
{
    std::string s;
    for (int i = 0; i < 256; i++)
        s += static_cast<char>(i);
    return s;
}

TEST(Ostrel, Values)
{
    struct Row {
        const char *name;
        std::string data;
        int length;  // -1 in the table means data.size()
        int hash;
    } rows[] = {
        {"empty", "", -1, 12345},
        {"length 0 reads nothing", "abc", 0, 12345},
        {"abc", "abc", -1, 1109765619},
        {"a", "a", -1, 155874025},
        {"prefix of longer data", "abcdef", 3, 1109765619},
        {"underscore name", "_ostrel", -1, 2020251903},
        {"bytes above 0x7F are unsigned", "\xff\xff\xff\xff", -1, 954393602},
        {"byte 24 shifts by 0", std::string(24, 'x') + "y", -1, 1116352065},
        {"25 equal bytes", std::string(25, 'x'), -1, 12836822},
        {"every byte value", allBytes(), -1, 1508213179},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        int length = r.length < 0 ? static_cast<int>(r.data.size()) : r.length;
        EXPECT_EQ(_Ostrel(r.data.data(), length), r.hash);
    }
}

TEST(Ostrel, NegativeLengthReadsNoByte)
{
    // Only the length enters the hash; the data pointer is never read.
    EXPECT_EQ(_Ostrel(nullptr, -1), 1658430484);
    EXPECT_EQ(_Ostrel(nullptr, 0), 12345);
}

TEST(Ostrel, NeverNegative)
{
    std::string data(4096, '\xff');
    for (int length = 0; length <= 4096; length += 7) {
        SCOPED_TRACE(length);
        EXPECT_GE(_Ostrel(data.data(), length), 0);
    }
}

}  // namespace
