#pragma once

#include "core/Tpacket.h"
#include "net/LocalSubnets.h"
#include "ui/PlainDialog.h"
#include "ui/Tconfig.h"

#include <QByteArray>
#include <QList>

#include <functional>

class NameCheck;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class MoreSettings;
class QPushButton;
class TypingLimit;

// The Configuration dialog over the settings record Tconfig. Modeless.
class TForm2 : public PlainDialog {
    Q_OBJECT
public:
    // Bytes of UTF-8 the name box takes by typing: what the datagram's
    // sender field carries before its terminator. A longer value set from
    // the settings is still shown whole.
    static constexpr int kNameTypingMaxBytes = kNameSize - 1;

    explicit TForm2(QWidget* parent = nullptr);

    void ShowMe();       // reload the settings, fill the controls, show
    void Button1Click(); // OK: check the address, take the values, write the settings file, hide
    void Button2Click(); // Cancel: hide, write nothing

    // The first start: the settings as read (the defaults), but the name and
    // broadcast address offered are these; Cancel leaves the defaults.
    void ShowWelcome(const QByteArray& name, const QByteArray& broadcast);

    // The networks offered in the broadcast address's list; tests put their own here.
    std::function<NetworkView()> networkView = systemNetworkView;
    // Looks up a broadcast address typed as a host name.
    NameCheck* nameCheck;

    // The settings store works on Tconfig alone.
    void readconfig();
    void writeconfig();

    QCheckBox* CheckBox1;
    QLabel* Label1;
    QLabel* Label2;
    QLineEdit* Edit1; // the editable part of broadcastBox
    QLineEdit* Edit2;
    // Offers the broadcast address of each network of this computer, the one
    // of the default route first; any other address can be typed.
    QComboBox* broadcastBox;
    QPushButton* Button1;
    QPushButton* Button2;
    // "More..." opens the More settings window; it sits in the free space
    // right of Cancel, so every designed control keeps its place.
    QPushButton* moreButton;
    MoreSettings* moreSettings;

signals:
    // After OK took the values, before they are written: the record before and now.
    void applied(const TconfigRecord& before, const TconfigRecord& now);

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void fill(const QByteArray& name, const QByteArray& broadcast);
    void fillChoices();
    void refuse(const QString& text);
    void take(const QByteArray& broadcast);
    void endCheck();

    TypingLimit* m_nameLimit;
    // The bytes each box was filled with, so a value the user left alone is
    // written back unchanged even when it is not UTF-8.
    QByteArray m_shownName;
    QByteArray m_shownBroadcast;
};
