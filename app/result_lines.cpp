/*
 * Presents the tile paths of a run as a list model that holds just the naming settings and a row
 * count. start_run empties the list and sets the names, show_lines then moves the count up or
 * down, and data builds a path when the view asks for it. Changes to the count stand between the
 * model's begin and end calls, which keeps attached views in step.
 */
#include "app/result_lines.h"

#include "slicing/paths.h"
#include "slicing/tile_name.h"

#include <algorithm>
#include <limits>

namespace {

// A view counts its rows in int: lines past the last row it can count are
// not shown.
std::uint64_t rows_a_view_holds(std::uint64_t count)
{
    // The cap also makes the casts to int below lossless.
    return std::min<std::uint64_t>(count, std::numeric_limits<int>::max());
}

}  // namespace

void ResultLines::start_run(const QString& folder, const QString& prefix, const QString& suffix,
                            const QString& file_format)
{
    beginResetModel();
    folder_ = folder;
    prefix_ = prefix;
    suffix_ = suffix;
    file_format_ = file_format;
    shown_ = 0;
    endResetModel();
}

void ResultLines::show_lines(std::uint64_t count)
{
    count = rows_a_view_holds(count);
    if (count > shown_) {
        // Both ends are inclusive: going from 3 lines to 5 inserts rows 3 to 4.
        beginInsertRows({}, static_cast<int>(shown_), static_cast<int>(count - 1));
        shown_ = count;
        endInsertRows();
    } else if (count < shown_) {
        beginRemoveRows({}, static_cast<int>(count), static_cast<int>(shown_ - 1));
        shown_ = count;
        endRemoveRows();
    }
}

QString ResultLines::line(std::uint64_t row) const
{
    // Rows count from 0 and tiles from 1, so row 0 is tile 1.
    return korvel::join_path(folder_, korvel::tile_name(prefix_, suffix_, row + 1, file_format_));
}

int ResultLines::rowCount(const QModelIndex& parent) const
{
    // A line has no children, so a valid parent has no rows.
    return parent.isValid() ? 0 : static_cast<int>(shown_);
}

QVariant ResultLines::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || static_cast<std::uint64_t>(index.row()) >= shown_)
        return {};
    if (role == Qt::DisplayRole)
        return line(static_cast<std::uint64_t>(index.row()));
    return {};
}

Qt::ItemFlags ResultLines::flags(const QModelIndex& index) const
{
    // Selectable, never editable.
    return index.isValid() ? Qt::ItemIsSelectable | Qt::ItemIsEnabled : Qt::NoItemFlags;
}
