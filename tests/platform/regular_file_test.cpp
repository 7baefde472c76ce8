/*
 * Tests readRegularFile with a 64-byte cap against a small file, a symlink to it, a file over the
 * cap, a FIFO, a symlink to that FIFO, a device, a directory and a missing path. Each case names
 * the expected RegularFileError, and the read's bytes must be present exactly when that error is
 * None.
 */
#include "platform/regular_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace wenlow;

namespace {

// ASSERT_TRUE needs a void function; when the open fails it returns from this helper only, and the
// failure is still recorded against the test.
void writeFile(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

}  // namespace

TEST(RegularFile, ReadsRegularFilesWithinTheCapAndRefusesEverythingElse) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString small = dir.filePath("small.json");
    writeFile(small, "{\"a\":1}");
    const QString big = dir.filePath("big.json");
    // 100 bytes is over the 64-byte cap used below, so this file must give TooLarge.
    writeFile(big, QByteArray(100, 'x'));
    const QString fifo = dir.filePath("fifo");
    // Nothing ever opens this FIFO for writing, so a plain open for reading would wait forever.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString linkToFifo = dir.filePath("link");
    // A link to the FIFO is refused too, so following a link does not get round the check.
    ASSERT_TRUE(QFile::link(fifo, linkToFifo));
    const QString linkToSmall = dir.filePath("link-small");
    ASSERT_TRUE(QFile::link(small, linkToSmall));

    struct Case {
        QString path;
        RegularFileError error;
        QByteArray bytes;
    };
    const Case cases[] = {
        {small, RegularFileError::None, "{\"a\":1}"},
        {linkToSmall, RegularFileError::None, "{\"a\":1}"},
        {big, RegularFileError::TooLarge, {}},
        {fifo, RegularFileError::NotRegular, {}},  // a writer-less FIFO must not block the reader
        {linkToFifo, RegularFileError::NotRegular, {}},
        {QStringLiteral("/dev/zero"), RegularFileError::NotRegular, {}},
        {dir.path(), RegularFileError::NotRegular, {}},
        {dir.filePath("missing"), RegularFileError::Missing, {}},
    };
    for (const Case &c : cases) {
        const RegularFileRead read = readRegularFile(c.path, 64);
        EXPECT_EQ(read.error, c.error) << c.path.toStdString();
        // The bytes must be absent on every error, even for a file that could be partly read, and
        // present on success.
        EXPECT_EQ(read.bytes.has_value(), c.error == RegularFileError::None) << c.path.toStdString();
        if (read.bytes) {
            EXPECT_EQ(*read.bytes, c.bytes);
        }
    }
}
