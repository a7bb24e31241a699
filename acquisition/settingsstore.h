#pragma once

#include <QSettings>
#include <QString>
#include <memory>

// The per-user settings store that the window reads at start and writes at
// exit, and that the programs without a window read: QSettings' native format
// in the user scope under these two names, ~/.config/Veltr/BRYTH.conf on Linux
// (below $XDG_CONFIG_HOME when that is set). The same two names locate the
// recordings' default folder.
constexpr const char* SETTINGS_ORGANISATION = "Veltr";
constexpr const char* SETTINGS_APPLICATION = "BRYTH";

// The path of the store's file.
QString settingsStorePath();

// How the opened settings are used.
enum class SettingsUse {
    // Only read: the file is never changed.
    Read,
    // Read and written back (the window): QSettings parses every value of the
    // file again when it writes, so values it must not parse are removed from
    // the file itself.
    ReadWrite,
};

// Opens `file`, or the store when `file` is empty. QSettings turns a value
// written as @Variant(...) or @DateTime(...) into an object by running its
// binary deserialiser over the bytes, which a hand-edited or hostile value can
// make allocate without bound or recurse until the stack ends. This program
// never writes such values, so every line that could hold one is left out
// (with Read, the settings are read from a copy without those lines), with one
// warning per line through qWarning(). Never returns null.
std::unique_ptr<QSettings> openSettings(const QString& file, SettingsUse use);

// The file that `settings` were read from, as the user knows it (not the
// private copy that openSettings() may read).
QString settingsFileName(const QSettings& settings);

// The lines of the settings file `text` that openSettings() leaves out, as
// "[group] key" texts, and `text` without them in `kept`. Exposed for tests and
// the fuzzer.
QStringList unsafeSettingsLines(const QByteArray& text, QByteArray* kept);
