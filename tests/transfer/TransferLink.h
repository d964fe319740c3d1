#pragma once

#include "transfer/TransferReceiver.h"
#include "transfer/TransferSender.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>

// Two ends of a transfer wired back to back in memory: what one sends is
// queued and handed to the other from the event loop, as a link would. The
// sender is told of each DATA written out; nothing reaches the receiver
// while it asks the link to wait. cut() drops everything, as a dead
// connection would.
class TransferLink {
public:
    struct Message {
        TransferMessageType type;
        QByteArray payload;
    };

    void attach(TransferSender* sender, TransferReceiver* receiver)
    {
        m_sender = sender;
        m_receiver = receiver;
        m_toReceiver.clear();
        m_toSender.clear();
        m_cut = false;
        QObject::connect(sender, &TransferSender::send, sender, [this](TransferMessageType type, const QByteArray& p) {
            if (m_cut)
                return;
            m_toReceiver.push_back({type, p});
            m_queuedBytes += p.size();
            m_peakQueued = std::max(m_peakQueued, m_queuedBytes);
        });
        QObject::connect(receiver, &TransferReceiver::send, receiver,
                         [this](TransferMessageType type, const QByteArray& p) {
                             if (!m_cut)
                                 m_toSender.push_back({type, p});
                         });
    }

    // Hands over what is queued; true when something moved.
    bool deliver()
    {
        bool moved = false;
        while (!m_cut && !m_toSender.empty()) {
            const Message m = std::move(m_toSender.front());
            m_toSender.pop_front();
            sentBack.push_back(m);
            m_sender->receive(m.type, m.payload);
            moved = true;
        }
        while (!m_cut && !paused && !m_toReceiver.empty() && !m_receiver->isBusy()) {
            const Message m = std::move(m_toReceiver.front());
            m_toReceiver.pop_front();
            m_queuedBytes -= m.payload.size();
            if (m.type == TransferMessageType::Data)
                dataBytes += m.payload.size() - kDataHeaderSize;
            m_receiver->receive(m.type, m.payload);
            if (m_sender != nullptr)
                m_sender->linkWrote(m.payload.size());
            moved = true;
            if (afterDelivery && afterDelivery())
                paused = true;
        }
        return moved;
    }

    void cut()
    {
        m_cut = true;
        m_toReceiver.clear();
        m_toSender.clear();
        m_queuedBytes = 0;
    }
    bool isCut() const { return m_cut; }

    // Runs the event loop and the link until done() or the time is up (a
    // limit against a hang, not a measure).
    bool runUntil(const std::function<bool()>& done, int limitMs = 120000)
    {
        QTimer wake;
        wake.start(5);
        QElapsedTimer clock;
        clock.start();
        while (!done()) {
            if (clock.elapsed() > limitMs)
                return false;
            if (!deliver())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            QCoreApplication::processEvents();
        }
        return true;
    }

    qint64 peakQueued() const { return m_peakQueued; }

    qint64 dataBytes = 0;                // DATA bytes handed to the receiver
    std::deque<Message> sentBack;        // what the receiver said
    std::function<bool()> afterDelivery; // true: stop delivering to the receiver
    bool paused = false;

private:
    TransferSender* m_sender = nullptr;
    TransferReceiver* m_receiver = nullptr;
    std::deque<Message> m_toReceiver;
    std::deque<Message> m_toSender;
    qint64 m_queuedBytes = 0;
    qint64 m_peakQueued = 0;
    bool m_cut = false;
};
