#pragma once
// Where the product keeps its files. The home folder can be replaced so tests run in a temporary home.

#include <QString>

namespace wenlow::paths {

// The user's home folder: the override when set, else $HOME, else the password database entry.
QString homeDir();
// Replaces the home folder for this process (tests); an empty text restores the real one.
void setHomeDirOverride(const QString &dir);
// A path under the home as the user knows it ("~/.claude/settings.json"); others as they are.
QString homeRelative(const QString &path);

// ~/.wenlow (not created).
QString appFolder();
// Creates ~/.wenlow with mode 0700 (and tightens an existing one); false when it cannot be made.
bool ensureAppFolder();
// A file inside ~/.wenlow.
QString appFile(const QString &name);

// $XDG_CONFIG_HOME/wenlow (default ~/.config/wenlow).
QString configFolder();

} // namespace wenlow::paths
