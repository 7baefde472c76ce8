#include "integrations/delivery_outcome.h"

#include "integrations/terminal_backends.h"

#include <gtest/gtest.h>

namespace wenlow {
namespace {

// Every outcome is worded, and its words say what its state says: the user and the assistant read
// only the words, and would send again a prompt whose words do not warn that it may yet arrive.
TEST(DeliveryOutcome, EveryOutcomeIsWordedAsItStands) {
    for (int r = 0; r <= int(DeliveryReason::stillDelivering); ++r) {
        DeliveryOutcome o(DeliveryReason(r), "detail");
        o.subject = "Claude Code";
        if (o.reason == DeliveryReason::noSecondEnter) o = DeliveryOutcome::noSecondEnterBecause(DeliveryOutcome(DeliveryReason::questionBeforeEnter));
        SCOPED_TRACE(r);
        const std::string words = o.words();
        const bool unconfirmedWords = words.rfind(kNotConfirmedYet, 0) == 0;
        const bool stillWords = words.rfind(kStillDelivering, 0) == 0;
        switch (o.state()) {
        case DeliveryState::delivered:
            EXPECT_EQ(words, "");
            EXPECT_EQ(o.answer(), std::nullopt);
            break;
        case DeliveryState::unconfirmed:
            EXPECT_TRUE(unconfirmedWords) << words;
            EXPECT_NE(words.find("check the session before sending it again"), std::string::npos) << words;
            break;
        case DeliveryState::stillDelivering: EXPECT_TRUE(stillWords) << words; break;
        case DeliveryState::notSent:
            EXPECT_FALSE(words.empty());
            EXPECT_FALSE(unconfirmedWords || stillWords) << words;
            EXPECT_EQ(o.answer(), words);
            break;
        }
    }
    for (int w = 0; w <= int(ScreenRefusal::noInputLine); ++w) {
        const DeliveryOutcome o = DeliveryOutcome::refused(ScreenRefusal(w));
        EXPECT_EQ(o.state(), DeliveryState::notSent);
        EXPECT_EQ(o.words(), screenRefusalWords(ScreenRefusal(w)));
        EXPECT_FALSE(o.words().empty());
    }
}

// The reasons the composer shows for a session that cannot take a prompt are the delivery's words
// without "nothing was sent"; the delivery's words carry it.
TEST(DeliveryOutcome, ARefusalBeforeTypingIsWordedWithAndWithoutWhatWasSent) {
    struct Case {
        DeliveryOutcome outcome;
        const char *why;
    } cases[] = {
        {DeliveryOutcome(DeliveryReason::processStopped), "the agent's process is stopped"},
        {DeliveryOutcome(DeliveryReason::headlessRun, "this Codex runs \"codex exec\", which takes no prompt once started"),
         "this Codex runs \"codex exec\", which takes no prompt once started"},
        {[] {
             DeliveryOutcome o(DeliveryReason::sharedConversation, "pid 12, pid 13");
             return o;
         }(),
         "another agent holds this conversation too (pid 12, pid 13), so it is not known which one should get the "
         "prompt; pick this session's terminal to send here"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.outcome.whyNot(), c.why);
        EXPECT_EQ(c.outcome.words(), std::string(c.why) + "; nothing was sent");
    }
    // Typed and entered, and a second Enter not pressed: the reason for that is kept in the words.
    const auto second = DeliveryOutcome::noSecondEnterBecause(DeliveryOutcome(DeliveryReason::lineGoneBeforeEnter));
    EXPECT_EQ(second.state(), DeliveryState::unconfirmed);
    EXPECT_EQ(second.words(), "typed and entered, but not confirmed yet: no second Enter was pressed: the agent's "
                              "input line left its screen just before the Enter; no Enter was pressed and nothing was "
                              "sent; check the session before sending it again");
}

} // namespace
} // namespace wenlow
