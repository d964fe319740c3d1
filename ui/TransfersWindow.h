#pragma once

#include "transfer/TransferService.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;
class QKeyEvent;
class QVBoxLayout;

// One transfer in the Transfers window: what and with whom, a bar for the
// file in hand and one for the whole, where it stands, and the buttons
// that make sense now.
class TransferRow : public QWidget {
    Q_OBJECT
public:
    explicit TransferRow(QWidget* parent = nullptr);
    void showInfo(const TransferInfo& transfer);

    QLabel* title;
    QLabel* fileLabel;
    QProgressBar* fileBar;
    QProgressBar* totalBar;
    QLabel* state;
    QPushButton* acceptButton;
    QPushButton* declineButton;
    QPushButton* cancelButton;
    QPushButton* retryButton;
    QPushButton* openFolderButton;
};

// "Transfers": every file transfer of this session, newest last. Thin: the
// rows show TransferInfo, the buttons say what the user asked for.
class TransfersWindow : public QWidget {
    Q_OBJECT
public:
    explicit TransfersWindow(QWidget* parent = nullptr);

    // A row for each transfer, in this order; rows of ids not listed go.
    void showTransfers(const QList<TransferInfo>& transfers);
    void showTransfer(const TransferInfo& transfer);
    TransferRow* row(const QByteArray& id) const { return m_rows.value(id); }
    int rowCount() const { return static_cast<int>(m_rows.size()); }

    QLabel* emptyLabel;
    QPushButton* clearButton;
    QPushButton* closeButton;

signals:
    void acceptRequested(const QByteArray& id);
    void declineRequested(const QByteArray& id);
    void cancelRequested(const QByteArray& id);
    void retryRequested(const QByteArray& id);
    void openFolderRequested(const QString& folder);
    // "Clear finished": the rows of transfers that ended.
    void clearRequested();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    TransferRow* rowFor(const QByteArray& id);

    QVBoxLayout* m_rowsLayout;
    QHash<QByteArray, TransferRow*> m_rows;
    QHash<QByteArray, TransferInfo> m_shown;
};
