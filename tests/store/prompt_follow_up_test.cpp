// What becomes of prompts that were not delivered, on its own over a session list the test holds: the
// notice, the words kept for the composer, and a prompt that shows up in its conversation after all.
#include "store/prompt_follow_up.h"

#include "integrations/terminal_backends.h"

#include <gtest/gtest.h>

using namespace wenlow;

namespace {

ChatMessage userSaid(std::string id, std::string text) {
    return ChatMessage{std::move(id), ChatMessage::User{std::move(text)}, std::nullopt};
}

struct PromptFollowUpTest : testing::Test {
    std::vector<Session> live{[] {
        Session s;
        s.id = "claude:a";
        s.thread = {userSaid("u0", "run the tests")};
        return s;
    }()};
    PromptFollowUp followUp{live};

    void conversationGains(const std::string &text) {
        live[0].thread.push_back(userSaid("u" + std::to_string(live[0].thread.size()), text));
    }
};

} // namespace

// The words of prompts that were not delivered go back to the composer, joined, once; a prompt typed
// and entered whose arrival is not seen yet gets its notice but is not offered again. A delivery that
// worked leaves nothing.
TEST_F(PromptFollowUpTest, UndeliveredWordsAreKeptForTheComposerOnce) {
    followUp.noteDelivery("claude:a", "first", DeliveryOutcome(), 0);
    EXPECT_EQ(followUp.deliveryNotice("claude:a"), std::nullopt);
    EXPECT_FALSE(followUp.watching());

    followUp.noteDelivery("claude:a", "first", DeliveryOutcome(DeliveryReason::noTerminal), 0);
    followUp.noteDelivery("claude:a", "second\nline", DeliveryOutcome(DeliveryReason::processGone), 0);
    EXPECT_EQ(followUp.deliveryNotice("claude:a"), "the session's process is no longer running; nothing was sent");
    EXPECT_EQ(followUp.takeUndelivered("claude:a"), "first\nsecond\nline");
    EXPECT_EQ(followUp.takeUndelivered("claude:a"), std::nullopt) << "handed over once";

    const DeliveryOutcome notSeen(DeliveryReason::unreadAfterEnter);
    followUp.noteDelivery("claude:a", "third", notSeen, 0);
    EXPECT_EQ(followUp.deliveryNotice("claude:a"), notSeen.words());
    // Nor one the app may still be delivering.
    followUp.noteDelivery("claude:a", "fourth", DeliveryOutcome(DeliveryReason::stillDelivering), 0);
    EXPECT_EQ(followUp.takeUndelivered("claude:a").value_or(""), "") << "sent again it could run twice";
    EXPECT_TRUE(followUp.watching());
    EXPECT_TRUE(followUp.dismissNotice("claude:a"));
    EXPECT_FALSE(followUp.dismissNotice("claude:a"));
}

// A prompt reported as not delivered that shows up in its conversation (line breaks typed as spaces)
// arrived after all: its notice goes, and its kept copy too; a copy already back in a composer is
// reported once through takeArrived. A text the conversation held before the send does not count
// until it is there once more.
TEST_F(PromptFollowUpTest, APromptThatArrivedAfterAllIsTakenBack) {
    followUp.noteDelivery("claude:a", "fix the\nbuild", DeliveryOutcome(DeliveryReason::keptRemoved), 0);
    followUp.noteDelivery("claude:a", "run the tests", DeliveryOutcome(DeliveryReason::keptRemoved),
                          followUp.userMessagesWithText("claude:a", "run the tests"));
    followUp.noteDelivery("claude:a", "deploy", DeliveryOutcome(DeliveryReason::keptRemoved), 0);
    EXPECT_EQ(followUp.userMessagesWithText("claude:a", "run the tests"), 1);
    EXPECT_FALSE(followUp.noteArrivedPrompts()) << "nothing new in the conversation";

    conversationGains("fix the build");
    EXPECT_TRUE(followUp.noteArrivedPrompts());
    EXPECT_EQ(followUp.deliveryNotice("claude:a"), std::nullopt);
    EXPECT_TRUE(followUp.takeArrived().empty()) << "its copy was still here and is gone";
    EXPECT_EQ(followUp.takeUndelivered("claude:a"), "run the tests\ndeploy");

    conversationGains("deploy");
    conversationGains("run the tests");
    EXPECT_TRUE(followUp.noteArrivedPrompts());
    using Arrived = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(followUp.takeArrived(), (Arrived{{"claude:a", "run the tests"}, {"claude:a", "deploy"}}));
    EXPECT_TRUE(followUp.takeArrived().empty()) << "handed over once";
    EXPECT_FALSE(followUp.watching());
}
