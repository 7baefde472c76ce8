#include "model/pasted_text.h"

#include <gtest/gtest.h>

#include <string>

using namespace wenlow;

// The user's words of a paste Claude Code recorded in its wrapper; a text without a whole wrapper is
// left as it is.
TEST(PastedText, TheWrapperIsTakenOffOnlyWhereItIsWhole) {
    struct Case {
        std::string recorded;
        std::string words;
    } cases[] = {
        {"\n\n<pasted_content id=\"2d0d\">\nfirst\n\nsecond\n</pasted_content id=\"2d0d\">\n", "\n\nfirst\n\nsecond\n"},
        {"see <pasted_content id=\"a\">\nx\n</pasted_content id=\"a\"> and <pasted_content id=\"b\">\ny\n"
         "</pasted_content id=\"b\">",
         "see x and y"},
        {"<pasted_content id=\"a\">\nnot closed", "<pasted_content id=\"a\">\nnot closed"},
        {"<pasted_content id=\"a\">\nx\n</pasted_content id=\"b\">", "<pasted_content id=\"a\">\nx\n</pasted_content id=\"b\">"},
        {"a plain prompt", "a plain prompt"},
    };
    for (const Case &c : cases) EXPECT_EQ(withoutPasteWrappers(c.recorded), c.words) << c.recorded;
}
