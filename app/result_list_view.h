#pragma once

#include <QListView>

// A list view for lines of one height, where the last line is the widest,
// that places every line by arithmetic: line r is r line heights below the
// first. QListView keeps a position for every line and works all of them
// out again whenever lines are added, which costs memory and time in
// proportion to the lines; this view costs the same for ten lines as for
// ten million. It stays a QListView, so screen readers read it as a list.
// The vertical bar counts lines and the horizontal one pixels.
class ResultListView : public QListView {
public:
    explicit ResultListView(QWidget* parent = nullptr);

    QRect visualRect(const QModelIndex& index) const override;
    QModelIndex indexAt(const QPoint& point) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    void doItemsLayout() override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;
    int horizontalOffset() const override;
    int verticalOffset() const override;
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;
    bool isIndexHidden(const QModelIndex& index) const override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;
    void reset() override;

private:
    int rows() const;
    int top_row() const;
    int visible_rows() const;  // lines that fit wholly in the viewport
    // The size of every line, measured on the last one; remeasured when
    // the lines change.
    QSize line_size() const;
    int content_width() const;

    mutable QSize line_size_;
};
