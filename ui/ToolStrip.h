#pragma once

#include <QWidget>

class QToolButton;

// A tool bar of caption-only buttons placed left to right under an etched
// top edge, each exactly as wide as asked; separators are gaps.
class ToolStrip : public QWidget {
    Q_OBJECT
public:
    static constexpr int kEdge = 2;

    explicit ToolStrip(QWidget* parent = nullptr);

    QToolButton* addButton(const QString& caption, int width, int height);
    QWidget* addSeparator(int width, int height);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_nextLeft = 0;
};
