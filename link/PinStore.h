#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>

// Trust on first use: the first certificate a name shows over the link is
// pinned to that name; the same one again is that peer; another one blocks
// the link to that name until the user accepts it. Two people who read each
// other the short code and find it equal mark the pin verified.
//
// The pins file (beside the key, 0600, replaced atomically on each change):
//
//   kestro-link-pins 1
//   <name> <fingerprint> verified|unverified
//
// one line per name, each ending in LF. The name is percent-encoded (every
// byte but A-Z a-z 0-9 - . _ ~ as %XX, uppercase), so any 8-bit name fits
// one field; the fingerprint is the certificate's SHA-256 in lowercase hex.
// Anything else in the file (another form of the same name included) makes
// the whole file unreadable rather than half-read.

struct Pin {
    QByteArray name;        // 1 to 29 bytes, no NUL
    QByteArray fingerprint; // 32 bytes
    bool verified = false;

    friend bool operator==(const Pin&, const Pin&) = default;
};

enum class PinDecision {
    Unknown, // no pin for the name: pin it
    Match,   // the pinned certificate
    Changed, // another certificate than the pinned one: blocked until accepted
};

class PinStore {
public:
    // A flood of forged names must not grow the file without end.
    static constexpr int kMaxPins = 4096;

    explicit PinStore(QString path);

    // Reads the file; a missing file is an empty store. On failure the
    // store stays empty, refuses to pin and says why.
    bool load(QString* error = nullptr);

    PinDecision decide(const QByteArray& name, const QByteArray& fingerprint) const;
    std::optional<Pin> find(const QByteArray& name) const;
    int size() const { return static_cast<int>(m_pins.size()); }
    const QList<Pin>& pins() const { return m_pins; }

    // Each change is written at once; false when it could not be (nothing
    // is changed then), or when the store is full or unreadable.
    bool pin(const QByteArray& name, const QByteArray& fingerprint);          // an unknown name only
    bool accept(const QByteArray& name, const QByteArray& fingerprint);       // the user took the new key
    bool markVerified(const QByteArray& name, const QByteArray& fingerprint); // the pinned one only

    static std::optional<QList<Pin>> parse(const QByteArray& bytes);
    static QByteArray serialize(const QList<Pin>& pins);

private:
    bool store(const QList<Pin>& pins);

    QString m_path;
    QList<Pin> m_pins; // in the file's order
    QHash<QByteArray, qsizetype> m_index;
    bool m_usable = true;
};

// What two people read to each other: 6 groups of 5 digits from the SHA-256
// over both fingerprints in sorted order, the same on both sides.
QString shortCode(const QByteArray& fingerprintA, const QByteArray& fingerprintB);
