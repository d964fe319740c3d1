#pragma once

#include <QColor>
#include <QWidget>

// A filled rectangle with a black one-pixel outline, drawn over its whole area.
class ShapeBox : public QWidget {
    Q_OBJECT
public:
    explicit ShapeBox(const QColor& fill, QWidget* parent = nullptr);

    QColor fill() const { return m_fill; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_fill;
};
