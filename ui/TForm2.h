#pragma once

#include "core/Tpacket.h"
#include "ui/PlainDialog.h"

#include <QByteArray>

class QCheckBox;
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
    void Button1Click(); // OK: take the values, write the settings file, hide
    void Button2Click(); // Cancel: hide, write nothing

    // The settings store works on Tconfig alone.
    void readconfig();
    void writeconfig();

    QCheckBox* CheckBox1;
    QLabel* Label1;
    QLabel* Label2;
    QLineEdit* Edit1;
    QLineEdit* Edit2;
    QPushButton* Button1;
    QPushButton* Button2;
    // "More..." opens the More settings window; it sits in the free space
    // right of Cancel, so every designed control keeps its place.
    QPushButton* moreButton;
    MoreSettings* moreSettings;

private:
    TypingLimit* m_nameLimit;
    // The bytes each box was filled with, so a value the user left alone is
    // written back unchanged even when it is not UTF-8.
    QByteArray m_shownName;
    QByteArray m_shownBroadcast;
};
