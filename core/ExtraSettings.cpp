/*
 * Reads and writes the [extra] section of the settings file one key at a time, and turns its text
 * values into typed fields that fall back to the ExtraSettings defaults. Reading goes through
 * ProfileFile and each written key goes through profileWriteString. The helpers turn the user's
 * address text into a list without duplicates and back into one value that fits, merge the
 * broadcast address with the extra ones, and pick the download folder. Reading starts from a
 * default-constructed ExtraSettings and passes each field's current value as the fallback, so a
 * missing or malformed key leaves exactly that default.
 */
#include "core/ExtraSettings.h"

#include "core/ProfileFile.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace {

// Key names within [extra]. The reader and both writers use these same constants, so a key that is
// read is the key that is written.
const QByteArray kNotifyKey = QByteArrayLiteral("notify");
const QByteArray kAddressesKey = QByteArrayLiteral("addresses");
const QByteArray kHistoryKey = QByteArrayLiteral("history");
const QByteArray kPoolLinesKey = QByteArrayLiteral("poollines");
const QByteArray kHideTextKey = QByteArrayLiteral("hidetext");
const QByteArray kTrayToldKey = QByteArrayLiteral("traytold");
const QByteArray kLinkKey = QByteArrayLiteral("link");
const QByteArray kLinkPortKey = QByteArrayLiteral("linkport");
const QByteArray kDownloadsKey = QByteArrayLiteral("downloads");
const QByteArray kAcceptVerifiedKey = QByteArrayLiteral("acceptverified");

// A whole decimal number within [low, high], else the fallback: a typo
// must not turn a count or a port into something else.
int numberInRange(const QByteArray& value, int low, int high, int fallback)
{
    bool number = false;
    // trimmed() lets " 8080 " through as 8080. A link port of "80" is below kLinkPortMin and gives
    // the fallback, and so does "1e3", which toInt does not accept.
    const int n = value.trimmed().toInt(&number);
    return number && n >= low && n <= high ? n : fallback;
}

QByteArray flag(bool on)
{
    // The form written for every boolean key.
    return on ? QByteArrayLiteral("1") : QByteArrayLiteral("0");
}

bool isSeparator(char c)
{
    // Any run of these four characters separates two addresses; see parseAddressList.
    return c == ' ' || c == '\t' || c == ',' || c == ';';
}

} // namespace

ExtraSettings readExtraSettings(const ProfileFile& profile)
{
    ExtraSettings settings;
    settings.desktopNotifications = profileBool(profile.readString(kExtraSection, kNotifyKey, QByteArray()),
                                                settings.desktopNotifications);
    // The raw value goes through parseAddressList, so duplicates and stray separators in a
    // hand-edited line are gone after reading.
    settings.extraAddresses = parseAddressList(profile.readString(kExtraSection, kAddressesKey, QByteArray()));
    // Anything but an integer (an empty value too) leaves the history off.
    settings.chatHistory = profileBool(profile.readString(kExtraSection, kHistoryKey, QByteArray()),
                                       settings.chatHistory);
    // Out of range or not a number: the default, so a typo cannot make the
    // pool keep nothing or grow without bound.
    settings.poolLines = numberInRange(profile.readString(kExtraSection, kPoolLinesKey, QByteArray()),
                                       ExtraSettings::kPoolLinesMin, ExtraSettings::kPoolLinesMax, settings.poolLines);
    settings.hideMailText = profileBool(profile.readString(kExtraSection, kHideTextKey, QByteArray()),
                                        settings.hideMailText);
    settings.trayTold = profileBool(profile.readString(kExtraSection, kTrayToldKey, QByteArray()), settings.trayTold);
    settings.link = profileBool(profile.readString(kExtraSection, kLinkKey, QByteArray()), settings.link);
    // For example 70000 or 80 both give kLinkPortDefault.
    settings.linkPort = numberInRange(profile.readString(kExtraSection, kLinkPortKey, QByteArray()),
                                      ExtraSettings::kLinkPortMin, ExtraSettings::kLinkPortMax, settings.linkPort);
    // A folder is the file system's bytes, not the program's 8-bit text.
    settings.downloadFolder = QFile::decodeName(profile.readString(kExtraSection, kDownloadsKey, QByteArray()));
    settings.acceptVerified = profileBool(profile.readString(kExtraSection, kAcceptVerifiedKey, QByteArray()),
                                          settings.acceptVerified);
    return settings;
}

ExtraSettings readExtraSettings(const QString& path)
{
    return readExtraSettings(ProfileFile::load(path));
}

bool writeExtraSettings(const QString& path, const ExtraSettings& settings)
{
    // Each call rewrites the file for one key, and the && chain runs them in this order and
    // returns at the first false. Booleans go out as flag()'s "1" or "0", and the folder goes
    // through encodeName, the counterpart of decodeName on reading.
    return profileWriteString(path, kExtraSection, kNotifyKey, flag(settings.desktopNotifications))
        && profileWriteString(path, kExtraSection, kAddressesKey, addressListText(settings.extraAddresses))
        && profileWriteString(path, kExtraSection, kHistoryKey, flag(settings.chatHistory))
        && profileWriteString(path, kExtraSection, kPoolLinesKey, QByteArray::number(settings.poolLines))
        && profileWriteString(path, kExtraSection, kHideTextKey, flag(settings.hideMailText))
        && profileWriteString(path, kExtraSection, kDownloadsKey, QFile::encodeName(settings.downloadFolder))
        && profileWriteString(path, kExtraSection, kAcceptVerifiedKey, flag(settings.acceptVerified));
}

QString defaultDownloadFolder()
{
    // writableLocation can be empty when the platform knows no download folder; then the home
    // directory's Downloads is used. Either way the result ends in /Kestro, e.g.
    // /home/u/Downloads/Kestro.
    QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (downloads.isEmpty())
        downloads = QDir::homePath() + QStringLiteral("/Downloads");
    return downloads + QStringLiteral("/Kestro");
}

QString downloadFolderOf(const ExtraSettings& settings)
{
    // A relative folder would depend on where the program was started.
    if (settings.downloadFolder.isEmpty() || !QDir::isAbsolutePath(settings.downloadFolder))
        return defaultDownloadFolder();
    // cleanPath drops doubled and trailing slashes and "." parts, so "/data//in/./" becomes
    // "/data/in".
    return QDir::cleanPath(settings.downloadFolder);
}

bool writeTrayTold(const QString& path)
{
    return profileWriteString(path, kExtraSection, kTrayToldKey, flag(true));
}

QList<QByteArray> parseAddressList(const QByteArray& text)
{
    QList<QByteArray> addresses;
    qsizetype i = 0;
    // Each pass skips a run of separators, then takes the run of other bytes up to the next
    // separator. For "a, b;;a " the passes give "a", then "b", then "a" (dropped as already held),
    // then an empty slice after the trailing space (skipped), so the result is [a, b].
    while (i < text.size()) {
        while (i < text.size() && isSeparator(text[i]))
            ++i;
        const qsizetype start = i;
        while (i < text.size() && !isSeparator(text[i]))
            ++i;
        const QByteArray address = text.sliced(start, i - start);
        if (!address.isEmpty() && !addresses.contains(address))
            addresses.append(address);
    }
    return addresses;
}

QByteArray addressListText(const QList<QByteArray>& addresses)
{
    QByteArray text;
    for (const QByteArray& address : addresses) {
        // The length the value would have with this address: one separating space unless it is the
        // first. Text "a" plus "bb" gives 1 + 1 + 2 = 4. The loop stops at the first address that
        // does not fit, so later, shorter ones are left off too, and what is kept is a prefix of
        // the given order.
        const qsizetype grown = text.size() + (text.isEmpty() ? 0 : 1) + address.size();
        if (grown > kProfileValueMax)
            break;
        if (!text.isEmpty())
            text += ' ';
        text += address;
    }
    return text;
}

QList<QByteArray> broadcastTargets(const QByteArray& broadcast, const QList<QByteArray>& extras)
{
    // The broadcast address always comes first, even when extras is empty; an extra equal to it or
    // to an earlier extra is dropped.
    QList<QByteArray> targets{broadcast};
    for (const QByteArray& address : extras)
        if (!targets.contains(address))
            targets.append(address);
    return targets;
}

QList<QByteArray> addedAddresses(const QList<QByteArray>& before, const QList<QByteArray>& now)
{
    QList<QByteArray> added;
    // An exact byte comparison, so the same host written two different ways counts as added.
    for (const QByteArray& address : now)
        if (!before.contains(address))
            added.append(address);
    return added;
}
