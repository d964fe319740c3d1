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

    QCheckBox* notifyBox;
    QLabel* addressesLabel;
    QLineEdit* addressesEdit;
    QCheckBox* historyBox;
    QPushButton* openHistoryButton;
    QLabel* poolLinesLabel;
    QSpinBox* poolLinesBox;
    QCheckBox* autostartBox;
    QPushButton* okButton;
    QPushButton* cancelButton;

    // Looks up the extra addresses typed as host names.
    NameCheck* nameCheck;

    // Shows a folder in the desktop's file manager; false when it cannot.
    std::function<bool(const QString& folder)> openFolder;

signals:
    // After OK: the settings in effect before and now.
    void applied(const ExtraSettings& before, const ExtraSettings& now);

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void checkThenApply(const ExtraSettings& now);
    void apply(const ExtraSettings& now);
    void refuseAddress(const QByteArray& address, const QString& text);
    void endCheck();

    QByteArray m_shownAddresses;
};
