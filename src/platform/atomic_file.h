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
    // replaceFileIfCurrent: another program's rename met ours; its copy is in place, and ours may or
    // may not have been read by it (so neither "made" nor "nothing changed" is true).
    bool overlapped = false;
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

// As replaceFileKeepingMode, but takes the place only of the copy the change was made from:
// `isBase(copy)` says whether the file at `copy` is that copy. Otherwise nothing changes and
// `changedMeanwhile` is set; another program's write is never undone by a change reported as made.
//
// Linux has no rename that replaces only a given file, and between any check and the rename another
// program's rename can land: the check's few microseconds are not the window, the rename call is
// (beside a program renaming onto the file every millisecond, on ext4, ours took 0.5 ms typically
// and up to 8 ms, nearly all of it waiting rather than working). So the new copy, written and flushed
// first, is swapped in with renameat2(RENAME_EXCHANGE), which hands back exactly the file it
// displaced, and that is checked: were it another program's newer copy, it is swapped back while
// the file still holds ours (looked at right before the swap) and the change is reported as not
// made; were ours already replaced by a still newer copy, that one stays, the displaced one is
// dropped, and `overlapped` says the writes met. Readers may see our copy for those microseconds.
// `isBase` is asked of the file in place first, and the file's identity, size and times are looked
// at around that check and again right before the rename, so the usual conflict shows nothing. On a file system without the swap (some network and
// FUSE ones) the file is taken aside by a rename, checked there, and ours put in place only while
// nothing new took the place meanwhile (a rename that does not replace, else a hard link): nothing
// is lost, but readers miss the file for that moment. Where neither exists the write fails.
AtomicWriteResult replaceFileIfCurrent(const QString &path, const QByteArray &data,
                                       const std::function<bool(const QString &copy)> &isBase,
                                       mode_t newFileMode = 0644);

// Removes the file only when it is still the copy `isBase` recognises: it is taken aside by a rename
// and checked there; another program's copy goes back. Readers miss the file for that moment.
AtomicWriteResult removeFileIfCurrent(const QString &path, const std::function<bool(const QString &copy)> &isBase);

// Temporary files are named ".wenlow-<13 random base-36 digits>.tmp" (25 bytes) beside their target,
// whatever the length of its name;
// a copy kept after a failed write keeps that name.
inline constexpr char kTemporaryPrefix[] = ".wenlow-";
inline constexpr char kTemporarySuffix[] = ".tmp";
// Our temporary or kept copy (of this version or an earlier one).
bool isTemporaryName(const QString &fileName);

// Tests: the moments of replaceFileIfCurrent another program's write is made at.
enum class ReplaceStage {
    AfterCheck,    // the copy in place was checked, before the last look at it
    BeforeRename,  // after the last look, right before ours goes in
    AfterRename,   // ours went in, before the copy it displaced is checked
    BeforePutBack, // the file was looked at to put another program's copy back, right before the swap
};
void setReplaceStageHookForTests(std::function<void(ReplaceStage)> hook);

// Tests: behave as on a file system without RENAME_EXCHANGE and RENAME_NOREPLACE.
void pretendNoRenameExchangeForTests(bool pretend);

} // namespace wenlow
