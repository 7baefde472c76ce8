#pragma once
// Sample data that stands in for live coding agents in demo mode (WENLOW_MOCK=1).

#include "model/model.h"

#include <map>
#include <string>
#include <vector>

namespace wenlow {

// The six sample sessions, in display order, with empty progress. Built once.
const std::vector<Session> &sampleSessions();
// Progress for three of the sample sessions, keyed by session id. Built once.
const std::map<std::string, SessionProgress> &sampleProgress();
// The sample sessions with their progress filled in: what the monitor publishes in demo mode.
const std::vector<Session> &sessionSamples();
inline const std::vector<Session> &sampleSessionsWithProgress() { return sessionSamples(); }
// The sample plan usage; its times are fixed the first time it is used.
const ClaudeUsage &sampleUsage();
// The sample conversations keyed by session id, built anew (with new message ids) on every call.
std::map<std::string, std::vector<ChatMessage>> sampleChats();

} // namespace wenlow
