#include "link/LinkIdentity.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

unsigned modeOf(const QString& path)
{
    struct stat st = {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString& path, const QByteArray& bytes, unsigned mode = 0600)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size()
        && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

} // namespace

TEST(LinkIdentity, IsMadeOnceThenLoadedTheSame)
{
    QTemporaryDir home;
    const QString folder = home.filePath(QStringLiteral("kestro/link"));
    const auto made = LinkIdentity::loadOrCreate(folder);
    ASSERT_TRUE(made.identity.has_value()) << made.error.toStdString();
    EXPECT_TRUE(made.created);
    EXPECT_EQ(0700u, modeOf(folder));
    EXPECT_EQ(0600u, modeOf(folder + QStringLiteral("/key.pem")));
    EXPECT_EQ(0600u, modeOf(folder + QStringLiteral("/certificate.pem")));

    // The fingerprint is the SHA-256 of the certificate's DER, and the pair
    // is what Qt's TLS layer takes.
    const QSslCertificate certificate = made.identity->certificate();
    ASSERT_FALSE(certificate.isNull());
    EXPECT_EQ(QCryptographicHash::hash(certificate.toDer(), QCryptographicHash::Sha256), made.identity->fingerprint());
    EXPECT_EQ(certificateFingerprint(certificate), made.identity->fingerprint());
    const QSslKey key = made.identity->privateKey();
    EXPECT_FALSE(key.isNull());
    EXPECT_EQ(QSsl::Ec, key.algorithm());
    EXPECT_EQ(256, key.length());
    EXPECT_TRUE(certificate.isSelfSigned());

    const QByteArray keyBytes = readAll(folder + QStringLiteral("/key.pem"));
    const auto loaded = LinkIdentity::loadOrCreate(folder);
    ASSERT_TRUE(loaded.identity.has_value()) << loaded.error.toStdString();
    EXPECT_FALSE(loaded.created);
    EXPECT_EQ(made.identity->fingerprint(), loaded.identity->fingerprint());
    EXPECT_EQ(made.identity->certificatePem(), loaded.identity->certificatePem());
    EXPECT_EQ(keyBytes, readAll(folder + QStringLiteral("/key.pem")));

    // Another user's folder gets an identity of its own.
    QTemporaryDir other;
    const auto second = LinkIdentity::loadOrCreate(other.path());
    ASSERT_TRUE(second.identity.has_value());
    EXPECT_NE(made.identity->fingerprint(), second.identity->fingerprint());
}

TEST(LinkIdentity, AKeyWithoutCertificateKeepsTheKey)
{
    QTemporaryDir folder;
    const auto made = LinkIdentity::loadOrCreate(folder.path());
    ASSERT_TRUE(made.identity.has_value());
    ASSERT_TRUE(QFile::remove(folder.filePath(QStringLiteral("certificate.pem"))));
    const auto again = LinkIdentity::loadOrCreate(folder.path());
    ASSERT_TRUE(again.identity.has_value()) << again.error.toStdString();
    EXPECT_FALSE(again.created);
    EXPECT_EQ(made.identity->privateKey().toPem(), again.identity->privateKey().toPem());
}

TEST(LinkIdentity, AFolderOpenToOthersIsClosed)
{
    QTemporaryDir folder;
    ASSERT_EQ(0, ::chmod(QFile::encodeName(folder.path()).constData(), 0755));
    ASSERT_TRUE(LinkIdentity::loadOrCreate(folder.path()).identity.has_value());
    EXPECT_EQ(0700u, modeOf(folder.path()));
}

TEST(LinkIdentity, PlantedOrForeignFilesAreRefusedAndLeftAsTheyAre)
{
    QTemporaryDir spare;
    const auto donor = LinkIdentity::loadOrCreate(spare.path());
    ASSERT_TRUE(donor.identity.has_value());
    const QString donorKey = spare.filePath(QStringLiteral("key.pem"));

    enum class Plant { LinkToKey, OthersKey, ReadableKey, FolderAsKey, GarbageKey, RsaKey, KeyOfAnotherCertificate };
    struct Case {
        const char* name;
        Plant plant;
        bool rootOnly = false;
    };
    const Case cases[] = {
        {"a link to a valid key", Plant::LinkToKey},
        {"another user's key", Plant::OthersKey, true},
        {"a key others may read", Plant::ReadableKey},
        {"a folder named like the key", Plant::FolderAsKey},
        {"a key file of garbage", Plant::GarbageKey},
        {"an RSA key", Plant::RsaKey},
        {"a key the certificate does not belong to", Plant::KeyOfAnotherCertificate},
    };
    // Made with the openssl tool, not with the code under test.
    const QByteArray rsaKey = [] {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("rsa.pem"));
        const QByteArray command = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out '"
            + QFile::encodeName(path) + "' 2>/dev/null";
        return std::system(command.constData()) == 0 ? readAll(path) : QByteArray();
    }();
    ASSERT_FALSE(rsaKey.isEmpty());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rootOnly && ::geteuid() != 0)
            continue;
        QTemporaryDir folder;
        const QString key = folder.filePath(QStringLiteral("key.pem"));
        const QByteArray keyPath = QFile::encodeName(key);
        switch (c.plant) {
        case Plant::LinkToKey: ASSERT_TRUE(QFile::link(donorKey, key)); break;
        case Plant::OthersKey:
            ASSERT_TRUE(writeAll(key, readAll(donorKey)));
            ASSERT_EQ(0, ::chown(keyPath.constData(), 65534, 65534));
            break;
        case Plant::ReadableKey: ASSERT_TRUE(writeAll(key, readAll(donorKey), 0644)); break;
        case Plant::FolderAsKey: ASSERT_TRUE(QDir().mkdir(key)); break;
        case Plant::GarbageKey: ASSERT_TRUE(writeAll(key, "-----BEGIN PRIVATE KEY-----\nxyz\n")); break;
        case Plant::RsaKey: ASSERT_TRUE(writeAll(key, rsaKey)); break;
        case Plant::KeyOfAnotherCertificate: {
            ASSERT_TRUE(LinkIdentity::loadOrCreate(folder.path()).identity.has_value());
            ASSERT_TRUE(QFile::remove(key));
            ASSERT_TRUE(writeAll(key, readAll(donorKey)));
            break;
        }
        }
        struct stat before = {};
        ASSERT_EQ(0, ::lstat(keyPath.constData(), &before));
        const QByteArray certificateBefore = readAll(folder.filePath(QStringLiteral("certificate.pem")));

        const auto result = LinkIdentity::loadOrCreate(folder.path());
        EXPECT_FALSE(result.identity.has_value());
        EXPECT_FALSE(result.error.isEmpty());

        struct stat after = {};
        ASSERT_EQ(0, ::lstat(keyPath.constData(), &after));
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_mode, after.st_mode);
        EXPECT_EQ(certificateBefore, readAll(folder.filePath(QStringLiteral("certificate.pem"))));
    }
}

TEST(LinkIdentity, AFolderThatIsALinkIsRefused)
{
    QTemporaryDir base;
    const QString real = base.filePath(QStringLiteral("real"));
    const QString linked = base.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QDir().mkdir(real));
    ASSERT_TRUE(QFile::link(real, linked));
    const auto result = LinkIdentity::loadOrCreate(linked);
    EXPECT_FALSE(result.identity.has_value());
    EXPECT_TRUE(QDir(real).isEmpty());
}
