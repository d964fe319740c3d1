#include "ui/MoreSettings.h"

#include "core/AddressText.h"
#include "core/Autostart.h"
#include "core/ChatHistory.h"
#include "core/Guard.h"
#include "core/KestroError.h"
#include "core/Notices.h"
#include "core/OwnFile.h"
#include "core/ProfileFile.h"
#include "core/TextCodec.h"
#include "net/NameCheck.h"
#include "ui/DialogButton.h"
#include "ui/ExtraConfig.h"
#include "ui/WindowFront.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <memory>

namespace {

// How long an opener may run before it counts as having shown the folder:
// some run the file manager in the foreground and end only with it.
constexpr int kOpenerPatienceMs = 5000;

} // namespace

// The desktop's opener, by its exit status: xdg-open ends with 0 once a
// file manager took the folder, with 3 when it found none, 4 when the one
// it found failed. (Qt's QDesktopServices::openUrl starts xdg-open detached
// and says only whether it started, true on a desktop without any file
// manager.) Elsewhere the platform's own answer is taken.
void openFolderWithDesktop(QObject* owner, const QString& folder, const std::function<void(bool)>& done)
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    runFolderOpener(owner, QStringLiteral("xdg-open"), folder, done);
#else
    Q_UNUSED(owner);
    done(QDesktopServices::openUrl(QUrl::fromLocalFile(folder)));
#endif
}

void runFolderOpener(QObject* owner, const QString& program, const QString& folder, std::function<void(bool)> done)
{
    auto* process = new QProcess(owner);
    process->setProgram(program);
    // A URL, never a path that could read as an option.
    process->setArguments({QUrl::fromLocalFile(folder).toString(QUrl::FullyEncoded)});
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    auto pending = std::make_shared<std::function<void(bool)>>(std::move(done));
    const auto finish = [pending](bool opened) {
        if (*pending)
            std::exchange(*pending, nullptr)(opened);
    };
    QObject::connect(process, &QProcess::errorOccurred, process, [process, finish](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            finish(false);
            process->deleteLater();
        }
    });
    QObject::connect(process, &QProcess::finished, process, [process, finish](int code, QProcess::ExitStatus status) {
        finish(status == QProcess::NormalExit && code == 0);
        process->deleteLater();
    });
    QTimer::singleShot(kOpenerPatienceMs, process, [finish] { finish(true); });
    process->start();
}

MoreSettings::MoreSettings(QWidget* parent)
    : PlainDialog(parent)
    , openFolder([this](const QString& folder, const std::function<void(bool)>& done) {
        openFolderWithDesktop(this, folder, done);
    })
{
    setWindowTitle(QStringLiteral("More settings"));
    setFont(QFont(QStringLiteral("MS Sans Serif"), 8));

    notifyBox = new QCheckBox(QStringLiteral("Desktop notification for new mail"), this);
    hideTextBox = new QCheckBox(QStringLiteral("Hide mail text in notifications"), this);
    hideTextBox->setToolTip(
        QStringLiteral("The notification names the sender and the address, but shows none of the text."));
    addressesLabel = new QLabel(QStringLiteral("Extra broadcast or host addresses (separated by spaces):"), this);
    addressesEdit = new QLineEdit(this);
    addressesEdit->setMaxLength(kProfileValueMax);
    addressesEdit->setPlaceholderText(QStringLiteral("e.g. 10.1.2.255 10.8.0.1"));
    addressesLabel->setBuddy(addressesEdit);
    nameCheck = new NameCheck(this);
    historyBox = new QCheckBox(QStringLiteral("Keep a chat history"), this);
    openHistoryButton = new DialogButton(QStringLiteral("Open folder"), this);
    openHistoryButton->setToolTip(ChatHistory::defaultFolder());
    poolLinesLabel = new QLabel(QStringLiteral("Chat lines kept in the window:"), this);
    poolLinesBox = new QSpinBox(this);
    poolLinesBox->setRange(ExtraSettings::kPoolLinesMin, ExtraSettings::kPoolLinesMax);
    poolLinesBox->setSingleStep(1000);
    poolLinesBox->setToolTip(QStringLiteral("Older lines leave the chat pool; the chat history keeps every line."));
    poolLinesLabel->setBuddy(poolLinesBox);
    autostartBox = new QCheckBox(QStringLiteral("Start Kestro with the session"), this);
    downloadsLabel = new QLabel(QStringLiteral("Received files go to:"), this);
    downloadsEdit = new QLineEdit(this);
    downloadsEdit->setMaxLength(kProfileValueMax);
    downloadsLabel->setBuddy(downloadsEdit);
    chooseDownloadsButton = new DialogButton(QStringLiteral("Choose..."), this);
    acceptVerifiedBox = new QCheckBox(QStringLiteral("Accept files from verified computers without asking"), this);
    acceptVerifiedBox->setToolTip(QStringLiteral("Verified: you compared the short code in Peer details and chose "
                                                 "\"Codes match\". Other computers are always asked about."));
    okButton = new DialogButton(QStringLiteral("OK"), this);
    cancelButton = new DialogButton(QStringLiteral("Cancel"), this);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(8, 8, 8, 8);
    grid->setVerticalSpacing(6);
    auto* notifyRows = new QVBoxLayout;
    notifyRows->setSpacing(2);
    notifyRows->addWidget(notifyBox);
    notifyRows->addWidget(hideTextBox);
    hideTextBox->setContentsMargins(20, 0, 0, 0); // under the box it depends on
    grid->addLayout(notifyRows, 0, 0, 1, 2);
    grid->addWidget(addressesLabel, 1, 0, 1, 2);
    grid->addWidget(addressesEdit, 2, 0, 1, 2);
    grid->addWidget(historyBox, 3, 0);
    grid->addWidget(openHistoryButton, 3, 1, Qt::AlignRight);
    grid->addWidget(poolLinesLabel, 4, 0);
    grid->addWidget(poolLinesBox, 4, 1, Qt::AlignRight);
    grid->addWidget(autostartBox, 5, 0, 1, 2);
    grid->addWidget(downloadsLabel, 6, 0, 1, 2);
    auto* downloadsRow = new QHBoxLayout;
    downloadsRow->addWidget(downloadsEdit, 1);
    downloadsRow->addWidget(chooseDownloadsButton);
    grid->addLayout(downloadsRow, 7, 0, 1, 2);
    grid->addWidget(acceptVerifiedBox, 8, 0, 1, 2);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(okButton);
    buttons->addWidget(cancelButton);
    grid->addLayout(buttons, 9, 0, 1, 2);
    grid->setRowMinimumHeight(9, 33);
    addressesEdit->setMinimumWidth(330);
    setFixedSize(sizeHint());

    setTabOrder(notifyBox, hideTextBox);
    setTabOrder(hideTextBox, addressesEdit);
    setTabOrder(addressesEdit, historyBox);
    setTabOrder(historyBox, openHistoryButton);
    setTabOrder(openHistoryButton, poolLinesBox);
    setTabOrder(poolLinesBox, autostartBox);
    setTabOrder(autostartBox, okButton);
    setTabOrder(okButton, cancelButton);
    // The file settings came later: they follow Cancel, so that the keys
    // that led to OK before still do.
    setTabOrder(cancelButton, downloadsEdit);
    setTabOrder(downloadsEdit, chooseDownloadsButton);
    setTabOrder(chooseDownloadsButton, acceptVerifiedBox);

    connect(okButton, &QPushButton::clicked, this, guarded(this, &MoreSettings::okClick));
    connect(cancelButton, &QPushButton::clicked, this, guarded(this, &MoreSettings::cancelClick));
    connect(openHistoryButton, &QPushButton::clicked, this, guarded(this, &MoreSettings::openHistoryClick));
    connect(chooseDownloadsButton, &QPushButton::clicked, this, guarded(this, &MoreSettings::chooseDownloadsClick));
    connect(notifyBox, &QCheckBox::toggled, hideTextBox, &QWidget::setEnabled);
}

void MoreSettings::ShowMe()
{
    readExtraConfig();
    notifyBox->setChecked(extraConfig.desktopNotifications);
    hideTextBox->setChecked(extraConfig.hideMailText);
    hideTextBox->setEnabled(extraConfig.desktopNotifications);
    m_shownAddresses = addressListText(extraConfig.extraAddresses);
    addressesEdit->setText(displayText(m_shownAddresses));
    historyBox->setChecked(extraConfig.chatHistory);
    poolLinesBox->setValue(extraConfig.poolLines);
    autostartBox->setChecked(sessionAutostart().isOn());
    downloadsEdit->setPlaceholderText(defaultDownloadFolder());
    downloadsEdit->setText(extraConfig.downloadFolder);
    acceptVerifiedBox->setChecked(extraConfig.acceptVerified);
    bringToFront(this);
}

void MoreSettings::okClick()
{
    if (nameCheck->running())
        return;
    // What this window does not show (the link's lines) stays as it is.
    ExtraSettings now = extraConfig;
    now.desktopNotifications = notifyBox->isChecked();
    now.hideMailText = hideTextBox->isChecked();
    const QString typed = addressesEdit->text();
    now.extraAddresses = parseAddressList(typed == displayText(m_shownAddresses) ? m_shownAddresses : wireText(typed));
    now.chatHistory = historyBox->isChecked();
    now.poolLines = poolLinesBox->value();
    const QString downloads = downloadsEdit->text().trimmed();
    if (!downloadFolderAcceptable(downloads))
        return;
    now.downloadFolder = downloads.isEmpty() ? QString() : QDir::cleanPath(downloads);
    now.acceptVerified = acceptVerifiedBox->isChecked();
    checkThenApply(now);
}

// Every extra address must be one that can be sent to: four numbers, or a
// host name with an IPv4 address. The first wrong one is named and selected,
// and the window stays open. Names are looked up without holding up the
// window; OK waits for the answer, a few seconds at most.
void MoreSettings::checkThenApply(const ExtraSettings& now)
{
    QList<QByteArray> names;
    for (const QByteArray& address : now.extraAddresses) {
        switch (addressForm(address)) {
        case AddressForm::Invalid: refuseAddress(address, notAnAddressText(displayText(address))); return;
        case AddressForm::HostName: names.append(address); break;
        case AddressForm::Dotted: break;
        }
    }
    if (names.isEmpty()) {
        apply(now);
        return;
    }
    okButton->setEnabled(false);
    addressesEdit->setReadOnly(true);
    nameCheck->start(names, [this, now](const NameCheck::Verdict& verdict) {
        endCheck();
        switch (verdict.outcome) {
        case NameCheck::Outcome::AllFound: runGuarded([&] { apply(now); }); break;
        case NameCheck::Outcome::NotFound:
            refuseAddress(verdict.entry, unresolvedNameText(displayText(verdict.entry)));
            break;
        case NameCheck::Outcome::TooSlow:
            refuseAddress(verdict.entry, lookupTooSlowText(displayText(verdict.entry), NameCheck::kTimeoutMs / 1000));
            break;
        }
    });
}

void MoreSettings::refuseAddress(const QByteArray& address, const QString& text)
{
    showMessage(text);
    addressesEdit->setFocus();
    // The wrong entry selected: the first whole word of the box that is it.
    const QString shown = displayText(address);
    const QString all = addressesEdit->text();
    for (qsizetype at = all.indexOf(shown); at >= 0; at = all.indexOf(shown, at + 1)) {
        const auto separates = [&all](qsizetype i) {
            return i < 0 || i >= all.size() || QStringLiteral(" \t,;").contains(all.at(i));
        };
        if (separates(at - 1) && separates(at + shown.size())) {
            addressesEdit->setSelection(static_cast<int>(at), static_cast<int>(shown.size()));
            return;
        }
    }
    addressesEdit->selectAll();
}

// A folder that does not exist yet is made when files arrive; one that
// depends on where the program was started, or that the settings file
// could not hold, is refused here.
bool MoreSettings::downloadFolderAcceptable(const QString& typed)
{
    QString problem;
    if (!typed.isEmpty() && !QDir::isAbsolutePath(typed))
        problem = QStringLiteral("The folder for received files must be a whole path, such as %1.")
                      .arg(defaultDownloadFolder());
    else if (QFile::encodeName(QDir::cleanPath(typed)).size() > kProfileValueMax)
        problem = QStringLiteral("The folder for received files has too long a name.");
    if (problem.isEmpty())
        return true;
    showMessage(problem);
    downloadsEdit->setFocus();
    downloadsEdit->selectAll();
    return false;
}

void MoreSettings::chooseDownloadsClick()
{
    auto* chooser = new QFileDialog(this, QStringLiteral("Received files go to"));
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setFileMode(QFileDialog::Directory);
    chooser->setOption(QFileDialog::ShowDirsOnly);
    const QString shown = downloadsEdit->text().trimmed();
    chooser->setDirectory(shown.isEmpty() ? defaultDownloadFolder() : shown);
    connect(chooser, &QFileDialog::fileSelected, this,
            [this](const QString& folder) { downloadsEdit->setText(QDir::cleanPath(folder)); });
    chooser->open();
}

void MoreSettings::endCheck()
{
    nameCheck->cancel();
    okButton->setEnabled(true);
    addressesEdit->setReadOnly(false);
}

void MoreSettings::hideEvent(QHideEvent* event)
{
    endCheck();
    PlainDialog::hideEvent(event);
}

void MoreSettings::apply(ExtraSettings now)
{
    const ExtraSettings before = extraConfig;
    now.trayTold = before.trayTold; // the program's record, not this window's
    // In effect first, like the Configuration dialog's values: a file
    // that cannot be written does not keep them from working.
    extraConfig = now;
    emit applied(before, now);
    writeExtraConfig();
    const Autostart autostart = sessionAutostart();
    if (autostart.isOn() != autostartBox->isChecked() && !autostart.set(autostartBox->isChecked()))
        throw KestroError(("Unable to write to " + autostart.entryPath()).toStdString());
    hide();
}

void MoreSettings::cancelClick()
{
    hide();
}

void MoreSettings::openHistoryClick()
{
    const QString folder = ChatHistory::defaultFolder();
    makeOwnFolder(folder); // as the history makes it: the user's alone
    const auto tellWhere = [folder] {
        showMessage(QStringLiteral("No file manager opened the folder. The chat history is kept in ") + folder);
    };
    if (!openFolder) {
        tellWhere();
        return;
    }
    openFolder(folder, [tellWhere](bool opened) {
        if (!opened)
            tellWhere();
    });
}
