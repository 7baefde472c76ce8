#pragma once
// Field-by-field equality of session lists. Session has no operator== on purpose (what "the same"
// means is the caller's business); this one means every member is equal, nested values and the
// recent thread included, so nothing shown or forwarded could differ. Used to let a refresh that
// found nothing new wake nobody.

#include "model/model.h"

#include <vector>

namespace wenlow {

bool sameSessions(const std::vector<Session> &a, const std::vector<Session> &b);

} // namespace wenlow
