/*
 * Places a peer's offered folders and files inside the receive folder using descriptors. open
 * holds the receive folder, and openPlace walks a relative place from a copy of its descriptor one
 * component at a time, never following a link. placeFolder and placeFile check the offered path,
 * look up the place of its parent in m_folders, then try numbered names until mkdirat or
 * PartFile::create succeeds; placeFolder records each new folder's place so entries inside it can
 * find it. adoptFolder and reopenFile accept places from an earlier try and walk them again before
 * use. A folder must therefore be placed or adopted before anything inside it.
 */
#include "transfer/SafeNames.h"

#include "transfer/FileErrors.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// O_DIRECTORY with O_NOFOLLOW makes an open fail on anything that is not a real folder, a symbolic
// link included.
constexpr int kFolderOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

// Returns false so boolean callers can write "return setError(...)"; error may be null.
bool setError(QString* error, const QString& text)
{
    if (error != nullptr)
        *error = text;
    return false;
}

QByteArray joined(const QByteArray& place, const QByteArray& name)
{
    // An empty place is the receive folder itself: joined("", "a") is "a", joined("a", "b") is
    // "a/b".
    return place.isEmpty() ? name : place + '/' + name;
}

// Why a component could not be opened as a folder, looked at without
// following anything.
QString folderRefusal(int parentFd, const QByteArray& name, int error)
{
    struct stat st = {};
    // If the entry cannot be looked at, or is a folder, the sentence falls back to the open's
    // errno.
    if (::fstatat(parentFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode))
            return QStringLiteral(
                       "A symbolic link stands where the folder \"%1\" should be; nothing is written through it.")
                .arg(shownText(name));
        if (!S_ISDIR(st.st_mode))
            return QStringLiteral("\"%1\" is not a folder.").arg(shownText(name));
    }
    return fileErrorSentence(QStringLiteral("opening the folder"), name, error);
}

} // namespace

ReceiveFolder::ReceiveFolder(QString path, OwnFd fd)
    : m_path(std::move(path))
    , m_fd(std::move(fd))
{ }

ReceiveFolder::~ReceiveFolder() = default;

std::unique_ptr<ReceiveFolder> ReceiveFolder::open(const QString& path, QString* error)
{
    const QByteArray native = QFile::encodeName(path);
    OwnFd fd(::open(native.constData(), kFolderOpenFlags));
    if (!fd.ok()) {
        // errno is saved before lstat, which may overwrite it.
        const int cause = errno;
        struct stat st = {};
        if (::lstat(native.constData(), &st) == 0 && S_ISLNK(st.st_mode))
            setError(error, QStringLiteral("The folder for received files, %1, is a symbolic link.").arg(path));
        else
            setError(error,
                     QStringLiteral("The folder for received files, %1, cannot be opened: %2.")
                         .arg(path, QString::fromLocal8Bit(std::strerror(cause))));
        return nullptr;
    }
    return std::unique_ptr<ReceiveFolder>(new ReceiveFolder(path, std::move(fd)));
}

OwnFd ReceiveFolder::openPlace(QByteArrayView place, QString* error) const
{
    // A duplicate is walked so that replacing current never touches m_fd; an empty place returns
    // the duplicate itself.
    OwnFd current(::fcntl(m_fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!current.ok()) {
        setError(error, fileErrorSentence(QStringLiteral("opening the folder"), QFile::encodeName(m_path), errno));
        return current;
    }
    if (place.isEmpty())
        return current;
    qsizetype start = 0;
    // Example: "a/b" opens "a" (start moves to 2), then "b" (start moves to 4, past size 3), and
    // the loop ends.
    while (start <= place.size()) {
        const qsizetype slash = place.indexOf('/', start);
        const qsizetype end = slash < 0 ? place.size() : slash;
        const QByteArray name = place.sliced(start, end - start).toByteArray();
        OwnFd next(::openat(current.get(), name.constData(), kFolderOpenFlags));
        if (!next.ok()) {
            setError(error, folderRefusal(current.get(), name, errno));
            return OwnFd();
        }
        current = std::move(next);
        start = end + 1;
    }
    return current;
}

bool ReceiveFolder::parentOf(QByteArrayView offeredPath, QByteArray* place, OwnFd* fd, QString* error) const
{
    // Top-level entries go in the receive folder itself; deeper ones need their parent in
    // m_folders, so "Photos/a.jpg" goes wherever "Photos" was placed, perhaps "Photos (1)".
    const qsizetype slash = offeredPath.lastIndexOf('/');
    if (slash >= 0) {
        const auto found = m_folders.constFind(offeredPath.first(slash).toByteArray());
        if (found == m_folders.cend())
            return setError(error,
                            QStringLiteral("\"%1\" comes before the folder that holds it.")
                                .arg(shownText(offeredPath.toByteArray())));
        *place = *found;
    } else {
        place->clear();
    }
    *fd = openPlace(*place, error);
    return fd->ok();
}

std::optional<QByteArray> ReceiveFolder::placeOf(QByteArrayView offeredFolder) const
{
    const auto found = m_folders.constFind(offeredFolder.toByteArray());
    if (found == m_folders.cend())
        return std::nullopt;
    return *found;
}

std::optional<QByteArray> ReceiveFolder::placeFolder(QByteArrayView offeredPath, QString* error)
{
    if (const NameProblem problem = offeredPathProblem(offeredPath); problem != NameProblem::None) {
        setError(error, QStringLiteral("A folder was refused: %1.").arg(nameProblemText(problem)));
        return std::nullopt;
    }
    // An offered folder path may be placed only once per ReceiveFolder.
    if (m_folders.contains(offeredPath.toByteArray())) {
        setError(error,
                 QStringLiteral("The folder \"%1\" is offered twice.").arg(shownText(offeredPath.toByteArray())));
        return std::nullopt;
    }
    QByteArray parent;
    OwnFd parentFd;
    if (!parentOf(offeredPath, &parent, &parentFd, error))
        return std::nullopt;
    // With no '/', lastIndexOf gives −1, so the name starts at 0.
    const QByteArrayView name = offeredPath.sliced(offeredPath.lastIndexOf('/') + 1);
    for (int number = 0; number <= kMaxNameNumber; ++number) {
        const QByteArray candidate = numberedName(name, number, EntryKind::Folder, kMaxOfferedComponent);
        // A candidate with any problem ends the search, and the no-free-name sentence is reported.
        if (offeredPathProblem(candidate) != NameProblem::None)
            break;
        // 0777: the user's umask decides, as for any folder they make.
        if (::mkdirat(parentFd.get(), candidate.constData(), 0777) == 0) {
            const QByteArray place = joined(parent, candidate);
            // Keyed by the offered path, so entries inside it find the numbered place, not the
            // offered name.
            m_folders.insert(offeredPath.toByteArray(), place);
            return place;
        }
        if (errno != EEXIST) {
            setError(error, fileErrorSentence(QStringLiteral("creating the folder"), candidate, errno));
            return std::nullopt;
        }
    }
    setError(error, QStringLiteral("No free name was found for the folder \"%1\".").arg(shownText(name.toByteArray())));
    return std::nullopt;
}

std::optional<PartFile> ReceiveFolder::placeFile(QByteArrayView offeredPath, qint64 size, const QByteArray& sha256,
                                                 QString* error)
{
    if (const NameProblem problem = offeredPathProblem(offeredPath); problem != NameProblem::None) {
        setError(error, QStringLiteral("A file was refused: %1.").arg(nameProblemText(problem)));
        return std::nullopt;
    }
    QByteArray parent;
    OwnFd parentFd;
    if (!parentOf(offeredPath, &parent, &parentFd, error))
        return std::nullopt;
    const QByteArrayView name = offeredPath.sliced(offeredPath.lastIndexOf('/') + 1);
    for (int number = 0; number <= kMaxNameNumber; ++number) {
        // kMaxPlacedFileName leaves room for ".part" after the chosen name.
        const QByteArray candidate = numberedName(name, number, EntryKind::File, kMaxPlacedFileName);
        if (offeredPathProblem(candidate) != NameProblem::None)
            break;
        PartOpen outcome = PartOpen::Failed;
        std::optional<PartFile> part = PartFile::create(parentFd.get(), candidate, size, sha256, &outcome, error);
        if (part) {
            // The part keeps its parent's place, relative to the receive folder.
            part->m_place = parent;
            return part;
        }
        // Taken means this name is in use, so the next number is tried; Failed ends the search
        // with create's sentence.
        if (outcome == PartOpen::Failed)
            return std::nullopt;
    }
    setError(error, QStringLiteral("No free name was found for \"%1\".").arg(shownText(name.toByteArray())));
    return std::nullopt;
}

bool ReceiveFolder::adoptFolder(QByteArrayView offeredPath, const QByteArray& place, QString* error)
{
    // Both paths pass the same checks as an offered path, so a stored place cannot be absolute or
    // contain "..".
    NameProblem problem = offeredPathProblem(offeredPath);
    if (problem == NameProblem::None)
        problem = offeredPathProblem(place);
    if (problem != NameProblem::None)
        return setError(error,
                        QStringLiteral("A folder of the earlier try was refused: %1.").arg(nameProblemText(problem)));
    // The walk proves the place is still a folder reached without links; the descriptor is not
    // kept.
    if (!openPlace(place, error).ok())
        return false;
    m_folders.insert(offeredPath.toByteArray(), place);
    return true;
}

std::optional<PartFile> ReceiveFolder::reopenFile(QByteArrayView placedPath, qint64 size, const QByteArray& sha256,
                                                  QString* error)
{
    // placedPath is a place from an earlier try, not an offered path, so m_folders is not
    // consulted.
    if (const NameProblem problem = offeredPathProblem(placedPath); problem != NameProblem::None) {
        setError(error, QStringLiteral("A file was refused: %1.").arg(nameProblemText(problem)));
        return std::nullopt;
    }
    const qsizetype slash = placedPath.lastIndexOf('/');
    const QByteArray parent = slash < 0 ? QByteArray() : placedPath.first(slash).toByteArray();
    const OwnFd parentFd = openPlace(parent, error);
    if (!parentFd.ok())
        return std::nullopt;
    // With no '/', slash is −1 and the whole path is the file's name.
    std::optional<PartFile> part = PartFile::resume(parentFd.get(), placedPath.sliced(slash + 1).toByteArray(), size,
                                                    sha256, error);
    if (part)
        part->m_place = parent;
    return part;
}
