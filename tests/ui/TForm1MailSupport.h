#pragma once

// For the main window's mail tests: the per-user data folder (where a
// refused mailbox's mail and the recovery file go) in a folder of the test.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtGlobal>

namespace form1test {

// Points XDG_DATA_HOME at a folder of the test, and puts the variable back
// as it was, set or unset, afterwards.
class ScopedDataHome {
public:
    explicit ScopedDataHome(const QString& folder)
        : m_wasSet(qEnvironmentVariableIsSet("XDG_DATA_HOME"))
        , m_saved(qgetenv("XDG_DATA_HOME"))
    {
        qputenv("XDG_DATA_HOME", QFile::encodeName(folder));
    }
    ~ScopedDataHome()
    {
        if (m_wasSet)
            qputenv("XDG_DATA_HOME", m_saved);
        else
            qunsetenv("XDG_DATA_HOME");
    }
    ScopedDataHome(const ScopedDataHome&) = delete;
    ScopedDataHome& operator=(const ScopedDataHome&) = delete;

private:
    bool m_wasSet;
    QByteArray m_saved;
};

} // namespace form1test
