#pragma once
// Writing files so that a reader never sees half of one and a crash never leaves one truncated.

#include <QByteArray>
#include <QString>

#include <sys/types.h>

#include <functional>

namespace wenlow {

struct AtomicWriteResult {
    bool ok = false;
    QString error; // why it failed, for the log
    bool changedMeanwhile = false; // replaceFileIfCurrent: the file was no longer the copy the change was made from
    explicit operator bool() const { return ok; }
};

// Our own files: writes a temporary sibling with `mode`, flushes it and renames it onto `path`.
// `syncToDisk` false skips the fsync: still never half a file for readers, for files rewritten
// every few seconds whose loss in a power cut costs nothing (the sessions snapshot).
AtomicWriteResult writeFileAtomically(const QString &path, const QByteArray &data, mode_t mode = 0600,
                                      bool syncToDisk = true);

// Another tool's file: a symlink is followed so the link stays a link, and the target keeps its
// current mode (or `newFileMode` when it does not exist yet).
AtomicWriteResult replaceFileKeepingMode(const QString &path, const QByteArray &data, mode_t newFileMode = 0644);

// As replaceFileKeepingMode, but renames only when `stillCurrent()`, asked after the new copy is on disk and
// just before the rename, says the file is still the copy the change was made from; else nothing changes
// and `changedMeanwhile` is set. Another program's write in between is not undone.
AtomicWriteResult replaceFileIfCurrent(const QString &path, const QByteArray &data,
                                       const std::function<bool()> &stillCurrent, mode_t newFileMode = 0644);

} // namespace wenlow
