#pragma once
// JSON text in the form the product's own files use: keys sorted, compact, "/" written as "\/".

#include <QByteArray>
#include <QJsonValue>

namespace wenlow {

struct JsonWriteOptions {
    bool pretty = false;     // two-space indent, one member per line
    bool escapeSlash = true; // "/" as "\/"
};

QByteArray writeJson(const QJsonValue &value, const JsonWriteOptions &options = {});

} // namespace wenlow
