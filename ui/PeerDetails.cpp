/*
 * Builds the "Peer details" window once and refills it on each showFor call. showFor stores the
 * name, shows the lines, chooses which answer buttons and help text appear, then resizes the
 * window and brings it forward. Both answer buttons emit whatever name showFor stored last, so a
 * click after a newer showFor reports the newer name.
 */
#include "ui/PeerDetails.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

PeerDetails::PeerDetails(QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Peer details"));
    details = new QLabel(this);
    // Plain text, so the lines are shown exactly as given and no markup in them is interpreted.
    details->setTextFormat(Qt::PlainText);
    details->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_help = new QLabel(this);
    m_help->setTextFormat(Qt::PlainText);
    m_help->setWordWrap(true);
    codesMatchButton = new QPushButton(QStringLiteral("Codes &match"), this);
    acceptKeyButton = new QPushButton(QStringLiteral("&Accept new key"), this);
    closeButton = new QPushButton(QStringLiteral("Close"), this);
    closeButton->setDefault(true);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(codesMatchButton);
    buttons->addWidget(acceptKeyButton);
    buttons->addStretch(1);
    buttons->addWidget(closeButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(details);
    layout->addWidget(m_help);
    layout->addLayout(buttons);
    setMinimumWidth(420);

    connect(closeButton, &QPushButton::clicked, this, &QDialog::hide);
    // The lambdas read m_name when clicked, not when connected, so they follow each later showFor.
    connect(codesMatchButton, &QPushButton::clicked, this, [this] { emit codesMatch(m_name); });
    connect(acceptKeyButton, &QPushButton::clicked, this, [this] { emit acceptNewKey(m_name); });
}

void PeerDetails::showFor(const QByteArray& name, const QStringList& lines, bool canVerify, bool keyChanged)
{
    m_name = name;
    details->setText(lines.join(QLatin1Char('\n')));
    codesMatchButton->setVisible(canVerify);
    acceptKeyButton->setVisible(keyChanged);
    // When both flags are true, the key-changed text wins, though both buttons are shown.
    if (keyChanged)
        m_help->setText(QStringLiteral(
            "This computer now shows another key than the one it had. That happens when its user set Kestro up "
            "again, and when someone else pretends to be it. Ask its user, by voice or in person, whether they did; "
            "read each other the short code, and accept the new key only if the codes are equal."));
    else if (canVerify)
        m_help->setText(QStringLiteral(
            "To be sure nobody stands between you: ask the other person to open Peer details for you, read each "
            "other the short code by voice or in person, and press \"Codes match\" if both are equal."));
    else
        m_help->clear();
    // Hidden when cleared, so no empty label leaves a gap above the buttons.
    m_help->setVisible(!m_help->text().isEmpty());
    // The window fits the new lines, which may be more or fewer than those of the previous
    // showFor.
    adjustSize();
    show();
    raise();
    activateWindow();
}

QString PeerDetails::text() const
{
    // The lines as shown, joined by newlines.
    return details->text();
}
