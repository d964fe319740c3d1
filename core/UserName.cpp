/*
 * Turns account data into a name: the first comma field, with & replaced by the login, bytes below
 * 0x20 removed, the login when the name is blank. For example, "& Smith,Room 4" with login "ann"
 * gives "Ann Smith".
 */
#include "core/UserName.h"

#include "core/TextCodec.h"

#include <algorithm>

QByteArray proposedName(const QByteArray& gecos, const QByteArray& login, qsizetype maxBytes)
{
    QByteArray name = gecos.left(gecos.indexOf(',') < 0 ? gecos.size() : gecos.indexOf(',')).trimmed();
    if (name.contains('&') && !login.isEmpty()) {
        QByteArray capitalised = login;
        if (capitalised[0] >= 'a' && capitalised[0] <= 'z')
            capitalised[0] = static_cast<char>(capitalised[0] - 'a' + 'A');
        name.replace('&', capitalised);
    }
    // Control characters have no place in a name others see.
    name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return static_cast<uchar>(c) < 0x20; }),
               name.end());
    if (name.trimmed().isEmpty())
        name = login;
    return name.left(characterPrefixLength(name, maxBytes));
}
