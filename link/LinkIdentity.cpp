/*
 * Loads the link's long-lived identity, an ECDSA P-256 key and a self-signed certificate, from two
 * PEM files in a private folder, and makes and writes either one when it is missing. loadOrCreate
 * runs the steps in order: the folder is made and its group and other permission bits are removed,
 * the key is read or generated and written atomically, and the certificate is read and matched
 * against the key or made anew. The result holds both re-encoded as PEM, plus the certificate's
 * SHA-256 fingerprint; any failure yields only an error message naming the file.
 */
#include "link/LinkIdentity.h"

#include "core/AtomicFile.h"
#include "core/OwnFile.h"
#include "link/OpenSslHandles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <array>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

using namespace linkssl;

namespace {

// Both PEM files are small; anything over 64 KiB is refused before it is read.
constexpr qint64 kMaxPemSize = qint64{64} * 1024;
const char* const kKeyFile = "key.pem";
const char* const kCertificateFile = "certificate.pem";

// Never let OpenSSL ask on a terminal for the pass phrase of a key.
int noPassphrase(char*, int, int, void*)
{
    // Returning -1 makes reading an encrypted key fail, so parseKey returns null instead of
    // waiting for input.
    return -1;
}

struct Loaded {
    std::optional<QByteArray> bytes;
    QString error;
};

// A file of ours; a key must also be unreadable to others.
Loaded loadOwn(const QString& path, bool secret)
{
    Loaded loaded;
    OwnFileResult opened = openOwnFile(path, OwnOpen::Read, true);
    if (!opened.fd.ok()) {
        loaded.error = refusalReason(opened.refusal, opened.error);
        // A missing file is not an error: the result has neither bytes nor an error, and
        // loadOrCreate then makes the file.
        if (opened.refusal == FileRefusal::Missing)
            loaded.error.clear();
        return loaded;
    }
    struct stat st = {};
    // The mode is taken from the descriptor already opened, so the check applies to the very file
    // that is read.
    if (::fstat(opened.fd.get(), &st) != 0) {
        loaded.error = refusalReason(FileRefusal::Failed, errno);
        return loaded;
    }
    // Any group or other bit (mode & 077) refuses the key: 0600 passes, 0640 does not.
    if (secret && (st.st_mode & 077) != 0) {
        loaded.error = QStringLiteral("other users may read it");
        return loaded;
    }
    if (opened.size > kMaxPemSize) {
        loaded.error = refusalReason(FileRefusal::TooLarge);
        return loaded;
    }
    QByteArray bytes(static_cast<qsizetype>(opened.size), '\0');
    qsizetype filled = 0;
    while (filled < bytes.size()) {
        // Reads until the size found at open time is filled; EINTR retries, and a file that ends
        // early (read gives 0) is reported as EIO.
        const ssize_t n = ::read(opened.fd.get(), bytes.data() + filled, static_cast<size_t>(bytes.size() - filled));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            loaded.error = refusalReason(FileRefusal::Failed, n < 0 ? errno : EIO);
            return loaded;
        }
        filled += n;
    }
    loaded.bytes = std::move(bytes);
    return loaded;
}

Pkey parseKey(const QByteArray& pem)
{
    Bio bio = readBio(pem);
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    // Only an EC key on the P-256 curve (OpenSSL's group name prime256v1) is accepted; any other
    // key type or curve yields null.
    if (!key || !EVP_PKEY_is_a(key.get(), "EC"))
        return nullptr;
    std::array<char, 64> group{};
    if (EVP_PKEY_get_group_name(key.get(), group.data(), group.size(), nullptr) != 1
        || qstrcmp(group.data(), "prime256v1") != 0)
        return nullptr;
    return key;
}

X509Ptr parseCertificate(const QByteArray& pem)
{
    Bio bio = readBio(pem);
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
}

Pkey makeKey()
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    // The chain stops at the first call that fails, and null is returned without a key.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256") != 1
        || EVP_PKEY_keygen(ctx.get(), &key) != 1)
        return nullptr;
    return Pkey(key);
}

bool addExtension(X509* certificate, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Subject and issuer are the same certificate because it signs itself; no configuration
    // database is used.
    X509V3_set_ctx(&ctx, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (extension == nullptr)
        return false;
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    // X509_add_ext stores its own copy, so the extension made here is freed either way.
    X509_EXTENSION_free(extension);
    return added;
}

// Self-signed, for as long as the key is kept: peers check the fingerprint,
// never a chain or a date.
X509Ptr makeCertificate(EVP_PKEY* key)
{
    X509Ptr certificate(X509_new());
    std::array<unsigned char, 16> serial{};
    if (!certificate || RAND_bytes(serial.data(), serial.size()) != 1)
        return nullptr;
    // The serial is read as a big-endian number: clearing the top bit keeps it positive, and
    // setting the next bit keeps the first byte non-zero, so it always takes all 16 bytes.
    serial[0] &= 0x7F; // positive
    serial[0] |= 0x40; // and no shorter than its 16 bytes
    Bignum number(BN_bin2bn(serial.data(), serial.size(), nullptr));
    X509_NAME* name = X509_get_subject_name(certificate.get());
    const auto* cn = reinterpret_cast<const unsigned char*>("Kestro link");
    // Every step must succeed or no certificate is returned; the start time is set 24 hours before
    // now, the issuer is the subject's own name, and it is signed with SHA-256 by its own key.
    if (!number || X509_set_version(certificate.get(), X509_VERSION_3) != 1
        || BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get())) == nullptr
        || X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24L * 3600) == nullptr
        || ASN1_TIME_set_string(X509_getm_notAfter(certificate.get()), "99991231235959Z") != 1
        || X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) != 1
        || X509_set_issuer_name(certificate.get(), name) != 1 || X509_set_pubkey(certificate.get(), key) != 1
        || !addExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE")
        || X509_sign(certificate.get(), key, EVP_sha256()) <= 0)
        return nullptr;
    return certificate;
}

QByteArray keyPem(EVP_PKEY* key)
{
    Bio bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is written unencrypted; an empty result counts as failure for
    // callers.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    return bioBytes(bio.get());
}

QByteArray certificatePemOf(X509* certificate)
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1)
        return {};
    return bioBytes(bio.get());
}

QString failure(const QString& path, const QString& reason)
{
    return QStringLiteral("The link identity %1 cannot be used: %2").arg(QDir::toNativeSeparators(path), reason);
}

} // namespace

QString LinkIdentity::defaultFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/kestro/link");
}

QByteArray certificateFingerprint(const QSslCertificate& certificate)
{
    // Empty for a null certificate, so it can never equal a 32-byte SHA-256 digest.
    return certificate.isNull() ? QByteArray() : certificate.digest(QCryptographicHash::Sha256);
}

QSslCertificate LinkIdentity::certificate() const
{
    return QSslCertificate(m_certificatePem, QSsl::Pem);
}

QSslKey LinkIdentity::privateKey() const
{
    // Read as an EC private key, which is the only kind parseKey lets through.
    return QSslKey(m_privateKeyPem, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
}

LinkIdentity::Result LinkIdentity::loadOrCreate(const QString& folder)
{
    Result result;
    const QString keyPath = QDir(folder).filePath(QLatin1String(kKeyFile));
    const QString certificatePath = QDir(folder).filePath(QLatin1String(kCertificateFile));
    // The folder must be one of this user's before any file in it is read or written.
    if (!makeOwnFolder(folder)) {
        result.error = failure(folder, QStringLiteral("it is not a folder of this user"));
        return result;
    }
    const QByteArray nativeFolder = QFile::encodeName(folder);
    struct stat st = {};
    // lstat reports on the path itself rather than a link's target; a folder that others may enter
    // or read is narrowed to kPrivateFolderMode, and the errno of whichever call failed is
    // reported.
    if (::lstat(nativeFolder.constData(), &st) != 0
        || ((st.st_mode & 077) != 0 && ::chmod(nativeFolder.constData(), kPrivateFolderMode) != 0)) {
        result.error = failure(folder, refusalReason(FileRefusal::Failed, errno));
        return result;
    }

    const Loaded keyFile = loadOwn(keyPath, true);
    if (!keyFile.error.isEmpty()) {
        result.error = failure(keyPath, keyFile.error);
        return result;
    }
    Pkey key;
    if (keyFile.bytes) {
        key = parseKey(*keyFile.bytes);
        if (!key) {
            result.error = failure(keyPath, QStringLiteral("it is not an ECDSA P-256 private key"));
            return result;
        }
    } else {
        // Only a missing key file gets here; a key file that exists but does not parse is an error
        // above and is never replaced.
        key = makeKey();
        const QByteArray pem = key ? keyPem(key.get()) : QByteArray();
        if (pem.isEmpty()) {
            result.error = failure(keyPath, QStringLiteral("no key could be made"));
            return result;
        }
        if (writeFileAtomically(keyPath, pem) != AtomicWriteResult::Ok) {
            result.error = failure(keyPath, QStringLiteral("it cannot be written"));
            return result;
        }
        result.created = true;
    }

    // A new key gets a new certificate; a kept key keeps its certificate,
    // or gets one when it has none yet (the first start stopped in between).
    X509Ptr certificate;
    // After a new key is made, any existing certificate file is skipped and overwritten, since it
    // cannot belong to that key.
    if (!result.created) {
        const Loaded certificateFile = loadOwn(certificatePath, false);
        if (!certificateFile.error.isEmpty()) {
            result.error = failure(certificatePath, certificateFile.error);
            return result;
        }
        if (certificateFile.bytes) {
            certificate = parseCertificate(*certificateFile.bytes);
            if (!certificate) {
                result.error = failure(certificatePath, QStringLiteral("it is not a certificate"));
                return result;
            }
            // A certificate whose public key is not this private key's is refused, not replaced.
            if (X509_check_private_key(certificate.get(), key.get()) != 1) {
                result.error = failure(certificatePath, QStringLiteral("it does not belong to the key beside it"));
                return result;
            }
        }
    }
    if (!certificate) {
        certificate = makeCertificate(key.get());
        const QByteArray pem = certificate ? certificatePemOf(certificate.get()) : QByteArray();
        if (pem.isEmpty() || writeFileAtomically(certificatePath, pem) != AtomicWriteResult::Ok) {
            result.error = failure(certificatePath, QStringLiteral("it cannot be written"));
            return result;
        }
    }

    LinkIdentity identity;
    // The PEM held is encoded again from the parsed objects, not copied from the files' bytes.
    identity.m_privateKeyPem = keyPem(key.get());
    identity.m_certificatePem = certificatePemOf(certificate.get());
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (identity.m_privateKeyPem.isEmpty() || identity.m_certificatePem.isEmpty()
        || X509_digest(certificate.get(), EVP_sha256(), digest.data(), &length) != 1 || length != 32) {
        result.error = failure(folder, QStringLiteral("the key cannot be read back"));
        return result;
    }
    identity.m_fingerprint = QByteArray(reinterpret_cast<const char*>(digest.data()), static_cast<qsizetype>(length));
    result.identity = std::move(identity);
    return result;
}
