#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <optional>

struct LinkIdentityResult;

// The user's long-term link identity: one ECDSA P-256 key pair and a
// self-signed certificate over it, made on first use in the user's link
// folder and loaded from there afterwards, never made again while both
// files are there. Peers know it by its fingerprint, the SHA-256 of the
// certificate's DER.
//
// P-256 rather than Ed25519: Qt's TLS layer takes P-256 keys as they are
// (QSsl::Ec), and TLS stacks on other platforms all speak it.
//
//   <folder>/key.pem          the private key, PKCS#8 PEM, 0600
//   <folder>/certificate.pem  the certificate, PEM, 0600
//
// The folder is the user's alone (0700). Both files are opened without
// following a link and used only as regular files this user owns; a key
// that others may read, a key in another form or one that does not match
// the certificate is refused, never replaced.
class LinkIdentity {
public:
    // $XDG_DATA_HOME/kestro/link (default ~/.local/share/kestro/link).
    static QString defaultFolder();

    using Result = LinkIdentityResult;
    static Result loadOrCreate(const QString& folder);

    const QByteArray& certificatePem() const { return m_certificatePem; }
    const QByteArray& privateKeyPem() const { return m_privateKeyPem; }
    const QByteArray& fingerprint() const { return m_fingerprint; } // 32 bytes
    QSslCertificate certificate() const;
    QSslKey privateKey() const;

private:
    QByteArray m_certificatePem;
    QByteArray m_privateKeyPem;
    QByteArray m_fingerprint;
};

struct LinkIdentityResult {
    std::optional<LinkIdentity> identity;
    QString error;        // when there is no identity: why, in words for an error box
    bool created = false; // a new key was made this time
};

// SHA-256 of a certificate's DER, as peers compare it.
QByteArray certificateFingerprint(const QSslCertificate& certificate);
