#pragma once

#include <QAbstractTableModel>
#include <QByteArray>
#include <QHash>
#include <QVariant>

#include <cstdint>
#include <vector>

// The peer list's rows: a name and a dotted address each, kept as the bytes
// that arrived, in the order they were added. Names are compared byte for
// byte ("Alpha" and "alpha" are two rows). A name is found through an index,
// never by walking the rows: a subnet that joins by the thousand must not
// make each join cost a pass over every row.
//
// The rules are those of AddPC, RemovePC and EnumPCs; the main window calls
// them, and ListView1 shows this model.
class Roster : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { NameColumn = 0, AddressColumn = 1 };
    // The name or the address of a row as the bytes that arrived.
    static constexpr int BytesRole = Qt::UserRole;
    // The row's Mark, as an int.
    static constexpr int MarkRole = Qt::UserRole + 1;

    // What the Kestro link knows of a name, shown on every row bearing it.
    enum class Mark { None, Link, Verified, Gone, KeyChanged };

    struct Row {
        QByteArray name;
        QByteArray address;
        bool operator==(const Row&) const = default;
    };

    // No real subnet holds this many computers; forged joins beyond it are
    // ignored, so a flood cannot grow the list without end.
    static constexpr int kMaxRows = 4096;

    explicit Roster(QObject* parent = nullptr);

    // AddPC: appends a row unless one already has this name or the list is
    // full; a listed name keeps the address it was first heard from. True
    // when a row was added.
    bool add(const QByteArray& name, const QByteArray& address);
    bool full() const { return size() >= kMaxRows; }
    // RemovePC: deletes the first row with this name listed at this address:
    // a peer leaves from its own address, so a leave from anywhere else is
    // a forgery. True when a row was deleted.
    bool remove(const QByteArray& name, const QByteArray& address);
    // EnumPCs empties the list before it asks who is there.
    void clear();
    // A confirmed in-place edit: the row goes on under the name it shows,
    // which may then equal another row's.
    void rename(int row, const QByteArray& name);

    int size() const { return static_cast<int>(m_rows.size()); }
    const Row& at(int row) const { return m_rows.at(static_cast<std::size_t>(row)).row; }
    std::vector<Row> rows() const;
    // The first row with this name, or -1.
    int indexOf(const QByteArray& name) const;

    // What every row shows beside its name (the view's picture; this class
    // only hands it on).
    void setRowDecoration(const QVariant& decoration) { m_decoration = decoration; }
    // How a mark looks: the picture beside the name and the text's colour
    // (the view's; this class only hands them on). An unset look is the
    // plain row's.
    void setMarkLook(Mark mark, const QVariant& decoration, const QVariant& foreground);
    // Marks the name's rows, now and whenever a row of that name is added,
    // with a tip saying what the mark means; Mark::None clears it.
    void setMark(const QByteArray& name, Mark mark, const QString& tip = {});
    Mark markOf(const QByteArray& name) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    using Serial = std::uint64_t;
    struct Entry {
        Serial serial; // grows with every row added: the rows stay sorted by it
        Row row;
    };

    int positionOf(Serial serial) const;
    void indexName(const QByteArray& name, Serial serial);
    void unindexName(const QByteArray& name, Serial serial);
    void nameChanged(const QByteArray& name);

    struct MarkState {
        Mark mark = Mark::None;
        QString tip;
    };
    struct Look {
        QVariant decoration;
        QVariant foreground;
    };

    std::vector<Entry> m_rows;
    // The serials of the rows bearing each name, ascending. More than one
    // only after an in-place edit gave a row another row's name.
    QHash<QByteArray, std::vector<Serial>> m_byName;
    Serial m_nextSerial = 0;
    QVariant m_decoration;
    // By name; bounded by the link's own table of peers.
    QHash<QByteArray, MarkState> m_marks;
    QHash<int, Look> m_looks;
};
