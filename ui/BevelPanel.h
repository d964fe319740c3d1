#pragma once

#include <QWidget>

// A panel with up to two one-pixel bevels drawn inside its edge; whoever
// lays out its contents keeps them borderWidth() pixels inside.
class BevelPanel : public QWidget {
    Q_OBJECT
public:
    enum class Bevel { None, Raised, Lowered };

    BevelPanel(Bevel outer, Bevel inner, QWidget* parent = nullptr);

    // Pixels between the panel's edge and its contents.
    int borderWidth() const;

signals:
    // After every change of size, for whoever places children by hand.
    void resized();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    Bevel m_outer;
    Bevel m_inner;
};
