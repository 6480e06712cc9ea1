/*
 * Shows a list whose lines all share one size, so that a line's place follows from its row, the
 * vertical bar's value and the line height. Hit testing, scrolling, selection and painting all use
 * this arithmetic, and a repaint costs only the lines it touches, however long the list is. The
 * size is measured on first use and cached in line_size_; whatever changes the rows or the layout
 * must empty that cache, or lines are placed and scrolled by an outdated size.
 */
#include "app/result_list_view.h"

#include <QAccessible>
#include <QPainter>
#include <QPaintEvent>
#include <QScrollBar>
#include <QStyleOptionViewItem>

#include <algorithm>
#include <limits>

ResultListView::ResultListView(QWidget* parent) : QListView(parent)
{
    setUniformItemSizes(true);
    // The vertical bar counts lines, so that any number of them fits its
    // range; the horizontal bar counts pixels.
    setVerticalScrollMode(ScrollPerItem);
    setHorizontalScrollMode(ScrollPerPixel);
}

int ResultListView::rows() const
{
    // A missing model counts as no rows, which keeps the functions that test the count from
    // reaching through a null pointer.
    return model() ? model()->rowCount(rootIndex()) : 0;
}

int ResultListView::top_row() const
{
    return verticalScrollBar()->value();
}

// Measures only the last row and lets it stand for all, so the model must keep its widest line at
// the end; the horizontal range would be too short for a wider line further up. An invalid size
// means "not measured yet".
QSize ResultListView::line_size() const
{
    if (!line_size_.isValid()) {
        const int count = rows();
        QStyleOptionViewItem option;
        initViewItemOption(&option);
        if (count > 0) {
            const QModelIndex last = model()->index(count - 1, modelColumn(), rootIndex());
            line_size_ = itemDelegateForIndex(last)->sizeHint(option, last);
        } else {
            line_size_ = QSize(0, option.fontMetrics.height());
        }
        // The height is used as a divisor, so it must never be 0.
        line_size_.setHeight(std::max(1, line_size_.height()));
    }
    return line_size_;
}

int ResultListView::content_width() const
{
    return rows() > 0 ? line_size().width() : 0;
}

int ResultListView::visible_rows() const
{
    // A line cut off at the bottom does not count: 105 pixels with lines of 20 give 5. The minimum
    // of 1 keeps paging possible in a very low window.
    return std::max(1, viewport()->height() / line_size().height());
}

QRect ResultListView::visualRect(const QModelIndex& index) const
{
    if (!index.isValid() || index.parent() != rootIndex() || index.column() != modelColumn())
        return {};
    const int height = line_size().height();
    // Worked out in 64 bits, since a row distance in the millions times the line height can exceed
    // an int.
    const qint64 top = qint64(index.row() - top_row()) * height;
    // Half the int range leaves room to add the height without overflow.
    if (top < std::numeric_limits<int>::min() / 2 || top > std::numeric_limits<int>::max() / 2)
        return {};  // far outside the viewport
    // As in a list box, a line is as wide as the viewport when it is
    // narrower.
    const int width = std::max(content_width(), viewport()->width());
    return {-horizontalOffset(), static_cast<int>(top), width, height};
}

QModelIndex ResultListView::indexAt(const QPoint& point) const
{
    // The point is in viewport coordinates, so the right edge of the lines moves left as the view
    // scrolls: content 500 wide at offset 200 ends at x 300.
    if (point.y() < 0 || point.x() < 0 || point.x() >= std::max(content_width(), viewport()->width()) - horizontalOffset())
        return {};
    // With row 10 at the top and lines of 20, y 45 falls on row 12.
    const qint64 row = qint64(top_row()) + point.y() / line_size().height();
    if (row >= rows())
        return {};
    return model()->index(static_cast<int>(row), modelColumn(), rootIndex());
}

void ResultListView::scrollTo(const QModelIndex& index, ScrollHint hint)
{
    if (!index.isValid() || index.parent() != rootIndex())
        return;
    const int row = index.row();
    const int top = top_row();
    const int visible = visible_rows();
    int new_top = top;
    switch (hint) {
    case EnsureVisible:
        // Moves no further than needed: with top 10 and 5 visible, rows 10 to 14 change nothing,
        // while row 17 gives top 13 and becomes the last full line.
        if (row < top)
            new_top = row;
        else if (row >= top + visible)
            new_top = row - visible + 1;
        break;
    case PositionAtTop: new_top = row; break;
    case PositionAtBottom: new_top = row - visible + 1; break;
    case PositionAtCenter: new_top = row - visible / 2; break;
    }
    // The bar clamps the value to its range, so a negative new_top from a row near the start
    // becomes 0.
    verticalScrollBar()->setValue(new_top);
}

void ResultListView::doItemsLayout()
{
    // QListView's own layout would place every line; here there is
    // nothing to place, only the bars to set.
    line_size_ = QSize();
    // Calls the base of QListView on purpose; it goes on to updateGeometries, which measures the
    // line again.
    QAbstractItemView::doItemsLayout();
}

void ResultListView::updateGeometries()
{
    const int count = rows();
    const int visible = visible_rows();
    verticalScrollBar()->setSingleStep(1);
    verticalScrollBar()->setPageStep(visible);
    // The value is the top row, so its maximum leaves one full page: 100 rows with 10 visible give
    // 0 to 90.
    verticalScrollBar()->setRange(0, std::max(0, count - visible));
    const int width = viewport()->width();
    horizontalScrollBar()->setSingleStep(std::max(1, line_size().height()));
    horizontalScrollBar()->setPageStep(width);
    horizontalScrollBar()->setRange(0, std::max(0, content_width() - width));
    QAbstractItemView::updateGeometries();
}

void ResultListView::scrollContentsBy(int, int)
{
    // The distances are not needed: painting reads the bars afresh, so the whole viewport is
    // redrawn at the new position.
    viewport()->update();
}

int ResultListView::horizontalOffset() const
{
    return horizontalScrollBar()->value();
}

int ResultListView::verticalOffset() const
{
    // In pixels a long list can pass the int range, so the product is made in 64 bits and capped.
    const qint64 offset = qint64(top_row()) * line_size().height();
    return static_cast<int>(std::min<qint64>(offset, std::numeric_limits<int>::max()));
}

QModelIndex ResultListView::moveCursor(CursorAction action, Qt::KeyboardModifiers)
{
    const int count = rows();
    if (count == 0)
        return {};
    const QModelIndex current = currentIndex();
    // With no current line, whichever key is pressed goes to the top line in view.
    if (!current.isValid())
        return model()->index(top_row(), modelColumn(), rootIndex());
    const qint64 row = current.row();
    const int page = visible_rows();
    // 64 bits keep row + page from overflowing near the largest row.
    qint64 target = row;
    switch (action) {
    case MoveUp:
    case MovePrevious: target = row - 1; break;
    case MoveDown:
    case MoveNext: target = row + 1; break;
    case MovePageUp: target = row - page; break;
    case MovePageDown: target = row + page; break;
    case MoveHome: target = 0; break;
    case MoveEnd: target = count - 1; break;
    case MoveLeft:
    // Left and right keep the current line.
    case MoveRight: break;
    }
    // The early return for an empty list matters here, as clamp needs its upper bound not to be
    // below 0.
    target = std::clamp<qint64>(target, 0, count - 1);
    return model()->index(static_cast<int>(target), modelColumn(), rootIndex());
}

void ResultListView::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command)
{
    if (!selectionModel())
        return;
    const QRect lines = rect.normalized();
    const int count = rows();
    const int height = line_size().height();
    // A rectangle dragged out above the viewport has a negative top, which is taken as the top
    // line.
    const qint64 first = qint64(top_row()) + std::max(0, lines.top()) / height;
    const qint64 last = std::min<qint64>(count - 1, qint64(top_row()) + std::max(0, lines.bottom()) / height);
    QItemSelection selection;
    // A rectangle wholly above the viewport or below the last line selects nothing.
    if (count > 0 && lines.bottom() >= 0 && first <= last)
        selection.select(model()->index(static_cast<int>(first), modelColumn(), rootIndex()),
                         model()->index(static_cast<int>(last), modelColumn(), rootIndex()));
    // Called even with an empty selection, so that a command with the Clear flag still clears.
    selectionModel()->select(selection, command);
}

QRegion ResultListView::visualRegionForSelection(const QItemSelection& selection) const
{
    QRegion region;
    const int top = top_row();
    // Reaches past the full lines, so that one partly visible at the bottom is included.
    const int bottom = top + visible_rows() + 1;
    for (const QItemSelectionRange& range : selection) {
        if (range.parent() != rootIndex() || range.left() > modelColumn() || range.right() < modelColumn())
            continue;
        // The range is clipped to the view first, because visualRect returns an empty rectangle
        // for rows far away and the union below would then lose that end.
        const int first = std::max(range.top(), top);
        const int last = std::min(range.bottom(), bottom);
        if (first > last)
            continue;
        const QModelIndex first_index = model()->index(first, modelColumn(), rootIndex());
        const QModelIndex last_index = model()->index(last, modelColumn(), rootIndex());
        // Lines follow each other without gaps, so the first and last rectangles united cover
        // those between.
        region += visualRect(first_index).united(visualRect(last_index));
    }
    return region;
}

bool ResultListView::isIndexHidden(const QModelIndex&) const
{
    return false;
}

void ResultListView::paintEvent(QPaintEvent* event)
{
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    QPainter painter(viewport());
    const int count = rows();
    const int height = line_size().height();
    const QModelIndex current = currentIndex();
    const bool focus = (hasFocus() || viewport()->hasFocus()) && current.isValid();
    // Kept aside because one option serves all rows; each row starts from this state, or a
    // selected line's flags would carry over to the next.
    const QStyle::State state = option.state;
    const bool enabled = (state & QStyle::State_Enabled) != 0;
    const QRect area = event->rect();
    // Only rows touched by the exposed area are painted: with top row 50, lines of 20 and an area
    // from y 40 to 99, rows 52 to 54. An empty list gives last = -1 and no pass.
    const qint64 first = qint64(top_row()) + std::max(0, area.top()) / height;
    const qint64 last = std::min<qint64>(count - 1, qint64(top_row()) + std::max(0, area.bottom()) / height);
    for (qint64 row = first; row <= last; ++row) {
        const QModelIndex index = model()->index(static_cast<int>(row), modelColumn(), rootIndex());
        option.rect = visualRect(index);
        option.state = state;
        if (selectionModel() && selectionModel()->isSelected(index))
            option.state |= QStyle::State_Selected;
        if (enabled) {
            const bool item_enabled = (model()->flags(index) & Qt::ItemIsEnabled) != 0;
            if (!item_enabled)
                option.state &= ~QStyle::State_Enabled;
            // Set for each row, as the palette too is carried from one row to the next.
            option.palette.setCurrentColorGroup(item_enabled ? QPalette::Normal : QPalette::Disabled);
        }
        if (focus && current == index)
            option.state |= QStyle::State_HasFocus;
        itemDelegateForIndex(index)->paint(&painter, option, index);
    }
}

void ResultListView::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
#if QT_CONFIG(accessibility)
    // QListView would name the line by its place in its own layout.
    if (QAccessible::isActive() && current.isValid() && hasFocus()) {
        QAccessibleEvent event(this, QAccessible::Focus);
        event.setChild(current.row());
        QAccessible::updateAccessibility(&event);
    }
#endif
    // Passes over QListView's version, which would send its own focus event as well.
    QAbstractItemView::currentChanged(current, previous);
}

void ResultListView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected)
{
#if QT_CONFIG(accessibility)
    if (QAccessible::isActive()) {
        for (const auto& [lines, kind] : {std::pair{&selected, QAccessible::SelectionAdd},
                                          std::pair{&deselected, QAccessible::SelectionRemove}}) {
            if (lines->isEmpty())
                continue;
            QAccessibleEvent event(this, kind);
            // The event names the top row of the first range only; first() needs a selection that
            // is not empty, hence the skip above.
            event.setChild(lines->first().top());
            QAccessible::updateAccessibility(&event);
        }
    }
#endif
    QAbstractItemView::selectionChanged(selected, deselected);
}

void ResultListView::rowsInserted(const QModelIndex& parent, int start, int end)
{
    // The new last line may be wider, as when tile numbers go from 9 to 10.
    line_size_ = QSize();
    QListView::rowsInserted(parent, start, end);
}

void ResultListView::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end)
{
    // A removal at the end takes away the very line that was measured.
    line_size_ = QSize();
    QListView::rowsAboutToBeRemoved(parent, start, end);
}

void ResultListView::reset()
{
    // After a reset the lines may have quite different texts, so the old width means nothing.
    line_size_ = QSize();
    QListView::reset();
}
