#pragma once

#include "transfer/TransferService.h"

#include <QByteArray>
#include <QHash>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class DesktopNotifier;
class LinkService;
class QWidget;
class TransfersWindow;

// The windows' side of file transfer: what the user drops or chooses goes
// to the service; offers are asked about in a notice and in the desktop
// notification (whichever is answered first closes the other); the
// Transfers window shows every transfer; an end is told by notification.
class FileTransfers : public QObject {
    Q_OBJECT
public:
    // window: the main window, parent of the notices and the Transfers window.
    FileTransfers(LinkService* link, TransferServiceConfig config, QWidget* window);
    ~FileTransfers() override;

    // The service's config as the program runs it: state in the user's
    // data folder, the download folder and the option from More settings.
    static TransferServiceConfig programConfig();

    TransferService* service() const { return m_service; }
    TransfersWindow* window() const { return m_window; }

    void setNotifier(DesktopNotifier* notifier);
    // Whether the desktop gets notifications (More settings).
    std::function<bool()> notificationsOn;

    // Offers the paths to name; a refusal is said in a notice.
    void send(const QByteArray& name, const QStringList& paths);
    // A file chooser (files, or one folder) whose choice goes to name.
    void chooseAndSend(const QByteArray& name, bool folder);
    void showWindow();

    // The tray's tip while transfers run; empty when none does.
    QString tip() const;
    // The notice asking about an offer, while it is open.
    QMessageBox* offerNotice(const QByteArray& id) const { return m_offerNotices.value(id); }

signals:
    // A line for the main window's status line.
    void status(const QString& text);
    void tipChanged();

private:
    void offerArrived(const QByteArray& id);
    void changed(const QByteArray& id);
    void ended(const QByteArray& id);
    void answer(const QByteArray& id, bool accept);
    void closeOffer(const QByteArray& id);

    QWidget* m_parent;
    TransferService* m_service;
    TransfersWindow* m_window;
    QPointer<DesktopNotifier> m_notifier;
    QHash<QByteArray, QPointer<QMessageBox>> m_offerNotices;
    QString m_tip;
};
