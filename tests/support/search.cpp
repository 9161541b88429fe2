/*
 * The tests' one use of the standard library's regular expressions: their
 * templates cost seconds to compile, so every test source calls this
 * function instead of instantiating them itself.
 */
#include "quoral_test.h"

#include <regex>

namespace qtest {

std::vector<std::string> search(const std::string &text, const std::string &pattern)
{
    std::smatch m;
    std::vector<std::string> groups;
    if (std::regex_search(text, m, std::regex(pattern)))
        for (const auto &g : m)
            groups.push_back(g.str());
    return groups;
}

}  // namespace qtest
