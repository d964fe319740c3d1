/*
 * Connects a TransferService to the windows: its signals drive the offer notices, the Transfers
 * window, the tray tip and the end notifications, while the window's buttons and the notifier's
 * answers go back to the service as accept, decline, cancel, retry and clear. Each offer is a
 * nonmodal message box kept in m_offerNotices and a notifier question keyed by the offer id.
 * answer() closes both before it acts and acts only on a pending offer, so the first answer wins.
 * changed() runs on every update and recomputes the tip.
 */
#include "ui/FileTransfers.h"

#include "core/Notices.h"
#include "link/LinkService.h"
#include "transfer/TransferTexts.h"
#include "tray/DesktopNotifier.h"
#include "ui/ExtraConfig.h"
#include "ui/MoreSettings.h"
#include "ui/TransfersWindow.h"
#include "ui/WindowFront.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

namespace {

const QString kAcceptKey = QStringLiteral("accept");
const QString kDeclineKey = QStringLiteral("decline");

QString questionKey(const QByteArray& id)
{
    // Hex keeps any byte id printable: id bytes 0x01 0xAB give "offer-01ab".
    return QStringLiteral("offer-") + QString::fromLatin1(id.toHex());
}

} // namespace

FileTransfers::FileTransfers(LinkService* link, TransferServiceConfig config, QWidget* window)
    : QObject(window)
    , m_parent(window)
    , m_service(new TransferService(link, std::move(config), this))
    , m_window(new TransfersWindow(window))
{
    connect(m_service, &TransferService::offerArrived, this, &FileTransfers::offerArrived);
    connect(m_service, &TransferService::changed, this, &FileTransfers::changed);
    connect(m_service, &TransferService::ended, this, &FileTransfers::ended);
    connect(m_window, &TransfersWindow::acceptRequested, this, [this](const QByteArray& id) { answer(id, true); });
    connect(m_window, &TransfersWindow::declineRequested, this, [this](const QByteArray& id) { answer(id, false); });
    connect(m_window, &TransfersWindow::cancelRequested, m_service, &TransferService::cancel);
    connect(m_window, &TransfersWindow::retryRequested, this, [this](const QByteArray& id) {
        QString why;
        if (!m_service->retry(id, &why))
            showMessage(why);
    });
    connect(m_window, &TransfersWindow::clearRequested, this, [this] {
        // Only finished transfers are cleared; offered and running ones stay, and the window is
        // redrawn with what is left.
        for (const TransferInfo& t : m_service->transfers())
            if (t.stage == TransferStage::Done || t.stage == TransferStage::Declined
                || t.stage == TransferStage::Cancelled || t.stage == TransferStage::Failed)
                m_service->clear(t.id);
        m_window->showTransfers(m_service->transfers());
    });
    connect(m_window, &TransfersWindow::openFolderRequested, this, [this](const QString& folder) {
        openFolderWithDesktop(this, folder, [folder](bool opened) {
            if (!opened)
                showMessage(QStringLiteral("No file manager opened the folder. The files are in ") + folder);
        });
    });
    // Restored before the first display, so the window starts with whatever the service brings
    // back.
    m_service->restore();
    m_window->showTransfers(m_service->transfers());
}

FileTransfers::~FileTransfers() = default;

TransferServiceConfig FileTransfers::programConfig()
{
    TransferServiceConfig config;
    config.stateFolder = TransferService::defaultStateFolder();
    // The lambdas read extraConfig at each call, so a change made in More settings holds for the
    // next transfer without a new service.
    config.downloadFolder = [] { return downloadFolderOf(extraConfig); };
    config.acceptVerifiedWithoutAsking = [] { return extraConfig.acceptVerified; };
    return config;
}

void FileTransfers::setNotifier(DesktopNotifier* notifier)
{
    // The old notifier's connections to this object are cut, so its answers no longer arrive here.
    if (m_notifier)
        disconnect(m_notifier, nullptr, this, nullptr);
    m_notifier = notifier;
    if (!notifier)
        return;
    connect(notifier, &DesktopNotifier::answered, this, [this](const QString& question, const QString& key) {
        // The key is found by recomputing it for each known transfer; an answer key other than
        // accept or decline does nothing.
        for (const TransferInfo& t : m_service->transfers())
            if (questionKey(t.id) == question && (key == kAcceptKey || key == kDeclineKey))
                answer(t.id, key == kAcceptKey);
    });
}

void FileTransfers::send(const QByteArray& name, const QStringList& paths)
{
    // An empty choice does nothing.
    if (paths.isEmpty())
        return;
    QString why;
    // A refusal goes both to the status line and to a message box; a taken send opens the window
    // on the new transfer.
    if (!m_service->send(name, paths, nullptr, &why)) {
        emit status(why);
        showMessage(why);
        return;
    }
    showWindow();
}

void FileTransfers::chooseAndSend(const QByteArray& name, bool folder)
{
    auto* chooser = new QFileDialog(m_parent, folder ? QStringLiteral("Send a folder") : QStringLiteral("Send files"),
                                    QDir::homePath());
    // open() returns at once, so the dialog deletes itself when closed; name is captured by value
    // because the dialog outlives this call.
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setFileMode(folder ? QFileDialog::Directory : QFileDialog::ExistingFiles);
    if (folder)
        chooser->setOption(QFileDialog::ShowDirsOnly);
    chooser->setLabelText(QFileDialog::Accept, QStringLiteral("Send"));
    // Not exec(): the program keeps hearing the subnet while the user looks.
    connect(chooser, &QFileDialog::filesSelected, this, [this, name](const QStringList& paths) { send(name, paths); });
    chooser->open();
}

void FileTransfers::showWindow()
{
    m_window->showTransfers(m_service->transfers());
    bringToFront(m_window);
}

QString FileTransfers::tip() const
{
    return m_tip;
}

void FileTransfers::offerArrived(const QByteArray& id)
{
    const std::optional<TransferInfo> offer = m_service->transfer(id);
    // The offer may already be gone by the time the signal is handled.
    if (!offer)
        return;
    // The window row and the tip show the offer before the question appears.
    changed(id);
    const QString folder = downloadFolderOf(extraConfig);
    const TransferNotificationText shown = offerNotificationText(*offer);
    emit status(shown.summary);
    // Not exec() and not application-modal: offers may come while the user
    // works, and several may wait at once.
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Kestro"), offerQuestion(*offer, folder),
                                QMessageBox::NoButton, m_parent);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    QPushButton* accept = box->addButton(QString::fromLatin1(kAcceptAnswer), QMessageBox::AcceptRole);
    QPushButton* decline = box->addButton(QString::fromLatin1(kDeclineAnswer), QMessageBox::RejectRole);
    // Decline is both default and escape, so Enter or Esc in the notice never accepts files.
    box->setDefaultButton(decline);
    box->setEscapeButton(decline);
    connect(accept, &QPushButton::clicked, this, [this, id] { answer(id, true); });
    connect(decline, &QPushButton::clicked, this, [this, id] { answer(id, false); });
    // QPointer entries turn null once a box deletes itself on close, so a stale entry is never
    // dereferenced.
    m_offerNotices.insert(id, box);
    box->show();
    // An unset notificationsOn counts as on.
    if (m_notifier && (!notificationsOn || notificationsOn()))
        m_notifier->ask(
            questionKey(id), shown.summary, shown.body,
            {{kAcceptKey, QString::fromLatin1(kAcceptAnswer)}, {kDeclineKey, QString::fromLatin1(kDeclineAnswer)}});
}

void FileTransfers::answer(const QByteArray& id, bool accept)
{
    // Closed first, even when the offer is no longer pending, so no stale notice or question stays
    // open.
    closeOffer(id);
    const std::optional<TransferInfo> offer = m_service->transfer(id);
    // The slower of the two channels lands here after the first answer and returns without acting.
    if (!offer || offer->stage != TransferStage::Offered || offer->direction != TransferDirection::Receiving)
        return; // answered already, or the sender gave up meanwhile
    if (accept)
        m_service->accept(id);
    else
        m_service->decline(id);
}

void FileTransfers::closeOffer(const QByteArray& id)
{
    if (QPointer<QMessageBox> box = m_offerNotices.take(id)) {
        // Connections to this object are cut before closing, so the box's buttons cannot call
        // answer() again.
        box->disconnect(this);
        for (QAbstractButton* button : box->buttons())
            button->disconnect(this);
        box->close();
    }
    if (m_notifier)
        m_notifier->withdrawQuestion(questionKey(id));
}

void FileTransfers::changed(const QByteArray& id)
{
    const std::optional<TransferInfo> transfer = m_service->transfer(id);
    if (!transfer)
        return;
    // Any stage past Offered, such as cancelled by the sender, takes the question away.
    if (transfer->stage != TransferStage::Offered && m_offerNotices.contains(id))
        closeOffer(id);
    // A hidden window is updated only for rows it already holds; showWindow() redraws it whole.
    if (m_window->isVisible() || m_window->row(id))
        m_window->showTransfer(*transfer);
    const QString tip = transfersTip(m_service->transfers());
    // tipChanged is emitted only when the text actually differs.
    if (tip != m_tip) {
        m_tip = tip;
        emit tipChanged();
    }
}

void FileTransfers::ended(const QByteArray& id)
{
    // The window, the notices and the tip are brought up to date before the end is told.
    changed(id);
    const std::optional<TransferInfo> transfer = m_service->transfer(id);
    if (!transfer)
        return;
    const TransferNotificationText shown = endedNotificationText(*transfer);
    emit status(shown.summary);
    if (m_notifier && (!notificationsOn || notificationsOn()))
        m_notifier->tell(shown.summary, shown.body, nullptr);
}
