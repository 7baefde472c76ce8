#pragma once
// OpenCode's own record of a conversation, as a prompt's delivery reads it: the user's text parts of
// one session in OpenCode's database. Only parts written after the record was opened count, so an
// earlier prompt with the same words never does.

#include "integrations/pane_delivery.h"

#include <cstdint>
#include <optional>
#include <string>

namespace wenlow {

class OpenCodeRecord final : public DeliveryRecord {
public:
    // Notes the last part OpenCode wrote so far in the database at `databasePath`; `sessionID` is
    // OpenCode's own id ("ses_…").
    OpenCodeRecord(std::string databasePath, std::string sessionID);

    // The user's text parts of the session equal to `prompt` (white space aside) written since the
    // record was opened; none when the database could not be read then or now.
    std::optional<int> promptsSinceStart(const std::string &prompt) override;

private:
    std::string m_path;
    std::string m_session;
    std::optional<std::int64_t> m_lastPart;
};

} // namespace wenlow
