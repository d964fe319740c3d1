#pragma once

#include "core/OwnFile.h"

#include <QByteArray>
#include <QString>

// The profile ("INI") format as the settings file has always been written:
// see ProfileFile.cpp for the reading and writing rules.

inline constexpr int kProfileValueMax = 1023;
// A settings file holds a few lines; anything larger is not ours to read
// (or to rewrite).
inline constexpr qint64 kProfileFileMax = qint64{1} << 20;

// The file read once, as a file of our own: never through a symbolic link
// in its last component, never a FIFO, device, folder or another user's
// file, never more than kProfileFileMax bytes. A file refused for any of
// these reads as if empty: every key gives its default.
class ProfileFile {
public:
    static ProfileFile load(const QString& path);

    // None: read. Missing: there is none (both say nothing to the user).
    // Anything else: the file is there but not used.
    FileRefusal refusal() const { return m_refusal; }
    bool refused() const { return m_refusal != FileRefusal::None && m_refusal != FileRefusal::Missing; }
    // Why, in words for the user: "it is a symbolic link", ...
    QString refusalReason() const;

    // The value of key in section, or def when the section or key is missing.
    QByteArray readString(const QByteArray& section, const QByteArray& key, const QByteArray& def) const;

private:
    QByteArray m_text; // UTF-8 when the file was UTF-16
    bool m_utf16 = false;
    FileRefusal m_refusal = FileRefusal::Missing;
    int m_error = 0;
};

// The value of key in section, or def when the file, section or key is
// missing or the file is refused (ProfileFile::load).
QByteArray profileReadString(const QString& path, const QByteArray& section, const QByteArray& key,
                             const QByteArray& def);

// Writes key=value into section, keeping every other line as it was; the file
// is replaced atomically and keeps its mode (a new one is 0600). The value
// is written up to its first CR, LF or NUL, so it can never add lines (or
// keys) of its own.
// Returns false when the file cannot be written, and when it is refused as
// load() refuses it (or would be after the write): such a file is left as it is.
bool profileWriteString(const QString& path, const QByteArray& section, const QByteArray& key, const QByteArray& value);

// Boolean rule: false exactly when text is an integer equal to 0; anything
// that is not an integer gives def.
bool profileBool(const QByteArray& text, bool def);
