#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtGlobal>

namespace testsupport {

// Points XDG_CONFIG_HOME (where Kestro.ini is looked for) at a folder of the
// test, and puts the variable back as it was, set or unset, afterwards.
class ScopedConfigHome {
public:
    explicit ScopedConfigHome(const QString& folder)
        : m_wasSet(qEnvironmentVariableIsSet("XDG_CONFIG_HOME"))
        , m_saved(qgetenv("XDG_CONFIG_HOME"))
    {
        pointAt(folder);
    }
    ~ScopedConfigHome()
    {
        if (m_wasSet)
            qputenv("XDG_CONFIG_HOME", m_saved);
        else
            qunsetenv("XDG_CONFIG_HOME");
    }
    ScopedConfigHome(const ScopedConfigHome&) = delete;
    ScopedConfigHome& operator=(const ScopedConfigHome&) = delete;

    static void pointAt(const QString& folder) { qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder)); }

private:
    bool m_wasSet;
    QByteArray m_saved;
};

} // namespace testsupport
