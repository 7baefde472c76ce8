/*
 * Makes a fresh random UUID as upper-case, brace-free text through QUuid.
 */
#include "platform/uuid.h"

#include <QUuid>

namespace wenlow {
std::string newUuidText() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString(); }
} // namespace wenlow
