#pragma once

#include "core/OwnFile.h"
#include "tests/core/TestFiles.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

// What another local user (or an accident) can leave where one of our files
// should be, and what must become of it.
enum class Planted {
    LinkToVictim,  // a symbolic link to a file of the user's (~/.bashrc, say)
    LinkToDevZero, // a symbolic link to a device that reads without end
    Fifo,          // a FIFO no one writes to: a plain open would wait for ever
    Folder,
    OtherUsersFile, // a file of nobody's (root only: it takes a chown)
    TooLarge,       // a regular file of the user's, 1 MiB and a byte
};

struct PlantedCase {
    const char* name;
    Planted kind;
    FileRefusal refusal;
    const char* reason; // the words that tell the user why
};

inline constexpr PlantedCase kPlantedCases[] = {
    {"a link to a file of the user", Planted::LinkToVictim, FileRefusal::Link, "it is a symbolic link"},
    {"a link to /dev/zero", Planted::LinkToDevZero, FileRefusal::Link, "it is a symbolic link"},
    {"a FIFO without a writer", Planted::Fifo, FileRefusal::NotRegular, "it is not a regular file"},
    {"a folder", Planted::Folder, FileRefusal::NotRegular, "it is not a regular file"},
    {"another user's file", Planted::OtherUsersFile, FileRefusal::OtherOwner, "it belongs to another user"},
    {"a file of 1 MiB and a byte", Planted::TooLarge, FileRefusal::TooLarge, "it is larger than 1 MiB"},
};

inline constexpr qint64 kOneMiB = qint64{1} << 20;

inline mode_t modeOf(const QString& path)
{
    struct stat st = {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The victim's state: what must not change, whatever Kestro does.
struct FileState {
    QByteArray bytes;
    mode_t mode = 0;
    ino_t inode = 0;
    QString linkTarget; // for a link: where it points
    bool operator==(const FileState&) const = default;
};

inline FileState stateOf(const QString& path)
{
    FileState state;
    struct stat st = {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return state;
    state.mode = st.st_mode;
    state.inode = st.st_ino;
    if (S_ISLNK(st.st_mode))
        state.linkTarget = QFileInfo(path).symLinkTarget();
    else if (S_ISREG(st.st_mode))
        state.bytes = readBytes(path);
    return state;
}

// Plants kind at path, the link pointing at victim. False when it cannot be
// made here (another user's file needs root). A planted file of the user's
// is plain text of its own, so a reader that took it would show.
inline bool plant(Planted kind, const QString& path, const QString& victim)
{
    const QByteArray native = QFile::encodeName(path);
    switch (kind) {
    case Planted::LinkToVictim: return ::symlink(QFile::encodeName(victim).constData(), native.constData()) == 0;
    case Planted::LinkToDevZero: return ::symlink("/dev/zero", native.constData()) == 0;
    case Planted::Fifo: return ::mkfifo(native.constData(), 0666) == 0;
    case Planted::Folder: return QDir().mkdir(path);
    case Planted::OtherUsersFile:
        return ::geteuid() == 0 && writeBytes(path, "[main]\r\npcname=planted\r\n[extra]\r\nhistory=1\r\n")
            && giveToNobody(path);
    case Planted::TooLarge: {
        QByteArray big = "[main]\r\npcname=big\r\n";
        big += QByteArray(kOneMiB + 1 - big.size(), ';');
        return writeBytes(path, big);
    }
    }
    return false;
}

// A guard against a call that waits on a FIFO: should it still run after a
// few seconds, the FIFO is opened both ways once, which lets a waiting open
// return, and fired() tells the test that something blocked. A write that
// follows such an open then fails with EPIPE rather than ending the test
// with SIGPIPE.
class FifoWatchdog {
public:
    explicit FifoWatchdog(const QString& fifo)
        : m_path(QFile::encodeName(fifo))
        , m_thread([this] { watch(); })
    { }
    ~FifoWatchdog()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    FifoWatchdog(const FifoWatchdog&) = delete;
    FifoWatchdog& operator=(const FifoWatchdog&) = delete;
    bool fired() const { return m_fired; }

private:
    void watch()
    {
        std::unique_lock lock(m_mutex);
        while (!m_wake.wait_for(lock, std::chrono::seconds(3), [this] { return m_done; })) {
            m_fired = true;
            std::signal(SIGPIPE, SIG_IGN);
            const int fd = ::open(m_path.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        }
    }

    QByteArray m_path;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::atomic<bool> m_fired{false};
    std::thread m_thread;
};
