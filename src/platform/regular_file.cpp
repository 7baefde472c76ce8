/*
 * Reads a whole file through one descriptor opened without blocking, checks its type and size on
 * that same descriptor, then reads in 64 KiB pieces until end of file; every failure closes the
 * descriptor and returns only an error.
 */
#include "platform/regular_file.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wenlow {

RegularFileRead readRegularFile(const QString &path, std::size_t cap) {
    RegularFileRead result;
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // A missing name, or a part of its prefix that is not a folder, counts as missing; any
        // other open failure, such as permission, counts as unreadable.
        result.error = (errno == ENOENT || errno == ENOTDIR) ? RegularFileError::Missing : RegularFileError::Unreadable;
        return result;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        result.error = RegularFileError::Unreadable;
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        result.error = RegularFileError::NotRegular;
        return result;
    }
    if (static_cast<unsigned long long>(st.st_size) > cap) {
        ::close(fd);
        result.error = RegularFileError::TooLarge;
        return result;
    }
    QByteArray data;
    data.reserve(static_cast<qsizetype>(st.st_size));
    char buffer[64 * 1024];
    for (;;) {
        // One byte past the cap tells a file that grew while we read it.
        const std::size_t room = cap + 1 - static_cast<std::size_t>(data.size());
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, room));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            result.error = RegularFileError::Unreadable;
            return result;
        }
        if (n == 0)
            break;
        data.append(buffer, n);
        // With a cap of 10 and a file that grew to 12 bytes, reading stops at 11 bytes, which is
        // more than 10, so the result is TooLarge.
        if (static_cast<std::size_t>(data.size()) > cap) {
            ::close(fd);
            result.error = RegularFileError::TooLarge;
            return result;
        }
    }
    ::close(fd);
    result.bytes = std::move(data);
    return result;
}

}  // namespace wenlow
