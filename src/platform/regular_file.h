#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <optional>

namespace wenlow {

// Why a file another program writes could not be read.
enum class RegularFileError {
    None,
    Missing,     // no such file (or a dangling link)
    NotRegular,  // a FIFO, device, socket or folder under the name
    TooLarge,    // larger than the cap; nothing is returned
    Unreadable,  // permission or I/O error
};

struct RegularFileRead {
    std::optional<QByteArray> bytes;  // set only when the whole file was read
    RegularFileError error = RegularFileError::None;
};

// Reads a regular file that other programs write, never more than `cap` bytes. The file is opened without
// blocking and checked on the opened descriptor, so a FIFO or device swapped in under the name cannot stall
// the caller or feed it without end.
RegularFileRead readRegularFile(const QString &path, std::size_t cap);

}  // namespace wenlow
