#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

class ProfileFile;

// Settings beyond the three of [main]: a section of their own, [extra], in
// the same settings file. Writing them changes only their own lines, so
// [main] and anything else in the file stay byte for byte as they were.
//
//   [extra]
//   notify=1                     desktop notification for new mail
//   addresses=10.1.2.255 vpn-gw  more destinations of every broadcast
//   history=0                    keep the chat in dated files
//   poollines=10000              chat lines the pool keeps (the history keeps all)
//   hidetext=0                   the notification leaves the mail's text out
//   traytold=0                   the user was told once where closing the window puts Kestro
//   link=1                       the Kestro link to other Kestro computers (0: the base protocol only)
//   linkport=26260               the TCP port the link listens on
//   downloads=                   where received files go (empty: "Kestro" in the user's download folder)
//   acceptverified=0             files from computers whose key is verified are taken without asking
struct ExtraSettings {
    static constexpr int kPoolLinesDefault = 10000;
    static constexpr int kPoolLinesMin = 100;
    static constexpr int kPoolLinesMax = 1000000;
    static constexpr int kLinkPortDefault = 26260;
    // Unprivileged ports only: the link never needs the capability port 260 does.
    static constexpr int kLinkPortMin = 1024;
    static constexpr int kLinkPortMax = 65535;

    bool desktopNotifications = true;
    QList<QByteArray> extraAddresses;
    bool chatHistory = false;
    int poolLines = kPoolLinesDefault;
    bool hideMailText = false;
    bool trayTold = false;
    bool link = true;
    int linkPort = kLinkPortDefault;
    QString downloadFolder{}; // empty: defaultDownloadFolder()
    bool acceptVerified = false;

    bool operator==(const ExtraSettings&) const = default;
};

inline constexpr char kExtraSection[] = "extra";

// Missing (or refused) file, section or keys give the defaults above.
ExtraSettings readExtraSettings(const ProfileFile& profile);
ExtraSettings readExtraSettings(const QString& path);
// False at the first key that cannot be written (the keys after it stay
// as they were); a refused file is never written. trayTold is the
// program's own record, not a setting: only writeTrayTold writes it. link
// and linkport are the user's own lines, read at start; never written.
bool writeExtraSettings(const QString& path, const ExtraSettings& settings);
// Writes traytold=1 alone, leaving every other line as it is.
bool writeTrayTold(const QString& path);

// $XDG_DOWNLOAD_DIR/Kestro (the desktop's download folder, else
// ~/Downloads): where received files go unless the user chose a folder.
QString defaultDownloadFolder();
// The folder the settings name: the user's, when it is an absolute path,
// else the default.
QString downloadFolderOf(const ExtraSettings& settings);

// Addresses as the user writes them: separated by spaces, tabs, commas or
// semicolons; each kept once, in order.
QList<QByteArray> parseAddressList(const QByteArray& text);
// The list as one value, separated by single spaces. Whole addresses are
// left off at the end when the value would be longer than a settings value
// can be read back (1023 bytes), so what is written is what is read.
QByteArray addressListText(const QList<QByteArray>& addresses);

// Where a broadcast goes: the broadcast address, then every extra address
// that differs from it, each once (the same text twice would deliver every
// datagram twice).
QList<QByteArray> broadcastTargets(const QByteArray& broadcast, const QList<QByteArray>& extras);

// Addresses in now that were not in before, in the order of now.
QList<QByteArray> addedAddresses(const QList<QByteArray>& before, const QList<QByteArray>& now);
