#pragma once

#include "core/Notices.h"

#include <QString>

#include <functional>
#include <vector>

namespace testsupport {

// Notices are global: a test that looks at them installs this recorder for
// its lifetime, and the previous seam comes back afterwards. Each kind is
// recorded by itself, and all of them in order in `events` ("notice: T",
// "error: T", "beep"), each followed by what `tag` adds at that moment.
class NoticeRecorder {
public:
    NoticeRecorder()
        : m_saved(notices())
    {
        notices().showMessage = [this](const QString& text) {
            messages.push_back(text);
            record(QStringLiteral("notice: ") + text);
        };
        notices().showError = [this](const QString& text) {
            errorBoxes.push_back(text);
            record(QStringLiteral("error: ") + text);
        };
        notices().beep = [this] {
            ++beeps;
            record(QStringLiteral("beep"));
        };
    }
    ~NoticeRecorder() { notices() = m_saved; }
    NoticeRecorder(const NoticeRecorder&) = delete;
    NoticeRecorder& operator=(const NoticeRecorder&) = delete;

    void clear()
    {
        messages.clear();
        errorBoxes.clear();
        events.clear();
        beeps = 0;
    }

    std::vector<QString> messages;
    std::vector<QString> errorBoxes;
    std::vector<QString> events;
    int beeps = 0;
    std::function<QString()> tag;

private:
    void record(const QString& event) { events.push_back(tag ? event + tag() : event); }

    Notices m_saved;
};

} // namespace testsupport
