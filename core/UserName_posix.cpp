/*
 * Looks up the current user's password entry and hands its GECOS and login to proposedName.
 */
#include "core/UserName.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

QByteArray accountName(qsizetype maxBytes)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it knows no limit; 16384 bytes is used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // Both a lookup error and a missing entry give an empty name.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return QByteArray();
    return proposedName(QByteArray(found->pw_gecos ? found->pw_gecos : ""),
                        QByteArray(found->pw_name ? found->pw_name : ""), maxBytes);
}
