#include "tray/TrayHost.h"

#include "tray/X11Desktop.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QVariant>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const char kBusVariable[] = "DBUS_SESSION_BUS_ADDRESS";
// A watcher that does not answer at once is not waited for: the program is
// starting, and the icon can come with the host's signal instead.
constexpr int kWatcherTimeoutMs = 2000;
// A watcher that just started is given this long to list the icon on Qt's
// word, then asked again after twice as long each time, seven times in all
// (about 30 s), before the program gives up on it.
constexpr int kItemCheckFirstMs = 250;
constexpr int kItemCheckAttempts = 7;
// The program shows one tray icon; Qt numbers every icon it ever made.
constexpr int kIconsLookedFor = 4;

QDBusMessage hostRegisteredQuestion()
{
    QDBusMessage get = QDBusMessage::createMethodCall(
        kWatcherService, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    return get;
}

QDBusMessage watcherCall(const QString& method)
{
    return QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kWatcherService, method);
}

QDBusMessage registeredItemsQuestion()
{
    QDBusMessage get = QDBusMessage::createMethodCall(
        kWatcherService, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << kWatcherService << QStringLiteral("RegisteredStatusNotifierItems");
    return get;
}

bool answersYes(const QDBusMessage& reply)
{
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
        && reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

// A D-Bus address value: bytes outside [-0-9A-Za-z_/.\*] are %-escaped.
QByteArray addressValue(const QByteArray& raw)
{
    return raw.toPercentEncoding("/\\*", "~");
}

} // namespace

TrayHosts::TrayHosts(const QDBusConnection& bus, QObject* parent)
    : QObject(parent)
    , m_bus(bus)
{ }

// With no address set, connecting would make libdbus start a bus of its
// own (the program settles the address first; tests may not).
TrayHosts::TrayHosts(QObject* parent)
    : TrayHosts(qEnvironmentVariableIsEmpty(kBusVariable) ? QDBusConnection(QString()) : QDBusConnection::sessionBus(),
                parent)
{ }

TrayHosts::~TrayHosts()
{
    if (m_xembedWatch)
        m_xembedWatch.release()->deleteLater(); // it may be calling us now
}

bool TrayHosts::statusNotifierHost() const
{
    // The question Qt asks when it picks the kind of tray icon.
    if (!m_bus.isConnected() || !m_bus.interface() || !m_bus.interface()->isServiceRegistered(kWatcherService))
        return false;
    return answersYes(m_bus.call(hostRegisteredQuestion(), QDBus::Block, kWatcherTimeoutMs));
}

bool TrayHosts::xembedTray() const
{
    return xembedTrayPresent();
}

bool TrayHosts::hostCanAppear() const
{
    const QString platform = QGuiApplication::platformName();
    return m_bus.isConnected() && (platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland")));
}

void TrayHosts::watch()
{
    if (m_watching)
        return;
    m_watching = true;
    if (m_bus.isConnected()) {
        // A watcher that starts (or starts again) may already know a host;
        // a host that registers later says so.
        m_serviceWatcher = std::make_unique<QDBusServiceWatcher>(kWatcherService, m_bus,
                                                                 QDBusServiceWatcher::WatchForRegistration);
        connect(m_serviceWatcher.get(), &QDBusServiceWatcher::serviceRegistered, this, &TrayHosts::askWatcherForHost);
        m_bus.connect(kWatcherService, kWatcherPath, kWatcherService, QStringLiteral("StatusNotifierHostRegistered"),
                      this, SLOT(appeared()));
    }
    QPointer<TrayHosts> self(this); // the watch is let go later than this
    m_xembedWatch = watchXEmbedTray([self] {
        if (self)
            self->appeared();
    });
}

void TrayHosts::askWatcherForHost()
{
    auto* pending = new QDBusPendingCallWatcher(m_bus.asyncCall(hostRegisteredQuestion(), kWatcherTimeoutMs), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        if (answersYes(finished->reply()))
            appeared();
    });
}

void TrayHosts::keepItemRegistered()
{
    if (m_itemKeeper || !m_bus.isConnected())
        return;
    m_itemKeeper = std::make_unique<QDBusServiceWatcher>(kWatcherService, m_bus,
                                                         QDBusServiceWatcher::WatchForRegistration);
    connect(m_itemKeeper.get(), &QDBusServiceWatcher::serviceRegistered, this,
            [this] { checkItemRegistered(++m_itemCheck, 0); });
}

// The connections Qt serves this program's shown tray icons on: one of
// its own per icon, named after the program and the icon's number.
QList<QDBusConnection> TrayHosts::shownItems() const
{
    QList<QDBusConnection> shown;
    for (int icon = 1; icon <= kIconsLookedFor; ++icon) {
        const QDBusConnection item(
            QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(QCoreApplication::applicationPid()).arg(icon));
        if (item.isConnected() && item.objectRegisteredAt(QStringLiteral("/StatusNotifierItem")))
            shown << item;
    }
    return shown;
}

void TrayHosts::checkItemRegistered(int generation, int attempt)
{
    QTimer::singleShot(kItemCheckFirstMs << attempt, this, [this, generation, attempt] {
        if (generation != m_itemCheck)
            return; // a newer watcher took over
        auto* pending = new QDBusPendingCallWatcher(m_bus.asyncCall(registeredItemsQuestion(), kWatcherTimeoutMs),
                                                    this);
        connect(pending, &QDBusPendingCallWatcher::finished, this,
                [this, generation, attempt](QDBusPendingCallWatcher* finished) {
                    finished->deleteLater();
                    if (generation != m_itemCheck)
                        return;
                    const QDBusMessage reply = finished->reply();
                    const QStringList listed = reply.type() == QDBusMessage::ReplyMessage
                            && !reply.arguments().isEmpty()
                        ? reply.arguments().first().value<QDBusVariant>().variant().toStringList()
                        : QStringList();
                    bool missing = false;
                    for (const QDBusConnection& item : shownItems()) {
                        // Watchers list an item by its bus name, with or
                        // without the object path after a slash.
                        const QString name = item.baseService();
                        const auto isThisItem = [&name, &item](const QString& entry) {
                            const QString busName = entry.section(QLatin1Char('/'), 0, 0);
                            return busName == name || busName == item.name();
                        };
                        if (std::any_of(listed.begin(), listed.end(), isThisItem))
                            continue;
                        missing = true;
                        // Told from the item's own connection, as Qt does.
                        item.asyncCall(watcherCall(QStringLiteral("RegisterStatusNotifierItem")) << name,
                                       kWatcherTimeoutMs);
                    }
                    if (missing && attempt + 1 < kItemCheckAttempts)
                        checkItemRegistered(generation, attempt + 1); // to see that it was heard
                });
    });
}

void TrayHosts::appeared()
{
    if (!m_watching)
        return;
    m_watching = false;
    if (m_serviceWatcher) {
        m_serviceWatcher.reset();
        m_bus.disconnect(kWatcherService, kWatcherPath, kWatcherService, QStringLiteral("StatusNotifierHostRegistered"),
                         this, SLOT(appeared()));
    }
    if (m_xembedWatch)
        m_xembedWatch.release()->deleteLater(); // it may be calling us now
    emit hostAppeared();
}

QByteArray sessionBusAddressFor(const QByteArray& runtimeFolder)
{
    // The place a per-user bus listens on; a link there, or a socket of
    // someone else, is not our bus.
    if (!runtimeFolder.isEmpty()) {
        const QByteArray path = runtimeFolder + "/bus";
        struct stat info { };
        if (::lstat(path.constData(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::getuid())
            return "unix:path=" + addressValue(path);
    }
    // Not a transport any D-Bus library knows: connecting fails at once,
    // quietly, and nothing is started.
    return "disabled:";
}

void settleSessionBusAddress()
{
    if (qEnvironmentVariableIsEmpty(kBusVariable))
        qputenv(kBusVariable, sessionBusAddressFor(qgetenv("XDG_RUNTIME_DIR")));
}
