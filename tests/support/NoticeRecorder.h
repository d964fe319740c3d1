#pragma once

#include "core/Notices.h"

#include <QString>
#include <QStringList>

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
        notices().ask = [this](const QString& text, const QStringList& captions, std::function<void(int)> answered) {
            questions.push_back(text);
            record(QStringLiteral("question: ") + text);
            const int index = answer.isEmpty() ? -1 : static_cast<int>(captions.indexOf(answer));
            if (index >= 0) {
                answered(index);
                return;
            }
            pendingAnswer = std::move(answered); // an unknown answer: left open
            pendingCaptions = captions;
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
        questions.clear();
        beeps = 0;
    }

    std::vector<QString> messages;
    std::vector<QString> errorBoxes;
    std::vector<QString> events;
    int beeps = 0;
    std::function<QString()> tag;
    // Questions asked; each is answered at once with the caption in `answer`
    // when it has one, else left open in pendingAnswer.
    std::vector<QString> questions;
    QString answer;
    std::function<void(int)> pendingAnswer;
    QStringList pendingCaptions;

private:
    void record(const QString& event) { events.push_back(tag ? event + tag() : event); }

    Notices m_saved;
};

} // namespace testsupport
