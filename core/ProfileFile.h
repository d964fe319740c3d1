#pragma once

#include <QByteArray>
#include <QString>

// The profile ("INI") format as the settings file has always been written:
// see ProfileFile.cpp for the reading and writing rules.

inline constexpr int kProfileValueMax = 1023;

// The value of key in section, or def when the file, section or key is missing.
QByteArray profileReadString(const QString& path, const QByteArray& section, const QByteArray& key,
                             const QByteArray& def);

// Writes key=value into section, keeping every other line as it was; the file
// is replaced atomically. The value is written up to its first CR, LF or NUL,
// so it can never add lines (or keys) of its own.
// Returns false when the file cannot be written.
bool profileWriteString(const QString& path, const QByteArray& section, const QByteArray& key, const QByteArray& value);

// Boolean rule: false exactly when text is an integer equal to 0; anything
// that is not an integer gives def.
bool profileBool(const QByteArray& text, bool def);
