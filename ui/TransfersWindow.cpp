/*
 * Shows file transfers as rows in a scrolling list and turns row button clicks into signals that
 * carry the transfer id. showTransfers takes a full list, making rows through rowFor and deleting
 * those whose ids are absent, while showTransfer updates or adds a single row. m_rows and m_shown
 * are kept under the same keys, so the open-folder click can read the latest TransferInfo.
 * TransferRow::showInfo sets the bars, labels and visible buttons from the transfer's stage and
 * direction.
 */
#include "ui/TransfersWindow.h"

#include "transfer/TransferTexts.h"
#include "ui/DialogButton.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

bool ended(TransferStage stage)
{
    // Only these four stages count as ended; every other stage leaves the transfer live.
    return stage == TransferStage::Done || stage == TransferStage::Declined || stage == TransferStage::Cancelled
        || stage == TransferStage::Failed;
}

// A bar of 0..1000 (a 2 GB file would overflow an int of bytes).
void setFraction(QProgressBar* bar, qint64 done, qint64 total, bool whole)
{
    // 3 GB done of 6 GB gives 500. A total of 0 shows full only for a finished transfer, so a
    // finished empty file reads as complete.
    bar->setValue(total > 0 ? static_cast<int>(done * 1000 / total) : (whole ? 1000 : 0));
}

} // namespace

TransferRow::TransferRow(QWidget* parent)
    : QWidget(parent)
{
    title = new QLabel(this);
    title->setTextFormat(Qt::PlainText);
    fileLabel = new QLabel(this);
    fileLabel->setTextFormat(Qt::PlainText);
    fileBar = new QProgressBar(this);
    totalBar = new QProgressBar(this);
    // Both bars share the 0..1000 scale that setFraction fills.
    for (QProgressBar* bar : {fileBar, totalBar}) {
        bar->setRange(0, 1000);
        bar->setTextVisible(false);
        bar->setFixedHeight(10);
    }
    fileBar->setAccessibleName(QStringLiteral("This file"));
    totalBar->setAccessibleName(QStringLiteral("All files"));
    state = new QLabel(this);
    state->setTextFormat(Qt::PlainText);
    state->setWordWrap(true);
    state->setTextInteractionFlags(Qt::TextSelectableByMouse);
    acceptButton = new DialogButton(QStringLiteral("Accept"), this);
    declineButton = new DialogButton(QStringLiteral("Decline"), this);
    cancelButton = new DialogButton(QStringLiteral("Cancel"), this);
    retryButton = new DialogButton(QStringLiteral("Retry"), this);
    openFolderButton = new DialogButton(QStringLiteral("Open folder"), this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(3);
    layout->addWidget(title);
    layout->addWidget(fileLabel);
    layout->addWidget(fileBar);
    layout->addWidget(totalBar);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(state, 1);
    for (QPushButton* button : {acceptButton, declineButton, cancelButton, retryButton, openFolderButton})
        bottom->addWidget(button);
    layout->addLayout(bottom);
}

void TransferRow::showInfo(const TransferInfo& t)
{
    const bool sending = t.direction == TransferDirection::Sending;
    title->setText(transferTitle(t));
    const TransferProgress& p = t.progress;
    const bool running = t.stage == TransferStage::Running;
    // The file name shows only while running and only when there is an entry path.
    fileLabel->setVisible(running && !p.entryPath.isEmpty());
    fileLabel->setText(shownFileName(QString::fromUtf8(p.entryPath)));
    setFraction(fileBar, p.entryDone, p.entrySize, t.stage == TransferStage::Done);
    setFraction(totalBar, p.bytesDone, p.bytesTotal, t.stage == TransferStage::Done);
    totalBar->setToolTip(QStringLiteral("%1%").arg(percentDone(p)));
    state->setText(transferStateText(t));
    acceptButton->setVisible(!sending && t.stage == TransferStage::Offered);
    declineButton->setVisible(!sending && t.stage == TransferStage::Offered);
    // Cancel shows for every live transfer except an incoming offer, where Accept and Decline take
    // its place.
    cancelButton->setVisible(!ended(t.stage) && !(!sending && t.stage == TransferStage::Offered));
    // Retry is offered only for outgoing transfers that were cancelled or failed.
    retryButton->setVisible(sending && (t.stage == TransferStage::Cancelled || t.stage == TransferStage::Failed));
    // Open folder shows only for incoming transfers that name a folder.
    openFolderButton->setVisible(!sending && !t.folder.isEmpty());
}

TransfersWindow::TransfersWindow(QWidget* parent)
    : QWidget(parent, Qt::Window)
{
    setWindowTitle(QStringLiteral("Transfers"));
    setAccessibleName(QStringLiteral("Transfers"));
    auto* list = new QWidget;
    m_rowsLayout = new QVBoxLayout(list);
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(0);
    emptyLabel = new QLabel(QStringLiteral("No transfers yet. Drop files on a computer in the list to send them."),
                            list);
    emptyLabel->setWordWrap(true);
    emptyLabel->setMargin(8);
    m_rowsLayout->addWidget(emptyLabel);
    // The trailing stretch keeps rows at the top; rowFor inserts each new row just before it.
    m_rowsLayout->addStretch(1);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setWidget(list);
    clearButton = new DialogButton(QStringLiteral("Clear finished"), this);
    closeButton = new DialogButton(QStringLiteral("Close"), this);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(scroll, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(clearButton);
    buttons->addStretch(1);
    buttons->addWidget(closeButton);
    layout->addLayout(buttons);
    resize(520, 360);

    connect(clearButton, &QPushButton::clicked, this, &TransfersWindow::clearRequested);
    connect(closeButton, &QPushButton::clicked, this, &QWidget::close);
}

TransferRow* TransfersWindow::rowFor(const QByteArray& id)
{
    if (TransferRow* row = m_rows.value(id))
        return row;
    auto* row = new TransferRow;
    // Rows are separated by a line; the newest is at the bottom.
    row->setAutoFillBackground(false);
    auto* line = new QFrame(row);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    // The separator goes at the end of the row's own layout, after the button line, so it sits at
    // the bottom of every row.
    static_cast<QVBoxLayout*>(row->layout())->addWidget(line);
    // count() - 1 is the index of the stretch, so the new row lands after every earlier row and
    // above the stretch.
    m_rowsLayout->insertWidget(m_rowsLayout->count() - 1, row);
    m_rows.insert(id, row);
    connect(row->acceptButton, &QPushButton::clicked, this, [this, id] { emit acceptRequested(id); });
    connect(row->declineButton, &QPushButton::clicked, this, [this, id] { emit declineRequested(id); });
    connect(row->cancelButton, &QPushButton::clicked, this, [this, id] { emit cancelRequested(id); });
    connect(row->retryButton, &QPushButton::clicked, this, [this, id] { emit retryRequested(id); });
    // The folder is read from m_shown at click time, so it comes from the latest showTransfer, not
    // from when the row was made.
    connect(row->openFolderButton, &QPushButton::clicked, this,
            [this, id] { emit openFolderRequested(m_shown.value(id).folder); });
    emptyLabel->hide();
    return row;
}

void TransfersWindow::showTransfer(const TransferInfo& transfer)
{
    m_shown.insert(transfer.id, transfer);
    rowFor(transfer.id)->showInfo(transfer);
}

void TransfersWindow::showTransfers(const QList<TransferInfo>& transfers)
{
    // Starts as a copy of all rows; each listed id is removed, and the rows left over are deleted
    // below.
    QHash<QByteArray, TransferRow*> gone = m_rows;
    for (const TransferInfo& t : transfers) {
        gone.remove(t.id);
        showTransfer(t);
    }
    for (auto it = gone.cbegin(); it != gone.cend(); ++it) {
        m_rows.remove(it.key());
        m_shown.remove(it.key());
        // Deleting the row widget also takes it out of the list layout.
        delete it.value();
    }
    emptyLabel->setVisible(m_rows.isEmpty());
}

void TransfersWindow::keyPressEvent(QKeyEvent* event)
{
    // Escape closes the window whatever modifiers are held.
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}
