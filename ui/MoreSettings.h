#pragma once

#include "core/ExtraSettings.h"
#include "ui/PlainDialog.h"

#include <QByteArray>
#include <QString>

#include <functional>

class NameCheck;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QObject;

// Runs program (the desktop's opener) on the folder's URL and calls done
// once: false when it cannot start or ends with a failure, true when it ends
// well or is still running after a few seconds. The process is owner's child.
void runFolderOpener(QObject* owner, const QString& program, const QString& folder, std::function<void(bool)> done);
// The folder in the desktop's file manager, through runFolderOpener where
// the desktop's opener tells how it went.
void openFolderWithDesktop(QObject* owner, const QString& folder, const std::function<void(bool)>& done);

// The "More settings" window, opened from the Configuration dialog: the
// settings beyond the three of [main], and starting with the session.
// Modeless; OK puts everything into effect at once and saves it.
class MoreSettings : public PlainDialog {
    Q_OBJECT
public:
    explicit MoreSettings(QWidget* parent = nullptr);

    void ShowMe();      // reload, fill the controls, show
    void okClick();     // take the values, put them in effect, save, hide
    void cancelClick(); // hide, change nothing
    void openHistoryClick();
    void chooseDownloadsClick();

    QCheckBox* notifyBox;
    QCheckBox* hideTextBox;
    QLabel* addressesLabel;
    QLineEdit* addressesEdit;
    QCheckBox* historyBox;
    QPushButton* openHistoryButton;
    QLabel* poolLinesLabel;
    QSpinBox* poolLinesBox;
    QCheckBox* autostartBox;
    QLabel* downloadsLabel;
    QLineEdit* downloadsEdit; // empty: the default folder, shown as the placeholder
    QPushButton* chooseDownloadsButton;
    QCheckBox* acceptVerifiedBox;
    QPushButton* okButton;
    QPushButton* cancelButton;

    // Looks up the extra addresses typed as host names.
    NameCheck* nameCheck;

    // Shows a folder in the desktop's file manager, then calls done (now or
    // later, from the event loop) with whether a file manager took it.
    std::function<void(const QString& folder, const std::function<void(bool opened)>& done)> openFolder;

signals:
    // After OK: the settings in effect before and now.
    void applied(const ExtraSettings& before, const ExtraSettings& now);

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void checkThenApply(const ExtraSettings& now);
    void apply(ExtraSettings now);
    void refuseAddress(const QByteArray& address, const QString& text);
    bool downloadFolderAcceptable(const QString& typed);
    void endCheck();

    QByteArray m_shownAddresses;
};
