/*
 * Keeps pins as a list in file order plus a hash from name to list index, and load and store
 * rebuild both together. A failed load clears m_usable, so pin, accept and markVerified then
 * refuse. Each change edits a copy of the list, which store writes whole by atomic replace and
 * adopts in memory only after the write succeeds. shortCode derives the digits both peers compare.
 */
#include "link/PinStore.h"

#include "core/AtomicFile.h"
#include "core/LinkAnnouncement.h"
#include "core/OwnFile.h"

#include <QCryptographicHash>

#include <utility>

namespace {

const QByteArray kHeader = "kestro-link-pins 1\n";
constexpr qint64 kMaxFileSize = 1 << 20;
constexpr int kMaxName = 29;

bool validName(const QByteArray& name)
{
    // These are the limits Pin documents for its name, and both pin and parse apply them, so any
    // name the store writes parses back.
    return !name.isEmpty() && name.size() <= kMaxName && !name.contains('\0');
}

} // namespace

PinStore::PinStore(QString path)
    : m_path(std::move(path))
{ }

std::optional<QList<Pin>> PinStore::parse(const QByteArray& bytes)
{
    // The trailing LF check means the body's last line ends in one too, so indexOf in the loop
    // always finds a newline.
    if (!bytes.startsWith(kHeader) || !bytes.endsWith('\n'))
        return std::nullopt;
    QList<Pin> pins;
    QHash<QByteArray, bool> seen;
    const QByteArrayView body = QByteArrayView(bytes).sliced(kHeader.size());
    qsizetype start = 0;
    while (start < body.size()) {
        const qsizetype end = body.indexOf('\n', start);
        const QByteArrayView line = body.sliced(start, end - start);
        start = end + 1;
        const qsizetype first = line.indexOf(' ');
        const qsizetype second = first < 0 ? -1 : line.indexOf(' ', first + 1);
        if (second < 0 || line.indexOf(' ', second + 1) >= 0)
            return std::nullopt;
        const QByteArray encodedName = line.first(first).toByteArray();
        Pin pin;
        pin.name = QByteArray::fromPercentEncoding(encodedName);
        // Re-encoding must give back the exact bytes read, so a name escaped in some other
        // spelling is refused, and a repeated name makes the file damaged rather than letting one
        // line win.
        if (!validName(pin.name) || pin.name.toPercentEncoding() != encodedName || seen.contains(pin.name))
            return std::nullopt;
        auto fingerprint = fingerprintFromHex(line.sliced(first + 1, second - first - 1));
        const QByteArrayView flag = line.sliced(second + 1);
        if (!fingerprint || (flag != "verified" && flag != "unverified"))
            return std::nullopt;
        pin.fingerprint = std::move(*fingerprint);
        pin.verified = flag == "verified";
        seen.insert(pin.name, true);
        pins.append(std::move(pin));
        // This is checked after the append, so exactly kMaxPins lines are accepted and one more
        // rejects the whole file.
        if (pins.size() > kMaxPins)
            return std::nullopt;
    }
    return pins;
}

QByteArray PinStore::serialize(const QList<Pin>& pins)
{
    QByteArray bytes = kHeader;
    for (const Pin& pin : pins)
        bytes += pin.name.toPercentEncoding() + ' ' + fingerprintHex(pin.fingerprint) + ' '
            + (pin.verified ? "verified" : "unverified") + '\n';
    return bytes;
}

bool PinStore::load(QString* error)
{
    // Clearing first means any failure below leaves an empty store with m_usable false.
    m_pins.clear();
    m_index.clear();
    m_usable = false;
    const OwnReadResult read = readOwnFile(m_path, kMaxFileSize);
    if (!read.bytes && read.refusal != FileRefusal::Missing) {
        if (error)
            *error = QStringLiteral("The link pins %1 cannot be read: %2")
                         .arg(m_path, refusalReason(read.refusal, read.error));
        return false;
    }
    if (read.bytes) {
        auto pins = parse(*read.bytes);
        if (!pins) {
            if (error)
                *error = QStringLiteral("The link pins %1 cannot be read: it is damaged").arg(m_path);
            return false;
        }
        m_pins = std::move(*pins);
        for (qsizetype i = 0; i < m_pins.size(); ++i)
            m_index.insert(m_pins[i].name, i);
    }
    m_usable = true;
    return true;
}

std::optional<Pin> PinStore::find(const QByteArray& name) const
{
    const auto it = m_index.constFind(name);
    if (it == m_index.cend())
        return std::nullopt;
    return m_pins[*it];
}

PinDecision PinStore::decide(const QByteArray& name, const QByteArray& fingerprint) const
{
    const auto pin = find(name);
    if (!pin)
        return PinDecision::Unknown;
    return pin->fingerprint == fingerprint ? PinDecision::Match : PinDecision::Changed;
}

bool PinStore::store(const QList<Pin>& pins)
{
    // When the write fails nothing in memory is touched, so the store still matches the file as
    // last written.
    if (writeFileAtomically(m_path, serialize(pins)) != AtomicWriteResult::Ok)
        return false;
    m_pins = pins;
    m_index.clear();
    for (qsizetype i = 0; i < m_pins.size(); ++i)
        m_index.insert(m_pins[i].name, i);
    return true;
}

bool PinStore::pin(const QByteArray& name, const QByteArray& fingerprint)
{
    // A new name starts unverified. An existing name, a fingerprint of the wrong size or a full
    // store is refused before anything is written.
    if (!m_usable || !validName(name) || fingerprint.size() != kFingerprintSize || m_index.contains(name)
        || m_pins.size() >= kMaxPins)
        return false;
    QList<Pin> pins = m_pins;
    pins.append({name, fingerprint, false});
    return store(pins);
}

bool PinStore::accept(const QByteArray& name, const QByteArray& fingerprint)
{
    const auto it = m_index.constFind(name);
    if (!m_usable || it == m_index.cend() || fingerprint.size() != kFingerprintSize)
        return false;
    QList<Pin> pins = m_pins;
    // The pin becomes unverified again, so the new certificate has to be verified on its own.
    pins[*it] = {name, fingerprint, false};
    return store(pins);
}

bool PinStore::markVerified(const QByteArray& name, const QByteArray& fingerprint)
{
    const auto it = m_index.constFind(name);
    // Only the fingerprint pinned now can be marked, so a verification of a certificate that
    // accept has since replaced is rejected.
    if (!m_usable || it == m_index.cend() || m_pins[*it].fingerprint != fingerprint)
        return false;
    QList<Pin> pins = m_pins;
    pins[*it].verified = true;
    return store(pins);
}

QString shortCode(const QByteArray& fingerprintA, const QByteArray& fingerprintB)
{
    // Sorting makes the result the same whichever argument each side passes first.
    const bool ordered = fingerprintA <= fingerprintB;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData("kestro-link short code 1");
    hash.addData(ordered ? fingerprintA : fingerprintB);
    hash.addData(ordered ? fingerprintB : fingerprintA);
    const QByteArray digest = hash.result();
    QStringList groups;
    // Each group reads 5 digest bytes as a 40-bit big-endian number, so the 6 groups use 30 of the
    // 32 bytes. The value modulo 100000 is zero-padded to five digits, e.g. a remainder of 42
    // prints 00042.
    for (int g = 0; g < 6; ++g) {
        quint64 value = 0;
        for (int i = 0; i < 5; ++i)
            value = (value << 8) | static_cast<quint8>(digest[g * 5 + i]);
        groups.append(QStringLiteral("%1").arg(value % 100000, 5, 10, QLatin1Char('0')));
    }
    return groups.join(QLatin1Char(' '));
}
