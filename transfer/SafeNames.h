#pragma once

#include "core/OwnFile.h"
#include "transfer/PartFile.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QString>

#include <memory>
#include <optional>

// From a path a peer offered to a place inside the folder the user receives
// files in. A peer can offer anything: a path that would climb out of the
// folder, an absolute path, control characters that garble a file manager,
// a nesting deep enough to exhaust the walk, bytes that are not text. Such
// a path is refused with a reason, never cut or mended into something else.

enum class NameProblem {
    None,
    Empty,            // no path at all
    Absolute,         // starts with '/'
    TooLong,          // more than 4096 bytes
    EmptyComponent,   // "a//b", a '/' at the end
    DotComponent,     // "." or ".."
    ComponentTooLong, // a component of more than 255 bytes
    TooDeep,          // more than 64 components
    Backslash,        // a '\' anywhere: a separator on other systems
    ControlCharacter, // C0, DEL or C1
    InvalidUtf8,      // not well-formed UTF-8 (overlong forms and surrogates too)
};

// Why a path was refused, in words for the person receiving.
QString nameProblemText(NameProblem problem);

// The first problem the offered path has, or None when it is safe to place.
NameProblem offeredPathProblem(QByteArrayView path);

// The name used when `name` is taken: "report.pdf" numbered 2 is
// "report (2).pdf", "backup.tar.gz" is "backup (2).tar.gz", a folder
// "Photos" is "Photos (2)", ".profile" is ".profile (2)". The part before
// the extension is shortened, whole characters at a time, so the result
// holds at most maxBytes; number 0 gives the name itself (shortened).
QByteArray numberedName(QByteArrayView name, int number, EntryKind kind, int maxBytes);

// A file's name leaves room for ".part" within the 255 bytes a name may have.
inline constexpr int kMaxPlacedFileName = 255 - 5;
// How many numbered names are tried before a name is given up.
inline constexpr int kMaxNameNumber = 9999;

// The folder files are received in, and the places of one offer in it.
//
// Everything is created relative to descriptors: the folder is opened
// without following a link, and every folder below it one component at a
// time, again without following one. A symbolic link planted where a
// folder is expected, before or during the transfer, is a refusal; one at
// a file's name only makes that name taken. Nothing is ever created
// through a link and nothing existing is ever replaced.
//
// An offered folder whose name exists lands as "Folder (1)" (and so on),
// and every entry below it goes inside that one. Not safe to share between
// threads; one per offer, on the thread that writes the files.
class ReceiveFolder {
public:
    // Opens the folder (which must exist and not be a link). Empty with a
    // sentence in error when it cannot.
    static std::unique_ptr<ReceiveFolder> open(const QString& path, QString* error);
    ~ReceiveFolder();
    ReceiveFolder(const ReceiveFolder&) = delete;
    ReceiveFolder& operator=(const ReceiveFolder&) = delete;

    const QString& path() const { return m_path; }
    int fd() const { return m_fd.get(); }

    // Creates the offered folder (mode 0777 less the umask) below the place
    // of its parent, which must have been placed before. Returns the place,
    // relative to this folder, or nothing with a sentence in error.
    std::optional<QByteArray> placeFolder(QByteArrayView offeredPath, QString* error);

    // Chooses a free name for the offered file below its parent's place
    // and creates its ".part" there. The final name is the part file's.
    std::optional<PartFile> placeFile(QByteArrayView offeredPath, qint64 size, const QByteArray& sha256,
                                      QString* error);

    // The ".part" of a file placed in an earlier try, at the place that
    // try chose (a path relative to this folder, ending in the final name).
    std::optional<PartFile> reopenFile(QByteArrayView placedPath, qint64 size, const QByteArray& sha256,
                                       QString* error);

    // A folder an earlier try of the same offer placed: entries below the
    // offered folder go to that place again. False when it is no longer a
    // folder reached without links.
    bool adoptFolder(QByteArrayView offeredPath, const QByteArray& place, QString* error);

    // Where an offered folder was placed (relative), when it was.
    std::optional<QByteArray> placeOf(QByteArrayView offeredFolder) const;

private:
    ReceiveFolder(QString path, OwnFd fd);
    // The folder at a place relative to this one, walked without links.
    OwnFd openPlace(QByteArrayView place, QString* error) const;
    // The place and descriptor of the folder an offered path goes in.
    bool parentOf(QByteArrayView offeredPath, QByteArray* place, OwnFd* fd, QString* error) const;

    QString m_path;
    OwnFd m_fd;
    QHash<QByteArray, QByteArray> m_folders; // offered folder path -> its place
};
