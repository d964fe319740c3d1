/*
 * Keeps the peer list as a vector of entries sorted by a serial that only grows, plus a hash from
 * each name to the ascending serials of the rows bearing it, so a name is found without a pass
 * over the rows. Adding, removing and renaming update both structures between the model's begin
 * and end notifications, and positionOf turns a serial back into a row number by binary search.
 * Marks and their looks are kept by name and by mark apart from the rows and are only read in
 * data(), so a mark set before a row arrives already shows on it.
 */
#include "core/Roster.h"

#include "core/TextCodec.h"

#include <algorithm>

Roster::Roster(QObject* parent)
    : QAbstractTableModel(parent)
{ }

bool Roster::add(const QByteArray& name, const QByteArray& address)
{
    // A known name is refused even from a new address, so the first address heard stays.
    if (m_byName.contains(name) || full())
        return false;
    const int position = size();
    beginInsertRows({}, position, position);
    // The new serial exceeds every serial in m_rows, because clear() does not reset m_nextSerial,
    // so appending keeps the rows sorted for positionOf.
    const Serial serial = m_nextSerial++;
    m_rows.push_back({serial, {name, address}});
    indexName(name, serial);
    endInsertRows();
    return true;
}

bool Roster::remove(const QByteArray& name, const QByteArray& address)
{
    const auto found = m_byName.constFind(name);
    if (found == m_byName.cend())
        return false;
    int position = -1;
    // Only rows bearing this name are checked, through their serials; if none of them is at this
    // address, nothing changes.
    for (const Serial serial : *found) {
        const int at = positionOf(serial);
        if (m_rows[static_cast<std::size_t>(at)].row.address == address) {
            position = at;
            break;
        }
    }
    if (position < 0)
        return false;
    beginRemoveRows({}, position, position);
    // The index is updated while the entry's serial can still be read; erasing shifts later rows
    // down by one but keeps them sorted.
    unindexName(name, m_rows[static_cast<std::size_t>(position)].serial);
    m_rows.erase(m_rows.begin() + position);
    endRemoveRows();
    return true;
}

void Roster::clear()
{
    beginResetModel();
    m_rows.clear();
    m_byName.clear();
    endResetModel();
}

void Roster::rename(int row, const QByteArray& name)
{
    // at() throws for a row out of range; an unchanged name returns before any notification.
    Entry& entry = m_rows.at(static_cast<std::size_t>(row));
    if (entry.row.name == name)
        return;
    unindexName(entry.row.name, entry.serial);
    entry.row.name = name;
    indexName(name, entry.serial);
    const QModelIndex changed = index(row, NameColumn);
    emit dataChanged(changed, changed);
}

std::vector<Roster::Row> Roster::rows() const
{
    std::vector<Row> result;
    result.reserve(m_rows.size());
    for (const Entry& entry : m_rows)
        result.push_back(entry.row);
    return result;
}

int Roster::indexOf(const QByteArray& name) const
{
    const auto found = m_byName.constFind(name);
    if (found == m_byName.cend())
        return -1;
    // front() is the smallest serial, the earliest added row of this name, which is also the
    // lowest position.
    return positionOf(found->front());
}

int Roster::positionOf(Serial serial) const
{
    // Expects a serial that is present, as every caller takes it from m_byName: serials are unique
    // and sorted, so lower_bound lands on exactly that entry.
    const auto found = std::lower_bound(m_rows.begin(), m_rows.end(), serial,
                                        [](const Entry& entry, Serial wanted) { return entry.serial < wanted; });
    return static_cast<int>(found - m_rows.begin());
}

void Roster::indexName(const QByteArray& name, Serial serial)
{
    std::vector<Serial>& serials = m_byName[name];
    // operator[] creates an empty list for a new name; for serials {2, 7}, adding 5 gives {2, 5,
    // 7}.
    serials.insert(std::lower_bound(serials.begin(), serials.end(), serial), serial);
}

void Roster::unindexName(const QByteArray& name, Serial serial)
{
    const auto found = m_byName.find(name);
    if (found == m_byName.end())
        return;
    std::vector<Serial>& serials = *found;
    serials.erase(std::remove(serials.begin(), serials.end(), serial), serials.end());
    // Empty lists are dropped, so contains() in add() means some row still bears the name.
    if (serials.empty())
        m_byName.erase(found);
}

int Roster::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : size();
}

int Roster::columnCount(const QModelIndex& parent) const
{
    // A flat table: only the invisible root has children.
    return parent.isValid() ? 0 : 2;
}

QVariant Roster::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row& row = at(index.row());
    const QByteArray& bytes = index.column() == NameColumn ? row.name : row.address;
    switch (role) {
    // Names come from the subnet; addresses are the socket's own text.
    case Qt::DisplayRole: return index.column() == NameColumn ? shownText(bytes) : displayText(bytes);
    case Qt::EditRole: return visibleControls(displayText(bytes));
    case BytesRole: return bytes;
    default: break;
    }
    // The remaining roles depend on the name's mark; a name without an entry reads as Mark::None
    // and uses the look set for None, if any.
    const auto marked = m_marks.constFind(row.name);
    const Mark mark = marked == m_marks.cend() ? Mark::None : marked->mark;
    const auto look = m_looks.constFind(static_cast<int>(mark));
    switch (role) {
    case Qt::DecorationRole:
        if (index.column() != NameColumn)
            return {};
        // The mark's own picture shows only when it is set; otherwise the common row decoration
        // does.
        return look != m_looks.cend() && look->decoration.isValid() ? look->decoration : m_decoration;
    case Qt::ForegroundRole: return look != m_looks.cend() ? look->foreground : QVariant();
    case Qt::ToolTipRole: return marked == m_marks.cend() ? QVariant() : QVariant(marked->tip);
    case MarkRole: return static_cast<int>(mark);
    default: return {};
    }
}

void Roster::setMarkLook(Mark mark, const QVariant& decoration, const QVariant& foreground)
{
    m_looks.insert(static_cast<int>(mark), {decoration, foreground});
}

void Roster::setMark(const QByteArray& name, Mark mark, const QString& tip)
{
    const auto marked = m_marks.constFind(name);
    // Nothing changes and no signal is sent when clearing an unmarked name or setting the same
    // mark and tip again; a changed tip alone counts.
    if (marked == m_marks.cend() ? mark == Mark::None : marked->mark == mark && marked->tip == tip)
        return;
    if (mark == Mark::None)
        m_marks.remove(name);
    else
        m_marks.insert(name, {mark, tip});
    nameChanged(name);
}

Roster::Mark Roster::markOf(const QByteArray& name) const
{
    // A missing name yields a default MarkState, whose mark is None.
    return m_marks.value(name).mark;
}

void Roster::nameChanged(const QByteArray& name)
{
    const auto serials = m_byName.constFind(name);
    if (serials == m_byName.cend())
        return;
    for (const Serial serial : *serials) {
        const int row = positionOf(serial);
        // Both columns change, since foreground and tooltip apply to the whole row.
        emit dataChanged(index(row, NameColumn), index(row, AddressColumn));
    }
}

// The name compared on arrival is what the row shows. A confirmed edit that
// leaves the caption as it was keeps the bytes as they arrived.
bool Roster::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (role != Qt::EditRole || index.column() != NameColumn
        || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return false;
    const QString caption = value.toString();
    // The comparison uses the text data() gives the editor for EditRole; re-encoding an unchanged
    // caption would turn Windows-1252 bytes into different UTF-8 bytes.
    if (caption != visibleControls(displayText(at(index.row()).name)))
        rename(index.row(), wireText(caption));
    return true;
}

Qt::ItemFlags Roster::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    // Only names are editable, matching setData, which refuses other columns.
    if (index.column() == NameColumn)
        flags |= Qt::ItemIsEditable;
    return flags;
}

QVariant Roster::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case NameColumn: return QStringLiteral("Name");
    case AddressColumn: return QStringLiteral("IP address");
    default: return {};
    }
}
