#pragma once
// The client side of the bridge socket (~/.wenlow/pill-bridge.sock): one request asks the running
// application to type a prompt into a session; one JSON reply says whether it did.

#include "integrations/delivery_outcome.h"

#include <chrono>
#include <optional>
#include <string>

namespace wenlow::tools {

// The most bytes of one request (the JSON object) the application reads.
constexpr int kMaxBridgeRequest = 65535;

// ~/.wenlow/pill-bridge.sock in its file-system form.
std::string bridgeSocketPath();

// What became of a relayed prompt: the application's state for it and, unless delivered, its words.
// A failure of the bridge itself is "not sent".
struct BridgeAnswer {
    DeliveryState state = DeliveryState::delivered;
    std::string why;
    bool operator==(const BridgeAnswer &) const = default;
};

// What became of the prompt (bridgeSendPrompt's words with the state beside them).
BridgeAnswer bridgeRelayPrompt(const std::string &socketPath, const std::string &sessionId, const std::string &text,
                               std::chrono::milliseconds limit = std::chrono::seconds(65));

// None when the application delivered the prompt, else why not: the application's own error text,
// or one of "bridge socket unavailable", "bridge path too long", "the Wenlow app is not running",
// "encode failed", "no reply from the app", "the app refused the prompt", or that the prompt is too
// long and how long it may be (then nothing is sent).
// `limit` bounds the whole wait for the reply; each read waits at most for the time left. The
// default is a little over the application's own bound for answering a relayed prompt (a minute),
// which covers a delivery that waits behind another: a shorter wait would answer "no reply" for a
// prompt that is being typed.
std::optional<std::string> bridgeSendPrompt(const std::string &socketPath, const std::string &sessionId,
                                            const std::string &text,
                                            std::chrono::milliseconds limit = std::chrono::seconds(65));

} // namespace wenlow::tools
