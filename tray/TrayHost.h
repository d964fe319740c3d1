#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QList>
#include <QObject>

#include <memory>

class QDBusServiceWatcher;

// The tray hosts the desktop offers now, and word when the first one
// appears.
//
// Qt settles once per program, when it makes its first tray icon, whether
// icons go to a StatusNotifier host over D-Bus (if one is registered at
// that moment) or into an XEmbed tray; a panel that starts after the
// program, the usual order at login, would never get the icon. So the icon
// is made once a host is there, or at once where none can come.
class TrayHosts : public QObject {
    Q_OBJECT
public:
    // Watches the given session bus (an unconnected one: no bus).
    explicit TrayHosts(const QDBusConnection& bus, QObject* parent = nullptr);
    // The session bus.
    explicit TrayHosts(QObject* parent = nullptr);
    ~TrayHosts() override;

    // A StatusNotifier host is registered on the session bus now: Qt shows
    // the icon there, and the host reports a left click as one activation,
    // never as a double click.
    virtual bool statusNotifierHost() const;
    // An XEmbed tray holds the X screen's tray selection now.
    virtual bool xembedTray() const;
    // Whether a host can still come: there is a session bus to watch and
    // the windows are on X11 or Wayland.
    virtual bool hostCanAppear() const;
    // Starts watching: hostAppeared() comes once, when a StatusNotifier host
    // registers (on the session bus) or an XEmbed tray announces itself (on
    // X11); then watching stops until the next watch().
    virtual void watch();
    // Once the icon is at a StatusNotifier host: sees that every watcher
    // that starts later lists it. Qt tells a new watcher about the icon
    // once, at the moment the watcher takes its name; a watcher that serves
    // its object only after that answers with an error and never lists it.
    virtual void keepItemRegistered();

signals:
    void hostAppeared();

private slots:
    void appeared();

private:
    void askWatcherForHost();
    void checkItemRegistered(int generation, int attempt);
    QList<QDBusConnection> shownItems() const;

    QDBusConnection m_bus;
    std::unique_ptr<QDBusServiceWatcher> m_serviceWatcher;
    std::unique_ptr<QObject> m_xembedWatch;
    std::unique_ptr<QDBusServiceWatcher> m_itemKeeper;
    int m_itemCheck = 0; // the newest round of checks; older ones stop
    bool m_watching = false;
};

// The session bus address to use when none is set: the user's bus at
// runtimeFolder/bus when that is a socket of the user's own, else an
// address that no D-Bus library connects to. Empty where the desktop has
// no session bus to speak of.
QByteArray sessionBusAddressFor(const QByteArray& runtimeFolder);

// Run before anything connects to the session bus. With no address set,
// libdbus starts a bus daemon of its own ("autolaunch"), which then starts
// services by activation, all of them outliving the program; instead the
// program goes without the bus. A set address is left as it is.
void settleSessionBusAddress();
