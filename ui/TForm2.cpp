#include "ui/TForm2.h"

#include "core/AddressText.h"
#include "core/Guard.h"
#include "core/Notices.h"
#include "core/TextCodec.h"
#include "net/NameCheck.h"
#include "ui/DialogButton.h"
#include "ui/MoreSettings.h"
#include "ui/Tconfig.h"
#include "ui/WindowFront.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QValidator>

#include <algorithm>

namespace {

// The text boxes start at x = 144; labels end a little before them.
constexpr int kLabelRightEdge = 142;
// Condensing further would hurt reading more than a cut-off label does.
constexpr int kNarrowestStretch = 75;

// What a text costs in the datagram: its bytes as UTF-8.
qsizetype wireBytes(const QString& text)
{
    return wireText(text).size();
}

// Labels size themselves to their text from the top-left corner. The
// desktop's stand-in for the requested font may be wider than the design's:
// a label that would run under the box beside it is drawn condensed just
// enough to end before that box.
void fitToText(QLabel* label, int rightEdge)
{
    label->setTextFormat(Qt::PlainText);
    const int room = rightEdge - label->x();
    const auto textWidth = [label] { return label->fontMetrics().horizontalAdvance(label->text()); };
    int stretch = 100;
    while (textWidth() > room && stretch > kNarrowestStretch) {
        QFont narrower = label->font();
        narrower.setStretch(--stretch);
        label->setFont(narrower);
    }
    label->resize(std::max(label->width(), std::min(textWidth(), room)),
                  std::max(label->height(), label->fontMetrics().height()));
}

} // namespace

// Limits what can be typed or pasted into a line edit to what fits in the
// datagram's name field, in bytes of UTF-8, without cutting a longer text
// that the program put there: an edit may not make the text longer than the
// limit, but a text already longer may still shrink. A paste is cut to fit,
// at a character boundary.
class TypingLimit : public QValidator {
public:
    TypingLimit(QLineEdit* edit, qsizetype limit)
        : QValidator(edit)
        , m_limit(limit)
        , m_acceptedBytes(wireBytes(edit->text()))
    {
        connect(edit, &QLineEdit::textChanged, this,
                [this](const QString& text) { m_acceptedBytes = wireBytes(text); });
    }

    State validate(QString& input, int& pos) const override
    {
        const qsizetype allowed = std::max(m_limit, m_acceptedBytes);
        qsizetype excess = wireBytes(input) - allowed;
        // The inserted text ends at the cursor: take whole characters off there.
        while (excess > 0 && pos > 0) {
            int width = 1;
            if (pos >= 2 && input[pos - 1].isLowSurrogate() && input[pos - 2].isHighSurrogate())
                width = 2;
            excess -= wireBytes(input.mid(pos - width, width));
            input.remove(pos - width, width);
            pos -= width;
        }
        return excess > 0 ? Invalid : Acceptable;
    }

    // QLineEdit validates setText() too and would keep the fix-up: a value the
    // program shows bypasses the limit. The box opens at the start of the
    // value, so a long name shows its beginning, not its end.
    void showWhole(const QString& text)
    {
        auto* const edit = static_cast<QLineEdit*>(parent());
        edit->setValidator(nullptr);
        edit->setText(text);
        edit->setValidator(this);
        edit->setCursorPosition(0);
    }

private:
    qsizetype m_limit;
    qsizetype m_acceptedBytes;
};

TForm2::TForm2(QWidget* parent)
    : PlainDialog(parent)
{
    setWindowTitle(QStringLiteral("Configuration"));
    setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
    setFixedSize(366, 123);
    move(200, 108);

    CheckBox1 = new QCheckBox(QStringLiteral("system tray icon only"), this);
    CheckBox1->setGeometry(0, 16, 121, 17);
    CheckBox1->resize(std::max(CheckBox1->width(), CheckBox1->sizeHint().width()), CheckBox1->height());
    Label2 = new QLabel(QStringLiteral("My computer name : "), this);
    Label2->setGeometry(0, 48, 99, 13);
    fitToText(Label2, kLabelRightEdge);
    Edit2 = new QLineEdit(QStringLiteral("setup"), this);
    Edit2->setGeometry(144, 40, 153, 21);
    // Not setMaxLength: that would also cut a longer name read from the settings.
    m_nameLimit = new TypingLimit(Edit2, kNameTypingMaxBytes);
    Edit2->setValidator(m_nameLimit);
    Label1 = new QLabel(QStringLiteral("Network broadcast address : "), this);
    Label1->setGeometry(0, 72, 139, 13);
    fitToText(Label1, kLabelRightEdge);
    broadcastBox = new QComboBox(this);
    broadcastBox->setGeometry(144, 64, 153, 21);
    broadcastBox->setEditable(true);
    broadcastBox->setInsertPolicy(QComboBox::NoInsert);
    Edit1 = new QLineEdit(QStringLiteral("192.168.0.255"), broadcastBox);
    broadcastBox->setLineEdit(Edit1);
    // No completion: a host's address typed in full must not turn into the
    // broadcast address it starts like.
    broadcastBox->setCompleter(nullptr);
    broadcastBox->setToolTip(QStringLiteral("The list offers the broadcast address of each network of this "
                                            "computer; any IPv4 address or host name can be typed."));
    nameCheck = new NameCheck(this);
    Button1 = new DialogButton(QStringLiteral("OK"), this);
    Button1->setGeometry(48, 96, 105, 25);
    Button2 = new DialogButton(QStringLiteral("Cancel"), this);
    Button2->setGeometry(160, 96, 105, 25);
    moreButton = new DialogButton(QStringLiteral("More..."), this);
    moreButton->setGeometry(272, 96, 89, 25);
    moreSettings = new MoreSettings(this);

    setTabOrder(broadcastBox, CheckBox1);
    setTabOrder(CheckBox1, Edit2);
    setTabOrder(Edit2, Button1);
    setTabOrder(Button1, Button2);
    setTabOrder(Button2, moreButton);
    broadcastBox->setFocus();

    connect(Button1, &QPushButton::clicked, this, guarded(this, &TForm2::Button1Click));
    connect(Button2, &QPushButton::clicked, this, guarded(this, &TForm2::Button2Click));
    connect(moreButton, &QPushButton::clicked, moreSettings, guarded(moreSettings, &MoreSettings::ShowMe));
}

void TForm2::readconfig()
{
    ::readconfig();
}

void TForm2::writeconfig()
{
    ::writeconfig();
}

void TForm2::ShowMe()
{
    readconfig();
    fill(Tconfig.pcname, Tconfig.broadcast);
}

void TForm2::ShowWelcome(const QByteArray& name, const QByteArray& broadcast)
{
    readconfig();
    fill(name, broadcast);
}

void TForm2::fill(const QByteArray& name, const QByteArray& broadcast)
{
    endCheck();
    fillChoices();
    CheckBox1->setChecked(Tconfig.systray);
    m_shownName = name;
    m_nameLimit->showWhole(displayText(m_shownName));
    m_shownBroadcast = broadcast;
    Edit1->setText(displayText(m_shownBroadcast));
    Edit1->setCursorPosition(0);
    bringToFront(this);
}

void TForm2::fillChoices()
{
    const QSignalBlocker quiet(broadcastBox);
    const QString typed = Edit1->text();
    broadcastBox->clear();
    for (const LocalSubnet& subnet : networkView().subnets()) {
        broadcastBox->addItem(QString::fromLatin1(subnet.broadcastText()));
        broadcastBox->setItemData(broadcastBox->count() - 1, subnet.description(), Qt::ToolTipRole);
    }
    broadcastBox->setCurrentIndex(-1);
    Edit1->setText(typed);
}

// An address is taken only when it can be sent to: four numbers, or a host
// name that has an IPv4 address. A name is looked up without holding up
// the window; OK waits for the answer (a few seconds at most) and the
// address cannot be changed meanwhile.
void TForm2::Button1Click()
{
    if (nameCheck->running())
        return;
    const QByteArray broadcast
        = (Edit1->text() == displayText(m_shownBroadcast) ? m_shownBroadcast : wireText(Edit1->text())).trimmed();
    switch (addressForm(broadcast)) {
    case AddressForm::Invalid: refuse(notAnAddressText(displayText(broadcast))); return;
    case AddressForm::Dotted: take(broadcast); return;
    case AddressForm::HostName: break;
    }
    Button1->setEnabled(false);
    Edit1->setReadOnly(true);
    nameCheck->start({broadcast}, [this, broadcast](const NameCheck::Verdict& verdict) {
        endCheck();
        switch (verdict.outcome) {
        case NameCheck::Outcome::AllFound: runGuarded([&] { take(broadcast); }); break;
        case NameCheck::Outcome::NotFound: refuse(unresolvedNameText(displayText(broadcast))); break;
        case NameCheck::Outcome::TooSlow:
            refuse(lookupTooSlowText(displayText(broadcast), NameCheck::kTimeoutMs / 1000));
            break;
        }
    });
}

void TForm2::take(const QByteArray& broadcast)
{
    const TconfigRecord before = Tconfig;
    Tconfig.systray = CheckBox1->isChecked();
    Tconfig.pcname = Edit2->text() == displayText(m_shownName) ? m_shownName : wireText(Edit2->text());
    Tconfig.broadcast = broadcast;
    // In effect before it is written: a file that cannot be written does not
    // keep the new values from working.
    emit applied(before, Tconfig);
    writeconfig();
    hide();
}

void TForm2::refuse(const QString& text)
{
    showMessage(text);
    broadcastBox->setFocus();
    Edit1->selectAll();
}

void TForm2::endCheck()
{
    nameCheck->cancel();
    Button1->setEnabled(true);
    Edit1->setReadOnly(false);
}

void TForm2::Button2Click()
{
    hide();
}

void TForm2::hideEvent(QHideEvent* event)
{
    endCheck();
    PlainDialog::hideEvent(event);
}
