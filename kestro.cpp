#include "core/Notices.h"
#include "core/OwnFile.h"
#include "tray/DesktopNotifier.h"
#include "tray/LaunchToken.h"
#include "tray/TrayHost.h"
#include "ui/ExtraConfig.h"
#include "ui/Pictures.h"
#include "ui/QtNotices.h"
#include "ui/TForm1.h"
#include "ui/TForm2.h"
#include "ui/TForm3.h"
#include "ui/TForm4.h"

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>

#include <cstdio>
#include <memory>
#include <optional>

#ifndef KESTRO_VERSION
#define KESTRO_VERSION "0"
#endif
#ifndef KESTRO_DESKTOP_ID
#define KESTRO_DESKTOP_ID "org.kestro.kestro"
#endif

namespace {

constexpr int kExitUsage = 2;
// A request is one line: "show", or "show" and the launcher's token. The
// answer says whether the token reached the desktop.
const char kShownReply[] = "shown\n";
const char kActivatedReply[] = "activated\n";
constexpr qint64 kRequestMax = 300;

void printOut(const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
}

void printError(const QString& text)
{
    std::fputs(("kestro: " + text + '\n').toLocal8Bit().constData(), stderr);
}

// What the command line asks for. The mailbox folder is empty when the
// current folder holds "messages.txt" (a start from a terminal).
struct StartOptions {
    QString mailboxFolder;
};

// Options QGuiApplication and QApplication take for themselves; the session
// manager restarts the program with -session. They are accepted here and
// left to Qt, which reads them from argv.
const char* const qtOptionsWithValue[] = {
    "platform",        "platformpluginpath",
    "platformtheme",   "plugin",
    "qwindowgeometry", "geometry",
    "qwindowicon",     "icon",
    "qwindowtitle",    "title",
    "display",         "name",
    "session",         "style",
    "stylesheet",
};
const char* const qtFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

QString userMailboxFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/kestro");
}

// Reads the command line without an application object, so --help and
// --version need no display. Returns an exit status when the program ends here.
std::optional<int> parseCommandLine(int argc, char** argv, StartOptions& options)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    QCommandLineParser parser;
    // "-session ID" is one option, as Qt and session managers write it.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QStringLiteral("A messenger for the computers of one local subnet: a peer list, a shared chat pool\n"
                       "and private mail, over UDP port 260."));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and end."));
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and end."));
    const QCommandLineOption mailboxDir(
        QStringList{QStringLiteral("m"), QStringLiteral("mailbox-dir")},
        QStringLiteral("Keep messages.txt in <folder> (created, with an empty mailbox, when missing)."),
        QStringLiteral("folder"));
    const QCommandLineOption userMailbox(
        QStringLiteral("user-mailbox"),
        QStringLiteral("Keep messages.txt in $XDG_DATA_HOME/kestro (~/.local/share/kestro), as the menu "
                       "entry does. Without either option, messages.txt is in the current folder."));
    parser.addOptions({help, version, mailboxDir, userMailbox});
    for (const char* name : qtOptionsWithValue) {
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const char* name : qtFlags) {
        QCommandLineOption option(QString::fromLatin1(name));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }

    const QString tryHelp = QStringLiteral("\nTry 'kestro --help' for more information.");
    if (!parser.parse(arguments)) {
        printError(parser.errorText() + tryHelp);
        return kExitUsage;
    }
    if (parser.isSet(help)) {
        QString text = parser.helpText();
        // Without an application object Qt cannot know the program's name.
        text.replace(QStringLiteral("<executable_name>"), QStringLiteral("kestro"));
        printOut(text);
        return 0;
    }
    if (parser.isSet(version)) {
        printOut(QStringLiteral("Kestro " KESTRO_VERSION "\n"));
        return 0;
    }
    if (!parser.positionalArguments().isEmpty()) {
        printError(QStringLiteral("unexpected argument '%1'.").arg(parser.positionalArguments().first()) + tryHelp);
        return kExitUsage;
    }
    if (parser.isSet(mailboxDir) && parser.isSet(userMailbox)) {
        printError(QStringLiteral("--mailbox-dir and --user-mailbox name two folders; give one.") + tryHelp);
        return kExitUsage;
    }
    if (parser.isSet(mailboxDir)) {
        options.mailboxFolder = parser.value(mailboxDir);
        if (options.mailboxFolder.isEmpty()) {
            printError(QStringLiteral("--mailbox-dir needs a folder.") + tryHelp);
            return kExitUsage;
        }
    } else if (parser.isSet(userMailbox)) {
        options.mailboxFolder = userMailboxFolder();
    }
    return std::nullopt;
}

// Makes the chosen folder the current one, so "messages.txt" is read and
// written there; a new folder is the user's alone (0700) and starts with an
// empty mailbox (0600), so the first start shows no error box. An existing
// file, readable or not, is left as it is; a folder or file that is not the
// user's is left to the mailbox, which refuses it at the load.
QString enterMailboxFolder(const QString& folder)
{
    const QString absolute = QDir(folder).absolutePath();
    if (!QFileInfo(absolute).isDir() && !makeOwnFolder(absolute))
        return QStringLiteral("Cannot create folder %1").arg(absolute);
    if (!QDir::setCurrent(absolute))
        return QStringLiteral("Cannot open folder %1").arg(absolute);
    const QString mailbox = QStringLiteral("messages.txt");
    if (checkOwnFile(mailbox) == FileRefusal::Missing)
        openOwnFile(mailbox, OwnOpen::Append, true); // a failure shows at the load
    return QString();
}

// One Kestro per user: the first start holds a lock in a folder only this
// user can enter and listens on a local socket beside it; a later start asks
// it to show its main window and ends. Never a shared folder such as /tmp:
// there another user could plant a lock and a socket first, and every start
// would then hand over to them or wait for them.

// A real folder (not a link) of this user's alone: 0700.
bool isPrivateFolder(const QString& path)
{
    constexpr QFileDevice::Permissions owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    constexpr QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
        | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    if (!isOwnFolder(path))
        return false;
    const QFileDevice::Permissions permissions = QFileInfo(path).permissions();
    return (permissions & owner) == owner && !(permissions & others);
}

// $XDG_RUNTIME_DIR when it is a private folder of this user; otherwise
// (unset without a login session, another user's after su) Kestro's own
// folder $XDG_CACHE_HOME/kestro/run, else ~/.cache/kestro/run, made 0700.
// Empty when neither will do; what is wrong is said on stderr.
QString runtimeFolder()
{
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        if (QDir::isAbsolutePath(runtime) && isPrivateFolder(runtime))
            return runtime;
        printError(QStringLiteral("XDG_RUNTIME_DIR (%1) is not a folder of this user's alone (0700, not a link); "
                                  "Kestro keeps its lock in a folder of its own instead.")
                       .arg(runtime));
    }
    QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
    if (cache.isEmpty() || QDir::isRelativePath(cache))
        cache = QDir::homePath() + QStringLiteral("/.cache");
    QString own = cache + QStringLiteral("/kestro/run");
    if (makeOwnFolder(own)) {
        // Kestro's own folder: group and others lose any access given to them.
        if (!isPrivateFolder(own))
            QFile::setPermissions(own, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        if (isPrivateFolder(own))
            return own;
    }
    printError(QStringLiteral("%1 is not a folder of this user's alone (0700, not a link).").arg(own));
    return QString();
}

// What stands at the lock's name must be a lock file of this user: anything
// else (another user's file, a link, a FIFO, a folder) was not left by this
// user's Kestro and says nothing about one running. It is removed (the
// folder is the user's), so it can neither stop this start nor be read.
// False when something still stands there.
bool clearForeignLock(const QString& path)
{
    const FileRefusal standing = checkOwnFile(path);
    if (standing == FileRefusal::None || standing == FileRefusal::Missing)
        return true;
    const bool removed = QFile::remove(path) || QDir().rmdir(path);
    printError(QStringLiteral("%1 is no lock of this user's Kestro (%2); %3")
                   .arg(path, refusalReason(standing),
                        removed ? QStringLiteral("removed it.") : QStringLiteral("it cannot be removed.")));
    return removed;
}

// Asks the running instance to show itself. While it is still starting its
// socket may not listen yet, so this tries for a few seconds.
bool handOver(const QLockFile& lock, const QString& socketPath)
{
    QLocalSocket socket;
    for (int attempt = 0; attempt < 50; ++attempt) {
        socket.connectToServer(socketPath);
        if (socket.waitForConnected(1000))
            break;
        QThread::msleep(100);
    }
    if (socket.state() != QLocalSocket::ConnectedState) {
        qint64 pid = 0;
        QString host;
        QString application;
        lock.getLockInfo(&pid, &host, &application);
        printError(
            QStringLiteral("Kestro is already running for this user (process %1), but it does not answer.").arg(pid));
        return false;
    }
    const QByteArray token = launchToken();
    socket.write(showRequest(token));
    socket.waitForBytesWritten(5000);
    QByteArray reply;
    while (!reply.endsWith('\n') && socket.waitForReadyRead(5000))
        reply += socket.readAll();
    if (reply.isEmpty() && !token.isEmpty()) {
        // A Kestro from before tokens closes on a request with one.
        socket.connectToServer(socketPath);
        if (socket.waitForConnected(1000)) {
            socket.write(showRequest(QByteArray()));
            socket.waitForBytesWritten(5000);
            while (!reply.endsWith('\n') && socket.waitForReadyRead(5000))
                reply += socket.readAll();
        }
    }
    if (reply == kActivatedReply) {
        printOut(QStringLiteral("Kestro is already running; its window was brought to the front.\n"));
        return true;
    }
    if (reply != kShownReply) {
        printError(QStringLiteral("Kestro is already running for this user, but it did not answer."));
        return false;
    }
    printOut(QStringLiteral("Kestro is already running; it was asked to show its window.\n"));
    return true;
}

// The running instance's side: each request shows the main window, once
// there is one (mainWindow outlives the server), with the token the later
// start was launched with. A line that is too long or no request ends the
// connection unanswered.
void listenForHandOvers(QLocalServer& server, const QString& socketPath, const QPointer<TForm1>& mainWindow)
{
    QLocalServer::removeServer(socketPath); // left by a Kestro that was killed; the lock is ours
    server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server.listen(socketPath)) {
        printError(QStringLiteral("cannot listen on %1: %2").arg(socketPath, server.errorString()));
        return;
    }
    QObject::connect(&server, &QLocalServer::newConnection, &server, [&server, &mainWindow] {
        while (QLocalSocket* client = server.nextPendingConnection()) {
            QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            QObject::connect(client, &QLocalSocket::readyRead, client, [client, &mainWindow] {
                if (!client->canReadLine() && client->bytesAvailable() <= kRequestMax)
                    return;
                const std::optional<QByteArray> token = tokenOfShowRequest(client->readLine(kRequestMax + 1));
                if (token) {
                    bool activated = false;
                    if (mainWindow)
                        activated = bringToFrontWithToken(mainWindow, *token,
                                                          [&mainWindow] { mainWindow->bringToFront(); });
                    client->write(activated ? kActivatedReply : kShownReply);
                }
                client->disconnectFromServer();
            });
        }
    });
}

} // namespace

int main(int argc, char** argv)
{
    StartOptions options;
    if (const std::optional<int> status = parseCommandLine(argc, argv, options))
        return *status;

    const QString instanceFolder = runtimeFolder();
    const QString socketPath = instanceFolder + QStringLiteral("/kestro.socket");
    QLockFile instanceLock(instanceFolder + QStringLiteral("/kestro.lock"));
    instanceLock.setStaleLockTime(0); // stale only when its process is gone
    if (instanceFolder.isEmpty() || !clearForeignLock(instanceLock.fileName())) {
        printError(QStringLiteral("starting without the one-per-user check."));
    } else if (instanceLock.tryLock(0)) {
        QFile::setPermissions(instanceLock.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    } else if (instanceLock.error() == QLockFile::LockFailedError) {
        QCoreApplication core(argc, argv); // no display needed to hand over
        return handOver(instanceLock, socketPath) ? 0 : 1;
    } else {
        printError(
            QStringLiteral("cannot take %1; starting without the one-per-user check.").arg(instanceLock.fileName()));
    }

    // Before Qt or a platform theme first reaches for the session bus.
    settleSessionBusAddress();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestro"));
    QApplication::setApplicationVersion(QStringLiteral(KESTRO_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral(KESTRO_DESKTOP_ID));
    QApplication::setWindowIcon(mainWindowIcon());
    // The program ends when the main window's close proceeds, not when the
    // last window goes to the tray.
    QApplication::setQuitOnLastWindowClosed(false);
    installQtNotices();

    if (!options.mailboxFolder.isEmpty()) {
        const QString failure = enterMailboxFolder(options.mailboxFolder);
        if (!failure.isEmpty()) {
            printError(failure);
            showErrorBox(failure + QLatin1Char('.'));
            return 1;
        }
    }

    QPointer<TForm1> mainWindow;
    QLocalServer instanceServer;
    if (instanceLock.isLocked())
        listenForHandOvers(instanceServer, socketPath, mainWindow);

    // Outlives the windows; with no session bus it quietly shows nothing.
    DesktopNotifier desktopNotifier(QDBusConnection::sessionBus(), desktopEntryId());
    auto form1 = std::make_unique<TForm1>();
    auto form2 = std::make_unique<TForm2>();
    auto form3 = std::make_unique<TForm3>(form1->mailbox);
    // The compose window sends through the main window's send path, which
    // carries the sender name fixed at the first activation.
    auto form4 = std::make_unique<TForm4>(form1->sendPath());
    form1->attachDialogs(form2.get(), form3.get(), form4.get());
    form1->attachNotifier(&desktopNotifier);

    // An end of session that came while a start-up error box waited for its
    // OK has already closed the main window: then the loop never starts.
    int result = 0;
    if (!form1->exiting) {
        form1->show();
        mainWindow = form1.get();
        result = QApplication::exec();
    }

    mainWindow = nullptr;
    form1->attachDialogs(nullptr, nullptr, nullptr);
    form1->attachNotifier(nullptr);
    form4.reset();
    form3.reset();
    form2.reset();
    form1.reset();
    return result;
}
