#pragma once

#include <QByteArray>
#include <QIcon>
#include <QPalette>
#include <QPersistentModelIndex>
#include <QPoint>
#include <QStringList>
#include <QTreeView>

class QAction;
class QMenu;
class QMimeData;
class Roster;

// The peer list: a view over the roster's rows of a name and an address,
// every row with the same picture. A press on a row followed by a move of 5 pixels
// or more in either direction drags the list; the drag carries a token that
// names this very list, so a drop target can tell its drags from anyone else's.
// The selection shows only while the list has the focus. The keyboard's way
// to the same command as a drop on the drop target: Enter on a selected
// row, or "Send message…" from the row's context menu (right button or the
// Menu key). A double click on a row does the same.
class PeerList : public QTreeView {
    Q_OBJECT
public:
    static constexpr int kDragDistance = 5;
    static const QString& dragMimeType();

    explicit PeerList(QWidget* parent = nullptr);

    // "Refresh list" (F5): in the row's menu, and alone in the menu of the
    // list's empty part. The window that shows the list acts on it.
    QAction* refreshAction;

    // Shows the roster; every row shows the picture beside its name.
    void setRoster(Roster* roster, const QIcon& picture);
    Roster* roster() const { return m_roster; }

    // The row selected, or -1.
    int selectedRow() const;

    // The data every drag of this list carries.
    QMimeData* makeDragData() const;
    bool isOwnDrag(const QMimeData* payload) const;
    // The local files and folders a drag from a file manager carries (a URI
    // list); empty unless every one of them is a local path.
    static QStringList droppedFiles(const QMimeData* payload);

signals:
    // Just before the drag runs (QDrag::exec).
    void dragStarting();
    // Enter on a selected row, "Send message…" from a row's menu or a
    // double click on a row: the selected row is the one to write to.
    void sendMessageRequested();
    // "Peer details…" from a row's menu: the selected row's link, key and
    // short code.
    void peerDetailsRequested();
    // "Send files..." / "Send a folder..." from a row's menu: the selected
    // row is the one to send to.
    void sendFilesRequested();
    void sendFolderRequested();
    // Files or folders from a file manager dropped on a row; that row is
    // selected first.
    void filesDropped(const QStringList& paths);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void beginDrag();
    void showSelection(bool shown);

    QMenu* m_rowMenu = nullptr;
    QMenu* m_listMenu = nullptr; // below the rows
    QPalette m_focusedPalette;
    Roster* m_roster = nullptr;
    QPoint m_pressPos;
    QPersistentModelIndex m_pressIndex;
    bool m_pressed = false; // left button went down on a row
    bool m_dragged = false; // that press has turned into a drag
};
