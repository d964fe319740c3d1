#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Files and folders of ours that another local user could plant: a link
// named like our file, a file of theirs, a FIFO that would hang the open,
// a device that reads without end. Each is opened without following a link
// in the last component and without blocking, and used only when it is a
// regular file this user owns; new files are 0600 and new folders 0700.

enum class FileRefusal {
    None,
    Missing,        // nothing there (only reported when not creating)
    Link,           // a symbolic link in the last component
    NotRegular,     // a folder, FIFO, device or socket
    OtherOwner,     // a file of another user
    FolderNotOwned, // the folder holding it is another user's
    TooLarge,       // larger than the reader allows
    Failed,         // the system refused (permissions, I/O): see errno
};

// Words for an error box: "it is a symbolic link", ...
QString refusalReason(FileRefusal refusal, int error = 0);

// An open descriptor that closes itself.
class OwnFd {
public:
    OwnFd() = default;
    explicit OwnFd(int fd)
        : m_fd(fd)
    { }
    ~OwnFd();
    OwnFd(OwnFd&& other) noexcept
        : m_fd(other.release())
    { }
    OwnFd& operator=(OwnFd&& other) noexcept;
    OwnFd(const OwnFd&) = delete;
    OwnFd& operator=(const OwnFd&) = delete;

    int get() const { return m_fd; }
    bool ok() const { return m_fd >= 0; }
    int release();
    // close() reports late write errors (NFS, a full quota): they count.
    bool close();

private:
    int m_fd = -1;
};

enum class OwnOpen {
    Read,          // an existing file
    Write,         // an existing file, for writing in place
    Append,        // appending; created 0600 when missing
    AppendExisting // appending; never created
};

struct OwnFileResult {
    OwnFd fd;
    FileRefusal refusal = FileRefusal::None;
    int error = 0; // errno with Failed
    bool created = false;
    qint64 size = 0;
};

// Opens path as the rules above say. With requireOwnFolder, a file in a
// folder that another user owns is refused too (they could swap it).
OwnFileResult openOwnFile(const QString& path, OwnOpen how, bool requireOwnFolder = false);

struct OwnReadResult {
    std::optional<QByteArray> bytes; // empty optional: refused or missing
    FileRefusal refusal = FileRefusal::None;
    int error = 0;
};

// The whole file, refused when it holds more than maxBytes.
OwnReadResult readOwnFile(const QString& path, qint64 maxBytes);

// What stands at path, without following a link: None when it is a regular
// file of this user (or nothing is there: then Missing), else why not.
FileRefusal checkOwnFile(const QString& path);

// Creates the folder and any missing parents (new ones 0700). True when the
// folder exists afterwards as a real folder (not a link) of this user.
bool makeOwnFolder(const QString& path);
// True when path is a folder (not a link) owned by this user.
bool isOwnFolder(const QString& path);

// The mode for a new private file, from an existing file's when replacing.
constexpr unsigned kPrivateFileMode = 0600;
constexpr unsigned kPrivateFolderMode = 0700;
