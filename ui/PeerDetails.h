#pragma once

#include <QByteArray>
#include <QDialog>
#include <QStringList>

class QLabel;
class QPushButton;

// "Peer details": what the link knows of one computer, as selectable lines,
// and the user's two answers about its key. Modeless: the program keeps
// hearing the subnet, and the window refreshes what it shows.
class PeerDetails : public QDialog {
    Q_OBJECT
public:
    explicit PeerDetails(QWidget* parent = nullptr);

    // Shows the lines for name; the buttons offered follow what may be done.
    void showFor(const QByteArray& name, const QStringList& lines, bool canVerify, bool keyChanged);
    const QByteArray& name() const { return m_name; }
    QString text() const;

    QLabel* details;
    QPushButton* codesMatchButton;
    QPushButton* acceptKeyButton;
    QPushButton* closeButton;

signals:
    // The short codes both people read are equal: the pin is verified.
    void codesMatch(const QByteArray& name);
    // The user takes the new key the name shows now.
    void acceptNewKey(const QByteArray& name);

private:
    QLabel* m_help;
    QByteArray m_name;
};
